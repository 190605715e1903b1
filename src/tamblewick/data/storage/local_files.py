"""The storage of the local file system."""

import contextlib
import io
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import tempfile
import time
from typing import List, Optional, Union

from tamblewick._argcheck import check_arg_type
from tamblewick.data.helpers import localpath_to_bytestream
from tamblewick.data.storage.storage import Storage
from tamblewick.utils import user_warning

_PRIVATE_DIR_MODE = 0o700
_COPY_BLOCK = 1 << 20


def _components(path: str) -> List[str]:
    return [part for part in path.split("/") if part not in ("", ".")]


def _last_component(path: str) -> str:
    parts = _components(path)
    return parts[-1] if parts else ""


def _normalise(path: str) -> str:
    """Lexical normal form: empty and "." components dropped, ".." kept, no trailing "/"."""
    body = "/".join(_components(path))
    if path.startswith("/"):
        return "/" + body
    return body or "."


def _check_private_dir(path: str, follow_links: bool) -> None:
    # A copy that matches its source in size and time is read back unchecked, and whoever
    # can write to its directory can fake both: so only a directory nobody else can write
    # to may hold copies, or another user could plant or swap one.
    info = os.stat(path) if follow_links else os.lstat(path)
    owner_ok = not hasattr(os, "getuid") or info.st_uid == os.getuid()
    if (
        not stat.S_ISDIR(info.st_mode)
        or not owner_ok
        or info.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    ):
        raise PermissionError(
            f"Local copy directory {path} is not private to the user: it must be a directory "
            "owned by the user and writable by nobody else"
        )


def _make_dir(path: str) -> None:
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, _PRIVATE_DIR_MODE)


def _make_private_copy_dirs(local_copy_dir: str, copy_parent: str) -> None:
    """Create the copy's directories with owner-only access and check those that exist."""
    root = _normalise(local_copy_dir)
    if not os.path.isdir(root):
        # Missing ancestors of the copy directory are made private as well.
        missing = []
        probe = root
        while not os.path.exists(probe):
            missing.append(probe)
            head = os.path.dirname(probe)
            if head == probe or not head:
                break
            probe = head
        for directory in reversed(missing):
            _make_dir(directory)
    _check_private_dir(root, follow_links=True)
    directory = root
    for part in _components(os.path.relpath(copy_parent, root)):
        directory = os.path.join(directory, part)
        _make_dir(directory)
        _check_private_dir(directory, follow_links=False)


class StorageLocal(Storage):
    """Storage operations on local paths, with the host's file and directory facilities."""

    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("storage_path", storage_path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        if not local_copy_dir:
            return localpath_to_bytestream(storage_path)
        # The copy mirrors the source's absolute path below the copy directory.
        copy_path = self.joinpath(local_copy_dir, self._get_abs_path_no_root(storage_path))
        _make_private_copy_dirs(local_copy_dir, os.path.dirname(copy_path))
        source = _stat_or_none(storage_path, os.stat)
        copy = _stat_or_none(copy_path, os.lstat)
        copy_usable = copy is not None and stat.S_ISREG(copy.st_mode)
        # A source that is gone leaves the copy as the only record of it; a source that
        # changed size or time makes the copy stale.
        if not copy_usable or (source is not None and not _same_version(source, copy)):
            self.storage_to_local(storage_path, copy_path)
            if source is not None:
                # The copy takes the time of the source as it was before copying, so a
                # change made during the copy still shows as a difference next time.
                os.utime(copy_path, ns=(source.st_atime_ns, source.st_mtime_ns))
        return localpath_to_bytestream(copy_path)

    def dump_bytes(self, data: bytes, path: str) -> str:
        check_arg_type("data", data, bytes)
        check_arg_type("path", path, str)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        if not self.is_file(storage_path):
            raise FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory.")
        destination = _normalise(str(local_path))
        os.makedirs(os.path.dirname(destination) or ".", exist_ok=True)
        _copy_atomically(storage_path, destination)
        return destination

    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        if not os.path.exists(local_path):
            raise FileNotFoundError(f"Path {local_path} could not be found")
        destination = storage_path
        if os.path.isdir(destination):
            destination = os.path.join(destination, os.path.basename(os.fspath(local_path)))
        _copy_atomically(os.fspath(local_path), destination)
        return destination

    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        check_arg_type("dir_path", dir_path, str)
        if not self.exists(dir_path):
            raise FileNotFoundError(f"Path {dir_path} could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        entries = [self.joinpath(dir_path, name) for name in os.listdir(dir_path)]
        if include_dirs:
            return entries
        return [entry for entry in entries if not self.is_dir(entry)]

    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return os.path.exists(path)

    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return os.path.isdir(path)

    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return os.path.isfile(path)

    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return path.startswith("/")

    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        pathlib.Path(dir_path).mkdir(parents=bool(parents), exist_ok=bool(exist_ok))

    def remove_dir(self, path: str) -> None:
        check_arg_type("path", path, str)
        with contextlib.suppress(FileNotFoundError):
            shutil.rmtree(path)

    def joinpath(self, dir_path: Union[str, os.PathLike], path: Union[str, os.PathLike]) -> str:
        dir_path, path = os.fspath(dir_path), os.fspath(path)
        if path.startswith("/") or not dir_path:
            return _normalise(path)
        return _normalise(dir_path + "/" + path)

    def parents(self, path: str) -> List[str]:
        check_arg_type("path", path, str)
        parts = _components(path)
        if not parts:
            return [path]
        root = "/" if path.startswith("/") else ""
        ancestors = [root + "/".join(parts[:i]) for i in range(len(parts) - 1, 0, -1)]
        ancestors.append(root or ".")
        return ancestors

    def parent(self, path: str) -> str:
        check_arg_type("path", path, str)
        return self.parents(path)[0]

    def stem(self, path: str) -> str:
        check_arg_type("path", path, str)
        name = _last_component(path)
        dot = name.rfind(".")
        if 0 < dot < len(name) - 1:
            return name[:dot]
        return name

    def name(self, path: str) -> str:
        check_arg_type("path", path, str)
        return _last_component(path)

    def _get_abs_path_no_root(self, path: str) -> str:
        check_arg_type("path", path, str)
        return "/".join(_components(os.path.abspath(path))) or "."


def _copy_atomically(source: str, destination: str) -> None:
    """Copies `source` to `destination` so that the destination is, at every moment and
    after a crash, either the whole earlier file or the whole new one. The copy is
    written under a temporary name beside the destination, flushed to the disk, and
    moved into place in one step; a link at the destination is replaced, not followed."""
    parent = os.path.dirname(destination) or "."
    fd, temporary = tempfile.mkstemp(
        dir=parent, prefix="." + os.path.basename(destination) + ".", suffix=".part"
    )
    try:
        with open(fd, "wb") as out, open(source, "rb") as src:
            shutil.copyfileobj(src, out, _COPY_BLOCK)
            out.flush()
            os.fsync(out.fileno())
        shutil.copymode(source, temporary)
        os.replace(temporary, destination)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_directory(parent)


def _sync_directory(path: str) -> None:
    # The rename itself is on the disk only once the directory is.
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        with contextlib.suppress(OSError):
            os.fsync(fd)
    finally:
        os.close(fd)


def _stat_or_none(path: str, stat_function):
    try:
        return stat_function(path)
    except FileNotFoundError:
        return None


def _same_version(source: os.stat_result, copy: os.stat_result) -> bool:
    return source.st_size == copy.st_size and source.st_mtime_ns == copy.st_mtime_ns


# --- leftovers of killed processes ----------------------------------------------------

# What a killed process left behind goes once it is this old and its process is gone.
STALE_AFTER_SECONDS = 3600

# The marker a directory the library makes for a while (a save being written, a
# temporary copy) holds, written right after the directory: what has none, or one that
# names another directory, is not the library's to remove, whatever its name looks like.
LEFTOVER_MARKER = ".tamblewick-leftover"
_MARKER_KIND = "tamblewick leftover marker"
_MARKER_MAX_BYTES = 4096


def _read_small_text(path: str) -> str:
    try:
        with open(path, encoding="ascii") as handle:
            return handle.read(256).strip()
    except (OSError, ValueError):
        return ""


def _this_system() -> dict:
    """What tells this process's host and PID namespace from every other: a process id
    means something only there. The boot id changes with every boot of every host, and
    the namespace's id tells containers on one host apart."""
    try:
        namespace = os.readlink("/proc/self/ns/pid")
    except OSError:
        namespace = ""
    return {"host": socket.gethostname(),
            "boot": _read_small_text("/proc/sys/kernel/random/boot_id"),
            "pid_namespace": namespace}


def owner_record(name: str, pid: Optional[int] = None) -> str:
    """The text of a marker saying that this process (or process `pid` of this system)
    made the directory `name`."""
    record = {"kind": _MARKER_KIND, "directory": name,
              "pid": os.getpid() if pid is None else pid, **_this_system()}
    return json.dumps(record, sort_keys=True)


def write_owner_record(marker: str, name: str) -> None:
    with open(marker, "w", encoding="ascii") as handle:
        handle.write(owner_record(name))


def mark_leftover(directory: str) -> None:
    """Marks `directory`, just made by this process, as one a later process may remove
    should this one be killed before it does."""
    write_owner_record(os.path.join(directory, LEFTOVER_MARKER), os.path.basename(directory))


def unmark_leftover(directory: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(directory, LEFTOVER_MARKER))


def process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return True  # another user's, or no pid this system knows: not ours to judge
    return True


def _owner_gone(marker: str, name: str) -> bool:
    """True only when `marker` is one the library wrote for the directory `name`, on this
    host and in this PID namespace, and the process it names is gone. A marker from
    another host or container (a shared or network working directory) names a process
    this one cannot see, so it proves nothing."""
    try:
        info = os.lstat(marker)
        if (not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid()
                or info.st_size > _MARKER_MAX_BYTES):
            return False
        with open(marker, encoding="ascii") as handle:
            record = json.loads(handle.read())
        pid = record["pid"]
        if (record["kind"] != _MARKER_KIND or record["directory"] != name
                or type(pid) is not int or pid <= 0):
            return False
        system = _this_system()
        if any(record[key] != value for key, value in system.items()):
            return False
    except (OSError, ValueError, KeyError, TypeError):
        return False
    return not process_alive(pid)


def _only_files_and_unchanged(path: str, marker: Optional[str]) -> bool:
    """Whether `path` holds nothing but plain files (what the library writes into the
    directories it removes) and none of them changed for a while."""
    newest = os.lstat(path).st_mtime
    with os.scandir(path) as entries:
        for entry in entries:
            info = entry.stat(follow_symlinks=False)
            if not stat.S_ISREG(info.st_mode):
                return False
            if entry.path != marker:
                newest = max(newest, info.st_mtime)
    return time.time() - newest >= STALE_AFTER_SECONDS


def remove_if_stale(path: str, marker: Optional[str] = None) -> bool:
    """Removes the directory `path` that a killed process of the library made, once its
    marker (`marker`, else the one inside it) proves that process gone and nothing in it
    changed for a while; else leaves it. True when it removed it."""
    if marker is None:
        marker = os.path.join(path, LEFTOVER_MARKER)
    try:
        info = os.lstat(path)
        if (not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid()
                or not _owner_gone(marker, os.path.basename(path))
                or not _only_files_and_unchanged(path, marker)):
            return False
        shutil.rmtree(path)
        return True
    except OSError as exc:
        user_warning(f"Failed to remove the leftover {path} of a killed process ({exc})")
        return False


_TEMPORARY_PREFIX = "tamblewick-{}-{}-"


class _MarkedTemporaryDirectory(tempfile.TemporaryDirectory):
    def __init__(self, prefix: str):
        super().__init__(prefix=prefix)
        try:
            mark_leftover(self.name)
        except BaseException:
            self.cleanup()
            raise


def temporary_directory(what: str) -> tempfile.TemporaryDirectory:
    """A temporary directory, removed when its `with` ends however it ends; one that a
    killed process left goes when a later one is made."""
    root = tempfile.gettempdir()
    pattern = re.compile(re.escape(_TEMPORARY_PREFIX.format(what, "")[:-1]) + r"\d+-")
    with contextlib.suppress(OSError):
        for entry in os.listdir(root):
            if pattern.match(entry):
                remove_if_stale(os.path.join(root, entry))
    return _MarkedTemporaryDirectory(_TEMPORARY_PREFIX.format(what, os.getpid()))
