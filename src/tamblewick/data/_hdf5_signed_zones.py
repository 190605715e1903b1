"""Saves written before zoned dates were stored as text: pandas kept a zone without a name
of its own (UTC, a fixed offset) as a pickle in the attribute "tz" of a frame's block
(properties, original rows), which the check of the file refuses. Such a save still
loads when its file is the one its signed manifest lists: the file is then the library's
own, and each of those zones is read (by an unpickler that builds time zones and nothing
else) and written back into the loaded copy as the text pandas reads a zone from. Any
other pickle, and any zone pickle of a file the signature does not cover, is refused as
before."""

from __future__ import annotations

import contextlib
import contextvars
import datetime
import hashlib
import io
import pickle
from typing import Dict, Iterator, Optional

import h5py

_SIGNED: contextvars.ContextVar[Optional[Dict[str, str]]] = contextvars.ContextVar(
    "tamblewick_signed_files", default=None)

ZONE_ATTRIBUTE = b"tz"


@contextlib.contextmanager
def signed_files(digests: Dict[str, str]) -> Iterator[None]:
    """Within the block, the SHA-256 digests (by file name) that a verified, signed
    manifest gives the files of the save being loaded."""
    token = _SIGNED.set(dict(digests))
    try:
        yield
    finally:
        _SIGNED.reset(token)


def signed_digest(name: str) -> Optional[str]:
    digests = _SIGNED.get()
    return None if digests is None else digests.get(name)


def file_digest(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _zone_classes():
    classes = {("datetime", "timezone"): datetime.timezone,
               ("datetime", "timedelta"): datetime.timedelta,
               ("datetime", "tzinfo"): datetime.tzinfo}
    import copyreg
    classes[("copyreg", "_reconstructor")] = classes[("copy_reg", "_reconstructor")] = (
        copyreg._reconstructor)
    with contextlib.suppress(ImportError):
        import zoneinfo
        classes[("zoneinfo", "ZoneInfo")] = zoneinfo.ZoneInfo
    with contextlib.suppress(ImportError):
        from dateutil import tz
        classes[("dateutil.tz.tz", "tzutc")] = tz.tzutc
        classes[("dateutil.tz.tz", "tzoffset")] = tz.tzoffset
    with contextlib.suppress(ImportError):
        import pytz
        classes[("pytz", "_UTC")] = pytz._UTC
        classes[("pytz", "_p")] = pytz._p
        classes[("pytz", "FixedOffset")] = pytz.FixedOffset
    return classes


class _ZoneUnpickler(pickle.Unpickler):
    """Builds time zones, and refuses every other class or function a pickle names."""

    def __init__(self, data: bytes):
        super().__init__(io.BytesIO(data))
        self._classes = _zone_classes()

    def find_class(self, module, name):
        if (module, name) in (("builtins", "getattr"), ("__builtin__", "getattr")):
            return _zone_getattr
        try:
            return self._classes[(module, name)]
        except KeyError:
            raise pickle.UnpicklingError(f"{module}.{name} is no time zone") from None


def _zone_getattr(obj, name):
    # zoneinfo pickles a zone as getattr(ZoneInfo, "_unpickle")(key, ...).
    import zoneinfo
    if obj is zoneinfo.ZoneInfo and name == "_unpickle":
        return zoneinfo.ZoneInfo._unpickle
    raise pickle.UnpicklingError(f"getattr({obj!r}, {name!r}) builds no time zone")


def zone_text(zone) -> str:
    """The text pandas reads `zone` back from: its name, or "UTC" or "UTC+02:00" for a
    zone of a fixed offset."""
    from pandas._libs.tslibs import timezones

    name = timezones.get_timezone(zone)
    if isinstance(name, str):
        return name
    offset = zone.utcoffset(None)
    if timezones.is_utc(zone) or offset == datetime.timedelta(0):
        return "UTC"
    if offset is None:
        raise ValueError(f"the time zone {zone!r}, which has no name to store it by: give "
                         "the zone by its name (such as 'Europe/Paris') or as a fixed offset")
    minutes = int(offset.total_seconds() // 60)
    sign = "+" if minutes >= 0 else "-"
    return f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def rewrite_zones(path: str, found) -> None:
    """Writes each pickled zone `found` ((node, name, value) triples) back into the file
    at `path` as the text of its zone."""
    with h5py.File(path, "a") as file:
        for node, _, value in found:
            zone = _ZoneUnpickler(bytes(value)).load()
            if not isinstance(zone, datetime.tzinfo):
                raise pickle.UnpicklingError(f"{zone!r} is no time zone")
            # In UTF-8, which PyTables reads as text (pandas takes no bytes for a zone).
            text = zone_text(zone).encode("utf-8")
            attrs = file[node].attrs
            del attrs[ZONE_ATTRIBUTE.decode()]
            attrs.create(ZONE_ATTRIBUTE.decode(), data=text,
                         dtype=h5py.string_dtype("utf-8", len(text)))
