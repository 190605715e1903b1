"""What a fit on a service's coreset settles before and while it trains: whether the
coreset is weighted by inverse class weights, and the scale of the training weights.

Plain functions; the fit methods of `CoresetServiceBase` call them."""

from __future__ import annotations

import numpy as np


def weights_at_sample_scale(weights):
    """The weights a model is trained with: the coreset's divided by their mean, so
    that they average 1 over the rows of the fit.

    A coreset's weights sum to the number of rows it stands for, so each averages that
    number over the sample's size. Limits a model sets in weight units (XGBoost's
    `min_child_weight` and `reg_lambda`, LightGBM's `min_sum_hessian_in_leaf`,
    CatBoost's `l2_leaf_reg`, the `C` of LogisticRegression) would then bind as if the
    model had all those rows, and it overfits the few it has. At mean 1 they bind as for
    an unweighted sample of as many rows, and every ratio between the weights is kept.
    """
    if weights is None:
        return None
    w = np.asarray(weights, dtype=np.float64)
    mean = float(w.mean()) if w.size else 0.0
    if not np.isfinite(mean) or mean <= 0.0:
        return weights
    return w / mean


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
