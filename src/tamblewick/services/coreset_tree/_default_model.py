"""The default model class of the decision-tree services: the first gradient-boosting
library that is installed, else scikit-learn's gradient boosting."""

from __future__ import annotations

import importlib

from tamblewick.services import helpers

# In the order of preference. The checks are looked up on the helpers module at call
# time, so that what is installed is asked afresh at every construction.
_BOOSTERS = (
    ("is_xgb_installed", "xgboost", "XGB"),
    ("is_lgb_installed", "lightgbm", "LGBM"),
    ("is_catboost_installed", "catboost", "CatBoost"),
)


def default_model_cls(kind: str, fallback: type) -> type:
    """The class "<prefix><kind>" (kind "Classifier" or "Regressor") of the first
    installed booster, or `fallback`.

    Only the chosen library is imported: a booster takes long to import and the others
    are not needed. A library that a check reports installed but that fails to import
    raises its ImportError rather than silently handing the user another model.
    """
    for check, module, prefix in _BOOSTERS:
        if getattr(helpers, check)():
            return getattr(importlib.import_module(module), prefix + kind)
    return fallback


def checked_model_cls(model_cls):
    """`model_cls` as a service keeps it: a model instance in its place is refused at
    construction, since the service makes every model it trains from the class with
    the parameters of `fit`, and an instance would fail only there, as not callable."""
    if model_cls is not None and not isinstance(model_cls, type) and hasattr(model_cls, "fit"):
        name = type(model_cls).__name__
        raise TypeError(
            f"model_cls takes a model class, such as {name}, and got an instance of "
            f"{name}: give the class (model_cls={name}) and the model's parameters to fit "
            f"as keywords, or hand the instance itself to fit (fit(model=...)) and to the "
            f"validation methods")
    return model_cls
