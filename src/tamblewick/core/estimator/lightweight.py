"""The lightweight sensitivity estimator: the reference mean, total weight and squared
deviations taken from a coreset, to score new rows without it."""

# isort: off
from copy import deepcopy

import numpy as np
from typing import Optional, Union
from tamblewick.core.coreset.kmeans_sampler import estimate_lightweight
from tamblewick.core.estimator._base import SensitivityEstimatorBase
from numpy.random import Generator
from tamblewick.core.arraykit import _to_python_obj
from tamblewick.core.coreset._base import CoresetBase
import warnings
# isort: on

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.core.estimator._base import (
    check_table_args,
    with_table_args_doc,
)

__all__ = ["SensitivityEstimatorLightweight"]

_Y_IGNORED = "y will be ignored in lightweight estimator. Provide it as class 0 in other functions"


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Scores the lightweight sensitivity of new rows (one class, targets ignored) from the
    reference statistics a coreset kept, with the sampling-ratio tables of a set of
    reference sensitivities."""

    _expected_sensitivities = ["lightweight", "lightweight_per_feature"]
    _requires_classes = False

    def __init__(self, mu: np.ndarray, di_sum: Union[np.ndarray, float],
                 w_sum: Union[np.ndarray, float], sampling_ratios: dict,
                 history: Optional[dict] = None, sliding_window_size: Optional[int] = None,
                 adjust_threshold: int = 1000000, auto_adjust: bool = True,
                 adjustment_strength: float = 0.1, adjust_history: Optional[dict] = None,
                 random_state: Optional[Union[int, Generator]] = None):
        adjustment_strength = float(adjustment_strength)
        check_arg_type("sampling_ratios", sampling_ratios, dict)
        check_arg_type("history", history, dict, allow_none=True)
        check_arg_type("sliding_window_size", sliding_window_size, int, allow_none=True)
        check_arg_type("adjust_threshold", adjust_threshold, int)
        check_arg_type("adjust_history", adjust_history, dict, allow_none=True)
        self.mu = mu
        self.di_sum = di_sum
        self.w_sum = w_sum
        super().__init__(sampling_ratios=sampling_ratios, history=history,
                         sliding_window_size=sliding_window_size,
                         adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
                         adjustment_strength=adjustment_strength, adjust_history=adjust_history,
                         random_state=random_state)
        self.sampling_ratios = sampling_ratios

    @property
    def per_feature(self) -> bool:
        """True when the squared deviations are kept per feature."""
        return isinstance(self.di_sum, (np.ndarray, list))

    @classmethod
    @with_table_args_doc
    def from_sensitivities(cls, mu: np.ndarray, di_sum: Union[np.ndarray, float],
                           w_sum: Union[np.ndarray, float], sensitivities: np.ndarray,
                           y: Optional[np.ndarray] = None, percent: Union[float, dict] = 1,
                           percent_step: float = 0.1, percent_n_steps: int = 5,
                           sliding_window_size: Optional[int] = None,
                           adjust_threshold: int = 1000000, auto_adjust: bool = True,
                           adjustment_strength: float = 0.1,
                           random_state: Optional[Union[int, Generator]] = None,
                           ) -> "SensitivityEstimatorLightweight":
        """Build an estimator from an array of sensitivities.

        Args:
            mu: np.ndarray, required. The weighted mean of the reference rows, one entry
                per feature.
            di_sum: np.ndarray or float, required. The summed weighted squared deviations
                of the reference rows from `mu`: one number, or one per feature.
            w_sum: np.ndarray or float, required. The total weight of the reference rows.
            sensitivities: np.ndarray, required. One-dimensional array of reference
                sensitivities, one per reference row.
            y: np.ndarray or None, default None. Accepted for compatibility, never used.
            {table_args}

        Returns:
            SensitivityEstimatorLightweight
        """
        percent_step, adjustment_strength = check_table_args(
            percent_step, adjustment_strength, percent_n_steps, sliding_window_size,
            adjust_threshold)
        sensitivities_dict = {cls._DEFAULT_CLASS: sensitivities}
        tables = cls._tables_from_sensitivities(
            sensitivities_dict=sensitivities_dict, percent=percent, percent_step=percent_step,
            percent_n_steps=percent_n_steps, random_state=random_state,
            requires_classes=cls._requires_classes)
        return cls(mu=mu, di_sum=di_sum, w_sum=w_sum, sampling_ratios=tables,
                   auto_adjust=auto_adjust, adjust_threshold=adjust_threshold,
                   adjustment_strength=adjustment_strength,
                   sliding_window_size=sliding_window_size, random_state=random_state)

    @classmethod
    @with_table_args_doc
    def from_coreset(cls, coreset: CoresetBase, sensitivities: Optional[np.ndarray] = None,
                     y: Optional[np.ndarray] = None, percent: Union[float, dict] = 1,
                     percent_step: float = 0.1, percent_n_steps: int = 5,
                     sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                     auto_adjust: bool = True, adjustment_strength: float = 0.1,
                     random_state: Optional[Union[int, Generator]] = None,
                     ) -> "SensitivityEstimatorLightweight":
        """Build an estimator from a coreset, using the coreset's own sensitivities when
        none are given.

        Args:
            coreset: CoresetBase, required. A coreset with enabled estimation and the
                "lightweight" or "lightweight_per_feature" algorithm.
            sensitivities: np.ndarray or None, default None. One-dimensional array of
                reference sensitivities, one per reference row; None means the coreset's
                own.
            y: np.ndarray or None, default None. Accepted for compatibility, never used
                (a warning says so).
            {table_args}

        Returns:
            SensitivityEstimatorLightweight
        """
        percent_step, adjustment_strength = check_table_args(
            percent_step, adjustment_strength, percent_n_steps, sliding_window_size,
            adjust_threshold)
        if y is not None:
            warnings.warn(_Y_IGNORED, stacklevel=2)
        coreset, sensitivities, y = cls._check_before_tables(
            coreset=coreset, sensitivities=sensitivities, y=y)
        # A copy, so that the estimator shares no array with the coreset.
        params = deepcopy(coreset.estimation_params_)
        return cls.from_sensitivities(
            mu=params["mu"], di_sum=params["di_sum"], w_sum=params["w_sum"],
            sensitivities=sensitivities, y=y, percent=percent, percent_step=percent_step,
            percent_n_steps=percent_n_steps, sliding_window_size=sliding_window_size,
            adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
            adjustment_strength=adjustment_strength, random_state=random_state)

    @classmethod
    def _key_to_class(cls, data: dict) -> dict:
        """Hands a dictionary read back from text to the base; the one default class
        leaves nothing to convert here."""
        check_arg_type("data", data, dict)
        super()._key_to_class(data=data)
        return data

    def to_dict(self, as_lists: bool = True, include_adjust_history: bool = False) -> dict:
        data = checked_result(super().to_dict(as_lists=as_lists,
                                              include_adjust_history=include_adjust_history), dict)
        if as_lists:
            data["mu"] = _to_python_obj(self.mu)
            data["di_sum"] = _to_python_obj(self.di_sum)
            data["w_sum"] = _to_python_obj(self.w_sum)
        return data

    @classmethod
    def from_dict(cls, data: dict, as_arrays: bool = True) -> "SensitivityEstimatorLightweight":
        check_arg_type("data", data, dict)
        if as_arrays:
            data = checked_result(cls._to_arrays_dict(data=data), dict)
            data["mu"] = np.asarray(data["mu"])
            # A scalar stays a float, so that it keeps meaning "not per feature".
            if isinstance(data["di_sum"], list):
                data["di_sum"] = np.asarray(data["di_sum"])
            if isinstance(data["w_sum"], list):
                data["w_sum"] = np.asarray(data["w_sum"])
        return cls(**data)

    def estimate(self, X: np.ndarray, y=None, w: Optional[np.ndarray] = None) -> np.ndarray:
        """The estimated sensitivity of every row of X (weights w: None is 1); y is
        ignored."""
        return estimate_lightweight(X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum,
                                    per_feature=self.per_feature)

    def estimate_one(self, X: np.ndarray, y=None, w=None):
        """The estimated sensitivity of the row X (the first one, when X holds several)."""
        if w is None:
            w = 1.0
        return estimate_lightweight(X, w=w, mu=self.mu, w_sum=self.w_sum, di_sum=self.di_sum,
                                    per_feature=self.per_feature)[0]
