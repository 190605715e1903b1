"""How a service's model sees rows: the coreset it trains on encoded for the fit, and
new rows encoded the same way for `predict` and `predict_proba`. The tree services and
the plain services share it, so that both encode alike."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tamblewick.core.arraykit import to_plain
from tamblewick.data._time_columns import time_numbers
from tamblewick.services._service_foundation import CoresetServiceBase
from tamblewick.services._service_training import final_estimator
from tamblewick.services.common import PreprocessingParams
from tamblewick.services.coreset_tree import _encoding
from tamblewick.services.coreset_tree._tree_queries import check_preprocessing_stage


class ModelPrediction:
    """The model's encoding and the predictions of a service's front class."""

    def _encode_new_rows(self, X):
        """User rows as the model was trained on them: a frame's text columns as the
        codes of the stored tables, a missing cell as missing (the fit's replacement
        fills it). A category never seen gets a code of its own, which the replayed
        encoding treats as an unknown category; a model trained on the codes
        themselves has no such treatment, so there it is refused."""
        if not isinstance(X, pd.DataFrame):
            try:
                return np.asarray(X, dtype=np.float64)
            except (TypeError, ValueError) as error:
                raise ValueError(self._rows_as_frame_message(error)) from error
        manager = self.data_manager
        internal = manager.data_params_internal
        names = list(manager.features_cols)
        frame = X[names]
        out = np.empty(frame.shape, dtype=np.float64)
        tables = internal.categories_ or {}
        times = internal.time_features_ or {}
        unseen_allowed = (self.preprocessing_info or {}).get("_stage") == "auto"
        for j, name in enumerate(names):
            column = frame.iloc[:, j]
            if j in set(internal.categorical_features_ or []):
                table = tables[str(name)]
                codes = {value: float(code) for code, value in enumerate(table)}
                mapped = pd.Series([codes.get(to_plain(v), np.nan) for v in column],
                                   index=column.index, dtype=np.float64)
                unseen = mapped.isna() & ~column.isna()
                if unseen.any():
                    if not unseen_allowed:
                        raise ValueError(
                            f"Column {name!r} holds the category {column[unseen].iloc[0]!r} "
                            "that the service has never seen")
                    mapped[unseen] = len(table)
                out[:, j] = mapped.to_numpy(dtype=np.float64)
            elif str(name) in times:
                out[:, j] = time_numbers(column, times[str(name)],
                                         (internal.time_scales_ or {}).get(str(name)),
                                         manager.date_format_of(name))
            else:
                out[:, j] = column.astype("float64").to_numpy()
        return out

    def _rows_as_frame_message(self, error) -> str:
        """Why rows given as an array of values that are no numbers (`X.values` of a
        frame with text or dates) cannot be encoded, and what to pass instead."""
        manager = self.data_manager
        internal = manager.data_params_internal
        names = list(manager.features_cols)
        typed = [str(names[j]) for j in internal.categorical_features_ or []]
        typed += [name for name in map(str, names) if name in (internal.time_features_ or {})]
        what = f" (its text and date columns {typed} are encoded from their values)" \
            if typed else ""
        return (f"`X` is an array whose values are not all numbers ({error}): pass a "
                f"DataFrame with the build's columns {names}, as the service was built "
                f"on{what}")

    def _get_default_preprocessing_stage(self, stage, model):
        check_preprocessing_stage(stage)
        if stage:
            return stage
        candidate = final_estimator(model if model is not None else self.model_cls)
        name = getattr(candidate if isinstance(candidate, type) else type(candidate),
                       "__module__", "") or ""
        return "user" if name.startswith("catboost") else "auto"

    def _prepare_encoded_data(self, X, y, weights=None, params=None, *, model=None,
                              calc_replacements=False, model_params=None,
                              preprocessing_params=None, sparse_threshold=0.01, **kwargs):
        model_params = model_params or {}
        if preprocessing_params is not None:
            if weights is not None:
                raise ValueError("A saved preprocessing is replayed on rows without weights")
            if getattr(preprocessing_params, "_stage", "auto") != "auto":
                # The model was trained on the rows as stored: nothing to replay.
                return {"data": (np.arange(np.shape(X)[0]), X, y, None),
                        "preprocessing_info": preprocessing_params.to_dict(),
                        "model_params": model_params}
            kept, X, y = _encoding.replay_auto(
                self.data_manager, X, preprocessing_params, y=y,
                sparse_threshold=sparse_threshold, is_classification=self.is_classification)
            classes = getattr(preprocessing_params, "_classes", None)
            if classes is not None and y is not None:
                # A class the model never saw takes a position it never predicts.
                y = _encoding.label_positions(y, classes, unknown=len(classes))
            return {"data": (kept, X, y, None),
                    "preprocessing_info": preprocessing_params.to_dict(),
                    "model_params": model_params}
        stage = self._get_default_preprocessing_stage(
            (params or {}).get("preprocessing_stage"), model)
        if stage != "auto":
            # Named, not super(): the foundation's own encoding, the rows as stored.
            encoded = CoresetServiceBase._prepare_encoded_data(self, X, y, weights, params)
        else:
            encoded = _encoding.fit_auto(
                self.data_manager, X, y, weights,
                sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=True, is_classification=self.is_classification,
                random_state=self._encoder_random_state())
        encoded["preprocessing_info"]["_stage"] = stage
        classes = _encoding.service_classes(
            self.data_manager.data_params_internal.classes_seen_) \
            if self.is_classification else []
        if classes:
            kept, X_out, y_out, w_out = encoded["data"]
            # The coreset may lack some of the service's classes (a date range that
            # misses a rare one, removed rows): the model learns those it holds, and
            # `predict_proba` still has a column for every class of the service.
            held = _encoding.classes_held(y_out, classes)
            encoded["preprocessing_info"][_encoding.PROBA_CLASSES_KEY] = classes
            if _encoding.needs_label_positions(model if model is not None else self.model_cls):
                encoded["data"] = (kept, X_out, _encoding.label_positions(y_out, held), w_out)
                encoded["preprocessing_info"][_encoding.CLASSES_KEY] = held
        encoded["model_params"] = model_params
        return encoded

    def _rows_for_model(self, X):
        """The rows to predict, checked, with the columns the fit removed blanked."""
        self._require_model()
        names = list(self.data_manager.features_cols)
        X = _encoding.checked_new_rows(X, names)
        info = self.preprocessing_info or {}
        if info.get("_stage") == "auto":
            X = _encoding.blank_removed_features(X, info, names)
        return X

    def _encode_for_model(self, X):
        X = self._rows_for_model(X)
        X = self._encode_new_rows(X)
        info = self.preprocessing_info or {}
        if info.get("_stage") != "auto":
            return X
        # Every row gets an answer: missing cells take the fit's replacements, no row is
        # dropped.
        return _encoding.replay_auto(self.data_manager, X, PreprocessingParams.from_dict(info),
                                     is_classification=self.is_classification,
                                     allow_drop_rows=False)[1]

    def predict(self, X):
        """Predict with the service's model (trained by `fit` or a grid search's refit)
        on new rows, encoded as its training data was.

        Parameters:
            X: the rows, an array or a DataFrame with the features' columns.

        Returns:
            The model's predictions, as the class labels of the data for classifiers.

        Raises:
            ValueError: no model fitted yet, rows of the wrong width, or a category the
                service has never seen (for a model trained on its codes).
        """
        predictions = self._predict(self._encode_for_model(X))
        classes = (self.preprocessing_info or {}).get(_encoding.CLASSES_KEY)
        return predictions if classes is None else _encoding.labels_at(predictions, classes)

    def predict_proba(self, X):
        """The class probabilities that the service's model gives for new rows,
        encoded as its training data was.

        Parameters:
            X: as in `predict`.

        Returns:
            An array of one row per input row and one column per class of the service,
            in the order of `classes_`; a class that the fit's coreset did not hold has
            probability 0.

        Raises:
            ValueError: as in `predict`.
            AttributeError: the model gives no class probabilities (a regression model).
        """
        self._require_probabilities()
        proba = self._predict_proba(self._encode_for_model(X))
        info = self.preprocessing_info or {}
        classes = info.get(_encoding.PROBA_CLASSES_KEY)
        model_classes = info.get(_encoding.CLASSES_KEY, getattr(self.model, "classes_", None))
        if classes is None or model_classes is None:
            return proba
        return _encoding.proba_in_class_order(proba, model_classes, classes)

    @property
    def classes_(self) -> list:
        """The class labels of the service's fitted model, in the order of the columns
        of `predict_proba`.

        Raises:
            ValueError: no model fitted yet, or a service without classes.
        """
        self._require_model()
        info = self.preprocessing_info or {}
        classes = info.get(_encoding.PROBA_CLASSES_KEY)
        if classes is None:
            classes = getattr(self.model, "classes_", None)
        if classes is None or not self.is_classification:
            raise ValueError("The service's model has no classes")
        return list(classes)
