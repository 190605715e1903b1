"""Names the coreset tree shares with its neighbours."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Optional

__all__ = ["BUFFER_NODE_ID", "TreeParams"]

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
