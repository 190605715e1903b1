"""Names the coreset tree shares with its neighbours."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

__all__ = ["BUFFER_NODE_ID", "FailCode", "ScoringFailCodes", "TrainingNodePosition",
           "TreeOptimizedFor", "TreeParams", "nodes_below"]

# The node id of the buffer node: the chunk layer marks its buffer chunk node with the
# same text, and the tree compares node ids with it.
BUFFER_NODE_ID = "buffer"


class TreeOptimizedFor:
    """The goals a tree can be optimised for: `training` (coresets for training a model) and
    `cleaning` (every selected sample weighs the same, for finding samples worth a look).
    A namespace of values; it has no instances."""

    training = "training"
    cleaning = "cleaning"
    valid_values = (training, cleaning)

    @staticmethod
    def check(optimized_for) -> list:
        """The one goal that `optimized_for` names.

        Parameters:
            optimized_for: a goal as text, or a collection whose distinct elements are one
                goal (duplicates collapse).

        Returns:
            A one-element list holding the goal.

        Raises:
            ValueError: the collection holds other than exactly one distinct goal, or the
                goal is not one of `valid_values` (compared exactly: "Training" is refused).
            TypeError: `optimized_for` is neither text nor iterable (None, for one).
        """
        valid = TreeOptimizedFor.valid_values
        if isinstance(optimized_for, str):
            goals = [optimized_for]
        else:
            goals = list(set(optimized_for))
            if len(goals) != 1:
                raise ValueError(f"optimized_for must be one of {valid}, got {goals}")
        for goal in goals:
            if goal not in valid:
                raise ValueError(f"optimized_for must be one of {valid}, got {goal}")
        return goals


@dataclass
class TreeParams:
    """The parameters of one coreset tree, as its constructor received them."""

    chunk_size: Optional[int] = None
    num_cores: int = 1
    leaf_factor: int = 2
    model_train_function: Optional[Callable] = None
    model_train_function_params: Optional[Dict[str, Any]] = None
    optimized_for: str = "training"
    max_memory_gb: Optional[int] = None
    is_mutable_coreset_size: Optional[bool] = None
    save_all: Optional[bool] = None
    # Written by the tree once it settles a coreset size; not a constructor keyword and
    # not among the saved parameters.
    coreset_size: Optional[int] = field(default=None, init=False, repr=False, compare=False)

    def to_dict(self) -> Dict[str, Any]:
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.init}


class FailCode(NamedTuple):
    """One way in which scoring a node's model can fail."""

    code: int
    message: str


class ScoringFailCodes:
    """The failures of scoring a node's model while explaining a sample. The codes are
    negative, so that every valid score (0 to 1) ranks above every failure."""

    train_model_absent = FailCode(-1, "Model was not trained for this node")
    function_score_too_low = FailCode(-2, "Scoring function returned a score below 0")
    function_score_too_high = FailCode(-3, "Scoring function returned a score above 1")
    function_call_failed = FailCode(-4, "Scoring function call failed")
    code_to_message = {
        fail.code: fail.message
        for fail in (train_model_absent, function_score_too_low, function_score_too_high,
                     function_call_failed)
    }


class TrainingNodePosition(tuple):
    """A node a model was trained on: (level, index), levels counted from the top.

    It carries the tree's leaf factor and the number of nodes on each level (buffer
    excluded), so that the nodes under it can be named without the tree at hand."""

    leaf_factor: int
    level_sizes: Tuple[int, ...]

    def __new__(cls, level: int, index: int, leaf_factor: int = 2,
                level_sizes: Optional[Sequence[int]] = None):
        position = super().__new__(cls, (int(level), int(index)))
        position.leaf_factor = int(leaf_factor)
        position.level_sizes = tuple(level_sizes) if level_sizes is not None else None
        return position

    def __reduce__(self):
        return (TrainingNodePosition, (self[0], self[1], self.leaf_factor, self.level_sizes))


def nodes_below(lvl_idx, level_below: int) -> List[Tuple[int, int]]:
    """The positions on `level_below` of the nodes under `lvl_idx` (both levels counted
    from the top). A plain (level, index) pair is read with a leaf factor of 2 and no
    clipping to the level's size."""
    level, index = lvl_idx
    if level_below == level:
        return [(level, index)]
    if level_below < level:
        raise ValueError(f"Level {level_below} is above the node's level {level}")
    factor = getattr(lvl_idx, "leaf_factor", 2)
    sizes = getattr(lvl_idx, "level_sizes", None)
    span = factor ** (level_below - level)
    stop = (index + 1) * span
    if sizes is not None:
        stop = min(stop, sizes[level_below])
    return [(level_below, j) for j in range(index * span, stop)]
