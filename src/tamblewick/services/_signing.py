"""Signed pickles of saved services.

A saved service may come from cloud storage or from another user, and unpickling runs
whatever the file asks for. Every pickle a service saves therefore gets a signature file
beside it, an HMAC-SHA256 of its bytes, and only a pickle whose signature verifies is
ever unpickled.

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
import os
import pathlib
import secrets
import tempfile
from typing import Optional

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


def dump_signed(router, obj, path: str) -> None:
    """Writes joblib's pickle of `obj` to `path` and its signature beside it."""
    data = data_helpers.joblib_dumps(obj)
    signature = _signature(_signing_key(create=True), data)
    router.dump_bytes(data, path)
    router.dump_bytes(signature, signature_path(path))


def load_signed(router, path: str):
    """The object pickled at `path`, once its signature verifies; else ValueError,
    with nothing unpickled."""
    data = router.read_bytes(path).getvalue()
    key = _signing_key(create=False)
    expected = None
    sig_path = signature_path(path)
    if key is not None and router.exists(sig_path):
        expected = router.read_bytes(sig_path).getvalue().strip()
    if expected is None or not hmac.compare_digest(expected, _signature(key, data)):
        raise ValueError(
            f"Refusing to load {path}: its signature {sig_path} is missing or does not "
            "match. Only pickles signed with the signing key in force are loaded; set the "
            f"configuration key {SIGNING_KEY_SETTING} to the key the service was saved with."
        )
    return joblib.load(io.BytesIO(data))
