"""What building or resampling one node reads and where its by-products go."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure


@dataclass(frozen=True)
class NodeContext:
    """The state of a node's build: the tree's structure (for the leaf count and whether
    it has leaves yet), its sampling settings, the data manager (preprocessing options,
    statistics, metadata), the node-data cache (each node's selected samples, kept until
    its father takes them) and the features each node's preprocessing removed, by node
    id. The two dictionaries are the tree's own and change in place."""

    structure: TreeStructure
    settings: TreeSettings
    data_manager: Any
    cache: dict
    removed_features: dict


def of(tree) -> NodeContext:
    """The node context of a tree as it stands."""
    return NodeContext(tree.structure, tree.settings, tree.data_manager, tree._nodes_cache,
                       tree._removed_features)
