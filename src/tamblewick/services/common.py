"""Parameter records of the services: the coreset and data-tuning parameters, the
validation folds, and (defined below the data layer, which uses them too) the
categorical-encoding names and the preprocessing record."""

import copy
import dataclasses
import itertools
from dataclasses import dataclass
from typing import Any, ClassVar, Dict, List, Optional, Type

import numpy as np

from tamblewick._preprocessing_records import (
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    PreprocessingParams,
)
from tamblewick.core.arraykit import _to_python_obj
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification

__all__ = ["CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams",
           "CoresetParams", "CoresetParamsDTC", "CoresetParamsLG", "CoresetParamsDTR",
           "CoresetParamsLR", "CoresetParamsPCA", "CoresetParamsSVD", "CoresetParamsKMeans",
           "DataTuningParams", "DataTuningParamsClassification", "FoldIterator"]


# --- coreset parameters -------------------------------------------------------------


@dataclass
class CoresetParams:
    """Constructor keywords of a service's coreset class.

    `to_dict` gives the keywords to build the coreset with: unset (None) fields and a
    false `enable_estimation` are left out, since several coreset classes hand unknown
    keywords on to their sensitivity function. `to_json` gives every field, for saving.

    `random_state`, an int seed, makes builds repeatable: every coreset is drawn from a
    generator of that seed. A seed and not a generator, since a saved service keeps it
    and a generator shared by the nodes would draw in the order the threads run.
    """

    enable_estimation: bool = False
    algorithm: Optional[str] = None
    dtype: Optional[str] = None
    class_weight: Optional[Dict[Any, float]] = None
    random_state: Optional[int] = None

    def __post_init__(self):
        seed = self.random_state
        if seed is not None:
            if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
                raise TypeError(
                    "`random_state` of the coreset parameters must be None or an int seed, "
                    f"got {type(seed).__name__}")
            if seed < 0:
                raise ValueError(
                    f"`random_state` of the coreset parameters must be >= 0, got {seed}")
            self.random_state = int(seed)

    def to_dict(self) -> Dict[str, Any]:
        return {
            name: value
            for name, value in self._fields().items()
            if value is not None and not (name == "enable_estimation" and not value)
        }

    def to_json(self) -> Dict[str, Any]:
        return _to_python_obj(self._fields())

    def _fields(self) -> Dict[str, Any]:
        # Copies, so that a caller changing a class-weight mapping leaves the record alone.
        return {f.name: copy.deepcopy(getattr(self, f.name)) for f in dataclasses.fields(self)}


@dataclass
class CoresetParamsDTC(CoresetParams):
    algorithm: Optional[str] = "unified"
    dtype: Optional[str] = "float32"
    solver: Optional[str] = None
    n_components: Optional[int] = None


@dataclass
class CoresetParamsLG(CoresetParamsDTC):
    pass


@dataclass
class CoresetParamsDTR(CoresetParams):
    algorithm: Optional[str] = "dtr_method_1"
    dtype: Optional[str] = "float32"
    scoring_type: Optional[str] = None
    preset_k: Optional[int] = None


@dataclass
class CoresetParamsLR(CoresetParams):
    algorithm: Optional[str] = "svd"
    dtype: Optional[str] = "float32"
    n_components: Optional[int] = None


@dataclass
class CoresetParamsPCA(CoresetParams):
    algorithm: Optional[str] = "svd"
    dtype: Optional[str] = "float32"


@dataclass
class CoresetParamsSVD(CoresetParamsPCA):
    pass


@dataclass
class CoresetParamsKMeans(CoresetParams):
    algorithm: Optional[str] = "lightweight"
    k: Optional[int] = None


# --- data tuning parameters ---------------------------------------------------------


@dataclass
class DataTuningParams:
    """Candidate sampling values, one list per option; every combination of one value
    per list is one tree (combination 0 takes the first value of every list).

    A single value given for an option stands for a list of that one value.
    """

    _sample_params_cls: ClassVar[Type[CoresetSampleParams]] = CoresetSampleParams
    # Options that are one value for every combination, not a list of candidates.
    _shared_fields: ClassVar[tuple] = ()

    coreset_size: List[Any] = dataclasses.field(default_factory=lambda: [None])
    deterministic_size: List[Any] = dataclasses.field(default_factory=lambda: [None])
    det_weights_behaviour: List[Any] = dataclasses.field(default_factory=lambda: ["keep"])

    def __post_init__(self):
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name not in self._shared_fields and not isinstance(value, list):
                setattr(self, f.name, [value])

    def create_sample_params(self) -> List[CoresetSampleParams]:
        """One sample-parameter record per combination, in the order described above."""
        names = [f.name for f in dataclasses.fields(self) if f.name not in self._shared_fields]
        shared = {name: copy.deepcopy(getattr(self, name)) for name in self._shared_fields}
        combinations = itertools.product(*(getattr(self, name) for name in names))
        return [
            self._sample_params_cls(**dict(zip(names, copy.deepcopy(values))), **shared)
            for values in combinations
        ]


@dataclass
class DataTuningParamsClassification(DataTuningParams):
    _sample_params_cls: ClassVar[Type[CoresetSampleParams]] = CoresetSampleParamsClassification
    _shared_fields: ClassVar[tuple] = ("sample_all",)

    class_size: List[Any] = dataclasses.field(default_factory=lambda: [None])
    sample_all: Optional[List[Any]] = None
    class_weight: List[Any] = dataclasses.field(default_factory=lambda: [None])


# --- validation folds ---------------------------------------------------------------


class FoldIterator:
    """Fixed folds over the rows of one array: pairs of (training positions, validation
    positions). It has the splitter interface of scikit-learn (`split`, `get_n_splits`),
    so a hyper-parameter search takes it as its `cv` and runs exactly these folds."""

    def __init__(self, folds):
        self._folds = [(np.asarray(train, dtype=np.int64), np.asarray(validation, dtype=np.int64))
                       for train, validation in folds]

    def split(self, X=None, y=None, groups=None):
        for train, validation in self._folds:
            yield train.copy(), validation.copy()

    def get_n_splits(self, X=None, y=None, groups=None) -> int:
        return len(self._folds)

    def __iter__(self):
        return self.split()

    def __len__(self) -> int:
        return len(self._folds)

    def __repr__(self) -> str:
        return f"FoldIterator(n_splits={len(self._folds)})"
