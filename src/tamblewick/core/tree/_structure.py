"""The shape of a coreset tree: its levels of nodes, its buffer node and the lookups over
them. Every algorithm of the tree reads and changes the nodes through this record.

Invariants the algorithms keep:
- `levels[0]` holds the leaves, one per chunk, in chunk order; a slot holding None is a
  leaf still being built.
- `levels[k + 1][i]` is the father of `levels[k][i * leaf_factor:(i + 1) * leaf_factor]`,
  and exists only once that group is complete; the last list is the top level.
- The buffer node, the node of the incomplete last chunk, stands in no level.
- Levels are counted from the leaves, or from the top where a lookup says `root_zero`.
"""

from __future__ import annotations

from typing import List, Optional, Tuple

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree import _heads
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.common import BUFFER_NODE_ID

Position = Tuple[int, int]

_NEGATIVE_INDEX_MESSAGE = "Negative index"


class TreeStructure:
    """The nodes of one tree (`levels`, leaves first, and `buffer_node`) and its fan-out
    (`leaf_factor`); see the module's text for what holds between them."""

    __slots__ = ("levels", "buffer_node", "leaf_factor")

    def __init__(self, leaf_factor: int, levels: Optional[List[list]] = None,
                 buffer_node: Optional[Node] = None):
        self.leaf_factor = leaf_factor
        self.levels: List[list] = [[]] if levels is None else levels
        self.buffer_node = buffer_node

    def ordered(self, root_zero: bool) -> List[list]:
        """The level lists, the top level first when counting from the top."""
        return self.levels[::-1] if root_zero else self.levels

    def is_empty(self) -> bool:
        """Whether there are no leaves; a buffer node alone does not count."""
        return not self.levels or len(self.levels[0]) == 0

    def max_level(self) -> int:
        """The number of the leaf level counted from the top; 0 when there are no leaves."""
        if self.is_empty():
            return 0
        return max(len(self.levels) - 1, 0)

    def node(self, level: int, index: int, root_zero: bool) -> Optional[Node]:
        """The node at (level, index); the buffer node for any negative index."""
        check_arg_type("level", level, int)
        check_arg_type("index", index, int)
        if index < 0:
            return self.buffer_node
        return self.ordered(root_zero)[level][index]

    def where_is_node(self, node_id, root_zero: bool = False) -> Position:
        """The position of the node with `node_id`; StopIteration when there is none."""
        if node_id == BUFFER_NODE_ID:
            return -1, 0
        return next(
            (level_idx, node_idx)
            for level_idx, level in enumerate(self.ordered(root_zero))
            for node_idx, node in enumerate(level)
            if node is not None and node.node_id == node_id
        )

    def children(self, level: int, node_idx: int, root_zero: bool = False,
                 as_idx: bool = False) -> list:
        """The children of a node, or with `as_idx` the `leaf_factor` child positions
        whether or not the level holds them; empty for a leaf."""
        ordered = self.ordered(root_zero)
        if root_zero:
            if level == len(ordered) - 1:
                return []
            child_level = level + 1
        else:
            if level == 0:
                return []
            child_level = level - 1
        if child_level < 0:
            raise IndexError(_NEGATIVE_INDEX_MESSAGE)
        first = node_idx * self.leaf_factor
        stop = first + self.leaf_factor
        if as_idx:
            return [(child_level, j) for j in range(first, stop)]
        # A slot reserved for a leaf still being built holds None: nothing there yet.
        return [node for node in ordered[child_level][first:stop] if node is not None]

    def parent(self, level_idx: int, node_idx: int, as_idx: bool = False):
        """The father of (level_idx, node_idx), levels counted from the leaves; None when
        the node is on the top level or its group is not complete yet."""
        parent_level = level_idx + 1
        if parent_level >= len(self.levels):
            return None
        parent_idx = node_idx // self.leaf_factor
        if parent_idx >= len(self.levels[parent_level]):
            return None
        if as_idx:
            return parent_level, parent_idx
        return self.levels[parent_level][parent_idx]

    def father_position(self, level: int, idx: int) -> Optional[Position]:
        """The top-first position of the father of (level, idx), None when it has none."""
        top_first = self.levels[::-1]
        if level == 0 or idx < 0 or idx // self.leaf_factor >= len(top_first[level - 1]):
            return None
        if top_first[level - 1][idx // self.leaf_factor] is None:
            return None
        return level - 1, idx // self.leaf_factor

    def leaves(self, with_buffer: bool = False, include_empty: bool = False) -> list:
        """The leaves in chunk order, the buffer node last with `with_buffer`; nodes
        without samples (and unbuilt slots) only with `include_empty`."""
        found = [] if self.is_empty() else list(self.levels[0])
        if with_buffer and self.buffer_node is not None:
            found.append(self.buffer_node)
        if include_empty:
            return found
        return [node for node in found if node is not None and not node.is_empty()]

    def heads(self, with_buffer: bool = True, get_empty: bool = False) -> dict:
        """The heads of the tree, keyed by their top-first position, valued by their
        n_represents: the main head, the orphan heads level by level, the buffer."""
        _, found = _heads.traverse_tree(self, get_empty=get_empty)
        _heads.traverse_orphans(self, found, get_empty=get_empty)
        if with_buffer:
            _heads.traverse_buffer(self, found)
        return found

