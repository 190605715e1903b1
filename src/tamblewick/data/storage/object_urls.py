"""What the object-store storages share: URL anatomy, path arithmetic and local copies.

Each object store names an object by a URL made of a root (bucket, container or share)
and a key. The stores differ only in how a URL is taken apart (`_parse_url`) and formed
again (`_key_to_url`); everything computed from those two lives here once.
"""

import contextlib
import errno
import io
import os
import pathlib
import tempfile
from typing import Callable, List, Tuple, Union
from urllib.parse import urlparse

from tamblewick.data import helpers
from tamblewick.data.storage.local_files import _make_private_copy_dirs
from tamblewick.data.storage.storage import check_arg_type


def split_netloc_url(path: str) -> Tuple[str, str]:
    """(network location, path less every leading "/") of a URL whose host is the root.

    The scheme is not examined: a plain path gives an empty root and itself as key.
    """
    parsed = urlparse(path)
    return parsed.netloc, parsed.path.lstrip("/")


def join_url(dir_path: str, tail: str) -> str:
    """`dir_path` and `tail` with exactly one "/" between them; nothing else changes."""
    return dir_path.rstrip("/") + "/" + tail.lstrip("/")


def as_directory(url: str) -> str:
    return url.rstrip("/") + "/"


def ancestor_keys(key: str) -> List[str]:
    """The keys of the directories above `key`, nearest first, the root's empty key last.

    A doubled "/" inside the key gives an empty segment and so one ancestor twice.
    """
    bits = key.rstrip("/").split("/")
    return ["/".join(bits[:i]) for i in range(len(bits) - 1, -1, -1)]


class ObjectStorePaths:
    """Path arithmetic of an object store, over its `_parse_url` and `_key_to_url`.

    Every call goes through the instance, so a store that redefines `_parse_url`, its
    key-to-URL operation, `parents` or `name` changes the operations built on them.
    """

    def _parse_url(self, path: str) -> Tuple[str, str]:
        raise NotImplementedError()

    def _key_to_url(self, root: str, key: str) -> str:
        raise NotImplementedError()

    def parents(self, path: str) -> List[str]:
        check_arg_type("path", path, str)
        root, key = self._parse_url(path)
        return [as_directory(self._key_to_url(root, prefix)) for prefix in ancestor_keys(key)]

    def parent(self, path: str) -> str:
        check_arg_type("path", path, str)
        return self.parents(path)[0]

    def name(self, path: str) -> str:
        check_arg_type("path", path, str)
        return path.rstrip("/").split("/")[-1]

    def stem(self, path: str) -> str:
        check_arg_type("path", path, str)
        return self.name(path).rsplit(".", 1)[0]


# --- local copies ----------------------------------------------------------------------


def copy_segments(root: str, key: str) -> List[str]:
    """The path segments of an object's local copy below a copy directory: root, then key.

    The key comes from outside: a "." or ".." segment could lead the copy out of the copy
    directory, and an empty one (a doubled or final "/") names no file of its own.
    """
    segments = [root] + key.split("/")
    if any(segment in ("", ".", "..") for segment in segments):
        raise ValueError(
            f"Object '{key}' of '{root}' has no local copy path: its root and key must not "
            "hold empty, '.' or '..' segments"
        )
    return segments


def read_local_copy(storage, storage_path: str, local_copy_dir: str,
                    segments: List[str]) -> io.BytesIO:
    """Read an object through its local copy below `local_copy_dir`, fetching it with
    `storage.storage_to_local` only when no copy is there yet (copies are not refreshed)."""
    local_path = os.path.join(local_copy_dir, *segments)
    base = os.path.realpath(local_copy_dir)
    if os.path.commonpath([base, os.path.realpath(local_path)]) != base:
        raise ValueError(
            f"Local copy {local_path} of {storage_path} would lie outside the copy "
            f"directory {local_copy_dir}"
        )
    _make_private_copy_dirs(local_copy_dir, os.path.dirname(local_path))
    if not os.path.exists(local_path):
        storage.storage_to_local(storage_path, local_path)
    return helpers.localpath_to_bytestream(local_path)


def download_replacing(local_path: Union[str, os.PathLike],
                       download: Callable[[str], None]) -> str:
    """Run `download` into a temporary file beside `local_path`, then move it into place.

    The target is either the whole new file or left as it was: a failed download leaves
    nothing behind that a later read could take for a complete copy.
    """
    target = pathlib.Path(local_path)
    if target.is_dir():
        raise IsADirectoryError(errno.EISDIR, "Local path is a directory", str(target))
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(
        dir=target.parent, prefix="." + target.name + ".", suffix=".part"
    )
    os.close(fd)
    try:
        download(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return str(target)
