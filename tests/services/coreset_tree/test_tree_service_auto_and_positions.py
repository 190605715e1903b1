"""The tree coreset in its automatically preprocessed form, and the automatic
preprocessing of tree rows that other services build on."""

import numpy as np
import pytest

from tamblewick.services.common import PreprocessingParams


@pytest.fixture
def service(isolated_config, lg_service):
    service = lg_service.make(3_000)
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


@pytest.mark.parametrize("level", [0, 1, 5])
def test_fit_records_the_nodes_its_coreset_comes_from(service, level):
    from tamblewick.core.tree.common import TrainingNodePosition, nodes_below

    service.fit(level=level)
    positions = service.fit_params["training_nodes_levels_indexes"]
    assert positions and all(isinstance(p, TrainingNodePosition) for p in positions)
    tree = service.trees[0]
    top_first = tree.tree[::-1]
    nodes = [top_first[lvl][idx] for lvl, idx in positions]
    coreset = service.get_coreset(level=level)
    assert set(np.concatenate([n.indexes for n in nodes]).tolist()) == set(
        np.asarray(coreset["ind"]).tolist())
    # The leaves under the positions are every leaf once (3 chunks, no buffer here).
    leaf_level = service.get_max_level()
    leaves = [pos for p in positions for pos in nodes_below(p, max(leaf_level, p[0]))]
    assert sorted(leaves) == [(leaf_level, i) for i in range(len(tree.tree[0]))]


def test_a_sequence_range_records_the_nodes_that_cover_it(isolated_config, lg_service):
    data = lg_service.rows(3_000, 0)
    data["day"] = np.arange(3_000) // 1000  # one day per chunk
    service = lg_service.TreeLG(
        data_params={"target": {"name": "label"}, "properties": [{"name": "day"}],
                     "seq_column": {"name": "day"}},
        chunk_size=1000, data_tuning_params={"coreset_size": [100]})
    service.build_from_df(data, verbose=0)
    service.fit(seq_from=1, seq_to=2)
    assert service.fit_params["training_nodes_levels_indexes"] == [(1, 1), (1, 2)]
    with pytest.raises(TypeError, match="Argument 'level'"):
        service.fit(level=None)
    service._cleanup()
