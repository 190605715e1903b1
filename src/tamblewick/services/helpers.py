"""Helpers of the services: which optional libraries are installed."""

from __future__ import annotations

import importlib.util

__all__ = ["is_xgb_installed", "is_lgb_installed"]


def _importable(name: str) -> bool:
    # Only the module spec is looked up: importing a booster is slow and may fail for
    # reasons unrelated to whether it is there.
    return importlib.util.find_spec(name) is not None


def is_xgb_installed() -> bool:
    return _importable("xgboost")


def is_lgb_installed() -> bool:
    return _importable("lightgbm")
