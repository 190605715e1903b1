"""The node of a coreset tree: the record every module of the tree reads and writes."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Union
from uuid import uuid4

import numpy as np
import pandas as pd

from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.tree._help import filled_help
from tamblewick.core.tree.presentation import _saved_form

__all__ = ["NRepresents", "Node", "add_n_represents", "divide_n_represents"]

NRepresents = Union[int, float, Dict[Any, Union[int, float]]]


def add_n_represents(n_rep1: NRepresents, n_rep2: NRepresents) -> NRepresents:
    """The sum of two counts; per-class counts keep the classes of both, in order."""
    if isinstance(n_rep1, dict):
        keys = {**dict.fromkeys(n_rep1), **dict.fromkeys(n_rep2)}
        return {k: n_rep1.get(k, 0) + n_rep2.get(k, 0) for k in keys}
    return n_rep1 + n_rep2


def divide_n_represents(n_rep: NRepresents, denominator) -> NRepresents:
    if isinstance(n_rep, dict):
        return {k: v / denominator for k, v in n_rep.items()}
    return n_rep / denominator


def _empty_indexes() -> np.ndarray:
    return np.array([], dtype=np.int64)


def _pairs_to_dict(value):
    return dict(value) if isinstance(value, list) else value


def _zeroed(n_rep):
    # Per-class counts keep their classes, in the very mapping the node shares.
    if isinstance(n_rep, dict):
        for key in n_rep:
            n_rep[key] = 0
        return n_rep
    return 0


# Equality is identity: fields hold arrays, whose comparison has no single truth value,
# and nodes are looked up in lists and sets.
@dataclass(eq=False)
class Node:
    """One node of a coreset tree: its coreset samples (`indexes`, `weights`), what it
    stands for (`n_represents`, `sum_orig_weights`, per class for classification), the
    rows it was built from (`build_indexes`, `preprocessed_indexes`), its validation rows
    (`random_sample_indexes`), model, metadata and sequence statistics, and the flags of
    building and updating it. A node without `node_id` gets a new random one; per-class
    values given as (class, value) pairs, as the saved form writes them, become
    dictionaries; a missing `sum_orig_weights` is `n_represents`."""

    indexes: np.ndarray
    weights: np.ndarray
    n_represents: NRepresents
    sum_orig_weights: Optional[NRepresents] = None
    build_indexes: Optional[np.ndarray] = None
    random_sample_indexes: Optional[np.ndarray] = None
    preprocessed_indexes: Optional[np.ndarray] = None
    preprocessed_indexes_w: Optional[np.ndarray] = None
    model: Any = None
    model_err: Optional[str] = None
    model_id: Optional[str] = None
    metadata: Optional[Union[list, dict]] = None
    coreset: Optional[CoresetBase] = None
    dirty: bool = False
    weighted_leaf: bool = False
    node_id: Optional[str] = None
    chunk_node_id: Optional[str] = None
    coreset_size: Optional[int] = None
    statistics: Optional[pd.DataFrame] = None
    # A leaf that keeps only its selected rows: the sample indices of every row it stands
    # for, with their targets (classification) and weights, so that removing a row that
    # is not stored still lowers its counts.
    represented_indexes: Optional[np.ndarray] = None
    represented_y: Optional[np.ndarray] = None
    represented_w: Optional[np.ndarray] = None
    # With a sequence column: the row of `statistics` that counts each of those rows (-1
    # for a row without a sequence value), so that removing one lowers its count.
    represented_seq: Optional[np.ndarray] = None
    # A classification node: the sensitivity mass per class its coreset budgeted its
    # classes by (found on its rows for a leaf, carried up from the children for a
    # father), which its father sums; None where unknown (a node saved before nodes
    # kept it), and the father then weighs its classes on its own rows.
    class_mass: Optional[Dict[Any, float]] = None

    def __post_init__(self):
        if not self.node_id:
            self.node_id = uuid4().hex
        # The saved form writes per-class values as (class, value) pairs.
        self.n_represents = _pairs_to_dict(self.n_represents)
        self.sum_orig_weights = _pairs_to_dict(self.sum_orig_weights)
        self.class_mass = _pairs_to_dict(self.class_mass)
        if self.sum_orig_weights is None:
            self.sum_orig_weights = self.n_represents

    @property
    def n_represents_total(self):
        """The number of samples the node stands for: `n_represents`, summed over the
        classes for a classification node."""
        if isinstance(self.n_represents, dict):
            return sum(self.n_represents.values())
        return self.n_represents

    def clear(self) -> None:
        """Empties the node in place: no samples, weights, counts, model or statistics. It
        keeps its place in the tree, its identifiers and its coreset object."""
        self.build_indexes = _empty_indexes()
        self.indexes = _empty_indexes()
        self.preprocessed_indexes = _empty_indexes()
        self.random_sample_indexes = _empty_indexes()
        self.weights = np.array([], dtype=np.float64)
        self.represented_indexes = self.represented_y = self.represented_w = None
        self.represented_seq = None
        self.n_represents = _zeroed(self.n_represents)
        self.sum_orig_weights = _zeroed(self.sum_orig_weights)
        if self.class_mass is not None:
            self.class_mass = {label: 0.0 for label in self.class_mass}
        if self.statistics is not None:
            self.statistics["count"] = 0
        # A node made for a chunk without rows has no coreset to clear.
        if self.coreset is not None:
            self.coreset.clear()
        self.dirty = False

    def is_empty(self) -> bool:
        """Whether the node holds no coreset samples."""
        return len(self.indexes) == 0

    def lacks_sample(self) -> bool:
        """Whether the node stands for live rows but holds no sample of them: without
        save_all every stored row of it was removed, and the rows it keeps only the ids of
        cannot be drawn again."""
        return self.is_empty() and self.n_represents_total > 0

    def __str__(self) -> str:
        n_build = 0 if self.build_indexes is None else len(self.build_indexes)
        return (f"Node(len(indexes)={len(self.indexes)}, len(build_indexes)={n_build}) "
                f"self.n_represents={self.n_represents!r}")

    @filled_help
    def to_dict_lists(self, allow_pickle: bool = True) -> Dict[str, Any]:
        """The node's entry in the saved tree dictionary.

        Parameters:
            {allow_pickle}

        Returns:
            A dictionary keyed by field name: per-class values as lists of (class, value)
            pairs, statistics as plain data, the model left out (the saved tree keeps models
            apart, linked by "model_id").
        """
        return _saved_form.node_entry(self, allow_pickle)
