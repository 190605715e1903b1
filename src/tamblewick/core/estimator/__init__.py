"""Sensitivity estimators: score the sensitivity of new rows from what a coreset kept."""

from tamblewick.core.estimator._base import SensitivityEstimatorBase
from tamblewick.core.estimator.lightweight import SensitivityEstimatorLightweight
from tamblewick.core.estimator.unified import SensitivityEstimatorUnified

__all__ = [
    "SensitivityEstimatorBase", "SensitivityEstimatorLightweight", "SensitivityEstimatorUnified",
]
