"""Estimators score new rows on one-hot encoded features only, so a service asked for
estimation switches its categorical encoding to one-hot before the front sees it."""

from __future__ import annotations

from collections.abc import Mapping, MutableMapping

from tamblewick.data.common import DataParams
from tamblewick.services.common import CategoricalEncoding, CoresetParams
from tamblewick.utils import user_warning


def asks_for_estimation(coreset_params, build_w_estimation: bool = False) -> bool:
    """Whether the caller's coreset parameters (a mapping or a record) or the service's
    own flag turn estimation on."""
    if build_w_estimation:
        return True
    if isinstance(coreset_params, Mapping):
        return bool(coreset_params.get("enable_estimation", False))
    if isinstance(coreset_params, CoresetParams):
        return bool(coreset_params.enable_estimation)
    return False


def one_hot_for_estimation(data_params, coreset_params, build_w_estimation: bool = False):
    """The data parameters to hand the front: unchanged without estimation; otherwise the
    caller's own mapping or record (a new mapping for None) with its encoding set to
    one-hot in place, warning once when another encoding was asked for."""
    if not asks_for_estimation(coreset_params, build_w_estimation):
        return data_params
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    ohe = CategoricalEncoding.OHE
    if data_params is None:
        data_params = {}
    if isinstance(data_params, DataParams):
        method = data_params.cat_encoding_method
    elif isinstance(data_params, Mapping):
        method = data_params.get(key)
    else:
        raise TypeError("`data_params` must be a DataParams record or a mapping, found "
                        f"{type(data_params).__name__}")
    if method is not None and method != ohe:
        user_warning(f"Categorical encoding method '{method}' unsupported in conjunction "
                     f"with estimation - defaulting to '{ohe}'")
    if isinstance(data_params, DataParams):
        data_params.cat_encoding_method = ohe
    elif isinstance(data_params, MutableMapping):
        data_params[key] = ohe
    else:
        raise TypeError("`data_params` must be a mutable mapping to take the one-hot "
                        "encoding that estimation needs")
    return data_params
