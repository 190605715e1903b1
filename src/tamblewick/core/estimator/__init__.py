"""Sensitivity estimators: score the sensitivity of new rows from what a coreset kept."""

from ._base import SensitivityEstimatorBase
from .lightweight import SensitivityEstimatorLightweight
from .unified import SensitivityEstimatorUnified

__all__ = [
    "SensitivityEstimatorBase", "SensitivityEstimatorLightweight", "SensitivityEstimatorUnified",
]
