"""Removing samples from a built tree and replacing their targets or features: the
marking of the nodes built from them, the update driver and the entry points."""

import numpy as np
import pytest

from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.tree.changes import _updates
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.tree.utils import process_features
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import Dataset

BIG = 2 ** 100


def samples(n, classification=False, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 1] > 0).astype(np.int64) if classification else X[:, 1] * 2.0
    ind = np.arange(n)
    return Dataset(ind, X, y, None, (ind * 10)[:, None])


def built(dm, n=400, coreset_cls=CoresetReg, **kwargs):
    params = (CoresetSampleParamsClassification if coreset_cls is CoresetLG
              else CoresetSampleParams)(coreset_size=8)
    tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=40,
                       sample_params=params, **kwargs)
    # Serially: the stored rows then stand in the order of the chunks.
    tree.build([samples(n, classification=coreset_cls is CoresetLG)], n_jobs=1)
    return tree


def total(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


class RowsDM:
    """Answers reads with empty-featured rows of the asked samples."""

    def get_by_index(self, ind, with_props=False, with_removed=False):
        ind = np.asarray(ind)
        return Dataset(ind, np.zeros((len(ind), 1)), np.zeros(len(ind)))


def all_nodes(tree):
    return [n for level in tree.tree for n in level] + (
        [tree.buffer_node] if tree.buffer_node else [])


def held_anywhere(tree, indices, levels=None):
    levels = range(len(tree.tree)) if levels is None else levels
    return {int(i) for lvl in levels for n in tree.tree[lvl] for i in n.indexes
            if int(i) in set(indices)}


# --- replacement levels ------------------------------------------------------------------

@pytest.mark.parametrize("save_all, force, expected", [
    (False, None, (1, BIG)), (False, -1, (0, 1)), (False, 0, (2, 2)), (False, 1, (1, 1)),
    (False, 2, (0, 0)), (False, -2, (4, 4)), (True, None, (0, BIG)), (True, -1, (0, 0)),
])
def test_force_levels_translate_from_the_top(hand, save_all, force, expected):
    tree = hand.make_tree(4, save_all=save_all)   # three levels
    assert len(tree.tree) == 3
    assert tree._get_actual_levels_for_update(force_sensitivity_recalc=force,
                                              force_resample_all=force) == expected


@pytest.mark.parametrize("n_leaves, buffer, replacement, full", [
    (4, None, 3, None), (4, None, None, 3), (0, None, 5, 0),
])
def test_levels_below_the_leaves_are_refused(hand, n_leaves, buffer, replacement, full):
    tree = hand.make_tree(n_leaves, buffer=buffer)
    if not n_leaves:
        tree.tree = []   # no level at all: the level count is 0
    with pytest.raises(RuntimeError, match="No resampling below leaf level"):
        tree._get_actual_levels_for_update(force_sensitivity_recalc=replacement,
                                           force_resample_all=full)


def test_tree_of_only_a_buffer_counts_one_level(hand):
    tree = hand.make_tree(0, buffer=[1, 2])
    tree.tree = []
    assert tree._get_actual_levels_for_update(force_sensitivity_recalc=7,
                                              force_resample_all=0) == (0, 0)


# --- the walk ----------------------------------------------------------------------------

def test_walk_climbs_through_fathers_and_handles_the_buffer_last(hand, monkeypatch):
    tree = hand.make_tree(4, buffer=[90])
    seen = []

    def process(state, level_index, node_index, node, actual_min_level_to_do_replacement,
                actual_min_level_to_do_full_replacement, force_do_nothing,
                is_buffer_node=False):
        seen.append((level_index, node_index, is_buffer_node))
        node.dirty = False
        return level_index > 0 or node_index == 1   # leaf 0 is left alone

    monkeypatch.setattr(_updates, "process_samples_on_node", process)
    tree.tree[0][0].dirty = tree.tree[0][1].dirty = tree.buffer_node.dirty = True
    tree._process_samples_on_tree(0, BIG, False)
    assert seen == [(0, 0, False), (0, 1, False), (1, 0, False), (2, 0, False), (0, 0, True)]
    assert not tree.tree[1][1].dirty


def test_walk_refuses_levels_that_are_not_ints(hand):
    tree = hand.make_tree(2)
    with pytest.raises(TypeError, match="'actual_min_level_to_do_full_replacement'"):
        tree._process_samples_on_tree(0, 1.0, False)


def test_do_nothing_skips_even_the_level_translation(hand):
    tree = hand.make_tree(2)
    tree.tree[0][0].dirty = True
    tree._update(99, 99, True)
    assert tree.tree[0][0].dirty


# --- marking -----------------------------------------------------------------------------

@pytest.mark.parametrize("save_all, marked", [(False, {1, 2}), (True, {0, 1, 2})])
def test_marking_starts_above_the_leaves_without_save_all(hand, save_all, marked):
    tree = hand.make_tree(4, buffer=[10, 90], save_all=save_all)
    tree.data_manager = RowsDM()
    tree._mark_samples_on_tree(indices=[10])
    dirty = {lvl for lvl, level in enumerate(tree.tree) for n in level if n.dirty}
    assert dirty == marked and tree.buffer_node.dirty
    # A removal lowers the counts of the leaf, which is flagged for its fathers to
    # follow, and takes the sample out of it in any case.
    tree._mark_samples_on_tree(indices=[10], is_removing=True)
    assert 10 not in tree.buffer_node.indexes and 10 not in tree.tree[0][1].indexes
    assert tree.tree[0][1].dirty and tree.tree[0][1].n_represents == 1
    assert not tree.tree[1][1].dirty   # built from other samples


def test_marking_filters_indexes_and_weights_together_and_replacement_keeps_them(hand):
    tree = hand.make_tree(2, save_all=True)
    tree.data_manager = RowsDM()
    leaf = tree.tree[0][0]
    leaf.weights = np.array([1.5, 2.5])
    leaf.build_indexes = np.array([0, 1, 7])
    tree._mark_samples_on_tree(indices=[7])             # built from, not selected
    assert leaf.dirty and leaf.indexes.tolist() == [0, 1]
    tree._mark_samples_on_tree(indices=[0, 1], is_removing=False)
    assert leaf.indexes.tolist() == [0, 1]
    tree._mark_samples_on_tree(indices=[0], is_removing=True)
    assert leaf.indexes.tolist() == [1] and leaf.weights.tolist() == [2.5]
    tree._mark_samples_on_tree(indices=[1], is_removing=True)
    assert leaf.indexes.dtype == np.int64 and leaf.weights.dtype == np.float64
    assert len(leaf.indexes) == 0


def test_marking_refreshes_metadata_from_the_right_rows(hand):
    calls = []

    class DM(RowsDM):
        def get_by_nodes(self, ids, with_props=False):
            calls.append(("nodes", ids))
            return Dataset(np.array([0]), np.zeros((1, 1)), np.zeros(1))

        def get_by_index(self, ind, **kwargs):
            if not kwargs:   # the metadata read; the count read passes its options
                calls.append(("index", list(ind)))
            return super().get_by_index(ind, **kwargs)

        def get_node_metadata(self, *args):
            calls.append(("meta", len(args), args[2] if len(args) > 2 else None))
            return "new"

    tree = hand.make_tree(2, save_all=True)
    tree.data_manager = DM()
    leaf, root = tree.tree[0][0], tree.tree[1][0]
    leaf.metadata, leaf.chunk_node_id, root.metadata = "old", "c0", "old"
    tree._mark_samples_on_tree(indices=[0], is_removing=True)
    assert calls == [("nodes", ["c0"]), ("meta", 2, None), ("index", [0, 1, 10, 11]),
                     ("meta", 3, ["new"])]
    assert leaf.metadata == root.metadata == "new"


def test_dirty_queries(hand):
    tree = hand.make_tree(4, buffer=[90])
    assert not tree.is_dirty()
    tree.tree[2][0].dirty = True
    assert tree.is_dirty()
    tree.tree[2][0].dirty = False
    tree.buffer_node.dirty = True
    assert not tree.is_dirty()   # no buffered rows behind it
    tree.tree[0][3].dirty = True
    tree.tree[0][3].indexes = np.array([], dtype=np.int64)
    assert tree.get_dirty_leaves() == []
    assert tree.get_dirty_leaves(True, True) == [tree.tree[0][3], tree.buffer_node]
    tree.tree[0].append(None)  # the slot of a leaf still being built
    assert tree.get_dirty_leaves(True, True) == [tree.tree[0][3], tree.buffer_node]
    with pytest.raises(TypeError, match="'force_sensitivity_recalc' has incorrect type"):
        tree.update_dirty(None, True)


# --- bookkeeping -------------------------------------------------------------------------

@pytest.mark.parametrize("indices, expected", [
    ([0, 0, 10], "{'count': 2, '% on the tree': 50.0}"),
    ([5], "{'count': 0, '% on the tree': 0.0}"),
    ([0, 1, 10, 11], "{'count': 4, '% on the tree': 100.0}"),
])
def test_removal_telemetry_counts_the_leaves(hand, sent, indices, expected):
    tree = hand.make_tree(2, buffer=[0, 1])   # no chunk layer: the buffer is not counted
    tree._samples_removed_telemetry_send(indices)
    assert sent == [("Samples removed", expected)]


def test_removal_telemetry_of_a_tree_without_samples_sends_zero(hand, sent):
    tree = hand.make_tree(2)
    for leaf in tree.tree[0]:
        leaf.indexes = np.array([], dtype=np.int64)
    tree._samples_removed_telemetry_send([1])
    assert sent == [("Samples removed", "{'count': 0, '% on the tree': 0.0}")]


def test_random_samples_lose_removed_indices(hand):
    tree = hand.make_tree(2, buffer=[5])
    tree.tree[0][0].random_sample_indexes = np.array([5, 3, 5])
    tree.tree[0][1].random_sample_indexes = np.array([3])
    tree.buffer_node.random_sample_indexes = np.array([9, 4])
    tree._remove_random_sample_indices([3])
    assert tree.tree[0][0].random_sample_indexes.tolist() == [5]
    assert tree.tree[0][1].random_sample_indexes.tolist() == []
    assert tree.buffer_node.random_sample_indexes.tolist() == [4, 9]


# --- entry points ------------------------------------------------------------------------

@pytest.mark.parametrize("args, name", [
    ((True, None), "force_resample_all"), ((True, np.int64(1)), "force_resample_all"),
    ((None, np.int64(1)), "force_sensitivity_recalc"),
])
def test_force_levels_are_checked_before_anything(hand, sent, args, name):
    tree = hand.make_tree(2)
    tree.data_manager = None   # any call on it would fail
    got = "bool" if args[0] is True else "numpy.int64"
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type "
                                        rf"\(expected int, got {got}\)"):
        tree.remove_samples([1], *args, False)
    for call in (lambda: tree.update_targets([1], [0.0], *args, False),
                 lambda: tree.update_features([1], [[0.0]], ["a"], *args, False)):
        with pytest.raises(TypeError, match=name):
            call()
    assert sent == []


@pytest.mark.parametrize("save_all", [True, False])
def test_removal_leaves_no_removed_sample_and_counts_what_is_left(dm, sent, save_all):
    tree = built(dm, save_all=save_all)
    root = tree.tree[-1][0]
    gone = [int(root.indexes[0]), int(tree.tree[0][1].indexes[0]),
            int(tree.tree[0][2].indexes[0])]
    tree.remove_samples(gone, None, None, False)
    assert not tree.is_dirty()
    assert held_anywhere(tree, gone) == set()
    assert sum(tree._get_tree_heads().values()) == 400 - len(set(gone))
    for index, node in enumerate(tree.tree[1]):
        assert node.n_represents == sum(c.n_represents for c in tree.get_children(1, index))


def test_removal_telemetry_reports_the_share_of_a_save_all_tree(dm, sent):
    tree = built(dm, save_all=True)
    held = sum(len(leaf.indexes) for leaf in tree.tree[0])
    gone = [int(i) for i in tree.tree[0][0].indexes[:3]]
    tree.remove_samples(gone, None, None, False)
    assert sent[0] == ("Samples removed",
                       str({"count": 3, "% on the tree": round(300 / held, 2)}))


def test_postponed_repair_is_done_by_update_dirty(dm, sent):
    tree = built(dm, save_all=True)
    gone = [int(tree.tree[0][0].indexes[0])]
    tree.remove_samples(gone, None, None, True)
    assert tree.get_dirty_leaves() == [tree.tree[0][0]] and tree.is_dirty()
    tree.update_dirty(None, None)
    assert not tree.is_dirty()
    assert held_anywhere(tree, gone) == set()


def test_update_targets_rebuilds_on_the_new_targets(dm):
    # Seeded: whether the root's sample meets a changed row is otherwise left to chance.
    tree = built(dm, save_all=True, coreset_params={"random_state": 7})
    changed = np.arange(0, 400, 20)
    new_y = np.full(len(changed), 1000.0)
    tree.update_targets(changed, new_y, None, None, False)
    assert not tree.is_dirty()
    stored = dm.get_by_index(changed)
    assert np.all(stored.y == 1000.0)
    root = tree.tree[-1][0]
    hit = np.isin(root.build_indexes, changed)
    assert hit.any()
    rows = tree._get_by_index(root.build_indexes[hit])
    assert np.all(rows.y == 1000.0)


def test_update_features_stores_columns_in_storage_order(dm):
    tree = built(dm, save_all=True)
    changed = np.array([3, 50])
    new = np.array([[7.0, 8.0, 9.0], [17.0, 18.0, 19.0]])   # f2, f0, f1
    tree.update_features(changed, new, ["f2", "f0", "f1"], None, None, False)
    assert dm.get_by_index(changed).X.tolist() == [[8.0, 9.0, 7.0], [18.0, 19.0, 17.0]]
    assert not tree.is_dirty()
    with pytest.raises(ValueError, match=r"must name every feature; missing: \['f1'\]"):
        tree.update_features(changed, new[:, :2], ["f2", "f0"], None, None, False)


@pytest.mark.parametrize("names, message", [
    (["f0", "f0", "f1"], "repeated"), (["f0", "f1", "zz"], "missing"),
])
def test_process_features_refuses_incomplete_names(dm, names, message):
    dm.data_params_internal.n_features = 3
    with pytest.raises(ValueError, match=message):
        process_features(np.zeros((1, 3)), dm, names)


@pytest.mark.parametrize("coreset_cls", [CoresetLG, CoresetReg])
def test_repairs_end_to_end_leave_clean_trees(dm, sent, coreset_cls):
    tree = built(dm, coreset_cls=coreset_cls, save_all=True)
    rng = np.random.default_rng(3)
    gone = rng.choice(400, 20, replace=False)
    tree.remove_samples(gone, None, None, False)
    left = np.setdiff1d(np.arange(400), gone)
    changed = rng.choice(left, 20, replace=False)
    new_y = (np.ones(20, dtype=np.int64) if coreset_cls is CoresetLG
             else np.full(20, 50.0))
    tree.update_targets(changed, new_y, None, None, False)
    tree.filter_out_samples(lambda ind, X, y, props: ind[ind % 97 == 0], None, None, False)
    filtered = left[left % 97 == 0]
    assert not tree.is_dirty()
    removed = set(gone.tolist()) | set(filtered.tolist())
    assert held_anywhere(tree, removed) == set()
    assert sum(map(total, tree._get_tree_heads().values())) == 400 - len(removed)
    for node in all_nodes(tree):
        hit = np.isin(node.indexes, changed)
        if hit.any():
            assert np.all(tree._get_by_index(node.indexes[hit]).y == new_y[0])


def test_update_targets_reaches_the_buffered_rows(dm):
    tree = built(dm, n=420, save_all=True)   # the last 20 rows wait in the buffer
    assert tree.chunk_feed.has_buffer() and tree.buffer_node is not None
    changed = np.array([405, 410])
    tree.update_targets(changed, np.array([500.0, 600.0]), None, None, False)
    buffered = tree.chunk_feed.get_buffer()
    at = np.isin(buffered.ind, changed)
    assert buffered.y[at].tolist() == [500.0, 600.0]
    assert not tree.buffer_node.dirty and not tree.is_dirty()
    assert set(changed) <= set(tree.buffer_node.build_indexes.tolist())
