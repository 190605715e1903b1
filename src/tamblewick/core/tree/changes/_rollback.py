"""What a repair of a built tree changes, taken before it starts, so that a repair that
fails half-way puts the tree back as it was and the same call can simply be repeated."""

from __future__ import annotations

import contextlib
import copy
import threading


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
    """The nodes of a `ChangeState` as they stood before a repair, so that a failed one
    can put them back, and the coreset objects the repair changes in place, kept aside
    as it goes (by `keep_coreset`), by node id."""

    def __init__(self, state):
        self.state = state
        levels = state.structure.levels
        self.levels = (None if levels is None
                       else [[_node_copy(node) for node in level] for level in levels])
        self.buffer_node = _node_copy(state.structure.buffer_node)
        feed = state.chunk_feed
        self.buffer_rows = None if feed is None else feed.buffer
        self.coresets: dict = {}

    def restore(self) -> None:
        nodes = [node for level in self.levels or [] for node in level] + [self.buffer_node]
        for node in nodes:
            if node is not None and node.node_id in self.coresets:
                node.coreset = self.coresets[node.node_id]
        structure = self.state.structure
        structure.levels, structure.buffer_node = self.levels, self.buffer_node
        if self.state.chunk_feed is not None:
            self.state.chunk_feed.buffer = self.buffer_rows
        self.state.cache.clear()

    @contextlib.contextmanager
    def restored_on_failure(self, undo=None):
        """Puts the nodes back, and then runs `undo` (what puts the stored rows back),
        when the block fails."""
        try:
            yield
        except BaseException:
            self.restore()
            if undo is not None:
                undo()
            raise


# The records of a repair handed to several trees, by the id of each tree's structure,
# while it runs on this thread.
_together = threading.local()


@contextlib.contextmanager
def repair_of(state):
    """The state of the tree before the repair that runs in the block, held by `state`
    for the length of the block. Inside `every_tree_or_none`, the record taken there for
    the tree serves, so that what the block changes in place is kept for it."""
    held = getattr(_together, "records", None) or {}
    state.repair = held.get(id(state.structure)) or RepairState(state)
    try:
        yield state.repair
    finally:
        state.repair = None


@contextlib.contextmanager
def every_tree_or_none(states, undo=None):
    """One repair handed to several trees (`states`, one `ChangeState` each) in turn, in
    the block: their records are taken before the first tree changes, and when any tree
    fails, every tree is put back, then `undo` puts the stored rows back (the trees share
    one data manager), so that the same call can simply be repeated."""
    records = {id(state.structure): RepairState(state) for state in states}
    former = getattr(_together, "records", None)
    _together.records = records
    try:
        yield
    except BaseException:
        for record in records.values():
            record.restore()
        if undo is not None:
            undo()
        raise
    finally:
        _together.records = former


def keep_coreset(state, node) -> None:
    """Keeps aside the node's coreset object as it is before a repair changes it in
    place, once per repair; outside a repair nothing is kept."""
    repair = state.repair
    if repair is not None and node.coreset is not None and node.node_id not in repair.coresets:
        repair.coresets[node.node_id] = copy.deepcopy(node.coreset)
