"""Fitting a model on a service's coreset and predicting with it: the coreset query of
a fit, the encoding of its data, the training hook, and the refusal of a prediction
before any fit."""

from __future__ import annotations

import inspect
from typing import Any, Dict, Optional

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.services.common import CoresetParams, PreprocessingParams

_NO_MODEL_MESSAGE = "The service has no fitted model yet: call fit() before predicting"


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


class CoresetServiceTraining:
    """Fitting and predicting of `CoresetServiceBase`, which inherits it; the fit's
    coreset comes from the front class's `_get_coreset_internal`."""

    # Whether the model is trained with the weights at the scale of its sample (see
    # `weights_at_sample_scale`): the services whose models have limits in weight units
    # set it. Least squares, PCA, SVD and k-means estimate sums over all the rows the
    # coreset stands for, which is what the weights as they are give.
    _weights_at_sample_scale = False

    # --- fitting ----------------------------------------------------------------------

    def _fit(
        self,
        tree_idx: int,
        model=None,
        model_params: Optional[dict] = None,
        coreset_params=None,
        sparse_threshold: Optional[float] = None,
        model_fit_params: Optional[dict] = None,
        **params,
    ):
        check_arg_type("tree_idx", tree_idx, int)
        model, preprocessing_info = self._fit_model(
            tree_idx, model, model_params, coreset_params, sparse_threshold, model_fit_params,
            params)
        self._fit_after(model, params, preprocessing_info=preprocessing_info)
        return self.model

    def _fit_model(self, tree_idx: int, model, model_params: Optional[dict], coreset_params,
                   sparse_threshold, model_fit_params: Optional[dict], params: dict,
                   query=None):
        """`_fit` up to the trained model, which is not stored: the coreset query (`query`
        called with `params` in place of the query of `tree_idx`), the encoding and the
        training hook. Returns the model and how its training data were encoded.
        `params` is settled in place, as `_fit_after` is to see it."""
        coreset_params = coreset_params if coreset_params else self.coreset_params
        if isinstance(coreset_params, CoresetParams):
            coreset_params = coreset_params.to_dict()
        if self.is_classification:
            self._settle_inverse_class_weight(params, model, model_params, coreset_params)

        if query is None:
            coreset = self._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params)
        else:
            coreset = query(params)
        X, y, weights = coreset["X"], coreset.get("y"), coreset["w"]
        if "calc_replacements" in inspect.signature(self._prepare_encoded_data).parameters:
            fit_params = getattr(self, "fit_params", None) or {}
            calc_replacements = fit_params.get("refine", False) or fit_params.get("resample", False)
            encoded = self._prepare_encoded_data(
                X=X, y=y, weights=weights, model=model, params=params,
                calc_replacements=calc_replacements, model_params=model_params,
                sparse_threshold=sparse_threshold,
            )
            model_params = encoded["model_params"]
        else:
            encoded = self._prepare_encoded_data(X=X, y=y, weights=weights, params=params)
        _, X, y, weights = encoded["data"]
        preprocessing_info = encoded["preprocessing_info"]

        # No model parameters is an empty set of them, as for `_fit_internal` itself.
        model = self._fit_internal(
            X, y, weights, model=model, params=params, preprocessing_info=preprocessing_info,
            sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
            **(model_params if model_params is not None else {}),
        )
        return model, preprocessing_info

    @staticmethod
    def _settle_inverse_class_weight(params: dict, model, model_params, coreset_params) -> None:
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

    def _fit_after(self, model, params: dict, preprocessing_info: dict = None) -> None:
        check_arg_type("params", params, dict)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        self.model = model
        self.preprocessing_info = preprocessing_info

    def _prepare_encoded_data(self, X, y, weights, params, **kwargs) -> Dict[str, Any]:
        return {
            "data": (np.arange(X.shape[0]), X, y, weights),
            "preprocessing_info": PreprocessingParams().to_dict(),
        }

    def _fit_internal(
        self,
        X,
        y,
        weights,
        model=None,
        params=None,
        preprocessing_info: dict = None,
        sparse_threshold: float = None,
        model_fit_params: dict = None,
        **model_params,
    ):
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        check_arg_type("sparse_threshold", sparse_threshold, float, allow_none=True)
        check_arg_type("model_fit_params", model_fit_params, dict, allow_none=True)
        if X.size == 0:
            raise ValueError(
                "Can't fit on empty data! Check that the coreset contains data. Given X: "
                f"{X} with shape: {X.shape}"
            )
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)
        if self._weights_at_sample_scale:
            weights = weights_at_sample_scale(weights)
        model.fit(X, y, sample_weight=weights, **(model_fit_params or {}))
        return model

    # --- predicting -------------------------------------------------------------------

    def _require_model(self) -> None:
        """Refuses a prediction before any fit, which would otherwise fail deep inside
        with an error about None."""
        if self.model is None:
            raise ValueError(_NO_MODEL_MESSAGE)

    def _predict(self, X):
        self._require_model()
        return self.model.predict(X)

    def _predict_proba(self, X):
        self._require_probabilities()
        return self.model.predict_proba(X)

    def _require_probabilities(self) -> None:
        """Refuses class probabilities from a model that has none (a regressor), before
        the rows are encoded, with what to call instead."""
        self._require_model()
        if not hasattr(self.model, "predict_proba"):
            raise AttributeError(
                f"predict_proba gives class probabilities, and the service's model "
                f"({type(self.model).__name__}) predicts values, not classes: call "
                "predict() for its predictions.")
