"""Base of the sensitivity estimators: sampling-ratio tables, the adjustment settings, and
the saved form.

An estimator file travels between users, so it is plain JSON (optionally gzip-compressed)
of the estimator's dictionary form and is never unpickled.
"""

from __future__ import annotations

import gzip
import inspect
import json
import math
import os
from copy import deepcopy
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from tamblewick._argcheck import check_arg_type, checked_result, type_name
from tamblewick.core.arraykit import _to_python_obj
from tamblewick.core.coreset._base import CoresetBase

_SUFFIX = ".estimator.json"
_GZIP_MAGIC = b"\x1f\x8b"


def _plain_label(label):
    """A class label as a plain host value (NumPy scalars give their Python value)."""
    return label.item() if isinstance(label, np.generic) else label


def _percent_grid(percent: float, percent_step: float, percent_n_steps: int) -> np.ndarray:
    """`percent` and `percent_n_steps` steps of `percent_step` on each side of it, kept
    within (0, 100], ascending and without repeats."""
    steps = np.arange(-percent_n_steps, percent_n_steps + 1, dtype=np.float64)
    # Rounding drops the binary noise of the multiples, so that 1 - 0.1 * 3 reads 0.7.
    grid = np.round(percent + steps * percent_step, 10)
    return np.unique(grid[(grid > 0) & (grid <= 100)])


def _class_percent(percent, label) -> float:
    if isinstance(percent, dict):
        if label not in percent:
            raise ValueError(f"percent has no entry for class {label!r}")
        percent = percent[label]
    if isinstance(percent, bool) or not isinstance(percent, (int, float, np.integer,
                                                               np.floating)):
        raise TypeError(f"percent must be a number or a dict of numbers, got {type_name(percent)}")
    value = float(percent)
    if not 0 < value <= 100:
        raise ValueError(f"percent must be in (0, 100], got {percent}")
    return value


# The arguments that build the sampling-ratio tables and set the adjustment, as both
# estimators document them.
_TABLE_ARGS_DOC = """percent: float or dict, default 1. The expected percentage to be sampled (a
                number, or a dict of numbers per class label).
            percent_step: float, default 0.1. The step between the further percentages
                computed.
            percent_n_steps: int, default 5. How many percentages are computed on each
                side of `percent`.
            sliding_window_size: int or None, default None. How much history is kept for
                adjustment.
            adjust_threshold: int, default 1000000. After how many samples an adjustment
                is made.
            auto_adjust: bool, default True. Adjust automatically (True) or only on an
                explicit call (False).
            adjustment_strength: float, default 0.1. How strong an adjustment is.
            random_state: int, np.random.Generator or None, default None. Randomness for
                the tables and the adjustment."""


def with_table_args_doc(func):
    """Puts the documentation of the table arguments in place of "{table_args}"."""
    if func.__doc__:
        func.__doc__ = func.__doc__.replace("{table_args}", _TABLE_ARGS_DOC)
    return func


def check_table_args(percent_step, adjustment_strength, percent_n_steps, sliding_window_size,
                     adjust_threshold, dicts=()) -> Tuple[float, float]:
    """The argument checks of the table builders, in their order: the two floats
    converted, then each (name, value) of `dicts`, then the three ints."""
    percent_step = float(percent_step)
    adjustment_strength = float(adjustment_strength)
    for name, value in dicts:
        check_arg_type(name, value, dict)
    check_arg_type("percent_n_steps", percent_n_steps, int)
    check_arg_type("sliding_window_size", sliding_window_size, int, allow_none=True)
    check_arg_type("adjust_threshold", adjust_threshold, int)
    return percent_step, adjustment_strength


def _estimator_path(file) -> str:
    """The estimator file of `file`: its name without a trailing ".json", then
    ".estimator.json"; never the name of the preprocessing file saved beside it."""
    name = os.fspath(file)
    return (name[:-len(".json")] if name.endswith(".json") else name) + _SUFFIX


class SensitivityEstimatorBase:
    """Keeps the sampling-ratio tables and the adjustment settings of an estimator, and
    saves and loads its dictionary form."""

    _DEFAULT_CLASS = 0
    _expected_sensitivities: List[str] = []
    _requires_classes = False

    def __init__(self, *, sampling_ratios: dict, history: Optional[dict] = None,
                 sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                 auto_adjust: bool = True, adjustment_strength: float = 0.1,
                 adjust_history: Optional[dict] = None, random_state=None):
        self.sampling_ratios = sampling_ratios
        self.history = history
        self.sliding_window_size = sliding_window_size
        self.adjust_threshold = adjust_threshold
        self.auto_adjust = auto_adjust
        self.adjustment_strength = adjustment_strength
        self.adjust_history = adjust_history
        self.random_state = random_state

    # -- tables ------------------------------------------------------------------------

    @classmethod
    def _tables_from_sensitivities(cls, *, sensitivities_dict: dict, percent=1,
                                   percent_step: float = 0.1, percent_n_steps: int = 5,
                                   random_state=None, requires_classes: bool = True) -> dict:
        """Per class, the percentages around `percent` and, for each, the sensitivity at
        or above which that percentage of the class's reference rows lies. The tables
        are lists aligned with "classes", so that saving them as text keeps the labels'
        types. The quantiles draw nothing from `random_state`."""
        if not math.isfinite(percent_step):
            raise ValueError(f"percent_step must be a finite number, got {percent_step}")
        if percent_n_steps < 0:
            raise ValueError(f"percent_n_steps must not be negative, got {percent_n_steps}")
        groups = {_plain_label(label): np.ravel(np.asarray(s, dtype=np.float64))
                  for label, s in sensitivities_dict.items()}
        if not requires_classes:
            # A class-free estimator tables all its reference rows as one class.
            pooled = list(groups.values())
            groups = {cls._DEFAULT_CLASS: np.concatenate(pooled) if pooled else np.zeros(0)}
        tables: Dict[str, list] = {"classes": [], "percents": [], "thresholds": []}
        for label, s in groups.items():
            if s.size == 0:
                raise ValueError(f"No reference sensitivities for class {label!r}")
            grid = _percent_grid(_class_percent(percent, label), percent_step, percent_n_steps)
            tables["classes"].append(label)
            tables["percents"].append(grid.tolist())
            tables["thresholds"].append(np.quantile(s, 1 - grid / 100).tolist())
        return tables

    @classmethod
    def _check_before_tables(cls, *, coreset, sensitivities=None,
                             y=None) -> Tuple[CoresetBase, np.ndarray, Any]:
        """The coreset, the reference sensitivities and their labels; None stands for the
        coreset's own."""
        if not isinstance(coreset, CoresetBase):
            raise TypeError(f"coreset must be a CoresetBase, got {type_name(coreset)}")
        coreset._check_estimation_requirements()
        used = coreset._estimation_algorithm_used or coreset.algorithm
        if used not in cls._expected_sensitivities:
            raise ValueError(f"{cls.__name__} needs a coreset built with one of "
                             f"{cls._expected_sensitivities}, found {used}")
        if sensitivities is None:
            sensitivities = coreset.sensitivities
            if sensitivities is None:
                raise ValueError("The coreset holds no sensitivities")
        sensitivities = np.asarray(sensitivities)
        if sensitivities.ndim != 1:
            raise ValueError("sensitivities must be one-dimensional, "
                             f"got {sensitivities.ndim} dimensions")
        if cls._requires_classes and y is None:
            if coreset.y_encoded is None:
                raise ValueError("The coreset holds no class labels: pass y")
            y = coreset._decode_classes(coreset.y_encoded)
        return coreset, sensitivities, y

    # -- dictionary form -----------------------------------------------------------------

    def to_dict(self, as_lists: bool = True, include_adjust_history: bool = False) -> dict:
        """The constructor keywords of this estimator; plain lists and values with
        `as_lists`, copies of the stored values otherwise."""
        out = {}
        for name in inspect.signature(type(self).__init__).parameters:
            if name == "self":
                continue
            if name == "random_state":
                seed = self.random_state
                # Only a seed can be written down; a generator's state is not saved.
                value = int(seed) if isinstance(seed, (int, np.integer)) and \
                    not isinstance(seed, bool) else None
            elif name == "adjust_history" and not include_adjust_history:
                value = None
            else:
                value = deepcopy(getattr(self, name))
            out[name] = _to_python_obj(value) if as_lists else value
        return out

    @classmethod
    def _to_arrays_dict(cls, *, data: dict) -> dict:
        """The dictionary form read back; the tables stay lists."""
        return checked_result(data, dict)

    @classmethod
    def _key_to_class(cls, *, data: dict) -> dict:
        """Gives the labels of the tables back their own types after a trip through text."""
        tables = data.get("sampling_ratios")
        if isinstance(tables, dict) and isinstance(tables.get("classes"), (list, tuple)):
            tables["classes"] = [_plain_label(c) for c in tables["classes"]]
        return data

    # -- saving and loading --------------------------------------------------------------

    def save(self, file, as_json: bool = False,
             return_filepath: bool = False) -> Union[SensitivityEstimatorBase,
                                                     Tuple[SensitivityEstimatorBase, str]]:
        """Writes the dictionary form as JSON, gzip-compressed unless `as_json`, to `file`
        without a trailing ".json" followed by ".estimator.json" (".estimator.json.gz")."""
        path = _estimator_path(file)
        text = json.dumps(self.to_dict(as_lists=True, include_adjust_history=True))
        data = text.encode("utf-8")
        if not as_json:
            path += ".gz"
            data = gzip.compress(data)
        with open(path, "wb") as f:
            f.write(data)
        return (self, path) if return_filepath else self

    @classmethod
    def load(cls, file):
        """An estimator read back from the file `save` wrote, given by that file's path or
        by the `file` that was passed to `save`. Only JSON is read."""
        path = cls._saved_path(file)
        with open(path, "rb") as f:
            raw = f.read()
        try:
            if raw[:2] == _GZIP_MAGIC:
                raw = gzip.decompress(raw)
            data = json.loads(raw.decode("utf-8"))
        except (OSError, EOFError, UnicodeDecodeError, ValueError) as exc:
            raise ValueError(f"{path} is not a saved estimator (JSON expected)") from exc
        if not isinstance(data, dict):
            raise ValueError(f"{path} is not a saved estimator (a JSON object expected)")
        cls._key_to_class(data=data)
        return cls.from_dict(data)

    @staticmethod
    def _saved_path(file) -> str:
        name = os.fspath(file)
        derived = _estimator_path(name)
        candidates = [p for p in (derived, derived + ".gz") if os.path.isfile(p)]
        if candidates:
            # Both forms present: the one saved last.
            return max(candidates, key=os.path.getmtime)
        if os.path.isfile(name):
            return name
        raise FileNotFoundError(f"No saved estimator at {name} or {derived}(.gz)")
