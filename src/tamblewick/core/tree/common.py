"""Names the coreset tree shares with its neighbours."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, NamedTuple, Optional

__all__ = ["BUFFER_NODE_ID", "FailCode", "ScoringFailCodes", "TreeParams"]

# The node id of the buffer node: the chunk layer marks its buffer chunk node with the
# same text, and the tree compares node ids with it.
BUFFER_NODE_ID = "buffer"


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
