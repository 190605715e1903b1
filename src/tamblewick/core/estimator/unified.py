"""The unified sensitivity estimator: per-class projection matrices taken from a coreset,
to score new labelled rows without it."""

# isort: off
from copy import deepcopy
import json

import numpy as np
from typing import Optional, Union, List
from tamblewick.core.estimator._base import SensitivityEstimatorBase
from numpy.random import Generator
from tamblewick.core.arraykit import _to_python_obj, group_by_label
from tamblewick.core.coreset.logit_sampler import estimate_unified, estimate_unified_one
from tamblewick.core.coreset._base import CoresetBase
# isort: on

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.core.estimator._base import (
    check_table_args,
    with_table_args_doc,
)

__all__ = ["SensitivityEstimatorUnified"]


def _text_forms(label) -> List[str]:
    """The texts a label becomes as a key of a dictionary written as text."""
    forms = [str(label)]
    try:
        forms.append(json.dumps(label))  # true, 1e+20, NaN, ...
    except (TypeError, ValueError):
        pass
    return forms


def _label_of_key(key: str, classes: list):
    """The class whose text form `key` is. Labels with a sign or an exponent are found by
    their text; the plain int and float readings cover the texts written by other means."""
    for label in classes:
        if not isinstance(label, str) and key in _text_forms(label):
            return label
    message = "Class " + key + " not in " + str(classes)
    if key.isdigit():
        label = int(key)
    elif key.replace(".", "") and key.replace(".", "").isdigit():
        label = float(key)
    else:
        raise ValueError(message)
    # Checked for real, not by an assertion that optimised runs skip.
    if label not in classes:
        raise ValueError(message)
    return label


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Scores the unified sensitivity of new labelled rows from the per-class matrices a
    coreset kept, with the sampling-ratio tables of a set of reference sensitivities."""

    _expected_sensitivities = ["unified"]
    _requires_classes = True

    def __init__(self, d: dict, sampling_ratios: dict, history: Optional[dict] = None,
                 sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                 auto_adjust: bool = True, adjustment_strength: float = 0.1,
                 adjust_history: Optional[dict] = None,
                 random_state: Optional[Union[int, Generator]] = None):
        adjustment_strength = float(adjustment_strength)
        check_arg_type("d", d, dict)
        check_arg_type("sampling_ratios", sampling_ratios, dict)
        check_arg_type("history", history, dict, allow_none=True)
        check_arg_type("sliding_window_size", sliding_window_size, int, allow_none=True)
        check_arg_type("adjust_threshold", adjust_threshold, int)
        check_arg_type("adjust_history", adjust_history, dict, allow_none=True)
        self.d = d
        super().__init__(sampling_ratios=sampling_ratios, history=history,
                         sliding_window_size=sliding_window_size,
                         adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
                         adjustment_strength=adjustment_strength, adjust_history=adjust_history,
                         random_state=random_state)
        self.sampling_ratios = sampling_ratios

    @classmethod
    @with_table_args_doc
    def from_sensitivities(cls, d: dict, sensitivities: np.ndarray, y: np.ndarray,
                           percent: Union[float, dict] = 1, percent_step: float = 0.1,
                           percent_n_steps: int = 5, sliding_window_size: Optional[int] = None,
                           adjust_threshold: int = 1000000, auto_adjust: bool = True,
                           adjustment_strength: float = 0.1,
                           random_state: Optional[Union[int, Generator]] = None,
                           ) -> "SensitivityEstimatorUnified":
        """Build an estimator from an array of sensitivities and their classes.

        Args:
            d: dict, required. The per-class estimation information: per class label a
                dict with "D_inv", "n_components" and "w_sum".
            sensitivities: np.ndarray, required. One-dimensional array of reference
                sensitivities, one per reference row.
            y: np.ndarray, required. One-dimensional array with the class label of every
                reference row.
            {table_args}

        Returns:
            SensitivityEstimatorUnified
        """
        percent_step, adjustment_strength = check_table_args(
            percent_step, adjustment_strength, percent_n_steps, sliding_window_size,
            adjust_threshold, dicts=[("d", d)])
        sensitivities_dict = group_by_label(sensitivities, labels=y)
        tables = cls._tables_from_sensitivities(
            sensitivities_dict=sensitivities_dict, percent=percent, percent_step=percent_step,
            percent_n_steps=percent_n_steps, random_state=random_state,
            requires_classes=cls._requires_classes)
        return cls(d=d, sampling_ratios=tables, auto_adjust=auto_adjust,
                   adjust_threshold=adjust_threshold, adjustment_strength=adjustment_strength,
                   sliding_window_size=sliding_window_size, random_state=random_state)

    @classmethod
    @with_table_args_doc
    def from_coreset(cls, coreset: CoresetBase, sensitivities: Optional[np.ndarray] = None,
                     y: Optional[np.ndarray] = None, percent: Union[float, dict] = 1,
                     percent_step: float = 0.1, percent_n_steps: int = 5,
                     sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                     auto_adjust: bool = True, adjustment_strength: float = 0.1,
                     random_state: Optional[Union[int, Generator]] = None,
                     ) -> "SensitivityEstimatorUnified":
        """Build an estimator from a coreset, using the coreset's own sensitivities when
        none are given.

        Args:
            coreset: CoresetBase, required. A coreset with enabled estimation and the
                "unified" algorithm.
            sensitivities: np.ndarray or None, default None. One-dimensional array of
                reference sensitivities, one per reference row; None means the coreset's
                own.
            y: np.ndarray or None, default None. One-dimensional array with the class
                label of every reference row; None means the coreset's own.
            {table_args}

        Returns:
            SensitivityEstimatorUnified
        """
        percent_step, adjustment_strength = check_table_args(
            percent_step, adjustment_strength, percent_n_steps, sliding_window_size,
            adjust_threshold)
        coreset, sensitivities, y = cls._check_before_tables(
            coreset=coreset, sensitivities=sensitivities, y=y)
        # A copy, so that the estimator shares no array with the coreset.
        d = deepcopy(coreset.estimation_params_)
        for label in d:
            del d[label]["D"]
        return cls.from_sensitivities(
            d=d, sensitivities=sensitivities, y=y, percent=percent, percent_step=percent_step,
            percent_n_steps=percent_n_steps, sliding_window_size=sliding_window_size,
            adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
            adjustment_strength=adjustment_strength, random_state=random_state)

    @classmethod
    def _key_to_class(cls, data: dict) -> dict:
        """Turns the text keys of "d" (a dictionary read back from text) into the class
        labels of the tables; converted entries move to the end of "d"."""
        check_arg_type("data", data, dict)
        super()._key_to_class(data=data)
        classes = data["sampling_ratios"]["classes"]
        d = data["d"]
        for key in list(d.keys()):
            if not isinstance(key, str) or key in classes:
                continue
            label = _label_of_key(key, classes)
            d[label] = d.pop(key)
        return data

    def to_dict(self, as_lists: bool = True, include_adjust_history: bool = False) -> dict:
        data = checked_result(super().to_dict(as_lists=as_lists,
                                              include_adjust_history=include_adjust_history), dict)
        if as_lists:
            data["d"] = _to_python_obj(deepcopy(self.d))
        return data

    @classmethod
    def from_dict(cls, data: dict, as_arrays: bool = True) -> "SensitivityEstimatorUnified":
        check_arg_type("data", data, dict)
        if as_arrays:
            data = checked_result(cls._to_arrays_dict(data=data), dict)
            for label in data["sampling_ratios"]["classes"]:
                entry = data["d"][label]
                entry["D_inv"] = np.array(entry["D_inv"])
        return cls(**data)

    def estimate(self, X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray] = None) -> np.ndarray:
        """The estimated sensitivity of every row of X (labels y, weights w: None is 1)."""
        return estimate_unified(X, y, d_dict=self.d, w=w)

    def estimate_one(self, X: np.ndarray, y, w=None) -> float:
        """The estimated sensitivity of the one row X with label y and weight w."""
        if w is None:
            w = 1
        return estimate_unified_one(X, y, d_dict=self.d, w=w)
