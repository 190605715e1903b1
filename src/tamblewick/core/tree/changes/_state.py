"""What a change of a built tree works on."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

from tamblewick.core.tree._node_context import NodeContext


@dataclass
class ChangeState:
    """The state a repair reads and changes: the node context (the structure, the
    sampling settings, the data manager, the node-data cache and the features each node's
    preprocessing removed; resampling a node goes through it), the chunk layer (for the
    buffered rows; None for a tree restored and not built since), and, while a repair
    runs, what puts the tree back when it fails (`_rollback.RepairState`)."""

    ctx: NodeContext
    chunk_feed: Any = None
    repair: Optional[Any] = None

    @property
    def structure(self):
        return self.ctx.structure

    @property
    def settings(self):
        return self.ctx.settings

    @property
    def data_manager(self):
        return self.ctx.data_manager

    @property
    def cache(self) -> dict:
        return self.ctx.cache
