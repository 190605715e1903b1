"""The walk over a coreset tree's heads: the main tree, the orphan subtrees and the
buffer node, in the order of the chunks they cover.

Levels are counted from the top here (level 0 is the top level). The walk changes
nothing; with a list of lines or a graph it hands every node it visits to the tree's
rendering operations.
"""

from __future__ import annotations

from typing import Optional, Set, Tuple

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree import _navigation, _node_text, _rendering

Position = Tuple[int, int]

NO_BUFFER_ROWS = "only buffer node available"


def traverse_tree(tree, level: int = 0, node_idx: int = 0, is_orphan_head: bool = False,
                  print_lines: Optional[list] = None, graph=None,
                  father_graph_node_str: Optional[str] = None,
                  get_empty: bool = False) -> Tuple[Set[Position], dict]:
    check_arg_type("level", level, int)
    check_arg_type("node_idx", node_idx, int)
    check_arg_type("print_lines", print_lines, list, allow_none=True)
    check_arg_type("father_graph_node_str", father_graph_node_str, str, allow_none=True)
    levels = tree.tree[::-1]
    visited: Set[Position] = set()
    heads: dict = {}
    if not levels or not levels[level]:
        return visited, heads
    node = levels[level][node_idx]
    is_head = (level == 0 and node_idx == 0) or bool(is_orphan_head)
    node_id_str = _node_text.node_id_text(is_head, level, node_idx)
    if print_lines is not None:
        print_lines.append(_node_text.print_line(tree, is_head, level, node, node_id_str))
    visited.add((level, node_idx))
    if is_head and (get_empty or not node.is_empty()):
        heads[(level, node_idx)] = node.n_represents
    graph_n_rep_str = graph_node_str = None
    if graph is not None:
        graph_n_rep_str, graph_node_str = _rendering.graph_strs(tree, node, node_id_str)
        _rendering.add_standard_node(graph=graph, node=graph_node_str, is_head=is_head)
        if is_orphan_head:
            _rendering.add_hidden_nodes(graph=graph, node_to=graph_node_str,
                                        node_id=node_id_str, level=level)
        if father_graph_node_str is not None:
            _rendering.add_standard_edge(graph=graph, node_from=father_graph_node_str,
                                         node_to=graph_node_str)
    children = _navigation.children(tree, level, node_idx, root_zero=True)
    if not children and graph is not None:
        _rendering.add_leaf(graph=graph, node_from=graph_node_str,
                            leaf_to=node_id_str + ".leaf\n#samples=" + graph_n_rep_str)
    for position, _child in enumerate(children):
        child_visited, _ = traverse_tree(
            tree, level + 1, position + node_idx * tree.leaf_factor, print_lines=print_lines,
            graph=graph, father_graph_node_str=graph_node_str)
        visited |= child_visited
    return visited, heads


def traverse_orphans(tree, heads: dict, print_lines: Optional[list] = None, graph=None,
                     get_empty: bool = False) -> None:
    check_arg_type("heads", heads, dict)
    check_arg_type("print_lines", print_lines, list, allow_none=True)
    visited: Set[Position] = set()
    for level, nodes in enumerate(tree.tree[::-1]):
        # On level L the main tree holds at most leaf_factor ** L nodes.
        for node_idx in range(tree.leaf_factor ** level, len(nodes)):
            if (level, node_idx) in visited:
                continue
            orphan_visited, orphan_heads = traverse_tree(
                tree, level, node_idx, is_orphan_head=True, print_lines=print_lines, graph=graph,
                get_empty=get_empty)
            visited |= orphan_visited
            heads.update(orphan_heads)


def traverse_buffer(tree, heads: dict, print_lines: Optional[list] = None,
                    graph=None) -> None:
    check_arg_type("heads", heads, dict)
    check_arg_type("print_lines", print_lines, list, allow_none=True)
    buffer_node = tree.buffer_node
    if buffer_node is None or buffer_node.is_empty():
        return
    level = len(tree.tree) - 1
    node_id_str = _node_text.node_id_text(True, level, -1)
    heads[(level, -1)] = buffer_node.n_represents
    if print_lines is not None:
        print_lines.append(_node_text.print_line(tree, True, level, buffer_node, node_id_str))
        feed = tree.chunk_feed
        idxs = feed.get_buffer().ind if feed is not None and feed.has_buffer() else NO_BUFFER_ROWS
        print_lines.append("idxs_buffer=" + repr(idxs))
    if graph is not None:
        _, graph_node_str = _rendering.graph_strs(tree, buffer_node, node_id_str)
        _rendering.add_buffer_node(graph=graph, node_buffer=graph_node_str)
        _rendering.add_hidden_nodes(graph=graph, node_to=graph_node_str, node_id=node_id_str,
                                    level=level)
