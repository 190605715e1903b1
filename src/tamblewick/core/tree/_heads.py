"""The walk over a coreset tree's heads: the main tree, the orphan subtrees and the
buffer node, in the order of the chunks they cover.

Levels are counted from the top here (level 0 is the top level). The walk changes
nothing; given a drawing (the rendering's lines and graph builder) it hands it every node
it visits, and hands each node's children the mark the drawing gave their father.
"""

from __future__ import annotations

from typing import Optional, Set, Tuple

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree.presentation import _node_text

Position = Tuple[int, int]


def traverse_tree(structure, level: int = 0, node_idx: int = 0, is_orphan_head: bool = False,
                  drawing=None, father_graph_node_str: Optional[str] = None,
                  get_empty: bool = False) -> Tuple[Set[Position], dict]:
    check_arg_type("level", level, int)
    check_arg_type("node_idx", node_idx, int)
    check_arg_type("father_graph_node_str", father_graph_node_str, str, allow_none=True)
    levels = structure.levels[::-1]
    visited: Set[Position] = set()
    heads: dict = {}
    if not levels or not levels[level]:
        return visited, heads
    node = levels[level][node_idx]
    is_head = (level == 0 and node_idx == 0) or bool(is_orphan_head)
    node_id_str = _node_text.node_id_text(is_head, level, node_idx)
    visited.add((level, node_idx))
    if is_head and (get_empty or not node.is_empty()):
        heads[(level, node_idx)] = node.n_represents
    children = structure.children(level, node_idx, root_zero=True)
    graph_node_str = None
    if drawing is not None:
        graph_node_str = drawing.node(node, level, node_id_str, is_head=is_head,
                                      is_orphan_head=bool(is_orphan_head),
                                      father=father_graph_node_str, is_leaf=not children)
    for position, _child in enumerate(children):
        child_visited, _ = traverse_tree(
            structure, level + 1, position + node_idx * structure.leaf_factor, drawing=drawing,
            father_graph_node_str=graph_node_str)
        visited |= child_visited
    return visited, heads


def traverse_orphans(structure, heads: dict, drawing=None, get_empty: bool = False) -> None:
    check_arg_type("heads", heads, dict)
    visited: Set[Position] = set()
    for level, nodes in enumerate(structure.levels[::-1]):
        # On level L the main tree holds at most leaf_factor ** L nodes.
        for node_idx in range(structure.leaf_factor ** level, len(nodes)):
            if (level, node_idx) in visited:
                continue
            orphan_visited, orphan_heads = traverse_tree(
                structure, level, node_idx, is_orphan_head=True, drawing=drawing,
                get_empty=get_empty)
            visited |= orphan_visited
            heads.update(orphan_heads)


def traverse_buffer(structure, heads: dict, drawing=None) -> None:
    check_arg_type("heads", heads, dict)
    buffer_node = structure.buffer_node
    if buffer_node is None or buffer_node.is_empty():
        return
    level = len(structure.levels) - 1
    node_id_str = _node_text.node_id_text(True, level, -1)
    heads[(level, -1)] = buffer_node.n_represents
    if drawing is not None:
        drawing.buffer(buffer_node, level, node_id_str)
