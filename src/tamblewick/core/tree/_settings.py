"""How a coreset tree samples its nodes and what they keep: the coreset class and its
keywords, the sample parameters and the tree parameters, read by every algorithm that
builds or rebuilds a node."""

from __future__ import annotations

from typing import Any, Optional, Type

from tamblewick.core.tree import utils
from tamblewick.core.tree._node import NRepresents
from tamblewick.core.tree.common import TreeOptimizedFor, TreeParams


def as_int(value):
    # Integers (and None) as given; anything else through the host's conversion, so that
    # "512" reads 512 and 99.9 reads 99.
    if value is None or type(value) is int:
        return value
    return int(value)


class TreeSettings:
    """The sampling settings of one tree. `coreset_params` may be None (the class's
    defaults); `tree_params` is the tree's `TreeParams`."""

    def __init__(self, coreset_cls: Type, sample_params, tree_params: TreeParams,
                 coreset_params: Optional[dict] = None, is_multitree: bool = False,
                 build_w_estimation: bool = False, debug: bool = False):
        self.coreset_cls = coreset_cls
        self.sample_params = sample_params
        self.tree_params = tree_params
        self.coreset_params = coreset_params
        self.is_multitree = is_multitree
        self.build_w_estimation = build_w_estimation
        self.debug = debug
        # The warnings said once per tree, by key.
        self.told: set = set()

    @property
    def is_classification(self) -> bool:
        """Whether the tree's coreset class is a classification one."""
        return self.coreset_cls._coreset_type == "classification"

    def init_n_represents(self) -> NRepresents:
        """A count of no rows: per class for classification, a number otherwise."""
        return {} if self.is_classification else 0

    def new_coreset(self) -> Any:
        """An instance of the coreset class with the tree's keywords."""
        return self.coreset_cls(**(self.coreset_params or {}))

    @property
    def is_mutable_coreset_size(self) -> bool:
        """Whether the build may settle the coreset size from the data; set it with a
        boolean or None (None reads as true)."""
        return self.tree_params.is_mutable_coreset_size is not False

    @is_mutable_coreset_size.setter
    def is_mutable_coreset_size(self, value) -> None:
        self.tree_params.is_mutable_coreset_size = value

    @property
    def optimized_for(self) -> str:
        """The tree's goal: "training" or "cleaning"."""
        return self.tree_params.optimized_for

    @property
    def save_all(self):
        """Whether leaves keep all the rows of their chunks."""
        return self.tree_params.save_all

    @property
    def max_memory_gb(self) -> Optional[int]:
        """The memory the build may count on, in GB; None for the machine's."""
        return self.tree_params.max_memory_gb

    @property
    def chunk_size(self) -> Optional[int]:
        """Rows per chunk; None until the build works it out. Set it with an int (other
        numbers and texts of digits are converted)."""
        return self.tree_params.chunk_size

    @chunk_size.setter
    def chunk_size(self, value) -> None:
        self.tree_params.chunk_size = as_int(value)

    def is_simple_chunk_size(self):
        """Whether the chunk size is a plain count of rows (not unset, and not a size per
        sequence value)."""
        return utils.is_simple_chunk_size(self.chunk_size)

    @property
    def model_train_function(self):
        """The function that trains a model on each node's coreset, or None."""
        return self.tree_params.model_train_function

    @property
    def model_train_function_params(self) -> Optional[dict]:
        """The keywords of the model-training function, or None."""
        return self.tree_params.model_train_function_params

    @property
    def num_cores(self) -> int:
        """The cores the tree may use."""
        return self.tree_params.num_cores

    @property
    def leaf_factor(self) -> int:
        """Children per father."""
        return self.tree_params.leaf_factor

    @property
    def coreset_size(self):
        """The coreset size of a node: a count, a share of the node's rows, or None until
        the build settles it. Setting it sets the sample parameters' size too."""
        return self.sample_params.coreset_size

    @coreset_size.setter
    def coreset_size(self, v) -> None:
        v = as_int(v)
        self.tree_params.coreset_size = v
        self.sample_params.coreset_size = v

    @property
    def class_size(self):
        """The sample parameters' per-class sizes, or None."""
        return getattr(self.sample_params, "class_size", None)

    @property
    def is_optimized_for_cleaning(self) -> bool:
        """Whether the tree's goal is cleaning."""
        return self.tree_params.optimized_for == TreeOptimizedFor.cleaning

    @property
    def is_optimized_for_training(self) -> bool:
        """Whether the tree's goal is training (any goal but cleaning)."""
        return self.tree_params.optimized_for != TreeOptimizedFor.cleaning

    @property
    def fair(self):
        """The sample parameters' fairness setting, or None."""
        return getattr(self.sample_params, "fair", None)


class Forwarded:
    """An attribute of the tree that lives in one of its records (`settings` or
    `structure`), read and written there, with that record's help text."""

    def __init__(self, record: str, name: Optional[str] = None, record_cls=None):
        self.record = record
        self.name = name
        self.record_cls = record_cls

    def __set_name__(self, owner, name) -> None:
        self.name = self.name or name
        attr = getattr(self.record_cls, self.name, None) if self.record_cls else None
        if isinstance(attr, property) and attr.__doc__:
            self.__doc__ = attr.__doc__

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        return getattr(getattr(obj, self.record), self.name)

    def __set__(self, obj, value) -> None:
        setattr(getattr(obj, self.record), self.name, value)
