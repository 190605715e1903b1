"""Coreset of the decision-tree classification family: the unified or the lightweight
sensitivity of the logistic-regression coresets, with their estimation and union."""

from __future__ import annotations

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import check_algorithm
from tamblewick.core.coreset.logit_sampler import (
    estimate_lightweight,
    estimate_unified,
    sensitivity_lg_lightweight,
    sensitivity_unified,
    unified_class_masses,
    union_unified,
)

_LIGHTWEIGHT = ("lightweight", "lightweight_per_feature")


class CoresetDTC(CoresetBase):
    """Coreset for decision trees and boosters that classify.

    Drawn for training, each class gets a budget in proportion to the square root of its
    mass (the weight it stands for, with the unified sensitivity), and its rows are drawn
    nine tenths in proportion to their weights and one tenth to their sensitivities.

    Why: a booster learns a rare class from the rows it holds of it, and budgets in
    proportion to the classes' mass leave it as few rows as a uniform sample does; the
    square root gives it more without making the weights of the common class uneven.
    Within a class, the sensitivities favour rows at the edges of feature space (the
    leverage of the unified bound outweighs the weight's share by the rank of the
    class's rows), while a booster's splits need rows spread as the data are; the
    share drawn by weight spreads them so and keeps the weights even. Each draw still
    weighs its weight over its expected number of draws, so weighted sums stay
    unbiased per class."""

    _coreset_type = "classification"
    _draw_weight_share = 0.9
    _class_budget_exponent = 0.5
    _possible_sensitivities = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_estimators = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_unions = ["unified"]

    def __init__(self, *, algorithm: str = "unified", enable_estimation: bool = False,
                 random_state=None, **sensitivity_kwargs):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.is_classification = True
        self.sensitivity_kwargs = sensitivity_kwargs
        self.enable_estimation = enable_estimation
        self.estimation_params_ = None
        check_algorithm(self, algorithm, enable_estimation)

    def _class_masses(self, own, groups, weights, names):
        if self.algorithm != "unified":
            return own
        return unified_class_masses(own, groups, weights, names,
                                    self.sensitivity_kwargs.get("class_weight"))

    def sensitivity(self, X, y=None, w=None, estimate: bool = False) -> np.ndarray:
        algorithm = self.algorithm
        if algorithm == "unified":
            func = sensitivity_unified
        elif algorithm in _LIGHTWEIGHT:
            func = sensitivity_lg_lightweight
            if algorithm == "lightweight_per_feature":
                self.sensitivity_kwargs["per_feature"] = True
            # The lightweight bound has no notion of classes.
            self.sensitivity_kwargs.pop("class_weight", None)
        else:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        if algorithm in self._possible_estimators:
            self.sensitivity_kwargs["return_info"] = self.enable_estimation

        if estimate:
            return self._estimate(X, y, w)

        result = func(X=X, y=y, w=w, **self.sensitivity_kwargs)
        if not self.enable_estimation:
            return result
        if not isinstance(result, tuple):
            # Too few rows for the lightweight bound to describe them: no estimation
            # information comes back, so the previous one stays as it was.
            return result
        sensitivities, self.estimation_params_ = result
        self._estimation_algorithm_used = algorithm
        return sensitivities

    def _estimate(self, X, y, w) -> np.ndarray:
        self._check_estimation_requirements()
        if self.algorithm == "unified":
            return estimate_unified(X, y, d_dict=self.estimation_params_, w=w)
        params = self.estimation_params_
        return estimate_lightweight(X=X, w=w, mu=params["mu"], w_sum=params["w_sum"],
                                    di_sum=params["di_sum"],
                                    per_feature=self.algorithm == "lightweight_per_feature")

    def compute_sensitivities(self, X, y=None, w=None, estimate: bool = False):
        if X.shape[0] == 0:
            self.sensitivities = np.array([], dtype=float)
            self.n_samples = 0
            self._w = np.zeros(0)
            return self
        if not estimate:
            # The base also keeps the labels and weights that its sampling reads.
            return super().compute_sensitivities(X, y, w)
        self.sensitivities = self.sensitivity(X, y, w, estimate)
        return self

    def union(self, coresets: list):
        check_arg_type("coresets", coresets, list)
        if self.algorithm not in self._possible_unions:
            raise NotImplementedError(f"union for {self.algorithm} does not exist yet")
        if coresets:
            first = coresets[0]
            if (any(c.algorithm != first.algorithm for c in coresets)
                    or any(c._estimation_algorithm_used != first._estimation_algorithm_used
                           for c in coresets)):
                raise ValueError(
                    "All provided coresets must have been prepared with the same sensitivity "
                    "algorithm")
            if any(c.estimation_params_ is None for c in coresets):
                raise ValueError(
                    "Every coreset of a union needs estimation information: compute its "
                    "sensitivities with enable_estimation=True")
        self.estimation_params_ = union_unified([c.estimation_params_ for c in coresets])
        self.enable_estimation = True
        self._estimation_algorithm_used = self.algorithm
        return self
