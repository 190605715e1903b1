"""Checks that the nodes of a tree hold their data in sequence order, for data with a
sequence column: each node's largest sequence value may not pass its right neighbour's
smallest."""

from __future__ import annotations

from typing import List


def _sequence_bounds(node):
    seq = node.statistics["seq"]
    return seq.min(), seq.max()


def check_data_is_sequential(tree, nodes: List, root_zero: bool = False) -> bool:
    """True when every neighbouring pair of `nodes` is in order; ValueError naming the
    first pair that is not."""
    for left, right in zip(nodes, nodes[1:]):
        left_max = _sequence_bounds(left)[1]
        right_min = _sequence_bounds(right)[0]
        if left_max > right_min:
            left_level, left_idx = tree._where_is_node(left.node_id, root_zero=root_zero)
            right_level, right_idx = tree._where_is_node(right.node_id, root_zero=root_zero)
            if root_zero:
                raise ValueError(
                    f"Provided data is not sequential between head node {left_idx} on level "
                    f"{left_level} and head node {right_idx} on level {right_level}")
            raise ValueError(
                f"Provided data is not sequential for father node {left_idx} on {left_level} "
                "level(s) above the leaf level Coresets.")
    return True


def check_tree_is_sequential(tree) -> None:
    heads = tree._get_tree_heads()
    nodes = [tree._get_node(level, index, root_zero=True) for level, index in heads]
    tree._check_data_is_sequential(nodes, root_zero=True)
