"""What the building of one tree works on: its records, the node-data cache, the data
manager and the state of its build runs, gathered once by the tree for its builders."""

from __future__ import annotations

import functools
import threading
from dataclasses import dataclass
from typing import Any, Callable, Optional

from tamblewick.core.tree import _readers
from tamblewick.core.tree._node_context import NodeContext
from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.presentation import _rendering


@dataclass
class BuildRun:
    """The state of a tree's build runs that no other record keeps: the chunk layer of
    the latest run (the tree's `chunk_feed`), the chunk ids and sample indexes that the
    run under way handed to the data manager (None when no run records them, so that a
    failed run can drop them) and the mark set by the run's first failure."""

    chunk_feed: Any = None
    stored: Optional[list] = None
    failed: Optional[threading.Event] = None


@dataclass(frozen=True)
class Peers:
    """What a build asks of the other trees over the same data manager (the readers'
    registry knows them): their buffered rows, the chunk ids they read, and a set of
    sample indexes without those they read."""

    others_buffered: Callable[[], list]
    chunks_read_by_others: Callable[[], set]
    spared: Callable[[Any], Any]


@dataclass(frozen=True)
class BuildState:
    """The state of one tree's build. The records, the dictionaries and the run record
    are the tree's own and change in place. `kept_share` is the share of every chunk its
    leaf keeps for validation; `draw(lines)` gives the drawing that writes the tree's
    lines for the build report."""

    structure: TreeStructure
    settings: TreeSettings
    data_manager: Any
    cache: dict
    removed_features: dict
    run: BuildRun
    peers: Peers
    kept_share: float = 0.0
    draw: Optional[Callable[[list], Any]] = None

    @property
    def chunk_feed(self):
        return self.run.chunk_feed

    def node_context(self) -> NodeContext:
        return NodeContext(self.structure, self.settings, self.data_manager, self.cache,
                           self.removed_features)


def of(tree) -> BuildState:
    """The build state of a tree as it stands."""
    dm, structure, run = tree.data_manager, tree.structure, tree.build_run
    peers = Peers(functools.partial(_readers.others_buffered, dm, structure),
                  functools.partial(_readers.chunks_read_by_others, dm, structure),
                  functools.partial(_readers.spared, dm, structure))
    return BuildState(structure, tree.settings, dm, tree._nodes_cache,
                      tree._removed_features, run, peers, tree.chunk_sample_ratio or 0.0,
                      # The feed of the run by the time the build report is drawn.
                      lambda lines: _rendering.Drawing(tree.settings, run.chunk_feed, lines))
