"""Data helpers."""

import io


def localpath_to_bytestream(path) -> io.BytesIO:
    """The whole content of the local file at `path`, as a stream at position 0."""
    with open(path, "rb") as f:
        stream = io.BytesIO(f.read())
    stream.seek(0)
    return stream
