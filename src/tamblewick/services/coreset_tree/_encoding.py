"""The automatic preprocessing of a tree service's training data: fitted on the coreset
a model trains on, and replayed on new rows from the state saved with the fit."""

from __future__ import annotations

import copy
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from scipy import sparse

from tamblewick.core.arraykit import to_plain
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services._service_training import final_estimator
from tamblewick.services.common import (
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    PreprocessingParams,
)

# Classifiers that learn only the labels 0 .. k-1: they are trained on the positions of
# the user's labels in the class table kept under this key of the fit's preprocessing
# information, and their answers are turned back into the user's labels.
CLASSES_KEY = "_classes"
# The service's classes when a classifier was fitted: the columns of the service's
# `predict_proba`, in this order, whichever of them the coreset held.
PROBA_CLASSES_KEY = "_proba_classes"
_POSITION_LABEL_MODELS = ("XGBClassifier",)


def needs_label_positions(model_or_cls) -> bool:
    model_or_cls = final_estimator(model_or_cls)
    cls = model_or_cls if isinstance(model_or_cls, type) else type(model_or_cls)
    return getattr(cls, "__name__", "") in _POSITION_LABEL_MODELS


def label_positions(y, classes: List[Any], unknown: Optional[int] = None) -> np.ndarray:
    """The positions of the labels `y` in `classes`; a label outside them is refused, or
    given the position `unknown` when that is set."""
    position = {label: i for i, label in enumerate(classes)}
    values = np.asarray(y, dtype=object).ravel()
    out = np.empty(len(values), dtype=np.int64)
    for i, label in enumerate(values):  # once per row of a coreset, not of the data
        code = position.get(to_plain(label), unknown)
        if code is None:
            raise ValueError(f"The label {label!r} is not among the classes {classes}")
        out[i] = code
    return out


def service_classes(classes_seen) -> List[Any]:
    """The service's classes as its coreset's labels come back: byte labels are read
    back as text, and the table of seen classes may hold both forms of one label."""
    out = []
    for label in classes_seen or []:
        label = label.decode("utf-8") if isinstance(label, bytes) else label
        if label not in out:
            out.append(label)
    return out


def classes_held(y, classes: List[Any]) -> List[Any]:
    """The classes, in their order, that the labels `y` hold; refused when fewer than
    two of them are there, since no classifier can be trained on one class."""
    seen = {to_plain(label) for label in np.asarray(y, dtype=object).ravel()}
    held = [label for label in classes if label in seen]
    if len(held) < 2 <= len(classes):
        raise ValueError(
            f"The coreset holds the class {held[0] if held else None!r} only, of the "
            f"service's classes {classes}: a classifier needs at least two. Take the "
            "coreset from a lower level or a wider range")
    return held


def proba_in_class_order(proba, model_classes, classes: List[Any]) -> np.ndarray:
    """The model's class probabilities `proba` (one column per label of
    `model_classes`) as one column per class of `classes`, in that order; a class the
    model never saw has probability 0."""
    model_classes = [to_plain(label) for label in model_classes]
    if model_classes == list(classes):
        return proba
    proba = np.asarray(proba)
    out = np.zeros((proba.shape[0], len(classes)), dtype=proba.dtype)
    out[:, label_positions(model_classes, classes)] = proba
    return out


def labels_at(positions, classes: List[Any]) -> np.ndarray:
    table = np.empty(len(classes), dtype=object)
    table[:] = classes
    labels = table[np.asarray(positions, dtype=np.int64)]
    # Labels of one kind come back in that kind's own dtype (numbers stay numbers).
    return pd.Series(labels).infer_objects().to_numpy()


def fit_processor(data_manager, X, y, weights, *, ind=None, sparse_threshold,
                  calc_replacements, is_classification, allow_drop_rows=True,
                  random_state=None):
    """The processor fitted on the rows and the encoded matrix it made. Without
    `allow_drop_rows` every missing cell is filled, so each row comes out again.
    `random_state` is the service's coreset seed, which the encoders' draws follow."""
    # The row width sizes the manager's default replacements while it records none.
    options = data_manager.processor_options(
        n_features=np.shape(X)[1] if np.ndim(X) == 2 else None, random_state=random_state)
    if not allow_drop_rows:
        options["drop_rows_below"] = 0.0
    if ind is None:
        ind = np.arange(np.shape(X)[0])
    dap = DataAutoProcessor(X=X, y=y, weight=weights, ind=ind,
                            calc_replacements=calc_replacements,
                            is_classification=is_classification, **options)
    return dap, dap.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)


def fit_auto(data_manager, X, y, weights, *, sparse_threshold, calc_replacements,
             is_classification, random_state=None) -> Dict[str, Any]:
    """The coreset encoded by a preprocessing fitted on it: (kept row positions, X, y,
    weights) and the fitted state as a dictionary."""
    dap, X_processed = fit_processor(
        data_manager, X, y, weights, sparse_threshold=sparse_threshold,
        calc_replacements=calc_replacements, is_classification=is_classification,
        random_state=random_state)
    y, weights, kept = dap.get_processed_arrays()
    state = dap.get_auto_preprocessing_params_values()
    return {"data": (kept, X_processed, y, weights), "preprocessing_info": state.to_dict()}


def features_out(data_manager, dap, preprocessing: PreprocessingParams) -> List[str]:
    """One name per encoded column: a one-hot column is its feature's name and the
    category value it stands for (or "infrequent"), the other columns keep their
    feature's name; one-hot, target-encoded, array and numeric columns in that order."""
    names = [str(name) for name in dap.feature_names] if dap.feature_names else [
        str(i) for i in range(np.shape(dap.X_processed)[1])]
    tables = data_manager.data_params_internal.categories_ or {}
    ohe_idxs = list(preprocessing.ohe_cat_features_idxs or [])
    te_idxs = list(preprocessing.te_cat_features_idxs or [])
    out = []
    for idx, used in zip(ohe_idxs, preprocessing.ohe_used_categories or []):
        table = tables.get(names[idx], [])
        for code in used:
            if isinstance(code, str) and code == CATEGORICAL_INFREQUENT:
                out.append(f"{names[idx]}_infrequent")
                continue
            code = int(float(code))
            value = table[code] if 0 <= code < len(table) else code
            out.append(f"{names[idx]}_{value}")
    out += [names[idx] for idx in te_idxs]
    out += [str(name) for name in dap.get_generated_array_feature_names()]
    encoded = set(ohe_idxs) | set(te_idxs) | set(dap.array_features or [])
    out += [name for i, name in enumerate(names) if i not in encoded]
    return out


def replay_auto(data_manager, X, preprocessing: PreprocessingParams, *, y=None,
                sparse_threshold=0.01, is_classification=True, allow_drop_rows=True):
    """(kept row positions, encoded X, y) of rows encoded by a saved fitted state.
    Without `allow_drop_rows` every missing cell is filled, so each row comes out."""
    options = data_manager.processor_options()
    if not allow_drop_rows:
        options["drop_rows_below"] = 0.0
    config = options["cat_encoding_config"]
    config[CategoricalEncoding.OHE]["categories"] = preprocessing.ohe_used_categories
    config[CategoricalEncoding.OHE]["cat_features_idxs"] = list(
        preprocessing.ohe_cat_features_idxs or [])
    config[CategoricalEncoding.TE]["cat_features_idxs"] = list(
        preprocessing.te_cat_features_idxs or [])
    # Also without target-encoded columns: a replay with one-hot categories builds the
    # target encoder too (on no columns), from this state.
    config[CategoricalEncoding.TE].update(
        categories=preprocessing.te_used_categories or [],
        target_type=preprocessing.te_target_type, classes=preprocessing.te_classes,
        target_mean=preprocessing.te_target_mean, encodings=preprocessing.te_encodings or [])
    options["missing_values_params"] = copy.deepcopy(preprocessing.missing_values_params)
    positions = np.arange(np.shape(X)[0])
    dap = DataAutoProcessor(X=X, y=y, ind=positions, is_classification=is_classification,
                            **options)
    X_processed = dap.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)
    y, _, kept = dap.get_processed_arrays()
    return kept, X_processed, y


def checked_new_rows(X, feature_names: List[str]):
    """The rows handed to a prediction, refused when they cannot be the features the
    service was built on (a frame without some of its columns, a matrix of another
    width). An infinite value is a missing value, as it is at the build: the cell is
    filled as the build filled its missing cells."""
    described = f"{len(feature_names)} features ({', '.join(map(str, feature_names))})"
    if isinstance(X, pd.DataFrame):
        missing = [name for name in feature_names if name not in X.columns]
        if missing:
            raise ValueError(f"`X` lacks the columns {missing}: the service was built on "
                             f"{described}")
    else:
        if not sparse.issparse(X):
            X = np.asarray(X)
        shape = X.shape
        if len(shape) != 2:
            raise ValueError("`X` must be two-dimensional, one row per sample and one "
                             f"column per feature; got an array of shape {shape}")
        if shape[1] != len(feature_names):
            raise ValueError(f"`X` has {shape[1]} columns: the service was built on "
                             f"{described}")
    return infinities_as_missing(X, feature_names)


def infinities_as_missing(X, feature_names: Optional[List[str]] = None):
    """`X` with every infinite cell made a missing value (NaN); the caller's rows are
    left as they are (a copy is made only when some cell is infinite)."""
    if sparse.issparse(X):
        data = np.asarray(X.data)
        if data.dtype.kind in "fc" and np.isinf(data).any():
            X = X.copy()
            X.data[np.isinf(X.data)] = np.nan
        return X
    if isinstance(X, pd.DataFrame):
        names = list(X.columns) if feature_names is None else feature_names
        if np.isinf(_as_numbers(X[names])).any():
            X = X.replace([np.inf, -np.inf], np.nan)
        return X
    X = np.asarray(X)
    if X.dtype.kind in "fc":
        infinite = np.isinf(X)
    else:
        infinite = np.isinf(_as_numbers(pd.DataFrame(X)))
    if infinite.any():
        X = X.astype(np.float64) if X.dtype.kind in "fc" else X.copy()
        X[infinite] = np.nan
    return X


def _as_numbers(frame: pd.DataFrame) -> np.ndarray:
    """The frame's cells as numbers where they are numbers, NaN elsewhere (text, lists
    and other values that no infinity can hide in)."""
    columns = []
    for name in frame.columns:
        try:
            column = pd.to_numeric(frame[name], errors="coerce").to_numpy(np.float64)
        except (TypeError, ValueError):
            column = np.full(len(frame), np.nan)
        columns.append(column)
    return np.column_stack(columns) if columns else np.empty((len(frame), 0))


def blank_removed_features(X, preprocessing_info: Dict[str, Any], feature_names: List[str]):
    """The rows with every column that the fit removed for missing values blanked, so
    that the replay removes them too: a replay removes its saved columns only where it
    finds missing cells, and would otherwise hand the model too many columns."""
    removed = [int(position) for position in
               ((preprocessing_info or {}).get("missing_values_params") or {})
               .get("removed_features") or []]
    if not removed:
        return X
    if isinstance(X, pd.DataFrame):
        X = X.copy()
        for position in removed:
            X[feature_names[position]] = np.nan
        return X
    X = np.array(X, dtype=np.float64)
    X[:, removed] = np.nan
    return X
