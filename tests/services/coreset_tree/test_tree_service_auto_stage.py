"""The tree coreset in its automatically preprocessed form, and the automatic
preprocessing of tree rows that other services build on."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services.common import (
    CoresetParamsLG,
    DataTuningParamsClassification,
    PreprocessingParams,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
)


class TreeLG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
             CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def rows(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    frame["label"] = (2 * frame["a"] - frame["b"] + rng.logistic(size=n) > 0).astype(int)
    return frame


@pytest.fixture
def service(isolated_config):
    service = TreeLG(data_params={"target": {"name": "label"}}, chunk_size=1000,
                     data_tuning_params={"coreset_size": [100]})
    service.build_from_df(rows(3_000, 0), verbose=0)
    yield service
    service._cleanup()


def test_auto_stage_is_the_fit_encoding_with_names_and_state(service):
    user = service._get_tree_coreset(preprocessing_stage="user")
    auto = service._get_tree_coreset(preprocessing_stage="auto", return_preprocessing=True)
    # The same rows, encoded as a fit encodes its training coreset.
    fitted = service._prepare_encoded_data(user["X"].copy(), user["y"], user["w"],
                                           {"preprocessing_stage": "auto"})
    _, X_fit, y_fit, w_fit = fitted["data"]
    assert np.array_equal(auto["ind"], user["ind"])
    assert np.allclose(auto["X"], X_fit) and np.array_equal(auto["y"], y_fit)
    assert np.allclose(auto["w"], w_fit)
    names = auto["features_out"]
    assert names[3:] == ["a", "b", "c"]
    # Each one-hot column is named after the colour it marks.
    table = service.data_manager.data_params_internal.categories_["colour"]
    for j, name in enumerate(names[:3]):
        colour = name.split("_", 1)[1]
        assert np.array_equal(auto["X"][:, j] == 1, user["X"][:, 3] == table.index(colour))
    assert isinstance(auto["preprocessing"], PreprocessingParams)
    assert auto["preprocessing"].ohe_cat_features_idxs == [3]
    assert user["features_out"] is None and "preprocessing" not in user

    frame = service._get_tree_coreset(preprocessing_stage="auto", as_df=True, with_index=True)
    assert list(frame["X"].columns) == [service.data_manager.index_col] + auto["features_out"]
    assert np.array_equal(frame["X"].iloc[:, 0].to_numpy(), auto["ind"])


def test_apply_auto_processing_fills_rather_than_drops_rows(service):
    user = service._get_tree_coreset(preprocessing_stage="user")
    X = user["X"].copy()
    X[::3, 0] = np.nan  # a third of the rows miss one value
    ind = np.asarray(user["ind"])
    processed, preprocessing, names = service._apply_auto_processing(
        ind=ind, X=X.copy(), w=user["w"], sparse_threshold=0, calc_replacements=False,
        allow_drop_rows=False)
    assert np.array_equal(processed["ind_processed"], ind)
    out = np.asarray(processed["X_processed"])
    assert out.shape == (len(ind), len(names)) and not np.isnan(out).any()
    assert np.allclose(out[:, names.index("b")], X[:, 1])
    replacement = preprocessing.missing_values_params["features"][0]
    assert np.allclose(out[::3, names.index("a")], replacement)

    # A row without a target cannot be kept; the positions say which rows came out.
    y = np.asarray(user["y"], dtype=float)
    y[1] = np.nan
    processed, _, _ = service._apply_auto_processing(
        ind=ind, X=user["X"].copy(), w=user["w"], y=y, sparse_threshold=0,
        calc_replacements=False, allow_drop_rows=False)
    assert 1 not in processed["positions"]
    assert np.array_equal(processed["ind_processed"], ind[processed["positions"]])
