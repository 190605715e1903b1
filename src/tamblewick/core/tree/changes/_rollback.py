"""What a repair of a built tree changes, taken before it starts, so that a repair that
fails half-way puts the tree back as it was and the same call can simply be repeated."""

from __future__ import annotations

import contextlib
import copy


def _node_copy(node):
    if node is None:
        return None
    kept = copy.copy(node)
    # Per-class counts and the sequence statistics may be changed in place; arrays are
    # only ever replaced.
    kept.n_represents = copy.copy(node.n_represents)
    kept.sum_orig_weights = copy.copy(node.sum_orig_weights)
    kept.class_mass = copy.copy(node.class_mass)
    if node.statistics is not None:
        kept.statistics = node.statistics.copy()
    return kept


class RepairState:
    """The nodes as they stood before a repair, so that a failed one can put them back
    (the coreset objects it changes in place are kept aside as it goes, by
    `keep_coreset`)."""

    def __init__(self, tree):
        self.levels = (None if tree.tree is None
                       else [[_node_copy(node) for node in level] for level in tree.tree])
        self.buffer_node = _node_copy(tree.buffer_node)
        feed = tree.chunk_feed
        self.buffer_rows = None if feed is None else feed.buffer

    def restore(self, tree) -> None:
        coresets = getattr(tree, "_repair_coresets", None) or {}
        nodes = [node for level in self.levels or [] for node in level] + [self.buffer_node]
        for node in nodes:
            if node is not None and node.node_id in coresets:
                node.coreset = coresets[node.node_id]
        tree.tree, tree.buffer_node = self.levels, self.buffer_node
        if tree.chunk_feed is not None:
            tree.chunk_feed.buffer = self.buffer_rows
        tree._clear_node_data_cache()

    @contextlib.contextmanager
    def restored_on_failure(self, tree, undo=None):
        """Puts the nodes back, and then runs `undo` (what puts the stored rows back),
        when the block fails."""
        try:
            yield
        except BaseException:
            self.restore(tree)
            if undo is not None:
                undo()
            raise


@contextlib.contextmanager
def repair_of(tree):
    """The state of the tree before the repair that runs in the block."""
    tree._repair_coresets = {}
    try:
        yield RepairState(tree)
    finally:
        tree._repair_coresets = None


def keep_coreset(tree, node) -> None:
    """Keeps aside the node's coreset object as it is before a repair changes it in
    place, once per repair; outside a repair nothing is kept."""
    journal = getattr(tree, "_repair_coresets", None)
    if journal is not None and node.coreset is not None and node.node_id not in journal:
        journal[node.node_id] = copy.deepcopy(node.coreset)
