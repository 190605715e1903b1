"""The encoding stage of the automatic preprocessing: categorical columns one-hot or
target encoded (or, column by column, either), array columns encoded, a fitted state
replayed, and what the fit leaves for callers: the names of the generated columns and
the fitted state as a `PreprocessingParams` record."""

import numpy as np

from tamblewick._argcheck import as_double, check_arg_type
from tamblewick._preprocessing_records import (
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    PreprocessingParams,
)
from tamblewick.core.arraykit import unique
from tamblewick.core.sklearn_extra._target_encoder import TargetEncoder
from tamblewick.core.sklearn_extra.column_transformer import WeightedColumnTransformer
from tamblewick.core.sklearn_extra.multilabel_encoding import WeightedArrayEncoder
from tamblewick.core.sklearn_extra.preprocessing import WeightedOHE
from tamblewick.data._autoprep_calls import _bound_arguments
from tamblewick.data._autoprep_types import _is_categorical_dtype
from tamblewick.data.helpers import get_feature_slice


class FeatureEncodingMixin:
    """The encoding stage of `DataAutoProcessor`, over the matrix that the missing-value
    stage left in `X_processed`."""

    @_bound_arguments
    def handle_feature_encoding(self, sparse_threshold=0.01, predict_context=False):
        """The encoded feature matrix; `X_processed` itself when nothing is to be encoded.

        Categorical columns go to the one-hot encoder, the target encoder or, column by
        column, to either; array columns to the array encoder; the rest pass through.
        A configuration holding fitted categories replays that state: the column split
        comes from it, and weighted rows are refused, since the replayed encodings were
        learnt without them. With `predict_context` no one-hot encoder is built.
        """
        method, config_ohe, config_te, config_mixed, has_categories = (
            self._cat_encoding_configs()
        )
        if method == CategoricalEncoding.NOTHING:
            return self.X_processed
        if has_categories and self.weight is not None and len(self.weight) > 0:
            raise ValueError("Unexpected weight in prediction/refine/resample context(s).")
        if has_categories:
            categorical = self.categorical_features
            self.cat_features_idxs_ohe = config_ohe["cat_features_idxs"]
            self.cat_features_idxs_te = config_te["cat_features_idxs"]
        else:
            excluded = self.array_features or []
            categorical = [
                i for i, typ in enumerate(self.feature_types)
                if _is_categorical_dtype(typ) and i not in excluded
            ]
            self.cat_features_idxs_ohe, self.cat_features_idxs_te = (
                _categorical_features_encoding_split(
                    method,
                    categorical,
                    config_mixed["favor_ohe_num_cats_thresh"],
                    config_mixed["favor_ohe_vol_pct_thresh"],
                    self.X_processed,
                )
            )
        if not categorical and not self.array_features:
            return self.X_processed

        transformers = []
        if (
            categorical
            and (method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED)
            and not predict_context
        ):
            init_encoder_config_ohe = {
                k: v for k, v in config_ohe.items() if k != "cat_features_idxs"
            }
            transformers.append(
                ("cat_ohe", WeightedOHE(**init_encoder_config_ohe), self.cat_features_idxs_ohe)
            )
        if categorical and (
            method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
        ):
            transformers.append(
                ("cat_te", self._target_encoder(config_te, has_categories),
                 self.cat_features_idxs_te)
            )
        if self.array_features:
            array_columns = [self.feature_names[i] for i in self.array_features]
            transformers.append((
                "array_enc",
                WeightedArrayEncoder(**self.array_encoding_config, array_columns=array_columns),
                self.array_features,
            ))

        preprocessor = WeightedColumnTransformer(
            transformers=transformers,
            apply_sample_weight=None if has_categories else [t[0] for t in transformers],
            remainder="passthrough",
            sparse_threshold=sparse_threshold,
        )
        # The replacement weights follow the rows of `X` (and `y`); the rows dropped for
        # missing values leave them here, so that every weight stays on its own row.
        replacement_weights = self._calc_replacement_weights()
        if self.removed_rows is not None:
            replacement_weights = np.delete(replacement_weights, self.removed_rows)
        if self._is_y_provided():
            y_removed = (
                self.y if self.removed_rows is None else np.delete(self.y, self.removed_rows)
            )
            transformed_data = preprocessor.fit_transform(
                self.X_processed, y_removed, sample_weight=replacement_weights
            )
        else:
            transformed_data = preprocessor.fit_transform(
                self.X_processed, sample_weight=replacement_weights
            )
        self.preprocessor = preprocessor
        return transformed_data

    def _target_encoder(self, config_te: dict, has_categories: bool) -> TargetEncoder:
        """The target encoder of this dataset. Its fold count is at most the configured
        one, the row count and every class's size (as `y` holds it), and at least 2."""
        configured = config_te["cv"]
        cv_cands = [
            CategoricalEncoding.TE_DEFAULT_CV if configured is None else configured,
            self.X_processed.shape[0],
        ]
        if self._is_y_provided():
            _values, counts = unique(self.y, return_counts=True)
            cv_cands.extend(int(c) for c in counts)
        cv = min(cv_cands)
        keywords = {"cv": cv if cv > 2 else 2, "random_state": config_te.get("random_state")}
        if has_categories:
            keywords.update(
                categories=config_te["categories"],
                target_type=config_te["target_type"],
                pre_fit_classes=config_te["classes"],
                pre_fit_target_mean=config_te["target_mean"],
                pre_fit_encodings=config_te["encodings"],
            )
        return TargetEncoder(**keywords)

    @_bound_arguments
    def _cat_encoding_configs(self):
        """(method, one-hot config, target config, mixed config, has_categories): the
        configs are the dicts inside `cat_encoding_config`; has_categories tells that
        the configuration replays a fitted state."""
        method = _validated_cat_encoding_method(self.cat_encoding_config)
        config = self.cat_encoding_config
        config_ohe = config[CategoricalEncoding.OHE]
        config_te = config[CategoricalEncoding.TE]
        config_mixed = config[CategoricalEncoding.MIXED]
        if method == CategoricalEncoding.MIXED:
            has_ohe = _has_categories(config_ohe)
            has_te = _has_categories(config_te)
            has_categories = has_ohe or has_te
        elif method == CategoricalEncoding.NOTHING:
            has_categories = False
        else:
            has_categories = _has_categories(config[method])
        return method, config_ohe, config_te, config_mixed, has_categories

    def _drop_fitted_entries(self, features_to_remove):
        """Brings the fitted lists of a replayed encoding state in line with the columns
        kept after `features_to_remove` are removed."""
        method, config_ohe, config_te, _config_mixed, has_categories = (
            self._cat_encoding_configs()
        )
        if not has_categories or self.has_missing_values_params:
            # A state saved with its removed columns was fitted on the columns kept
            # after that very removal: its positions already index the kept columns,
            # and pruning them by input positions would drop the wrong encoder.
            return
        # The fitted lists hold one entry per encoded column, in the order of the
        # config's "cat_features_idxs"; the entries of removed columns go.
        idxs_ohe = config_ohe["cat_features_idxs"]
        if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED):
            removed_ohe = [c for c in idxs_ohe if c in features_to_remove]
            config_ohe["categories"] = _drop_entries_of(
                config_ohe["categories"], idxs_ohe, removed_ohe
            )
        idxs_te = config_te["cat_features_idxs"]
        if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED):
            removed_te = [c for c in idxs_te if c in features_to_remove]
            for key in ("categories", "encodings"):
                config_te[key] = _drop_entries_of(config_te[key], idxs_te, removed_te)

    def _fitted_transformer(self, index_attr, entry_name: str):
        if index_attr is None or len(index_attr) < 1 or self.preprocessor is None:
            return None
        if entry_name not in [entry[0] for entry in self.preprocessor.transformers]:
            return None
        return getattr(self.preprocessor.named_transformers_, entry_name)

    @_bound_arguments
    def _transformer_ohe(self):
        """The fitted one-hot encoder, or None."""
        return self._fitted_transformer(self.cat_features_idxs_ohe, "cat_ohe")

    @_bound_arguments
    def _transformer_te(self):
        """The fitted target encoder, or None."""
        return self._fitted_transformer(self.cat_features_idxs_te, "cat_te")

    @_bound_arguments
    def _transformer_array(self):
        """The fitted array-feature encoder, or None."""
        return self._fitted_transformer(self.array_features, "array_enc")

    @_bound_arguments
    def get_generated_array_feature_names(self):
        """Names of the array encoder's output columns."""
        if self.array_features is not None and len(self.array_features) > 0:
            return self._transformer_array().get_feature_names_out()
        return []

    @_bound_arguments
    def get_generated_feature_names(self, non_existing_encoded_value, used_categories_names):
        """One name per column of the encoded matrix: one-hot, target-encoded, array and
        passed-through numeric columns, in that order.

        One-hot columns end in the numeric code of their category; the code is replaced
        by the category value that `used_categories_names` (the text of a feature's
        input position -> {category value: code}) gives it. Code 0 stands for a missing
        value. The bucket of infrequent or unseen categories ends in "_infrequent".
        """
        feature_names = [str(name) for name in self.feature_names]
        if self.feature_names_original is None:
            # No names were given: a column is known by its input position, or by the
            # name its frame gave it.
            feature_names_original = [str(i) for i in range(self.n_features)]
            kept = self._kept_input_positions or range(len(feature_names))
            for name, position in zip(feature_names, kept):
                feature_names_original[position] = name
        else:
            feature_names_original = [str(name) for name in self.feature_names_original]
        categorical = self.categorical_features or []
        arrays = self.array_features or []
        numerical_feature_names = [
            name for i, name in enumerate(feature_names)
            if i not in categorical and i not in arrays
        ]
        array_features_names = self.get_generated_array_feature_names()
        if not categorical:
            return list(array_features_names) + numerical_feature_names

        method, _ohe, _te, _mixed, has_categories = self._cat_encoding_configs()
        out_cat_feature_names_ohe = []
        if (
            method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED
        ) and self._transformer_ohe() is not None:
            cat_features_names_ohe = _names_at(feature_names, self.cat_features_idxs_ohe)
            out = self._transformer_ohe().get_feature_names_out(cat_features_names_ohe)
            if has_categories:
                # The value is converted only when there is a name to rewrite.
                out_cat_feature_names_ohe = [
                    str(name).replace(f"_{float(non_existing_encoded_value)}", "_infrequent")
                    for name in out
                ]
            else:
                out_cat_feature_names_ohe = [
                    str(name).replace("_infrequent_sklearn", "_infrequent") for name in out
                ]
            _name_categories(
                out_cat_feature_names_ohe, feature_names_original, used_categories_names
            )

        out_cat_feature_names_te = []
        if (
            method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
        ) and self._transformer_te() is not None:
            cat_features_names_te = _names_at(feature_names, self.cat_features_idxs_te)
            out_cat_feature_names_te = list(
                self._transformer_te().get_feature_names_out(cat_features_names_te)
            )
            if not np.array_equal(cat_features_names_te, out_cat_feature_names_te):
                raise NotImplementedError(
                    "Unsupported Target Encoding for non-binary classification"
                )

        return (
            list(out_cat_feature_names_ohe)
            + list(out_cat_feature_names_te)
            + list(array_features_names)
            + numerical_feature_names
        )

    @_bound_arguments
    def get_auto_preprocessing_params_values(self):
        """The fitted preprocessing state as one record: missing-value decisions and the
        one-hot, target and array encodings. The record shares the processor's objects
        rather than copying them."""
        params = PreprocessingParams(missing_values_params=self.missing_values_params)
        if self.categorical_features:
            method, config_ohe, config_te, _mixed, has_categories = (
                self._cat_encoding_configs()
            )
            ohe = self._transformer_ohe()
            if (
                method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED
            ) and ohe is not None:
                params.ohe_cat_features_idxs = self.cat_features_idxs_ohe.copy()
                if has_categories:
                    params.ohe_used_categories = config_ohe["categories"].copy()
                else:
                    params.ohe_used_categories = [
                        _used_categories(category, infrequent)
                        for category, infrequent in zip(
                            ohe.categories_, ohe.infrequent_categories_
                        )
                    ]
            te = self._transformer_te()
            if (
                method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
            ) and te is not None:
                params.te_cat_features_idxs = self.cat_features_idxs_te.copy()
                if has_categories:
                    source = config_te
                    keys = ("categories", "target_type", "classes", "target_mean", "encodings")
                else:
                    source = vars(te)
                    keys = ("categories_", "target_type_", "classes_", "target_mean_",
                            "encodings_")
                (
                    params.te_used_categories,
                    params.te_target_type,
                    params.te_classes,
                    params.te_target_mean,
                    params.te_encodings,
                ) = (source[k] for k in keys)
        if self.array_features:
            array_encoder = self._transformer_array()
            # Without a fitted array encoder (encoding not run, or nothing encoded) there
            # are no label lists to export; the field keeps its default.
            if array_encoder is not None:
                params.ae_feature_classes = array_encoder.feature_classes_
        return params


def _has_categories(sub_config: dict) -> bool:
    categories = sub_config.get("categories")
    return categories is not None and len(categories) > 0


def _drop_entries_of(entries: list, column_idxs: list, removed_columns: list) -> list:
    """`entries`, one per column of `column_idxs`, without those of `removed_columns`."""
    return [entry for entry, column in zip(entries, column_idxs) if column not in removed_columns]


def _names_at(names: list, positions: list) -> list:
    return [str(name) for name in np.array(names, dtype=object)[list(positions)]]


def _name_categories(names: list, feature_names_original: list, used_categories_names) -> None:
    """Rewrites, in place, the code that ends each one-hot name into the category value
    that the feature's code dictionary gives it. Code 0 stands for a missing value, and a
    code the dictionary does not hold is named "nan" too."""
    processed_features = set()
    for position in range(len(names)):
        column_name = names[position]
        if column_name.endswith("_infrequent"):
            continue
        feature_name = column_name.rsplit("_", 1)[0]
        if feature_name in processed_features:
            continue
        idx_str = str(feature_names_original.index(feature_name))
        category = {code: value for value, code in used_categories_names[idx_str].items()}
        category[0] = np.nan
        for j, cn in enumerate(names):
            prefix, _sep, encoded_value_j = cn.rpartition("_")
            if prefix != feature_name or cn.endswith("_infrequent"):
                continue
            n = int(float(encoded_value_j))
            if n < len(category) + 4 and n in category:
                replace_with_value = str(category[n])
            else:
                replace_with_value = "nan"
            # Only the code is replaced: a feature name holding the code's text stays.
            names[j] = f"{prefix}_{replace_with_value}"
        processed_features.add(feature_name)


def _used_categories(category: np.ndarray, infrequent) -> np.ndarray:
    """A one-hot column's categories as new data are matched against: all of them, or
    the frequent ones in order and the infrequent marker last."""
    if infrequent is None:
        return category
    frequent = sorted(set(category) - set(infrequent))
    return np.concatenate([np.array(frequent).astype(object), [CATEGORICAL_INFREQUENT]])


@_bound_arguments
def _categorical_features_encoding_split(
    cat_encoding_method,
    categorical_feature_idxs,
    favor_ohe_num_cats_thresh,
    favor_ohe_vol_pct_thresh,
    dataset,
    return_unique_ohe_counts=False,
):
    """(one-hot positions, target-encoding positions[, distinct counts of the one-hot
    columns]).

    The mixed method one-hot encodes a column when its most frequent values, at most
    `favor_ohe_num_cats_thresh` of them, cover at least `favor_ohe_vol_pct_thresh` of
    the rows; other columns are target encoded.
    """
    favor_ohe_vol_pct_thresh = as_double(favor_ohe_vol_pct_thresh)
    check_arg_type("cat_encoding_method", cat_encoding_method, str)
    check_arg_type("favor_ohe_num_cats_thresh", favor_ohe_num_cats_thresh, int)
    cat_feature_idxs_ohe, cat_feature_idxs_te, unique_ohe_counts = [], [], []
    if categorical_feature_idxs is not None and len(categorical_feature_idxs) > 0:
        if cat_encoding_method == CategoricalEncoding.OHE:
            cat_feature_idxs_ohe = categorical_feature_idxs.copy()
            if return_unique_ohe_counts:
                unique_ohe_counts = [
                    len(unique(get_feature_slice(dataset, i))) for i in cat_feature_idxs_ohe
                ]
        elif cat_encoding_method == CategoricalEncoding.TE:
            cat_feature_idxs_te = categorical_feature_idxs.copy()
        elif cat_encoding_method == CategoricalEncoding.MIXED:
            favor_ohe_vol_thresh = int(dataset.shape[0] * favor_ohe_vol_pct_thresh)
            for cat_feature_idx in categorical_feature_idxs:
                feature_slice = get_feature_slice(dataset, cat_feature_idx)
                category_vals, category_counts = unique(feature_slice, return_counts=True)
                if _favors_ohe(
                    category_counts, favor_ohe_num_cats_thresh, favor_ohe_vol_thresh
                ):
                    cat_feature_idxs_ohe.append(cat_feature_idx)
                    unique_ohe_counts.append(len(category_vals))
                else:
                    cat_feature_idxs_te.append(cat_feature_idx)
    if return_unique_ohe_counts:
        return cat_feature_idxs_ohe, cat_feature_idxs_te, unique_ohe_counts
    return cat_feature_idxs_ohe, cat_feature_idxs_te


def _favors_ohe(category_counts, num_cats_thresh: int, vol_thresh: int) -> bool:
    """Whether the largest counts, at most `num_cats_thresh` of them, reach `vol_thresh`.
    Only the counts decide, so values of one count need not be comparable."""
    running_n_samples = 0
    for i, category_count in enumerate(sorted(category_counts, reverse=True)):
        running_n_samples += category_count
        if i + 1 > num_cats_thresh:
            return False
        if running_n_samples >= vol_thresh:
            return True
    return False


@_bound_arguments
def _validated_cat_encoding_method(cat_encoding_config):
    """The configured categorical-encoding method, checked."""
    if cat_encoding_config is None:
        raise ValueError("Categorical encoding config cannot be None.")
    check_arg_type("cat_encoding_config", cat_encoding_config, dict)
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    method = cat_encoding_config.get(key)
    if method is None:
        raise ValueError(f"Value under categorical encoding method key '{key}' cannot be None.")
    if (
        method != CategoricalEncoding.OHE
        and method != CategoricalEncoding.TE
        and method != CategoricalEncoding.MIXED
        and method != CategoricalEncoding.NOTHING
    ):
        raise ValueError(f"Unsupported categorical encoding method '{method}'")
    return method
