"""Recomputation of dirty nodes and the write-back of their new samples."""

import numpy as np
import pytest

from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree import _data_access
from tamblewick.core.tree.building import _node_build
from tamblewick.core.tree.changes import _updates
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams
from tamblewick.data import Dataset

BIG = 2 ** 100


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return Dataset(np.arange(n), X, X[:, 1] * 2.0 + rng.normal(scale=0.1, size=n))


def built_tree(dm, n=160, **kwargs):
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=dm, chunk_size=40,
                       sample_params=CoresetSampleParams(coreset_size=8), **kwargs)
    tree.build([samples(n)])
    return tree


class FakeCoreset:
    """Records how it was resampled; selects the first two rows with weight 3."""

    def __init__(self):
        self.idxs = np.array([0, 1])

    def get_index_weights(self):
        return self.idxs, np.array([3.0, 3.0])


def recording(tree, calls, monkeypatch):
    def build(tree, **kwargs):
        calls.append(("build", kwargs))
        return kwargs["coreset"], 2, [], [], np.array([1, 0])

    def rebuild(tree, **kwargs):
        calls.append(("rebuild", kwargs))
        return 2, np.array([1, 0])

    monkeypatch.setattr(_node_build, "build_coreset", build)
    monkeypatch.setattr(_node_build, "rebuild_coreset", rebuild)
    monkeypatch.setattr(_data_access, "get_by_nodes", lambda tree, nodes: Dataset(
        np.array([10, 12, 14]), np.zeros((3, 2)), np.zeros(3)))
    monkeypatch.setattr(_data_access, "get_by_index", lambda tree, ind, *arrays, **kw: (
        Dataset(ind, np.zeros((len(ind), 2)), np.zeros(len(ind))), *arrays))
    tree.data_manager = type("DM", (), {"get_node_metadata": lambda *a: None})()
    return tree


def test_removed_positions_count_only_rows_preprocessing_kept(hand):
    node = hand.node([10, 11, 12, 13, 14], preprocessed_indexes=np.array([10, 12, 13, 14]))
    assert _updates.removed_positions(node, np.array([10, 12, 14])).tolist() == [2]
    # Every row gone: every preprocessed position is reported.
    assert _updates.removed_positions(node, np.array([], dtype=np.int64)).tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("level, replacement, full, force_do_nothing, expected", [
    (0, 0, BIG, True, None),          # postponed whatever the levels
    (0, 1, BIG, False, None),         # below both thresholds
    (1, 1, BIG, False, "rebuild"),    # at the partial threshold
    (1, 5, 1, False, "build"),        # at the full threshold, below the partial one
    (0, BIG, BIG, False, None),
    (0, 0, 0, False, "build"),
])
def test_level_decides_skip_partial_or_fresh_resampling(hand, monkeypatch, level, replacement,
                                                        full, force_do_nothing, expected):
    calls = []
    tree = recording(hand.make_tree(2), calls, monkeypatch)
    node = tree.tree[level][0]
    node.coreset, node.dirty = FakeCoreset(), True
    before = node.indexes.copy()
    result = tree._process_samples_on_node(level, 0, node, replacement, full, force_do_nothing)
    assert result is (expected is not None)
    assert [c[0] for c in calls] == ([expected] if expected else [])
    if expected is None:
        assert node.dirty and node.indexes.tolist() == before.tolist()
    else:
        assert not node.dirty


def test_partial_resampling_hands_the_removed_positions_and_writes_the_selection(hand,
                                                                                monkeypatch):
    tree = hand.make_tree(2)
    calls = []
    recording(tree, calls, monkeypatch)
    node = hand.node([10, 11, 12, 13, 14], preprocessed_indexes=np.array([10, 12, 13, 14]))
    node.coreset, node.dirty = FakeCoreset(), True
    assert tree._process_samples_on_node(0, 0, node, 0, BIG, False)
    kind, kwargs = calls[0]
    assert kwargs["idxs_removed"].tolist() == [2] and kwargs["is_leaf"] and kwargs["w"] is None
    assert node.indexes.tolist() == [12, 10]          # in the order of the selected positions
    assert node.weights.tolist() == [3.0, 3.0]
    assert node.build_indexes.tolist() == [10, 12, 14]
    assert node.preprocessed_indexes.tolist() == [10, 12, 14]


def test_weighted_leaf_is_cleared_without_reading(hand, monkeypatch):
    tree = hand.make_tree(2)
    node = tree.tree[0][0]
    node.weighted_leaf, node.dirty = True, True
    monkeypatch.setattr(_data_access, "get_by_nodes", None)  # any read would fail
    assert tree._process_samples_on_node(0, 0, node, 0, 0, False) is True
    assert not node.dirty


@pytest.mark.parametrize("name, args", [
    ("actual_min_level_to_do_replacement", (True, 0)),
    ("actual_min_level_to_do_full_replacement", (0, None)),
    ("actual_min_level_to_do_replacement", (1.0, None)),
])
def test_thresholds_must_be_ints(hand, name, args):
    tree = hand.make_tree(2)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        tree._process_samples_on_node(0, 0, tree.tree[0][0], *args, True)


@pytest.mark.parametrize("old, new, expected", [
    (list(range(8)), [0, 1, 2, 3, 4, 5, 90, 91], "{'count': 2, '% on the root node': 25.0}"),
    ([], [4, 5], "{'count': 2, '% on the root node': 0}"),
    ([1, 2, 3], [3, 1], "{'count': 0, '% on the root node': 0.0}"),
])
def test_root_write_back_reports_replaced_samples(hand, sent, old, new, expected):
    tree = hand.make_tree(2)
    tree.data_manager = type("DM", (), {"get_node_metadata": lambda *a: None})()
    node = hand.node(old, coreset=FakeCoreset(), dirty=True)
    tree._process_node_resampling(node=node, new_indexes=np.array(new),
                                  new_weights=np.full(len(new), 2.0), is_root=True)
    assert sent == [("Root samples replaced", expected)]
    assert node.indexes.tolist() == new and node.build_indexes is None and not node.dirty
    tree._process_node_resampling(node=node, new_indexes=np.array(new),
                                  new_weights=np.full(len(new), 2.0))
    assert len(sent) == 1  # only the root reports


@pytest.mark.parametrize("children, expected", [
    (None, None), ([], None), (["m1", None, "m3"], ["m1", "m3"]), ([None], []),
])
def test_write_back_metadata_and_cleaning_weights(hand, children, expected):
    seen = []

    class DM:
        def get_node_metadata(self, data, indexes, children_metadata):
            seen.append((data, indexes.tolist(), children_metadata))
            return "fresh"

    tree = hand.make_tree(2, optimized_for=TreeOptimizedFor.cleaning)
    tree.data_manager = DM()
    kids = None if children is None else [hand.node([1], metadata=m) for m in children]
    node = hand.node([1, 2], coreset=FakeCoreset())
    build = np.array([1, 2, 3])
    tree._process_node_resampling(node=node, new_indexes=np.array([2, 3]),
                                  new_weights=np.array([4.0, 5.0]), build_indexes=build,
                                  X=np.zeros((3, 1)), y=np.zeros(3), children=kids)
    assert seen[0][1:] == ([2, 3], expected) and seen[0][0][0] is build
    assert node.weights.tolist() == [1.0, 1.0] and node.metadata == "fresh"
    assert node.model is None and node.model_err is None


def test_father_reads_its_children_without_removed_samples(dm):
    tree = built_tree(dm, n=80)   # two leaves and a root
    leaf = tree.tree[0][0]
    gone = int(leaf.indexes[0])
    dm.remove([gone])
    root = tree.tree[1][0]
    root.dirty = True
    assert tree._process_samples_on_node(1, 0, root, 1, BIG, False)
    assert gone not in root.indexes and gone not in root.build_indexes
    assert root.n_represents == sum(n.n_represents for n in tree.tree[0])
    assert not root.dirty
