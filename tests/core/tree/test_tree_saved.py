"""The saved tree dictionary: what the writer puts in it, in the array and the list form,
and how the constructor restores a tree from it, also after a JSON round trip."""

import json
import pickle
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.tree import CoresetTree


def statistics(start):
    seq = pd.to_datetime(["2024-01-01", "2024-01-02"]) + pd.Timedelta(days=start)
    return pd.DataFrame({"seq": seq, "count": [3, 4], "mean": [0.5, np.nan]})


def coreset_node(coreset_cls, ind, seed, model=None, with_stats=True):
    """A node around a real coreset built on rows of its own, with int32 indexes and
    float32 weights, so that the saved element types show."""
    rng = np.random.default_rng(seed)
    ind = np.asarray(ind, dtype=np.int32)
    X = rng.normal(size=(len(ind), 3))
    coreset = coreset_cls(random_state=seed)
    if coreset_cls is CoresetDTC:
        y = np.arange(len(ind)) % 2
        idxs, weights = coreset.build(X, y, coreset_size=4)
        n_rep = {0: int((y == 0).sum()), 1: int((y == 1).sum())}
        sum_w = {0: float(n_rep[0]), 1: float(n_rep[1]) + 0.5}
    else:
        idxs, weights = coreset.build(X, coreset_size=4)
        n_rep, sum_w = len(ind), None
    return Node(indexes=ind[idxs], weights=weights.astype(np.float32), n_represents=n_rep,
                sum_orig_weights=sum_w, build_indexes=ind.copy(), coreset=coreset,
                preprocessed_indexes=ind.copy(), random_sample_indexes=ind[:2].copy(),
                chunk_node_id=f"chunk{seed}", coreset_size=4, metadata={"seed": seed},
                model=model, statistics=statistics(seed) if with_stats else None)


@pytest.fixture
def dtc_tree():
    """Three leaves (two with models) and their father on a classification tree, a
    buffer node and two seen samples."""
    models = [{"model": 0}, {"model": 1}]
    leaves = [coreset_node(CoresetDTC, range(10 * i, 10 * i + 8), i,
                           model=models[i] if i < 2 else None) for i in range(3)]
    father = coreset_node(CoresetDTC, np.concatenate([leaves[0].indexes, leaves[1].indexes]), 7)
    # The other nodes hold no class mass, as those of trees saved before nodes kept it.
    father.class_mass = {0: 10.5, 1: 3.25}
    tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"algorithm": "unified"})
    tree.tree = [leaves, [father]]
    tree.buffer_node = coreset_node(CoresetDTC, range(30, 36), 9)
    tree.buffer_node.node_id = "buffer"
    tree.seen_cleaning_samples = np.array([3, 5])
    return tree


def through_json(tree_data):
    """The dictionary after a JSON round trip, its models set aside and put back."""
    models = tree_data.pop("models")
    restored = json.loads(json.dumps(tree_data))
    restored["models"] = models
    return restored


def all_nodes(tree):
    return [n for level in tree.tree for n in level] + [tree.buffer_node]


def assert_same_node(before, after):
    assert after.node_id == before.node_id and after.chunk_node_id == before.chunk_node_id
    for field in ("indexes", "weights", "build_indexes"):
        got, want = getattr(after, field), getattr(before, field)
        assert got.dtype == want.dtype and np.array_equal(got, want)
    assert np.array_equal(after.preprocessed_indexes, before.preprocessed_indexes)
    assert after.n_represents == before.n_represents
    assert after.sum_orig_weights == before.sum_orig_weights
    assert after.class_mass == before.class_mass
    assert (after.coreset_size, after.metadata) == (before.coreset_size, before.metadata)
    assert type(after.coreset) is type(before.coreset)
    assert np.array_equal(after.coreset.idxs, before.coreset.idxs)
    assert np.allclose(after.coreset.weights, before.coreset.weights)
    if before.statistics is None:
        assert after.statistics is None
    else:
        pd.testing.assert_frame_equal(after.statistics, before.statistics)


@pytest.mark.parametrize("allow_pickle, use_json", [(True, False), (False, False), (False, True)])
def test_round_trip_restores_every_node(dtc_tree, allow_pickle, use_json):
    tree_data = dtc_tree.get_tree_data(allow_pickle=allow_pickle)
    if use_json:
        tree_data = through_json(tree_data)
    restored = CoresetTree(coreset_cls=CoresetDTC, tree_data=tree_data,
                           coreset_params={"algorithm": "unified"})
    assert [len(level) for level in restored.tree] == [3, 1]
    for before, after in zip(all_nodes(dtc_tree), all_nodes(restored)):
        assert_same_node(before, after)
    leaves = restored.tree[0]
    assert leaves[0].model is dtc_tree.tree[0][0].model and leaves[2].model is None
    assert leaves[0].n_represents == {0: 4, 1: 4} and isinstance(leaves[0].n_represents, dict)
    assert leaves[0].class_mass is None and restored.tree[1][0].class_mass == {0: 10.5, 1: 3.25}
    assert restored.seen_cleaning_samples.dtype == np.int32
    assert restored.seen_cleaning_samples.tolist() == [3, 5]
    assert restored.tree_id != dtc_tree.tree_id


def test_array_form_holds_the_nodes_arrays(dtc_tree):
    tree_data = dtc_tree.get_tree_data()
    assert list(tree_data) == ["data", "meta", "buffer_node", "models",
                               "seen_cleaning_samples"]
    assert tree_data["meta"] == {"indexes_dtype": "<i4", "weights_dtype": "<f4"}
    leaf, entry = dtc_tree.tree[0][0], tree_data["data"][0][0]
    assert list(entry) == ["indexes", "weights", "metadata", "coreset", "dirty",
                           "weighted_leaf", "build_indexes", "preprocessed_indexes",
                           "random_sample_indexes", "node_id", "chunk_node_id",
                           "coreset_size", "n_represents", "sum_orig_weights", "statistics",
                           "model_id"]
    assert entry["indexes"] is leaf.indexes and entry["metadata"] is leaf.metadata
    assert isinstance(entry["coreset"]["sensitivities"], np.ndarray)
    assert entry["n_represents"] == [(0, 4), (1, 4)]
    assert tree_data["seen_cleaning_samples"] == [3, 5]


def test_list_form_is_plain_data(dtc_tree):
    tree_data = dtc_tree.get_tree_data(allow_pickle=False)
    entry = tree_data["data"][0][0]
    assert type(entry["indexes"]) is list and type(entry["indexes"][0]) is int
    assert type(entry["coreset"]["sensitivities"]) is list
    stats = entry["statistics"]
    assert stats["columns"] == ["seq", "count", "mean"]
    assert stats["data"][0][0] == "2024-01-01T00:00:00"
    restored = CoresetTree(coreset_cls=CoresetDTC, tree_data=through_json(tree_data))
    leaf = restored.tree[0][0]
    # only the arrays the element types are saved for come back as arrays
    assert type(leaf.preprocessed_indexes) is list and type(leaf.random_sample_indexes) is list
    assert restored.tree[0][0].statistics["seq"].dtype == dtc_tree.tree[0][0].statistics[
        "seq"].dtype


def test_kmeans_nodes_round_trip_through_json():
    leaves = [coreset_node(CoresetKMeans, range(10 * i, 10 * i + 8), i) for i in range(2)]
    tree = CoresetTree(coreset_cls=CoresetKMeans)
    tree.tree = [leaves]
    tree_data = through_json(tree.get_tree_data(allow_pickle=False))
    assert "pred_idxs_" in tree_data["data"]["0"][0]["coreset"]
    restored = CoresetTree(coreset_cls=CoresetKMeans, tree_data=tree_data)
    for before, after in zip(leaves, restored.tree[0]):
        assert_same_node(before, after)
    assert restored.tree[0][0].n_represents == 8 and restored.tree[0][0].sum_orig_weights == 8


def test_levels_restore_in_numeric_order_and_defaults_apply():
    tree = CoresetTree(coreset_cls=CoresetKMeans)
    tree.tree = [[Node(np.array([i]), np.array([1.0]), 1, node_id=f"n{i}")] for i in range(11)]
    tree_data = through_json(tree.get_tree_data(allow_pickle=False))
    del tree_data["seen_cleaning_samples"], tree_data["models"]
    tree_data["data"] = dict(reversed(list(tree_data["data"].items())))
    restored = CoresetTree(coreset_cls=CoresetKMeans, tree_data=tree_data)
    assert [level[0].node_id for level in restored.tree] == [f"n{i}" for i in range(11)]
    assert restored.seen_cleaning_samples.tolist() == []
    assert restored.seen_cleaning_samples.dtype == np.int64


def test_node_of_an_empty_chunk_round_trips():
    empty = Node(np.array([], dtype=np.int64), np.array([]), {}, chunk_node_id="c")
    tree = CoresetTree(coreset_cls=CoresetDTC)
    tree.tree = [[empty]]
    entry = tree.get_tree_data(allow_pickle=False)["data"][0][0]
    assert entry["coreset"] is None and entry["n_represents"] == []
    restored = CoresetTree(coreset_cls=CoresetDTC, tree_data=through_json(
        tree.get_tree_data(allow_pickle=False)))
    node = restored.tree[0][0]
    assert node.is_empty() and node.coreset is None and node.build_indexes is None
    assert node.n_represents == {} and node.chunk_node_id == "c"
    str(node)
    node.clear()


def test_tree_without_leaves():
    tree = CoresetTree(coreset_cls=CoresetKMeans)
    assert tree.get_tree_data() is None
    assert CoresetTree(coreset_cls=CoresetKMeans, tree_data=None).tree == [[]]
    tree.buffer_node = Node(np.array([4, 5], dtype=np.int32), np.ones(2), 2, node_id="buffer")
    tree_data = tree.get_tree_data()
    assert tree_data["data"] == {0: []} and tree_data["meta"]["indexes_dtype"] == "<i4"
    restored = CoresetTree(coreset_cls=CoresetKMeans, tree_data=tree_data)
    assert restored.tree == [[]] and restored.buffer_node.indexes.tolist() == [4, 5]


def test_models_pair_with_identifiers():
    model_a, model_b = object(), object()
    tree = CoresetTree(coreset_cls=CoresetKMeans)
    fresh = Node(np.array([1]), np.ones(1), 1, model=model_a, model_id="")
    twin_1 = Node(np.array([2]), np.ones(1), 1, model=model_a, model_id="same")
    twin_2 = Node(np.array([3]), np.ones(1), 1, model=model_b, model_id="same")
    bare = Node(np.array([4]), np.ones(1), 1)
    tree.tree = [[fresh, twin_1, twin_2, bare]]
    first, second = tree.get_tree_data(), tree.get_tree_data()
    new_id = first["data"][0][0]["model_id"]
    assert len(new_id) == 32 and int(new_id, 16) >= 0
    assert new_id != second["data"][0][0]["model_id"] and fresh.model_id == ""
    assert first["models"] == [(new_id, model_a), ("same", model_a), ("same", model_b)]
    assert "model_id" not in first["data"][0][3]
    restored = CoresetTree(coreset_cls=CoresetKMeans, tree_data=first).tree[0]
    assert restored[0].model is model_a and restored[3].model is None
    assert restored[1].model is model_b and restored[2].model is model_b


def test_class_keys_of_mixed_kinds_come_back_as_text():
    n = Node(np.array([1]), np.ones(1), {0: 1, "a": 2})
    assert n.to_dict_lists()["n_represents"] == [("0", 1), ("a", 2)]


def test_reader_refuses_pickled_statistics_and_other_mappings(dtc_tree):
    tree_data = dtc_tree.get_tree_data()
    tree_data["data"][0][0]["statistics"] = pickle.dumps(statistics(0))
    with pytest.raises(ValueError, match="^Pickled node statistics are not loaded$"):
        CoresetTree(coreset_cls=CoresetDTC, tree_data=tree_data)
    with pytest.raises(TypeError, match="'data'.*expected dict, got collections.OrderedDict"):
        dtc_tree._load_tree_data(OrderedDict())


def test_failed_read_leaves_the_tree_as_it_was(dtc_tree):
    tree_data = dtc_tree.get_tree_data()
    tree_data["data"][1][0]["unknown_field"] = 1
    levels, buffer_node = dtc_tree.tree, dtc_tree.buffer_node
    with pytest.raises(TypeError):
        dtc_tree._load_tree_data(tree_data)
    assert dtc_tree.tree is levels and dtc_tree.buffer_node is buffer_node
