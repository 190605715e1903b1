"""Removal of whole nodes from the coreset tree: the selection of positions to prune, the
pruning itself, the father recomputation and the tree's resolution afterwards."""

import numpy as np
import pytest

EMPTY = []


def level_of(hand, *contents):
    return [hand.node(c) for c in contents]


def tree_of(hand, levels, leaf_factor=2, buffer=None):
    tree = hand.make_tree(leaf_factor=leaf_factor, buffer=buffer)
    tree.tree = levels
    return tree


def ids(tree):
    return [[node.node_id for node in level] for level in tree.tree]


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

    # A lone empty leaf goes, and with it the last level.
    tree = tree_of(hand, [level_of(hand, EMPTY)])
    assert tree._get_nodes_to_prune_after_removal([(0, 0)], 0) == [(0, 0)]
    tree._prune_nodes([(0, 0)])
    tree._remove_empty_levels()
    assert tree.tree == []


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
