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
from typing import Callable, Iterable, List, Tuple, Union
from urllib.parse import ParseResult, urlparse, urlsplit

from tamblewick._argcheck import check_arg_type
from tamblewick.data.helpers import localpath_to_bytestream
from tamblewick.data.storage.local_files import _make_private_copy_dirs
from tamblewick.data.storage.storage import StoragePathError, add_docs_to_errors

# Where the URL parser ends a URL's path. The text after it would leave the key, and the
# object read, written or tested be another one than the path names.
_PATH_ENDS = (("#", "a fragment"), ("?", "a query"))


def _refused(path: str, character: str, what: str) -> StoragePathError:
    return StoragePathError(
        f'Refusing the storage path {path}: it holds "{character}", which a storage URL '
        f"takes as the start of {what}, so the object's key would end before it and "
        f'another object be reached. Name the object without "{character}".'
    )


def parse_storage_url(path: str) -> ParseResult:
    """The parts of a storage URL whose path is all of its text after the host; a URL
    that the parser would cut short is refused, naming the character."""
    for character, what in _PATH_ENDS:
        if character in path:
            raise _refused(path, character, what)
    parsed = urlparse(path)
    # In http and https URLs a ";" in the last segment starts parameters.
    if parsed.path != urlsplit(path).path:
        raise _refused(path, ";", "parameters in the last segment of an http or https URL")
    return parsed


def split_netloc_url(path: str) -> Tuple[str, str]:
    """(network location, path less every leading "/") of a URL whose host is the root.

    The scheme is not examined: a plain path gives an empty root and itself as key.
    """
    parsed = parse_storage_url(path)
    return parsed.netloc, parsed.path.lstrip("/")


def join_url(dir_path: str, tail: str) -> str:
    """`dir_path` and `tail` with exactly one "/" between them; nothing else changes."""
    return dir_path.rstrip("/") + "/" + tail.lstrip("/")


def as_directory(url: str) -> str:
    return url.rstrip("/") + "/"


def client_creation_error(client: str, service: str, cause: Exception) -> Exception:
    """The one error of a storage whose client cannot be made: the configuration and the
    set-up command to look at, then the text of what failed (raise it from `cause`)."""
    return Exception(
        f"Exception while creating {client} client. Check Tamblewick config fileor use the "
        f"`tamblewick-init` command to configure credentials for {service}.\n{cause}"
    )


def directory_prefix(key: str) -> str:
    """The key prefix of the directory `key` names; the root's is empty, since every key
    of the bucket or container lies under it."""
    return key.rstrip("/") + "/" if key else ""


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


class KeyPrefixDirectories(ObjectStorePaths):
    """Files and directories of a flat key space.

    A file is an object with exactly the key asked for; a directory is a key prefix that
    ends with "/" and under which some key lies (an empty marker object under the prefix
    itself makes it exist), or the root of an existing bucket or container. A store gives
    the requests behind these answers through the hooks below.
    """

    def _service_parse(self, path: str) -> Tuple[str, str]:
        # How the operations that ask the service take a URL apart; a store that must
        # refuse some URLs first (another account's) checks them here.
        return self._parse_url(path)

    def _object_exists(self, root: str, key: str) -> bool:
        raise NotImplementedError()

    def _root_exists(self, root: str) -> bool:
        raise NotImplementedError()

    def _has_keys_under(self, root: str, prefix: str) -> bool:
        raise NotImplementedError()

    def _keys_under(self, root: str, prefix: str) -> Iterable[str]:
        """Every key that begins with `prefix`, at any depth, across all result pages."""
        raise NotImplementedError()

    def _delete_keys(self, root: str, keys: List[str]) -> None:
        """Delete `keys` (never empty), raising when the service reports any left behind."""
        raise NotImplementedError()

    def _write_marker(self, dir_path: str) -> None:
        """Write the empty marker object of the directory URL `dir_path` (ending with "/")."""
        raise NotImplementedError()

    @add_docs_to_errors
    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return self.is_file(path) or self._names_directory(path)

    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        # Through `exists`, whose errors carry the credentials hint; a URL ending with "/"
        # is never a file there, so only the keys under it are looked for.
        return self.exists(path.rstrip("/") + "/")

    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        root, key = self._service_parse(path)
        # Only an object with exactly this key is a file: "data" is none beside "data.csv",
        # and a key ending with "/" names a directory (its marker is no file).
        if not key or key.endswith("/"):
            return False
        return self._object_exists(root, key)

    def _names_directory(self, path: str) -> bool:
        root, key = self._service_parse(path)
        if not key:
            return self._root_exists(root)
        return self._has_keys_under(root, directory_prefix(key))

    @add_docs_to_errors
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        check_arg_type("dir_path", dir_path, str)
        if not self.exists(dir_path):
            raise FileNotFoundError(f"Path {dir_path} could not be found")
        # A URL that names both an object and a prefix lists as the directory.
        if not self.is_dir(dir_path):
            return [dir_path]
        root, key = self._service_parse(dir_path)
        prefix = directory_prefix(key)
        children = {}
        listed = False
        for name in self._keys_under(root, prefix):
            listed = True
            if name == prefix:
                continue  # the directory's own marker
            child, below, _ = name[len(prefix) :].partition("/")
            if below and not include_dirs:
                continue
            children[self._key_to_url(root, prefix + child)] = None
        if not listed and prefix:
            # Emptied between the test and the listing.
            raise FileNotFoundError(f"Path: {dir_path} could not be found.")
        return list(children)

    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        dir_path = dir_path.rstrip("/") + "/"
        existing = self.exists(dir_path)
        if existing and not exist_ok:
            raise FileExistsError(f"Path {dir_path} already exists")
        parent = self.parent(dir_path)
        if not parents and not self.exists(parent):
            raise FileNotFoundError(f"Path {parent} doesn't exist")
        _, key = self._service_parse(dir_path)
        if not key:
            # A root has no marker to write, and buckets or containers are not made here.
            if not existing:
                raise FileNotFoundError(f"Path {dir_path} doesn't exist")
            return
        self._write_marker(dir_path)

    @add_docs_to_errors
    def remove_dir(self, path: str) -> None:
        check_arg_type("path", path, str)
        self._remove_directory(path)

    def _remove_directory(self, path: str) -> None:
        root, key = self._service_parse(path)
        if not key:
            raise ValueError(f"Path is the root of {root}, which is not removed: {path}")
        if not self.is_dir(path):
            raise ValueError("Path is not a dir: " + path)
        # Every key is listed before the first deletion, so that deleting cannot disturb
        # the paging of the listing.
        keys = list(self._keys_under(root, directory_prefix(key)))
        if keys:
            self._delete_keys(root, keys)


def batches(items: List[str], size: int) -> Iterable[List[str]]:
    for start in range(0, len(items), size):
        yield items[start : start + size]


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
    return localpath_to_bytestream(local_path)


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
