"""The automatic preprocessing of a tree service's training data: fitted on the coreset
a model trains on, and replayed on new rows from the state saved with the fit."""

from __future__ import annotations

import copy
from typing import Any, Dict

import numpy as np

from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services.common import CategoricalEncoding, PreprocessingParams


def fit_auto(data_manager, X, y, weights, *, sparse_threshold, calc_replacements,
             is_classification) -> Dict[str, Any]:
    """The coreset encoded by a preprocessing fitted on it: (kept row positions, X, y,
    weights) and the fitted state as a dictionary."""
    positions = np.arange(np.shape(X)[0])
    dap = DataAutoProcessor(X=X, y=y, weight=weights, ind=positions,
                            calc_replacements=calc_replacements,
                            is_classification=is_classification,
                            **data_manager.processor_options())
    X_processed = dap.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)
    y, weights, kept = dap.get_processed_arrays()
    state = dap.get_auto_preprocessing_params_values()
    return {"data": (kept, X_processed, y, weights), "preprocessing_info": state.to_dict()}


def replay_auto(data_manager, X, preprocessing: PreprocessingParams, *, y=None,
                sparse_threshold=0.01, is_classification=True):
    """(kept row positions, encoded X, y) of rows encoded by a saved fitted state."""
    options = data_manager.processor_options()
    config = options["cat_encoding_config"]
    config[CategoricalEncoding.OHE]["categories"] = preprocessing.ohe_used_categories
    config[CategoricalEncoding.OHE]["cat_features_idxs"] = list(
        preprocessing.ohe_cat_features_idxs or [])
    config[CategoricalEncoding.TE]["cat_features_idxs"] = list(
        preprocessing.te_cat_features_idxs or [])
    if preprocessing.te_cat_features_idxs:
        config[CategoricalEncoding.TE].update(
            categories=preprocessing.te_used_categories, target_type=preprocessing.te_target_type,
            classes=preprocessing.te_classes, target_mean=preprocessing.te_target_mean,
            encodings=preprocessing.te_encodings)
    options["missing_values_params"] = copy.deepcopy(preprocessing.missing_values_params)
    positions = np.arange(np.shape(X)[0])
    dap = DataAutoProcessor(X=X, y=y, ind=positions, is_classification=is_classification,
                            **options)
    X_processed = dap.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)
    y, _, kept = dap.get_processed_arrays()
    return kept, X_processed, y
