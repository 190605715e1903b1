"""Sampling parameter records that a coreset tree passes to its node coresets.

A tree turns its record into keywords with `to_dict` and hands every entry to the node
coreset's `build` and `rebuild`, so every field here is a keyword those accept.
"""

from __future__ import annotations

import copy
import dataclasses
from dataclasses import dataclass
from typing import Any, Dict, Optional, Union

__all__ = ["CoresetSampleParams", "CoresetSampleParamsClassification"]


@dataclass
class CoresetSampleParams:
    """Sampling options of a node coreset.

    coreset_size: rows to sample (an int, a fraction of the rows in (0, 1], or None).
    deterministic_size: share of the sample (or count, or a per-class mapping) taken as
        the rows of highest sensitivity, whole and with their own weight.
    det_weights_behaviour: how those rows are weighted; "keep" keeps their input weight.
    order: "sort" returns the sample in ascending row order.
    keep_duplicates: keep one entry per draw instead of merging repeated draws of a row.
    sum_to_previous: rescale the weights so that they sum to the input's total weight.
    fair: how a classification budget is spread over the classes ("training": by
        sensitivity mass, "cleaning": by class size, falsy: one joint draw).
    """

    coreset_size: Optional[Union[int, float]] = None
    deterministic_size: Optional[Union[int, float, Dict[Any, Any]]] = None
    det_weights_behaviour: str = "keep"
    order: Optional[str] = "sort"
    keep_duplicates: bool = False
    sum_to_previous: bool = False
    fair: Any = None

    def to_dict(self) -> Dict[str, Any]:
        return {f.name: copy.deepcopy(getattr(self, f.name)) for f in dataclasses.fields(self)}


@dataclass
class CoresetSampleParamsClassification(CoresetSampleParams):
    """Sampling options of a classification node coreset.

    class_size: mapping class -> rows to sample from that class.
    sample_all: classes taken whole.
    minimum_size: a per-class floor (an int for every class, or a mapping).
    class_weight: mapping class -> factor applied to the weights of that class's rows
        before sampling, or "balanced".
    """

    class_size: Optional[Dict[Any, int]] = None
    sample_all: Optional[list] = None
    minimum_size: Optional[Union[int, Dict[Any, int]]] = None
    class_weight: Optional[Union[Dict[Any, float], str]] = None
