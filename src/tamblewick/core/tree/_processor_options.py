"""The preprocessing options that a data manager gives every node and chunk it builds."""

from __future__ import annotations

from typing import Any, Dict

# Preprocessing's own thresholds, for data parameters that leave them unset: the
# processor takes numbers only.
DROP_ROWS_BELOW = 0.0
DROP_COLS_ABOVE = 1.0


def _unset_as(value, default):
    return default if value is None else value


def processor_options(data_manager) -> Dict[str, Any]:
    """The keyword arguments of `DataAutoProcessor` that come from `data_manager`.

    The categorical-encoding configuration is asked for first: it is a fresh one per
    preprocessing run, taken before anything else is read from the manager."""
    cat_encoding_config = data_manager.cat_encoding_config_clear()
    internal = data_manager.data_params_internal
    data_params = data_manager.data_params
    return {
        "categorical_features": internal.categorical_features_,
        "array_features": internal.array_features_,
        "feature_names": [f.name for f in (data_params.features or [])],
        "cat_encoding_config": cat_encoding_config,
        "array_encoding_config": data_manager.array_encoding_config(),
        "missing_replacement": internal.aggregated_missing_replacements,
        "drop_rows_below": _unset_as(data_params.drop_rows_below, DROP_ROWS_BELOW),
        "drop_cols_above": _unset_as(data_params.drop_cols_above, DROP_COLS_ABOVE),
    }
