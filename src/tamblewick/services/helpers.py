"""Helpers of the services: the JSON encoder of saved service parameters, model names
and saved model classes. The checks of which optional libraries are installed, and the
saved form of a callable, are defined below the data and coreset layers, which use them
too, and are named here as well."""

from __future__ import annotations

import dataclasses
import datetime
import importlib
import json
import pathlib
from typing import Any, Dict

import numpy as np
import pandas as pd

from tamblewick.utils import (
    callable_reference,
    is_catboost_installed,
    is_lgb_installed,
    is_xgb_installed,
)

__all__ = ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed", "get_model_name",
           "JSONEncoderExtra", "JSONEncoderKeyed", "load_keyed_json", "callable_reference"]


def get_model_name(model_or_class) -> str:
    """The class name of a model or of a model class, which tells the model's library."""
    if isinstance(model_or_class, type):
        return model_or_class.__name__
    return type(model_or_class).__name__


class JSONEncoderExtra(json.JSONEncoder):
    """Writes what plain JSON cannot hold: records as objects of their constructor
    keywords, NumPy values and arrays as plain numbers and lists, paths and dates as
    text, and callables by name only."""

    def default(self, o):
        if hasattr(o, "to_json") and not isinstance(o, type):
            return o.to_json()
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return {f.name: getattr(o, f.name) for f in dataclasses.fields(o) if f.init}
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.generic):
            return o.item()
        if isinstance(o, np.dtype):
            return str(o)
        if isinstance(o, pathlib.PurePath):
            return str(o)
        if isinstance(o, (set, frozenset)):
            return list(o)
        if isinstance(o, (datetime.datetime, datetime.date)):
            return o.isoformat()
        if callable(o):
            return callable_reference(o)
        return super().default(o)


# A mapping whose keys are not all text is written as the list of its items under this
# single key, so that its keys read back with their own types (JSON keys are text only).
_KEYED_ITEMS = "__tamblewick_items__"
_TUPLE = "__tamblewick_tuple__"
_JSON_NATIVE = (str, int, float, bool, type(None))
# Dates, times and durations as tagged ISO text, so that a value read back is one of the
# same type (with its unit and time zone) and matches the values of new rows: a stored
# table of a date column's values would otherwise read back as text, which no date of a
# later row equals.
_TIMESTAMP = "__tamblewick_timestamp__"
_TIMEDELTA = "__tamblewick_timedelta__"
_DATE = "__tamblewick_date__"
_DATETIME = "__tamblewick_datetime__"
_DURATION = "__tamblewick_duration__"
_TIME = "__tamblewick_time__"
_TIME_VALUES = (datetime.date, datetime.time, datetime.timedelta, np.datetime64, np.timedelta64)


class JSONEncoderKeyed(JSONEncoderExtra):
    """`JSONEncoderExtra` whose output reads back, through `load_keyed_json`, to equal
    values with the same key types: integer, float, boolean, None and tuple keys and
    tuple values keep their types, and so do dates, times and durations (pandas ones
    with their unit and time zone)."""

    def encode(self, o):
        return super().encode(self._tagged(o))

    def iterencode(self, o, _one_shot=False):
        return super().iterencode(self._tagged(o), _one_shot)

    def _tagged(self, o):
        if isinstance(o, dict):
            if all(isinstance(k, str) for k in o):
                return {k: self._tagged(v) for k, v in o.items()}
            return {_KEYED_ITEMS: [[self._tagged(k), self._tagged(v)] for k, v in o.items()]}
        if isinstance(o, tuple):
            return {_TUPLE: [self._tagged(v) for v in o]}
        if isinstance(o, list):
            return [self._tagged(v) for v in o]
        if isinstance(o, _JSON_NATIVE):
            return o
        if isinstance(o, _TIME_VALUES):
            return _time_tagged(o)
        if isinstance(o, np.ndarray) and o.dtype.kind in "mM":
            # Their `tolist` gives bare integers for nanosecond units.
            return self._tagged(o[()]) if o.ndim == 0 else [self._tagged(v) for v in o]
        # Records, arrays and the rest: their JSON form, which may hold keyed mappings.
        return self._tagged(self.default(o))


def _time_tagged(value) -> dict:
    if isinstance(value, (np.datetime64, np.timedelta64)):
        value = (pd.Timestamp(value) if isinstance(value, np.datetime64)
                 else pd.Timedelta(value))
    if value is pd.NaT:
        return {_TIMESTAMP: None}
    if type(value) is datetime.datetime:
        return {_DATETIME: value.isoformat()}
    if type(value) is datetime.timedelta:
        return {_DURATION: [value.days, value.seconds, value.microseconds]}
    if isinstance(value, datetime.datetime):
        value = pd.Timestamp(value)
        return {_TIMESTAMP: {"iso": value.isoformat(), "unit": value.unit,
                             "tz": None if value.tz is None else str(value.tz)}}
    if isinstance(value, datetime.timedelta):
        value = pd.Timedelta(value)
        return {_TIMEDELTA: {"iso": value.isoformat(), "unit": value.unit}}
    if isinstance(value, datetime.date):
        return {_DATE: value.isoformat()}
    return {_TIME: value.isoformat()}


def _timestamp(saved):
    if saved is None:
        return pd.NaT
    value = pd.Timestamp(saved["iso"])
    if saved.get("tz"):
        # The text keeps the offset; the zone's name brings back its other offsets.
        try:
            value = value.tz_convert(saved["tz"])
        except (TypeError, ValueError, KeyError):
            pass
    return value.as_unit(saved["unit"]) if saved.get("unit") else value


def _timedelta(saved):
    value = pd.Timedelta(saved["iso"])
    return value.as_unit(saved["unit"]) if saved.get("unit") else value


_UNTAGGED_TIMES = {
    _TIMESTAMP: _timestamp,
    _TIMEDELTA: _timedelta,
    _DATE: datetime.date.fromisoformat,
    _DATETIME: datetime.datetime.fromisoformat,
    _DURATION: lambda parts: datetime.timedelta(*parts),
    _TIME: datetime.time.fromisoformat,
}


def _untagged(obj: dict):
    if len(obj) == 1:
        if _KEYED_ITEMS in obj:
            return {_hashable(k): v for k, v in obj[_KEYED_ITEMS]}
        if _TUPLE in obj:
            return tuple(obj[_TUPLE])
        for tag, read in _UNTAGGED_TIMES.items():
            if tag in obj:
                return read(obj[tag])
    return obj


def _hashable(key):
    return tuple(_hashable(k) for k in key) if isinstance(key, list) else key


def load_keyed_json(stream) -> Any:
    """The object that `JSONEncoderKeyed` wrote, from a text or byte stream; plain JSON
    reads as usual."""
    return json.load(stream, object_hook=_untagged)


def model_class_reference(cls: type) -> Dict[str, str]:
    """The saved form of a model class: its module and qualified name, never a pickle."""
    return {"kind": "class", "module": cls.__module__, "qualname": cls.__qualname__}


def resolve_model_class(reference: Dict[str, str]) -> type:
    """The model class that `model_class_reference` names, imported by its name. Only a
    class with a `fit` method is taken, so a saved name cannot reach other objects."""
    name = f"{reference.get('module')}.{reference.get('qualname')}"
    try:
        found = importlib.import_module(reference["module"])
        for part in reference["qualname"].split("."):
            found = getattr(found, part)
    except (ImportError, AttributeError, KeyError, TypeError) as exc:
        raise ValueError(f"The saved model class {name} cannot be imported ({exc})") from exc
    if not isinstance(found, type) or not callable(getattr(found, "fit", None)):
        raise ValueError(f"The saved model class {name} is not a model class")
    return found
