"""Removal of whole nodes from the coreset tree (the selection of positions to prune, the
pruning itself, the father recomputation and the tree's resolution afterwards) and the
rebuild of a leaf or the buffer node from a rebuilt chunk."""

import numpy as np
import pytest

from tamblewick.core.tree.building import _growth

EMPTY = []


def level_of(hand, *contents):
    return [hand.node(c) for c in contents]


def tree_of(hand, levels, leaf_factor=2, buffer=None):
    tree = hand.make_tree(leaf_factor=leaf_factor, buffer=buffer)
    tree.tree = levels
    return tree


# --- selection and pruning --------------------------------------------------------------


@pytest.fixture
def half_empty(hand):
    """Leaf factor 2: leaves A, B empty and C, D full; F0 over A, B empty, F1 over C, D
    full; the root R over F0, F1 full."""
    leaves = level_of(hand, EMPTY, EMPTY, [1], [2])
    fathers = level_of(hand, EMPTY, [1, 2])
    return tree_of(hand, [leaves, fathers, level_of(hand, [1, 2])])


def test_a_root_with_one_full_child_goes_with_the_empty_subtree(half_empty):
    tree = half_empty
    c, d = tree.tree[0][2:]
    f1 = tree.tree[1][1]
    selected = tree._get_nodes_to_prune_after_removal([(2, 0)], level_idx=2)
    assert selected == [(2, 0), (1, 0), (0, 0), (0, 1)]
    tree._prune_nodes(selected)
    tree._remove_empty_levels()
    assert tree.tree == [[c, d], [f1]]


@pytest.mark.parametrize("f0, f1, expected, leaves_left", [
    # F1 to the right of the debated F0 stays, so F0 stays too.
    ([EMPTY, [1], EMPTY], [[2], [3], [4]], [], 6),
    # Both debated and accepted: their empty children go, their full ones stay fatherless.
    ([EMPTY, [1], EMPTY], [[2], EMPTY, EMPTY],
     [(1, 0), (0, 0), (0, 2), (1, 1), (0, 4), (0, 5)], 2),
])
def test_a_debated_father_goes_only_when_nothing_stays_to_its_right(hand, f0, f1, expected,
                                                                   leaves_left):
    leaves = level_of(hand, *f0, *f1)
    tree = tree_of(hand, [leaves, level_of(hand, [1], [2])], leaf_factor=3)
    selected = tree._get_nodes_to_prune_after_removal([(1, 0), (1, 1)], 1)
    assert selected == expected
    tree._prune_nodes(selected)
    tree._remove_empty_levels()
    assert len(tree.tree[0]) == leaves_left
    assert all(not leaf.is_empty() for leaf in tree.tree[0]) or not expected


def test_selection_edges(hand):
    # Below the leaves the very list comes back; entries of levels no step handles are
    # carried; the buffer position stays unless the buffer is empty.
    heads = [(5, 0)]
    tree = tree_of(hand, [level_of(hand, [1])], buffer=[7])
    assert tree._get_nodes_to_prune_after_removal(heads, -1) is heads
    assert tree._get_nodes_to_prune_after_removal([(5, 0), (0, 0), (0, -1)], 0) == [(5, 0)]
    tree.buffer_node.clear()
    assert tree._get_nodes_to_prune_after_removal([(0, -1)], 0) == [(0, -1)]

    # A lone empty leaf goes; the leaf level stays, empty, for the next build.
    tree = tree_of(hand, [level_of(hand, EMPTY)])
    assert tree._get_nodes_to_prune_after_removal([(0, 0)], 0) == [(0, 0)]
    tree._prune_nodes([(0, 0)])
    tree._remove_empty_levels()
    assert tree.tree == [[]]


def test_pruning_uses_the_positions_from_before_and_ignores_what_matches_nothing(hand):
    tree = tree_of(hand, [level_of(hand, [0], [1], [2], [3], [4]), level_of(hand, [9])])
    kept = [tree.tree[0][i] for i in (0, 2, 4)]
    top = tree.tree[1]
    tree._prune_nodes([(0, 3), (0, 1), (0, 1), (0, -1), (0, 9), (7, 0)])
    assert tree.tree[0] == kept
    assert tree.tree[1] == top and tree.tree[1] is not top

    a, f = hand.node([1]), hand.node([2])
    tree.tree = [[a], [], [f]]
    tree._remove_empty_levels()
    assert tree.tree == [[a], [f]]


def test_analysing_children(hand):
    tree = tree_of(hand, [level_of(hand, EMPTY, [1]), level_of(hand, [1])])
    assert tree._analyze_full_children(0, 0) == (None, None, None, None)
    children, are_full, full, nr_full = tree._analyze_full_children(1, 0)
    assert isinstance(children, np.ndarray) and children.shape == (2,)
    assert list(children) == tree.tree[0]
    assert are_full == [False, True]
    assert list(full) == [tree.tree[0][1]] and nr_full == 1
    # Counted from the top, level 0 is the father.
    assert tree._analyze_full_children(0, 0, root_zero=True)[3] == 1


@pytest.mark.parametrize("call, message", [
    (lambda t: t._get_nodes_to_prune_after_removal(((0, 0),), 0),
     "Argument 'heads_idxs' has incorrect type (expected list, got tuple)"),
    (lambda t: t._get_nodes_to_prune_after_removal([], True),
     "Argument 'level_idx' has incorrect type (expected int, got bool)"),
    (lambda t: t._prune_nodes(None),
     "Argument 'node_idxs' has incorrect type (expected list, got NoneType)"),
    (lambda t: t._analyze_full_children(1, None),
     "Argument 'node_idx' has incorrect type (expected int, got NoneType)"),
    (lambda t: t._analyze_full_children(np.int64(1), 0),
     "Argument 'level_idx' has incorrect type (expected int, got numpy.int64)"),
])
def test_argument_types(hand, call, message):
    tree = tree_of(hand, [level_of(hand, [1], [2]), level_of(hand, [1, 2])])
    with pytest.raises(TypeError) as raised:
        call(tree)
    assert str(raised.value) == message


def test_malformed_positions(hand):
    tree = tree_of(hand, [level_of(hand, [1], [2]), level_of(hand, [1, 2])])
    before = list(tree.tree[0])
    with pytest.raises(TypeError):
        tree._get_nodes_to_prune_after_removal([(1, 0, 0)], 1)
    # Carried past the levels it is never unpacked by the selection...
    assert tree._get_nodes_to_prune_after_removal([(3,)], 1) == [(3,)]
    # ...but pruning refuses it.
    with pytest.raises(ValueError):
        tree._prune_nodes([(0, 1, 2)])
    assert tree.tree[0] == before


# --- node removal on trees made by hand -------------------------------------------------


def fathers_recorded(tree, hand, monkeypatch):
    """Makes the tree's father builds record their (level, first child) and join the
    children's samples, so that a rebuilt father is recognisable."""
    tree.built = []

    def create_father(ctx, level, fs_idx):
        tree.built.append((level, fs_idx))
        sons = ctx.structure.levels[level - 1][fs_idx:fs_idx + ctx.settings.leaf_factor]
        return hand.node(np.concatenate([son.indexes for son in sons]))

    monkeypatch.setattr(_growth, "create_father_node", create_father)
    return tree


@pytest.fixture
def four_leaves(hand, monkeypatch):
    """Leaf factor 2: leaves L0 to L3 (leaf i holds 10 i and 10 i + 1), fathers F0 and F1,
    the root."""
    return fathers_recorded(hand.make_tree(4), hand, monkeypatch)


def all_nodes(tree):
    return [node for level in tree.tree for node in level]


def test_one_leaf_of_a_pair_leaves_a_copy_of_its_sibling_in_the_father(four_leaves):
    tree = four_leaves
    leaf0, leaf1 = tree.tree[0][:2]
    father_id, root_id = tree.tree[1][0].node_id, tree.tree[2][0].node_id
    tree.remove_nodes([(0, 1)])
    father = tree.tree[1][0]
    assert leaf1.is_empty() and tree.tree[0][1] is leaf1
    assert father is not leaf0 and father.node_id == father_id
    assert father.indexes.tolist() == leaf0.indexes.tolist()
    assert father.indexes is not leaf0.indexes
    # The root still has two full children: rebuilt, with a new id.
    assert tree.built == [(2, 0)]
    assert tree.tree[2][0].node_id != root_id
    assert tree.tree[2][0].indexes.tolist() == [0, 1, 20, 21, 30, 31]
    assert not any(node.dirty for node in all_nodes(tree))


def test_both_leaves_of_a_pair_go_and_their_subtree_is_pruned(four_leaves):
    tree = four_leaves
    leaf2, leaf3 = tree.tree[0][2:]
    f1 = tree.tree[1][1]
    tree.remove_nodes([(0, 0), (0, 1)])
    # The emptied father and the root that copied F1 are pruned with the empty leaves.
    assert tree.built == []
    assert tree.tree == [[leaf2, leaf3], [f1]]


def test_removing_every_leaf_leaves_an_empty_leaf_level(four_leaves):
    tree = four_leaves
    tree.remove_nodes([(0, i) for i in range(4)])
    assert tree.tree == [[]] and tree.built == []


def test_a_tree_without_levels_says_so(hand):
    tree = hand.make_tree(2)
    tree.tree = []
    with pytest.raises(ValueError, match="The tree has no levels"):
        tree.get_all_nodes_at_some_generalised_level(0)


def test_a_father_with_several_full_children_left_is_rebuilt(hand, monkeypatch):
    tree = fathers_recorded(hand.make_tree(3, leaf_factor=3), hand, monkeypatch)
    father_id = tree.tree[1][0].node_id
    tree.remove_nodes([(0, 1)])
    assert tree.built == [(1, 0)]
    assert tree.tree[1][0].node_id != father_id
    assert tree.tree[1][0].indexes.tolist() == [0, 1, 20, 21]


def test_a_node_without_father_flags_nothing_and_an_empty_orphan_goes(hand, monkeypatch):
    tree = fathers_recorded(hand.make_tree(3), hand, monkeypatch)
    leaf0, leaf1, _ = tree.tree[0]
    top = tree.tree[1][0]
    tree.remove_nodes([(0, 2)])
    assert tree.tree == [[leaf0, leaf1], [top]] and tree.built == []
    # The top node has no father either; its rows live on in its leaves, over which it
    # is grouped again.
    tree.remove_nodes([(1, 0)])
    assert tree.built == [(1, 0)] and tree.tree[0] == [leaf0, leaf1]
    assert tree.tree[1][0].indexes.tolist() == [0, 1, 10, 11] and not tree.is_dirty()


@pytest.mark.parametrize("order", [[(0, 0), (1, 0)], [(1, 0), (0, 0)]])
def test_a_removed_father_stands_for_what_its_children_still_hold(four_leaves, order):
    tree = four_leaves
    leaf1 = tree.tree[0][1]
    father_id = tree.tree[1][0].node_id
    tree.remove_nodes(order)
    father = tree.tree[1][0]
    assert father.node_id == father_id
    assert father.indexes.tolist() == leaf1.indexes.tolist()


def test_no_positions_still_resolve_a_dirty_father_and_pass_over_a_dirty_leaf(four_leaves):
    tree = four_leaves
    tree.tree[0][3].dirty = True
    tree.tree[1][0].dirty = True
    tree.remove_nodes([])
    assert tree.built == [(1, 0)] and not tree.tree[1][0].dirty
    assert tree.tree[0][3].dirty


def test_removing_the_buffer_node_clears_it_and_flags_nothing(hand, monkeypatch):
    tree = fathers_recorded(hand.make_tree(2, buffer=[90, 91]), hand, monkeypatch)
    levels = [list(level) for level in tree.tree]
    tree.remove_nodes([(1, -1)])
    assert tree.buffer_node.is_empty() and not tree.buffer_node.dirty
    assert tree.tree == levels and tree.built == []


@pytest.mark.parametrize("node_idxs, error, message", [
    ((0, 1), TypeError, "Argument 'node_idxs' has incorrect type (expected list, got tuple)"),
    ([[0, 1]], TypeError, "Argument 'node_idx' has incorrect type (expected tuple, got list)"),
    ([(0, 1), (0, 1.0)], TypeError,
     "Argument 'index' has incorrect type (expected int, got float)"),
    ([(0, 1), (3, 0)], IndexError, None),
    ([(0, 1), (0, 4)], IndexError, None),
    ([(0, 1), (-1, 0)], IndexError, "negative level"),
    ([(0, 1), (0, -1)], IndexError, "buffer node"),
])
def test_every_position_is_checked_before_the_first_goes(four_leaves, node_idxs, error,
                                                        message):
    tree = four_leaves
    with pytest.raises(error) as raised:
        tree.remove_nodes(node_idxs)
    if message is not None:
        assert message in str(raised.value)
    assert not any(node.is_empty() or node.dirty for node in all_nodes(tree))


# --- node removal on a built tree --------------------------------------------------------


def built_tree(tmp_path, n_rows=90, manager="hdf5", **kwargs):
    """A regression tree of chunks of 20 over a real manager (HDF5 or SQLite): four leaves
    and, for 90 rows, a buffer node of 10."""
    from tamblewick.core.coreset.linreg_sampler import CoresetReg
    from tamblewick.core.tree.tree import CoresetTree
    from tamblewick.core.types import CoresetSampleParams
    from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
    from tamblewick.data.sql import DataManagerSqlite
    from tamblewick.services.common import CategoricalEncoding

    manager_cls = {"hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}[manager]
    dm = manager_cls(working_directory=tmp_path / "dm", verbose=0)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(3)],
                                target=TargetField("y"),
                                cat_encoding_method=CategoricalEncoding.NOTHING)
    tree = CoresetTree(coreset_cls=CoresetReg, sample_params=CoresetSampleParams(coreset_size=6),
                       data_manager=dm, chunk_size=20, **kwargs)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n_rows, 3))
    tree.build([Dataset(np.arange(n_rows), X, X @ [1.0, -2.0, 0.5] + rng.normal(size=n_rows))])
    return tree


def test_removal_on_a_built_tree_rebuilds_the_root_from_the_remaining_samples(tmp_path):
    tree = built_tree(tmp_path, n_rows=80)
    assert [len(level) for level in tree.tree] == [4, 2, 1]
    leaf0 = tree.tree[0][0]
    father_id, root_id = tree.tree[1][0].node_id, tree.tree[2][0].node_id

    tree.remove_nodes([(0, 1)])
    father, root = tree.tree[1][0], tree.tree[2][0]
    assert father.node_id == father_id and father.n_represents == 20
    assert father.indexes.tolist() == leaf0.indexes.tolist()
    assert father.coreset is not leaf0.coreset
    assert root.node_id != root_id and root.n_represents == 60
    kept = np.concatenate([tree.tree[0][i].indexes for i in (0, 2, 3)])
    assert len(root.indexes) > 0 and np.isin(root.indexes, kept).all()
    assert not any(node.dirty for level in tree.tree for node in level)


def test_rows_of_a_removed_node_are_no_longer_live(tmp_path):
    tree = built_tree(tmp_path)
    stored = int(tree.tree[0][1].indexes[0])
    unstored = int(np.setdiff1d(tree.tree[0][1].represented_indexes, tree.tree[0][1].indexes)[0])
    buffered = int(tree.buffer_node.indexes[0])
    tree.remove_nodes([(0, 1), (0, -1)])
    for sample in (stored, unstored, buffered):
        with pytest.raises(ValueError, match="no live sample"):
            tree.remove_samples([sample], None, None, False)
    # Their stored rows are deleted, so that the indices can be fed again.
    assert len(tree.data_manager.get_by_index([stored]).ind) == 0
    # The next build feeds neither the removed buffer's rows nor the removed leaf's.
    from tamblewick.data import Dataset

    X = np.random.default_rng(4).normal(size=(30, 3))
    tree.partial_build([Dataset(np.arange(100, 130), X, X[:, 0])])
    for level in range(tree.get_max_level() + 1):
        nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
        assert sum(n.n_represents for n in [*nodes, buffer_node]) == 90


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_once_every_node_is_removed_the_manager_answers_with_no_rows(tmp_path, manager):
    from tamblewick.data import Dataset

    tree = built_tree(tmp_path, manager=manager)
    tree.remove_nodes([(0, i) for i in range(4)] + [(0, -1)])
    dm = tree.data_manager
    assert len(dm.get_by_index(np.arange(90)).ind) == 0
    assert dm.get_by_index(np.arange(90), as_df=True).empty
    assert len(tree.get_coreset()["ind"]) == 0
    # The manager stores and finds rows again.
    X = np.random.default_rng(5).normal(size=(40, 3))
    tree.partial_build([Dataset(np.arange(100, 140), X, X[:, 0])])
    assert tree.get_coreset()["n_represents"] == 40
    assert len(dm.get_by_index(tree.get_coreset()["ind"]).ind) > 0


# --- leaf rebuild from a rebuilt chunk ---------------------------------------------------

NO_FULL = 2 ** 100


def rebuilt_chunk(tree, dset, node_id):
    from tamblewick.core.tree.chunk_feed import ChunkNode, ChunkSensitivitiesParams

    params = ChunkSensitivitiesParams(coreset_params=tree.coreset_params,
                                      coreset_cls=tree.coreset_cls, coreset_size=tree.coreset_size)
    return ChunkNode(dset, [params], node_id=node_id, data_manager=tree.data_manager).build()


def saves_of(monkeypatch, tree):
    saves = []

    def record(dataset, indices, node_id=None, is_buffer=False):
        saves.append((None if indices is None else list(indices), node_id, is_buffer))

    monkeypatch.setattr(tree.data_manager, "save_selected_samples_async", record)
    return saves


@pytest.mark.filterwarnings("ignore:Provided coreset_size is too big")
@pytest.mark.parametrize("kwargs, levels, expected", [
    ({}, (0, NO_FULL), "selected"),
    ({"save_all": True}, (0, 0), "all"),
    ({"is_multitree": True}, (0, NO_FULL), "none"),
    # Left alone by the recomputation: nothing recorded, nothing saved.
    ({}, (1, NO_FULL), "skipped"),
])
def test_rebuilding_the_buffer_chunk_records_and_saves_its_selection(tmp_path, monkeypatch,
                                                                    kwargs, levels, expected):
    from tamblewick.core.tree.common import BUFFER_NODE_ID

    tree = built_tree(tmp_path, **kwargs)
    buffer_node = tree.buffer_node
    buffer_node.dirty = True
    chunk = rebuilt_chunk(tree, tree.chunk_feed.get_buffer(), BUFFER_NODE_ID)
    saves = saves_of(monkeypatch, tree)
    assert tree.rebuild_leaf(chunk, chunk.coresets[0], *levels) is None
    selected = buffer_node.indexes.tolist()
    if expected == "skipped":
        assert buffer_node.dirty and chunk.indices.tolist() == [] and saves == []
        return
    assert not buffer_node.dirty and set(selected) <= set(range(80, 90))
    assert chunk.indices.tolist() == selected
    # The buffer's rows are stored whole all the same: the next build feeds them again,
    # also on a loaded tree.
    assert saves == {"selected": [(None, BUFFER_NODE_ID, True)],
                     "all": [(None, BUFFER_NODE_ID, True)], "none": []}[expected]
    # A second call appends the selection again.
    tree.rebuild_leaf(chunk, chunk.coresets[0], *levels)
    assert chunk.indices.tolist() == selected + buffer_node.indexes.tolist()


def test_rebuilding_a_leaf_chunk_recomputes_the_leaf_from_the_chunk_rows(tmp_path, monkeypatch):
    tree = built_tree(tmp_path, n_rows=80)
    leaf = tree.tree[0][2]
    leaf.dirty = True
    rows = tree._get_by_nodes([leaf])
    # The rebuilt chunk keeps its id; a third of its rows left it.
    rows = type(rows)(*(None if f is None else f[::3] for f in rows))
    chunk = rebuilt_chunk(tree, rows, leaf.chunk_node_id)
    saves = saves_of(monkeypatch, tree)
    tree.rebuild_leaf(chunk_node=chunk, coreset=chunk.coresets[0],
                      actual_min_level_to_do_replacement=0,
                      actual_min_level_to_do_full_replacement=0)
    assert not leaf.dirty and leaf.build_indexes.tolist() == rows.ind.tolist()
    assert set(leaf.indexes.tolist()) <= set(rows.ind.tolist())
    assert chunk.indices.tolist() == [] and saves == []


def test_rebuilding_a_chunk_no_leaf_came_from_changes_nothing(tmp_path):
    tree = built_tree(tmp_path, n_rows=80)
    chunk = rebuilt_chunk(tree, tree._get_by_nodes([tree.tree[0][0]]), "not-a-chunk")
    before = [node.indexes.tolist() for node in tree.tree[0]]
    with pytest.raises(ValueError, match="not-a-chunk"):
        tree.rebuild_leaf(chunk, chunk.coresets[0], 0, 0)
    assert [node.indexes.tolist() for node in tree.tree[0]] == before
    with pytest.raises(TypeError):
        tree.rebuild_leaf(chunk, chunk.coresets[0], 0)
