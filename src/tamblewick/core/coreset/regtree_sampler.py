"""The regression-tree coreset and what its sensitivity flavours use.

A regression target is continuous, so the label flavours first turn it into derived
class labels (at the minima of a kernel density estimate of the target, or by k-means
clusters of the target), take the classification-tree coreset's sensitivities for those
labels and sample as a classification coreset over the derived classes. The partition
flavour computes sensitivities from the cells of a regression tree and needs no labels.

One random stream: a coreset holds one NumPy Generator. Where a scikit-learn object needs
a legacy RandomState, the bridges below wrap the generator's own bit generator, so draws
through either interface advance the same state; nothing is reseeded.
"""

from __future__ import annotations

import traceback
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import pandas as pd
from KDEpy import FFTKDE
from numpy.random import BitGenerator, Generator, RandomState  # noqa: F401
from scipy.signal import argrelextrema
from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score

from ... import _engine
from ..._argcheck import check_arg_type
from ._base import CoresetBase

# -- random-state bridges and fast unique helpers ------------------------------------------


def legacy_random_state_to_rng(legacy_random_state: RandomState) -> Union[Generator, None]:
    """A Generator on the legacy state's own bit generator (not a copy), or None."""
    if legacy_random_state is None:
        return None
    return Generator(legacy_random_state._bit_generator)


def rng_to_legacy_random_state(rng: Generator) -> Union[RandomState, None]:
    """A legacy RandomState on the generator's own bit generator (not a copy), or None."""
    if rng is None:
        return None
    return RandomState(rng.bit_generator)


def fast_1dim_unique(X):
    """Distinct values of a 1-D array by hashing, in order of first appearance."""
    return pd.unique(X)


def fast_ndim_unique(X):
    """Distinct rows of a 2-D array as tuples, in order of first appearance (no sort)."""
    return list(dict.fromkeys(tuple(row) for row in X))


# -- KDE-based labels -----------------------------------------------------------------------

_KDE_BANDWIDTHS = ("silverman", "ISJ")
# Below this many rows the first evaluation uses one grid point per row; from here on the
# estimator's default grid, so that the first evaluation does not grow with the data.
_KDE_FULL_GRID_BELOW = 1024
_ZERO_LABELS = "; returning a single label of 0."


def _label_dtype_target(y) -> np.ndarray:
    """The target as float32 or float64 for the label kernel; other types compare as
    float64, as NumPy compares them with the float grid."""
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    dtype = np.float32 if y.dtype == np.float32 else np.float64
    return np.ascontiguousarray(y, dtype=dtype)


def _kde_stats(y: np.ndarray, cuts: np.ndarray) -> dict:
    """Rows selected by each assignment step; a middle step also counts the rows at its
    upper end, which the next step relabels."""
    m = len(cuts)
    stats = {"0": int(np.count_nonzero(y < cuts[0]))}
    for i in range(m - 1):
        stats[str(i + 1)] = int(np.count_nonzero((cuts[i] <= y) * (y <= cuts[i + 1])))
    stats[str(m)] = int(np.count_nonzero(y >= cuts[-1]))
    return stats


def _report_kde_failure(verbose, what: str, exc: Exception) -> None:
    if verbose:
        print(f"{what}: '{exc}'{_ZERO_LABELS}")
        print(traceback.format_exc())


def _evaluate_kde(model, n_points, stage: str, verbose):
    """The grid, the density and the positions of its strict local minima, or None when
    the evaluation fails."""
    try:
        x, e = model.evaluate(n_points)
    except Exception as exc:
        _report_kde_failure(verbose, f"ERROR in {stage} KDE model evaluation", exc)
        return None
    return x, e, argrelextrema(e, np.less)[0]


def produce_kde_based_labels(bw, y, w=None, sampling_pct: Union[None, float] = None,
                             verbose: bool = False) -> np.ndarray:
    """Class labels of a 1-D numeric target from its values.

    An FFT-based kernel density estimate of the target is evaluated on a grid; the
    bandwidth rule ("silverman" or "ISJ") is the only estimator parameter set, all others
    keep the library's defaults. The strict local minima of the density cut the target's
    range into intervals, and each row is labelled by the number of minima at or below
    its value (int32, 0 to the number of minima). When the estimate fails or has no
    minimum at any grid size tried, every row gets 0.
    """
    n = len(y)
    labels = np.zeros(n, dtype=np.int32)
    # ISJ needs more than two distinct values to find a bandwidth.
    if bw == "ISJ" and len(np.unique(y)) <= 2:
        bw = "silverman"
    estimator = FFTKDE(kernel="gaussian", bw=bw)
    try:
        model = estimator.fit(y, weights=w)
    except Exception as exc:
        _report_kde_failure(verbose, "ERROR when fitting KDE", exc)
        return labels

    if sampling_pct is not None:
        n_points = round(n * sampling_pct)
    elif n < _KDE_FULL_GRID_BELOW:
        n_points = n
    else:
        n_points = None
    if verbose:
        print(f"Seeking minima using n_points={n_points!r}, bw={bw!r}...")
    grid = _evaluate_kde(model, n_points, "initial", verbose)
    if grid is None:
        return labels
    x, e, mi = grid

    if len(mi) == 0:
        if verbose:
            print(f"'mi' is EMPTY! Applying n_points search mechanism... n_points={n_points!r}"
                  f" len(y)={n} len(x)={len(x)} len(e)={len(e)} \ny={y!r}\nx={x!r}\ne={e!r}")
        # Another grid size can show a minimum that this one misses: restart from one
        # point per row, whatever the first grid was, and halve.
        n_points = n
        while len(mi) == 0 and n_points >= 2:
            if verbose:
                print(f"Attempting n_points={n_points!r}...")
            grid = _evaluate_kde(model, n_points, "subsequent", verbose)
            if grid is None:
                return labels
            x, e, mi = grid
            n_points = n_points // 2
    if len(mi) == 0:
        if verbose:
            print(f"ERROR: 'mi' remained EMPTY after multiple n_points attempts{_ZERO_LABELS}")
        return labels

    cuts = np.ascontiguousarray(np.asarray(x)[mi], dtype=np.float64)
    target = _label_dtype_target(y)
    labels[:] = _engine.regtree.labels_at_cuts(target, cuts)
    if verbose:
        print(f"KDE-based labels assignment stats: stats={_kde_stats(target, cuts)!r}")
    return labels


def _sensitivity_dtc_y_clust_kde(bw: str, X, y, weights=None,
                                 random_state: Union[int, Generator] = None,
                                 dtype: str = "float32"
                                 ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Sensitivities of the classification-tree coreset over the KDE labels of `y`, and
    the labels."""
    check_arg_type("bw", bw, str)
    check_arg_type("dtype", dtype, str)
    if bw not in _KDE_BANDWIDTHS:
        raise ValueError(f"Unexpected value bw={bw!r}")
    y_class_labels = produce_kde_based_labels(bw=bw, y=y, w=weights)
    dtc_coreset = CoresetDTC(random_state=random_state, dtype=dtype)  # noqa: F821
    sensitivities = dtc_coreset.sensitivity(X=X, y=y_class_labels, w=weights)
    return sensitivities, y_class_labels


def sensitivity_dtc_y_clust_kde_isj(X, y, weights=None,
                                    random_state: Union[int, Generator] = None,
                                    dtype: str = "float32"
                                    ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    check_arg_type("dtype", dtype, str)
    return _sensitivity_dtc_y_clust_kde(bw="ISJ", X=X, y=y, weights=weights,
                                        random_state=random_state, dtype=dtype)


def sensitivity_dtc_y_clust_kde_silverman(X, y, weights=None,
                                          random_state: Union[int, Generator] = None,
                                          dtype: str = "float32"
                                          ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    check_arg_type("dtype", dtype, str)
    return _sensitivity_dtc_y_clust_kde(bw="silverman", X=X, y=y, weights=weights,
                                        random_state=random_state, dtype=dtype)


# -- cluster scorer -------------------------------------------------------------------------


class ClusterScorer:
    """One clustering-quality score of scikit-learn and the size of the random sample it
    is computed on. Every score is higher-is-better: Davies-Bouldin comes negated."""

    POSSIBLE_SCORERS = ["silhouette", "davies_bouldin", "calinski_harabasz"]
    _FUNCTIONS = {
        "silhouette": silhouette_score,
        "davies_bouldin": davies_bouldin_score,
        "calinski_harabasz": calinski_harabasz_score,
    }

    def __init__(self, scorer_type: str):
        check_arg_type("scorer_type", scorer_type, str)
        if scorer_type not in self.POSSIBLE_SCORERS:
            raise ValueError(f"Unexpected scorer_type={scorer_type!r}, must be in "
                             f"{self.POSSIBLE_SCORERS}")
        self.scoring_func = self._FUNCTIONS[scorer_type]

    def scoring_sample_size(self, full_training_size: int) -> int:
        """The rows to score on: a share of the data with a floor, never above the data.
        The silhouette score is far slower, so it gets the smaller share and floor."""
        check_arg_type("full_training_size", full_training_size, int)
        if self.scoring_func == silhouette_score:
            sampling_pct, min_sample_size = 0.01, 10000
        else:
            sampling_pct, min_sample_size = 0.1, 100000
        proportional = int(np.round(full_training_size * sampling_pct))
        return int(min(full_training_size, max(min_sample_size, proportional)))

    def score(self, X_sample, cluster_labels) -> float:
        result = self.scoring_func(X=X_sample, labels=cluster_labels)
        if self.scoring_func == davies_bouldin_score:
            return -result
        return result


# -- cluster-label and partition-tree flavours ----------------------------------------------
# The cluster-labelling heuristic, its optimal-k search and the partition tree are built
# next; until then these two flavours refuse to run.


def sensitivity_dtc_y_clust_d_b(X, y, weights=None, random_state=None, **kwargs):
    raise NotImplementedError("The Davies-Bouldin cluster-label sensitivity is not available yet")


def sensitivity_partition(X, y, weights=None, random_state=None, **kwargs):
    raise NotImplementedError("The partition-tree sensitivity is not available yet")


# -- the coreset class ----------------------------------------------------------------------

_PARTITION = "dtr_method_3"


class CoresetDTR(CoresetBase):
    """Coreset for decision-tree regression.

    The label flavours turn the continuous target into derived class labels, compute the
    classification-tree coreset's sensitivities for them and keep the labels
    (`y_encoded`, read through `y`), so that sampling treats the rows as classes, as the
    sensitivities did. The partition flavour needs no labels and samples as a plain
    regression coreset. Every constructor keyword other than `algorithm` and
    `random_state` is handed to the flavour function on each sensitivity call.
    """

    _coreset_type = "regression"
    _possible_sensitivities = ["dtr_method_1", "dtr_method_2", "dtr_method_4"]

    def __init__(self, *, algorithm: str = "dtr_method_1",
                 random_state: Union[int, Generator] = None, **sensitivity_kwargs):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.is_classification = False
        self.sensitivity_kwargs = dict(sensitivity_kwargs)
        self.y_encoded = None
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")

    @property
    def y(self):
        """The derived labels of the last sensitivity computation."""
        if self.algorithm == _PARTITION:
            raise ValueError("y labels are not used with this sensitivity")
        if self.y_encoded is None:
            raise ValueError("Call `.build()` or `.sensitivity()` before")
        return self.y_encoded

    def sensitivity(self, X, y=None, w=None):
        algorithm = self.algorithm
        if algorithm == _PARTITION:
            flavour = sensitivity_partition
        elif algorithm == "dtr_method_4":
            flavour = sensitivity_dtc_y_clust_d_b
        elif algorithm == "dtr_method_2":
            flavour = sensitivity_dtc_y_clust_kde_silverman
        elif algorithm == "dtr_method_1":
            flavour = sensitivity_dtc_y_clust_kde_isj
        else:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        sensitivities, labels = flavour(X, y, w, self.random_state, **self.sensitivity_kwargs)
        self.y_encoded = labels
        return sensitivities

    def sample(self, *, coreset_size=None, deterministic_size: Optional[float] = None,
               sample_all=None, class_size: Optional[Dict[Any, int]] = None,
               minimum_size=None, fair="training", order: str = "sort",
               keep_duplicates: bool = False, sum_to_previous: bool = False,
               as_classification: bool = False, det_weights_behaviour: str = "keep",
               random_state=None) -> Tuple[Any, Any]:
        """(indices, weights) from the base's sampling. The label flavours always sample
        per derived class; `sample_all`, `class_size`, `minimum_size` and
        `as_classification` are accepted for callers that pass them and change nothing,
        since the derived classes mean nothing to a caller."""
        check_arg_type("deterministic_size", deterministic_size, float, allow_none=True)
        check_arg_type("class_size", class_size, dict, allow_none=True)
        check_arg_type("order", order, str)
        check_arg_type("det_weights_behaviour", det_weights_behaviour, str)
        forwarded = dict(coreset_size=coreset_size, deterministic_size=deterministic_size,
                         order=order, keep_duplicates=keep_duplicates,
                         sum_to_previous=sum_to_previous, random_state=random_state,
                         det_weights_behaviour=det_weights_behaviour)
        if self.algorithm == _PARTITION:
            forwarded["as_classification"] = False
        else:
            forwarded.update(fair=fair, as_classification=True)
        result = super().sample(**forwarded)
        if result is not None and not isinstance(result, tuple):
            raise TypeError(f"Expected tuple, got {type(result).__name__:.200}")
        return result
