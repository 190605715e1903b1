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
configure the key it was saved with.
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
import tempfile
from typing import Dict, Optional

import joblib

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data import helpers as data_helpers

SIGNING_KEY_SETTING = "model_signing_key"
SIGNATURE_SUFFIX = ".sig"
KEY_FILE_NAME = ".tamblewick_signing_key"


def _key_file() -> pathlib.Path:
    return pathlib.Path.home() / KEY_FILE_NAME


def _configured_key():
    return TamblewickConfiguration().get_param_str(SIGNING_KEY_SETTING) or None


def _read_key_file(path: pathlib.Path):
    try:
        key = path.read_text(encoding="ascii").strip()
    except FileNotFoundError:
        return None
    return key or None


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
    """Writes `data` to `path` and its signature beside it."""
    signature = _signature(_signing_key(create=True), data)
    router.dump_bytes(data, path)
    router.dump_bytes(signature, signature_path(path))


def read_signed_bytes(router, path: str) -> bytes:
    """The bytes at `path`, once their signature verifies; else ValueError."""
    data = router.read_bytes(path).getvalue()
    key = _signing_key(create=False)
    expected = None
    sig_path = signature_path(path)
    if key is not None and router.exists(sig_path):
        expected = router.read_bytes(sig_path).getvalue().strip()
    if expected is None or not hmac.compare_digest(expected, _signature(key, data)):
        raise ValueError(
            f"Refusing to load {path}: its signature {sig_path} is missing or does not "
            "match. Only files signed with the signing key in force are loaded; set the "
            f"configuration key {SIGNING_KEY_SETTING} to the key the service was saved with."
        )
    return data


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
        if name not in _MANIFEST_FILES
    }
    data = json.dumps({"files": files}, sort_keys=True).encode("utf-8")
    dump_signed_bytes(router, data, router.joinpath(save_dir, MANIFEST_FILE))


def has_manifest(router, save_dir: str) -> bool:
    return router.exists(router.joinpath(save_dir, MANIFEST_FILE))


def verify_manifest(router, load_dir: str) -> None:
    """Raises ValueError, naming the files, unless `load_dir` holds exactly the files its
    signed manifest lists, each with its listed digest."""
    manifest_path = router.joinpath(load_dir, MANIFEST_FILE)
    if not router.exists(manifest_path):
        raise ValueError(
            f"Refusing to load {load_dir}: it has no {MANIFEST_FILE}, so it is not a "
            "complete save (a save that was interrupted, or one made by a version that did "
            "not sign its files: save it again)."
        )
    listed = json.loads(read_signed_bytes(router, manifest_path).decode("utf-8"))["files"]
    present = {name: path for name, path in _saved_files(router, load_dir).items()
               if name not in _MANIFEST_FILES}
    problems = [f"{name} is missing" for name in sorted(set(listed) - set(present))]
    problems += [f"{name} was not written by the save"
                 for name in sorted(set(present) - set(listed))]
    problems += [f"{name} has changed since the save" for name in sorted(set(listed) & set(present))
                 if not hmac.compare_digest(_digest(router, present[name]), listed[name])]
    if problems:
        raise ValueError(f"Refusing to load {load_dir}: " + "; ".join(problems) + ".")
