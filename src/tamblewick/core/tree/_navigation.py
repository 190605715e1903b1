"""Positions in the tree: where a node is, its children, its father and the leaves."""

from __future__ import annotations

from tamblewick.core.tree.common import BUFFER_NODE_ID

_NEGATIVE_INDEX_MESSAGE = "Negative index"


def levels(tree, root_zero: bool) -> list:
    """The tree's level lists, the top level first when counting from the top."""
    return tree.tree[::-1] if root_zero else tree.tree


def where_is_node(tree, node_id, root_zero: bool = False):
    tree_levels = levels(tree, root_zero)
    if node_id == BUFFER_NODE_ID:
        return -1, 0
    return next(
        (level_idx, node_idx)
        for level_idx, level in enumerate(tree_levels)
        for node_idx, node in enumerate(level)
        if node is not None and node.node_id == node_id
    )


def children(tree, level: int, node_idx: int, root_zero: bool = False,
             as_idx: bool = False) -> list:
    tree_levels = levels(tree, root_zero)
    if root_zero:
        if level == len(tree_levels) - 1:
            return []
        child_level = level + 1
    else:
        if level == 0:
            return []
        child_level = level - 1
    if child_level < 0:
        raise IndexError(_NEGATIVE_INDEX_MESSAGE)
    first = node_idx * tree.leaf_factor
    stop = first + tree.leaf_factor
    if as_idx:
        return [(child_level, j) for j in range(first, stop)]
    # A slot reserved for a leaf still being built holds None: nothing there yet.
    return [node for node in tree_levels[child_level][first:stop] if node is not None]


def parent(tree, level_idx: int, node_idx: int, as_idx: bool = False):
    parent_level = level_idx + 1
    if parent_level >= len(tree.tree):
        return None
    parent_idx = node_idx // tree.leaf_factor
    if parent_idx >= len(tree.tree[parent_level]):
        return None
    if as_idx:
        return parent_level, parent_idx
    return tree.tree[parent_level][parent_idx]


def father_position(tree, level: int, idx: int):
    """The top-first position of the father of (level, idx), None when it has none."""
    top_first = tree.tree[::-1]
    if level == 0 or idx < 0 or idx // tree.leaf_factor >= len(top_first[level - 1]):
        return None
    if top_first[level - 1][idx // tree.leaf_factor] is None:
        return None
    return level - 1, idx // tree.leaf_factor


def leaves(tree, with_buffer: bool = False, include_empty: bool = False) -> list:
    found = [] if tree.is_empty() else list(tree.tree[0])
    if with_buffer and tree.buffer_node is not None:
        found.append(tree.buffer_node)
    if include_empty:
        return found
    return [node for node in found if node is not None and not node.is_empty()]
