"""Signed files of saved services.

A saved service may come from cloud storage or from another user, and unpickling runs
whatever the file asks for. Every pickle a service saves therefore gets a signature file
beside it, an HMAC-SHA256 of its bytes, and only a pickle whose signature verifies is
ever unpickled. The other files of a save are as much the service (a tree file edited to
negative weights loads as a tree of negative weights), so a save ends with a signed
manifest of every file it wrote, and a load first checks the directory against it.

The key is the configuration key `model_signing_key`. Without one, the first save makes
a random key in a file of the home directory that only its owner can read, so that one
user's saves load for that user without any setting; to load a save made elsewhere,
configure the key it was saved with. The key file is refused, as ssh refuses a private
key, when it is a symbolic link (a planted link would make saves trust another's key) or
when others may read or write it; a key set in the configuration is used as given.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import io
import json
import os
import pathlib
import secrets
import stat
import tempfile
from typing import Dict, List, Optional

import joblib

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data import helpers as data_helpers
from tamblewick.data.storage.local_files import LEFTOVER_MARKER

SIGNING_KEY_SETTING = "model_signing_key"
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
SIGNATURE_SUFFIX = ".sig"
KEY_FILE_NAME = ".tamblewick_signing_key"


def _key_file() -> pathlib.Path:
    return pathlib.Path.home() / KEY_FILE_NAME


def _configured_key():
    return TamblewickConfiguration().get_param_str(SIGNING_KEY_SETTING) or None


def _read_key_file(path: pathlib.Path):
    try:
        # Not followed if it is a link, and never waited on if it is a pipe.
        fd = os.open(path, os.O_RDONLY | _NOFOLLOW | _NONBLOCK | _CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as exc:
        if os.path.islink(path):
            raise ValueError(
                f"Refusing the signing key file {path}: it is a symbolic link, and a key "
                "read through a link may be anyone's. Put the key file itself there "
                f"(readable by its owner only: chmod 600 {path}), or set the configuration "
                f"key {SIGNING_KEY_SETTING}.") from exc
        raise
    with open(fd, "rb") as file:
        info = os.fstat(file.fileno())
        _check_key_file(path, info)
        content = file.read()
    # A key file is only ever written whole, so an empty one is not one being made.
    try:
        key = content.decode("ascii").strip()
    except UnicodeDecodeError:
        key = None
    if not key or not key.isprintable():
        raise ValueError(
            f"The signing key file {path} holds no valid key: "
            f"{'it is empty' if not content.strip() else 'it is not one line of ASCII text'}. "
            "A key is one line of printable ASCII text (a new key file holds 64 hex "
            f"digits). Write a key there (chmod 600 {path}), remove the file to have a new "
            f"key made by the next save, or set the configuration key {SIGNING_KEY_SETTING}.")
    return key


def _check_key_file(path: pathlib.Path, info: os.stat_result) -> None:
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"Refusing the signing key file {path}: it is not a regular file. "
                         f"Remove it (a new key is made), or set {SIGNING_KEY_SETTING}.")
    if os.name == "nt":
        return
    mode = stat.S_IMODE(info.st_mode)
    if mode & 0o077 or info.st_uid != os.getuid():
        raise ValueError(
            f"Refusing the signing key file {path}: its permissions {mode:04o} (owner uid "
            f"{info.st_uid}) let others read or change it, and a key others know signs "
            f"whatever they write. Make it your own and private: chmod 600 {path}.")


def _create_key_file(path: pathlib.Path) -> str:
    """Writes a new random key, readable by its owner only, unless another process got
    there first: the file appears whole or not at all, and an existing one is kept."""
    key = secrets.token_hex(32)
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".", dir=path.parent)  # mode 0600
    try:
        with open(fd, "w", encoding="ascii") as file:
            file.write(key)
            file.flush()
            os.fsync(file.fileno())
        try:
            os.link(tmp, path)
        except FileExistsError:
            existing = _read_key_file(path)
            if existing is None:
                raise
            return existing
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
    return key


def _signing_key(create: bool) -> Optional[bytes]:
    key = _configured_key()
    if key is None:
        path = _key_file()
        key = _read_key_file(path)
        if key is None and create:
            key = _create_key_file(path)
    if key is None:
        return None
    return key.encode("utf-8")


def _signature(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.sha256).hexdigest().encode("ascii")


def signature_path(path: str) -> str:
    return path + SIGNATURE_SUFFIX


def dump_signed_bytes(router, data: bytes, path: str) -> None:
    """Writes the signature of `data` beside `path`, then `data` to `path`: a file that
    is there is signed. The manifest, written last, marks a complete save; written
    before its signature, a save killed between the two would look complete and be
    chosen, and then refused, in place of the earlier whole one."""
    signature = _signature(_signing_key(create=True), data)
    router.dump_bytes(signature, signature_path(path))
    router.dump_bytes(data, path)


def _checked(data: bytes, key: Optional[bytes], expected: Optional[bytes], path: str) -> bytes:
    if key is None or expected is None or not hmac.compare_digest(expected,
                                                                  _signature(key, data)):
        raise ValueError(
            f"Refusing to load {path}: its signature {signature_path(path)} is missing or "
            "does not match. Only files signed with the signing key in force are loaded; "
            f"set the configuration key {SIGNING_KEY_SETTING} to the key the service was "
            "saved with."
        )
    return data


def read_signed_bytes(router, path: str) -> bytes:
    """The bytes at `path`, once their signature verifies; else ValueError."""
    data = router.read_bytes(path).getvalue()
    key = _signing_key(create=False)
    expected = None
    sig_path = signature_path(path)
    if key is not None and router.exists(sig_path):
        expected = router.read_bytes(sig_path).getvalue().strip()
    return _checked(data, key, expected, path)


def dump_signed(router, obj, path: str) -> None:
    """Writes joblib's pickle of `obj` to `path` and its signature beside it."""
    dump_signed_bytes(router, data_helpers.joblib_dumps(obj), path)


def load_signed(router, path: str):
    """The object pickled at `path`, once its signature verifies; else ValueError,
    with nothing unpickled."""
    return joblib.load(io.BytesIO(read_signed_bytes(router, path)))


# --- the manifest of a saved service ------------------------------------------------------

MANIFEST_FILE = "manifest.json"
_MANIFEST_FILES = (MANIFEST_FILE, signature_path(MANIFEST_FILE))
_HASH_BLOCK = 1 << 20


def _saved_files(router, directory: str, prefix: str = "") -> Dict[str, str]:
    """Every file below `directory`, by its path relative to it ("/" between parts)."""
    found = {}
    for entry in router.iterdir(directory, include_dirs=True):
        relative = prefix + router.name(entry)
        if router.is_dir(entry):
            found.update(_saved_files(router, entry, relative + "/"))
        else:
            found[relative] = entry
    return found


def _digest(router, path: str, sync: bool = False) -> str:
    digest = hashlib.sha256()
    if router.is_local(path):
        # In blocks: a data manager's file may be larger than the memory to spare.
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(_HASH_BLOCK), b""):
                digest.update(block)
            if sync:
                os.fsync(file.fileno())
    else:
        digest.update(router.read_bytes(path).getvalue())
    return digest.hexdigest()


def write_manifest(router, save_dir: str) -> None:
    """Signs the names and SHA-256 digests of every file in `save_dir`, written last, so
    that a load can tell a whole save from a partial, tampered or mixed one. Local files
    are flushed to the disk on the way, so that a save that has its manifest keeps its
    files."""
    files = {
        name: _digest(router, path, sync=True)
        for name, path in sorted(_saved_files(router, save_dir).items())
        # The marker of a local save being written goes before the save is renamed
        # into place, so no save holds it (and a load refuses one that does).
        if name not in _MANIFEST_FILES and name != LEFTOVER_MARKER
    }
    data = json.dumps({"files": files}, sort_keys=True).encode("utf-8")
    dump_signed_bytes(router, data, router.joinpath(save_dir, MANIFEST_FILE))


def has_manifest(router, save_dir: str) -> bool:
    return router.exists(router.joinpath(save_dir, MANIFEST_FILE))


def _no_manifest(load_dir: str) -> ValueError:
    return ValueError(
        f"Refusing to load {load_dir}: it has no {MANIFEST_FILE}, so it is not a "
        "complete save (a save that was interrupted, or one made by a version that did "
        "not sign its files: save it again).")


def _refuse(load_dir: str, problems: List[str]) -> ValueError:
    return ValueError(f"Refusing to load {load_dir}: " + "; ".join(problems) + ".")


class OpenedSave:
    """A save being loaded, verified against its manifest and read as one.

    A local save is opened once, its directory held by a descriptor: every entry is
    examined without following links and every file is read relative to it, so a save
    put in its place meanwhile is never mixed into it, and `path` reads through the
    same descriptor. Only regular files and directories belong to a save: a link, a
    pipe or a device is refused by name, never followed or opened. A later save may
    still remove the opened one while it is read (files are only ever removed from a
    written save, never added or changed); `still_whole` tells whether every file is
    still there, so that a load that may have seen one go can start again."""

    def __init__(self, router, load_dir: str):
        self.router = router
        self.load_dir = load_dir
        self.files: Dict[str, str] = {}
        self._seen: List[str] = []
        self._fd: Optional[int] = None
        self.path = load_dir
        if router.is_local(load_dir):
            self._fd = os.open(load_dir, os.O_RDONLY | _CLOEXEC | getattr(os, "O_DIRECTORY", 0))
            # The descriptor's own directory, whatever the path now names.
            if os.path.isdir("/proc/self/fd"):
                self.path = f"/proc/self/fd/{self._fd}"

    def verify(self) -> None:
        """Raises ValueError, naming the files, unless the save holds exactly the files
        its signed manifest lists, each with its listed digest."""
        if self._fd is None:
            present = {name: self._remote_digest
                       for name in _saved_files(self.router, self.load_dir)}
            problems: List[str] = []
        else:
            present, problems = {}, []
            _local_entries(self._fd, "", present, problems)
        self._seen = list(present)
        if problems:
            raise _refuse(self.load_dir, problems)
        if MANIFEST_FILE not in present:
            raise _no_manifest(self.load_dir)
        listed = json.loads(self._signed_manifest().decode("utf-8"))["files"]
        files = {name: digest for name, digest in present.items()
                 if name not in _MANIFEST_FILES}
        problems = [f"{name} is missing" for name in sorted(set(listed) - set(files))]
        problems += [f"{name} was not written by the save"
                     for name in sorted(set(files) - set(listed))]
        problems += [f"{name} has changed since the save"
                     for name in sorted(set(listed) & set(files))
                     if not hmac.compare_digest(files[name](name), listed[name])]
        if problems:
            raise _refuse(self.load_dir, problems)
        self.files = dict(listed)

    def _signed_manifest(self) -> bytes:
        if self._fd is None:
            return read_signed_bytes(self.router,
                                     self.router.joinpath(self.load_dir, MANIFEST_FILE))
        data = _read_at(self._fd, MANIFEST_FILE)
        key = _signing_key(create=False)
        signature = _read_at(self._fd, signature_path(MANIFEST_FILE), missing_ok=True)
        return _checked(data, key, None if signature is None else signature.strip(),
                        os.path.join(self.load_dir, MANIFEST_FILE))

    def _remote_digest(self, name: str) -> str:
        return _digest(self.router, self.router.joinpath(self.load_dir, name))

    def still_whole(self) -> bool:
        """Whether every file of the save (or every one seen, before the manifest was
        read) is still where it was opened."""
        names = list(self.files or self._seen) + [MANIFEST_FILE]
        if self._fd is None:
            return all(self.router.exists(self.router.joinpath(self.load_dir, name))
                       for name in names)
        for name in names:
            try:
                os.stat(name, dir_fd=self._fd, follow_symlinks=False)
            except FileNotFoundError:
                return False
        return True

    def replaced(self) -> bool:
        """Whether a later save took the opened save's place, or removed some of it."""
        return self.gone() or not self.still_whole()

    def gone(self) -> bool:
        """Whether the opened save is no longer at its path: another save took its place
        there, or it was removed whole (as a replaced save on an object store is, its
        manifest with it), not merely lost some file."""
        if self._fd is None:
            return not self.router.exists(self.router.joinpath(self.load_dir, MANIFEST_FILE))
        try:
            now = os.stat(self.load_dir)
        except FileNotFoundError:
            return True
        opened = os.fstat(self._fd)
        return (now.st_dev, now.st_ino) != (opened.st_dev, opened.st_ino)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __del__(self):
        self.close()


def _local_entries(dir_fd: int, prefix: str, found: Dict, problems: List[str]) -> None:
    """Fills `found` with the digest (as a function of the name, as for a store) of every
    file below `dir_fd`, and `problems` with every entry that is neither a regular file
    nor a directory."""
    for entry in sorted(os.listdir(dir_fd)):
        relative = prefix + entry
        info = os.stat(entry, dir_fd=dir_fd, follow_symlinks=False)
        if stat.S_ISDIR(info.st_mode):
            sub_fd = os.open(entry, os.O_RDONLY | _NOFOLLOW | _CLOEXEC
                             | getattr(os, "O_DIRECTORY", 0), dir_fd=dir_fd)
            try:
                _local_entries(sub_fd, relative + "/", found, problems)
            finally:
                os.close(sub_fd)
        elif stat.S_ISREG(info.st_mode):
            digest = _digest_at(dir_fd, entry)
            found[relative] = lambda name, digest=digest: digest
        elif stat.S_ISLNK(info.st_mode):
            problems.append(f"{relative} is a symbolic link, which a save never writes")
        else:
            problems.append(f"{relative} is not a regular file (a pipe, socket or device)")


def _open_at(dir_fd: int, name: str):
    """The regular file `name` of the directory `dir_fd`, opened without following a
    link and without waiting on a pipe."""
    fd = os.open(name, os.O_RDONLY | _NOFOLLOW | _NONBLOCK | _CLOEXEC, dir_fd=dir_fd)
    file = open(fd, "rb")
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        file.close()
        raise ValueError(f"{name} is not a regular file")
    return file


def _read_at(dir_fd: int, name: str, missing_ok: bool = False) -> Optional[bytes]:
    try:
        with _open_at(dir_fd, name) as file:
            return file.read()
    except FileNotFoundError:
        if missing_ok:
            return None
        raise


def _digest_at(dir_fd: int, name: str) -> str:
    digest = hashlib.sha256()
    # In blocks: a data manager's file may be larger than the memory to spare.
    with _open_at(dir_fd, name) as file:
        for block in iter(lambda: file.read(_HASH_BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()
