"""Helpers of the services: which optional libraries are installed, and the JSON encoder
of saved service parameters."""

from __future__ import annotations

import dataclasses
import datetime
import importlib
import importlib.util
import json
import pathlib
from typing import Any, Callable, Dict

import numpy as np

__all__ = ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed", "get_model_name",
           "JSONEncoderExtra", "JSONEncoderKeyed", "load_keyed_json", "callable_reference"]


def _importable(name: str) -> bool:
    # Only the module spec is looked up: importing a booster is slow and may fail for
    # reasons unrelated to whether it is there.
    return importlib.util.find_spec(name) is not None


def is_xgb_installed() -> bool:
    return _importable("xgboost")


def is_lgb_installed() -> bool:
    return _importable("lightgbm")


def is_catboost_installed() -> bool:
    return _importable("catboost")


def get_model_name(model_or_class) -> str:
    """The class name of a model or of a model class, which tells the model's library."""
    if isinstance(model_or_class, type):
        return model_or_class.__name__
    return type(model_or_class).__name__


def callable_reference(func: Callable[..., Any]) -> Dict[str, str]:
    """The saved form of a callable: its qualified name, never its code, since saved
    parameters may come from another user or from cloud storage."""
    module = getattr(func, "__module__", None) or type(func).__module__
    qualname = getattr(func, "__qualname__", None) or type(func).__qualname__
    return {"kind": "callable", "qualname": f"{module}.{qualname}"}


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


class JSONEncoderKeyed(JSONEncoderExtra):
    """`JSONEncoderExtra` whose output reads back, through `load_keyed_json`, to equal
    values with the same key types: integer, float, boolean, None and tuple keys and
    tuple values keep their types."""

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
        # Records, arrays and the rest: their JSON form, which may hold keyed mappings.
        return self._tagged(self.default(o))


def _untagged(obj: dict):
    if len(obj) == 1:
        if _KEYED_ITEMS in obj:
            return {_hashable(k): v for k, v in obj[_KEYED_ITEMS]}
        if _TUPLE in obj:
            return tuple(obj[_TUPLE])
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
