"""What a fit on a service's coreset settles before and while it trains: whether the
coreset is weighted by inverse class weights, and the limits a booster is given for the
sample it is fitted on.

Plain functions; the fit methods of `CoresetServiceBase` call them."""

from __future__ import annotations

import inspect

import numpy as np

# The limits a model sets in weight units (sums of weights, or of the weight-scaled
# curvature of the loss), by the names its scikit-learn estimator takes: the library's
# default, the other names the library reads for the same limit, and how the limit
# follows the weights' scale: "scale" (it grows with them), "floor" (a floor on a
# leaf's curvature, which a classifier also scales to its rarest class) or "inverse"
# (the `C` of logistic regression multiplies the weighted sum of losses). LightGBM's
# floor is a guard against empty leaves (its leaves are limited in rows,
# `min_child_samples`): lowered to a rare class's rate, it let that class's leaves
# overfit (held-out log-loss 0.0115 against 0.0065 on a 0.2% class), so it binds as on
# an unweighted sample only.
_WEIGHT_UNIT_LIMITS = {
    "xgb": {"reg_lambda": (1.0, ("lambda",), "scale"),
            "min_child_weight": (1.0, (), "floor")},
    "lgb": {"min_child_weight": (1e-3, ("min_sum_hessian_in_leaf", "min_sum_hessian",
                                        "min_hessian", "min_sum_hessian_per_leaf"), "scale")},
    "catboost": {"l2_leaf_reg": (3.0, ("reg_lambda",), "scale")},
    "logistic": {"C": (1.0, (), "inverse")},
}
_LIBRARY_OF = {"XGBClassifier": "xgb", "XGBRegressor": "xgb", "XGBRFClassifier": "xgb",
               "XGBRFRegressor": "xgb", "LGBMClassifier": "lgb", "LGBMRegressor": "lgb",
               "CatBoostClassifier": "catboost", "CatBoostRegressor": "catboost",
               "LogisticRegression": "logistic"}


def _set_by_user(model, name: str, aliases, model_params) -> bool:
    """Whether the user set the limit `name` (or one of its `aliases`): given among the
    fit's model parameters, or held by the model instance at another value than its
    class's default (XGBoost's estimators hold None for a parameter nobody set)."""
    if model_params and any(key in model_params for key in (name, *aliases)):
        return True
    if model is None or isinstance(model, type) or not hasattr(model, "get_params"):
        return False
    held = {**(getattr(model, "_other_params", None) or {}), **model.get_params(deep=False)}
    if any(held.get(key) is not None for key in aliases):
        return True
    if held.get(name) is None:
        return False
    parameter = inspect.signature(type(model).__init__).parameters.get(name)
    default = None if parameter is None or parameter.default is parameter.empty \
        else parameter.default
    return held[name] != default


def rarest_class_curvature(y, weights) -> float:
    """4 p (1 - p) for p the smallest share of the weight that a class of `y` holds: the
    curvature of the log-loss per row at that class's rate, over its largest (1/4, at
    even odds)."""
    classes, codes = np.unique(np.asarray(y), return_inverse=True)
    if classes.size < 2:
        return 1.0
    mass = np.bincount(codes.ravel(), weights=np.asarray(weights, dtype=np.float64))
    p = float(mass[mass > 0].min() / mass.sum())
    return 4.0 * p * (1.0 - p)


def sample_limits(model, weights, model_params=None, y=None) -> dict:
    """The model parameters the service sets for the sample a model is fitted on: each
    limit in weight units that the user left unset, at the library's default times the
    sample's mean weight (the `C` of logistic regression divided by it); for a
    classifier, XGBoost's floor on a leaf's curvature (`min_child_weight`) also times
    `rarest_class_curvature`. Empty for every other model and for weights that are None.

    The model is fitted with the coreset's weights as they are: they sum to the rows
    the coreset stands for, so a limit the user set means what it means on all the data.
    A limit nobody set would then bind as for all those rows: a booster's leaves of a
    row or two would shrink nothing, and logistic regression would go unpenalised on a
    few hundred rows of many columns. Scaled by the mean weight, it binds as the default
    binds on an unweighted sample of as many rows. A curvature floor of 1 at that scale
    asks a leaf for the curvature of four rows at even odds, but of 1 / (p (1 - p)) rows
    where a class of share p is predicted at its rate: a 0.1% class holds 1.6 in all of
    a 1,600-row sample, so no leaf could single it out. Scaled to the rarest class's
    rate, the floor asks for four rows there.
    """
    name = model.__name__ if isinstance(model, type) else type(model).__name__
    library = _LIBRARY_OF.get(name)
    w = None if weights is None else np.asarray(weights, dtype=np.float64)
    if library is None or w is None or not w.size:
        return {}
    mean = float(w.mean())
    if not (np.isfinite(mean) and mean > 0):
        return {}
    is_classifier = "Classifier" in name or library == "logistic"
    curvature = rarest_class_curvature(y, w) if y is not None and is_classifier else 1.0
    factors = {"scale": mean, "floor": mean * curvature, "inverse": 1.0 / mean}
    return {key: default * factors[kind]
            for key, (default, aliases, kind) in _WEIGHT_UNIT_LIMITS[library].items()
            if not _set_by_user(model, key, aliases, model_params)}


def settle_inverse_class_weight(params: dict, model, model_params, coreset_params) -> None:
    """Whether the fit's coreset is weighted by inverse class weights: yes when the
    model reweights classes itself, no when only the coreset was sampled with class
    weights, else the query's own default."""
    value = params.get("inverse_class_weight")
    if "inverse_class_weight" in params and not (isinstance(value, str) and value == "empty"):
        if value is None:
            del params["inverse_class_weight"]
        return
    params.pop("inverse_class_weight", None)
    if model is not None and getattr(model, "class_weight", None) is not None:
        params["inverse_class_weight"] = True
    elif model_params is not None and model_params.get("class_weight") is not None:
        params["inverse_class_weight"] = True
    elif coreset_params and coreset_params.get("class_weight") is not None:
        params["inverse_class_weight"] = False
