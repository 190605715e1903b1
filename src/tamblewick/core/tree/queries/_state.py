"""What the queries of a tree read: its structure, its sampling settings, the data
manager that stores the rows and the chunk layer that holds the rows of the incomplete
last chunk."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure


@dataclass(frozen=True)
class QueryState:
    """The state a query reads; none of it is changed by the query. `chunk_feed` is None
    for a caller that only reads the nodes (a tree without a chunk layer has none)."""

    structure: TreeStructure
    settings: TreeSettings
    data_manager: Any
    chunk_feed: Any = None
