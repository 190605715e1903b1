"""The regression-tree coreset and what its sensitivity flavours use.

A regression target is continuous, so the label flavours first turn it into derived
class labels (at the minima of a kernel density estimate of the target, or by k-means
clusters of the target), take the classification-tree coreset's sensitivities for those
labels and sample as a classification coreset over the derived classes. The partition
flavour computes sensitivities from the cells of a regression tree and needs no labels.

One random stream: a coreset holds one NumPy Generator. Where a scikit-learn object needs
a legacy RandomState, the package's random-state bridges (offered here under their
names too) wrap the generator's own bit generator, so draws through either interface
advance the same state; nothing is reseeded.
"""

from __future__ import annotations

import math
import traceback
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import pandas as pd
from KDEpy import FFTKDE
from numpy.random import Generator, RandomState
from scipy.signal import argrelextrema
from sklearn.base import BaseEstimator
from sklearn.cluster import KMeans
from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score
from sklearn.tree import DecisionTreeRegressor
from sklearn.tree._classes import BaseDecisionTree
from sklearn.utils import check_random_state

from tamblewick import _engine, utils
from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick._bridge import (
    as_float_array,
    as_generator,
    legacy_random_state_to_rng,
    rng_to_legacy_random_state,
    serial_library_calls,
)
from tamblewick.core.arraykit import unique_2d_hash
from tamblewick.core.common import default_coreset_size
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.clftree_sampler import CoresetDTC
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.sklearn_extra import kmeans_plusplus_w

# -- fast unique helpers -------------------------------------------------------------------


def fast_1dim_unique(X):
    """Distinct values of a 1-D array by hashing, in order of first appearance."""
    return pd.unique(X)


def fast_ndim_unique(X):
    """Distinct rows of a 2-D array as tuples, in order of first appearance (no sort)."""
    return list(dict.fromkeys(tuple(row) for row in X))


def _n_distinct_rows(X) -> int:
    """How many distinct rows a 2-D array holds, counted by the engine's row hashing
    (rows are equal when their bytes are)."""
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"expected a 2-D array, got {X.ndim} dimensions")
    return len(unique_2d_hash(X)[0])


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


# The density is estimated on an equidistant grid of about a thousand points over the
# target's range; a range this many times the middle half's width leaves that half of the
# rows a handful of grid points, too few for a minimum to fall between them.
_UNRESOLVED_SPREAD = 100.0


def strata_target(y) -> np.ndarray:
    """The target the KDE strata are found on: `y` itself, or, when its range is so wide
    against its middle half that the grid cannot resolve the bulk (counts spanning
    several orders of magnitude), asinh(y / s) with s the width of the middle half:
    unchanged in order, linear near zero and logarithmic in the tails.

    Why: on such a target the bulk falls into one stratum and only the tail is split, so
    the strata budget nothing within the bulk, and its rows are drawn by the features'
    sensitivity alone; where that follows the target (rows of rare feature values that
    are also rows of small counts), the sample's spread of the target drifts from the
    data's. Strata of the transformed target give each level of the bulk its share."""
    values = np.asarray(y, dtype=np.float64)
    if values.size < 4:
        return y
    low, q1, q3, high = np.percentile(values, [0, 25, 75, 100])
    spread = q3 - q1
    if not spread > 0 or (high - low) <= _UNRESOLVED_SPREAD * spread:
        return y
    return np.arcsinh((values - np.median(values)) / spread)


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
    y_class_labels = produce_kde_based_labels(bw=bw, y=strata_target(y), w=weights)
    dtc_coreset = CoresetDTC(random_state=random_state, dtype=dtype)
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


# -- cluster-labelling heuristic ------------------------------------------------------------

# Scoring samples drawn before a model counts as unable to split the data.
_MAX_SCORING_ATTEMPTS = 10000
_K_MIN = 2


class ClusterClassLabelingHeuristic:
    """Class labels of the rows of `X` by weighted k-means, fitted on a small k-means
    coreset of `X` only; every row is then labelled with its nearest centre.

    Use: `prepare_km_coreset()`, optionally `approximate_optimal_k()` and read
    `optimal_k`, then `produce_k_cluster_labels(k)` and read `cluster_labels`.
    `_random_state` (a legacy RandomState, as scikit-learn's k-means wants) and `_rng`
    (the Generator the k-means coreset wants) wrap one bit generator, so every draw of
    the heuristic advances one stream.
    """

    def __init__(self, X, w, cluster_scorer: ClusterScorer, coreset_size: int,
                 random_state: Union[int, RandomState] = None):
        check_arg_type("coreset_size", coreset_size, int)
        self._X = X
        self._w = w
        self._cluster_scorer = cluster_scorer
        self._coreset_size = coreset_size
        self._X_coreset = None
        self._w_coreset = None
        self._optimal_k = None
        self._cluster_labels = None
        self._random_state = check_random_state(random_state)
        self._rng = legacy_random_state_to_rng(self._random_state)

    def _require_km_coreset(self) -> None:
        if self._X_coreset is None or self._w_coreset is None:
            raise ValueError("k-Means coreset not prepared.")

    def prepare_km_coreset(self, verbose: bool = False) -> None:
        """Builds the k-means coreset that every fit of the heuristic runs on, once."""
        if self._X_coreset is not None or self._w_coreset is not None:
            raise ValueError("k-Means coreset already prepared.")
        km_coreset = CoresetKMeans(algorithm="lightweight", random_state=self._rng)
        idxs, w_coreset = km_coreset.build(X=self._X, w=self._w, coreset_size=self._coreset_size)
        self._X_coreset = self._X[idxs]
        self._w_coreset = w_coreset

    @staticmethod
    def _properly_weighted_fit_kmeans(X, sample_weight, n_clusters,
                                      random_state: Union[int, RandomState] = None):
        """k-means whose seeding and clustering both take the weights: the library's
        own seeding ignores them, so weighted k-means++ centres replace it."""
        initial_centers = kmeans_plusplus_w(X=X, n_clusters=n_clusters, w=sample_weight,
                                            random_state=random_state)[0]
        km_model = KMeans(n_clusters=n_clusters, n_init=1, random_state=random_state)
        km_model.set_params(init=initial_centers)
        # The fit runs on the small k-means coreset: its many short iterations run faster
        # on the calling thread than across threads that meet at a barrier each time.
        with serial_library_calls():
            km_model.fit(X, sample_weight=sample_weight)
        return km_model

    def _k_cluster_labels_generation(self, n_clusters, verbose: bool = False) -> None:
        km_model = self._properly_weighted_fit_kmeans(
            X=self._X_coreset, sample_weight=self._w_coreset, n_clusters=n_clusters,
            random_state=self._random_state)
        self._cluster_labels = km_model.predict(self._X)
        if verbose:
            full_training_size = self._X.shape[0]
            clusters, cluster_counts = np.unique(self._cluster_labels, return_counts=True)
            print(f"---Cluster stats: clusters={clusters!r} cluster_counts={cluster_counts!r}"
                  f" %={cluster_counts / full_training_size * 100}")

    def produce_k_cluster_labels(self, k, verbose: bool = False) -> None:
        self._require_km_coreset()
        self._k_cluster_labels_generation(n_clusters=k, verbose=verbose)

    @property
    def cluster_labels(self):
        if self._cluster_labels is None:
            raise ValueError("Cluster labels not predicted.")
        return self._cluster_labels

    # -- optimal k ------------------------------------------------------------------------

    @property
    def optimal_k(self):
        if self._optimal_k is None:
            raise ValueError("Optimal k not approximated.")
        return self._optimal_k

    def approximate_optimal_k(self, verbose: bool = False) -> None:
        """Chooses k on the k-means coreset; read the result through `optimal_k`."""
        self._require_km_coreset()
        if self._optimal_k is not None:
            raise ValueError("Optimal k already approximated.")
        self._optimal_k_approximation(verbose=verbose)

    def _optimal_k_approximation(self, verbose: bool = False) -> None:
        """Phase 1 scores about log2(k_max) geometrically spaced k; phase 2 bisects the
        integers between the winner's neighbours from both sides, on the assumption that
        the score is monotonic there. Every probe refits and redraws, so the order of the
        probes fixes the draws from the one random stream."""
        full_training_size = self._X.shape[0]
        sqrt_X = int(np.ceil(np.sqrt(full_training_size)))
        num_unique_X_coreset = _n_distinct_rows(self._X_coreset)
        num_unique_X = _n_distinct_rows(self._X)
        k_max = min(sqrt_X, num_unique_X_coreset, num_unique_X)
        k_cands_num = math.ceil(math.log2(k_max))
        # Truncation, not rounding, then first occurrences in ascending order.
        k_cands = list(dict.fromkeys(int(k) for k in np.geomspace(_K_MIN, k_max, k_cands_num)))
        if verbose:
            scoring_sample_size = self._cluster_scorer.scoring_sample_size(full_training_size)
            print(f"---Phase 1 start: full_training_size={full_training_size}"
                  f" (planned)self._coreset_size={self._coreset_size}"
                  f" (eventual)len(self._X_coreset)={len(self._X_coreset)}"
                  f" scoring_sample_size={scoring_sample_size} k_min={_K_MIN} k_max={k_max}"
                  f" (=min(sqrt_X={sqrt_X}, num_unique_X_coreset={num_unique_X_coreset},"
                  f" num_unique_X={num_unique_X})) k_cands={k_cands}")

        best_k_cand_idx, best_k_cand_score = -1, -np.inf
        for k_cand_idx, k_cand in enumerate(k_cands):
            cluster_score = self._score_k_candidate(k_cand, verbose)
            if verbose:
                print(f"k_cand_idx={k_cand_idx} k_cand={k_cand} cluster_score={cluster_score}")
            if cluster_score > best_k_cand_score:
                best_k_cand_idx, best_k_cand_score = k_cand_idx, cluster_score
        if verbose:
            print(f"---Phase 1 end: best_k_cand_idx={best_k_cand_idx}"
                  f" best_k={k_cands[best_k_cand_idx]} best_k_cand_score={best_k_cand_score}")

        best_k_cand_zoom_idx, best_k_cand_zoom_score = -1, -np.inf
        k_zoom_min = k_cands[best_k_cand_idx - 1] if best_k_cand_idx > 0 else _K_MIN
        if best_k_cand_idx < len(k_cands) - 1:
            k_zoom_max = k_cands[best_k_cand_idx + 1]
        else:
            k_zoom_max = k_cands[-1]
        k_zoom_cands = list(np.arange(k_zoom_min, k_zoom_max, 1)) + [k_zoom_max]
        for i, k in enumerate(k_zoom_cands):
            if k == k_cands[best_k_cand_idx]:
                # The winner is not rescored: its phase-1 score is the one to beat.
                best_k_cand_zoom_idx, best_k_cand_zoom_score = i, best_k_cand_score
        if best_k_cand_zoom_idx < 0:
            raise ValueError("best_k_cand_zoom_idx not found")
        if verbose:
            print(f"---Phase 2 start: k_zoom_min={k_zoom_min} k_zoom_max={k_zoom_max}"
                  f" best_k_cand_zoom_idx={best_k_cand_zoom_idx}"
                  f" k_zoom_cands[best_k_cand_zoom_idx]={k_zoom_cands[best_k_cand_zoom_idx]}"
                  f" k_zoom_cands={[int(k) for k in k_zoom_cands]}")

        idx_low, idx_pivot, idx_high = 0, best_k_cand_zoom_idx, len(k_zoom_cands) - 1
        while idx_low <= idx_high:
            idx_pivot_low = (idx_low + idx_pivot) // 2
            k_cand_low = k_zoom_cands[idx_pivot_low]
            k_cand_low_cluster_score = self._score_k_candidate(k_cand_low, verbose)
            idx_pivot_high = (idx_pivot + idx_high) // 2
            k_cand_high = k_zoom_cands[idx_pivot_high]
            k_cand_high_cluster_score = self._score_k_candidate(k_cand_high, verbose)
            if verbose:
                window = (idx_low, idx_pivot_low, idx_pivot, idx_pivot_high, idx_high)
                values = tuple(k_zoom_cands[i] for i in window)
                print("[{}_{}_({})_{}_{}] [{}_{}_({})_{}_{}]".format(*window, *values)
                      + f" idx_low={idx_low} idx_pivot_low={idx_pivot_low}"
                      f" k_cand_low={k_cand_low}"
                      f" k_cand_low_cluster_score={k_cand_low_cluster_score}"
                      f"   |   idx_pivot={idx_pivot}"
                      f"   |   best_k_cand_zoom_score={best_k_cand_zoom_score}"
                      f"   |   idx_high={idx_high} idx_pivot_high={idx_pivot_high}"
                      f" k_cand_high={k_cand_high}"
                      f" k_cand_high_cluster_score={k_cand_high_cluster_score}")
            if k_cand_low_cluster_score >= k_cand_high_cluster_score:
                if k_cand_low_cluster_score > best_k_cand_zoom_score:
                    best_k_cand_zoom_idx = idx_pivot_low
                    best_k_cand_zoom_score = k_cand_low_cluster_score
                idx_high, idx_pivot = idx_pivot - 1, idx_pivot_low
            else:
                if k_cand_high_cluster_score > best_k_cand_zoom_score:
                    best_k_cand_zoom_idx = idx_pivot_high
                    best_k_cand_zoom_score = k_cand_high_cluster_score
                idx_low, idx_pivot = idx_pivot + 1, idx_pivot_high

        best_k = k_zoom_cands[best_k_cand_zoom_idx]
        if verbose:
            print(f"---Phase 2 end: best_k_cand_zoom_idx={best_k_cand_zoom_idx} best_k={best_k}"
                  f" best_k_cand_zoom_score={best_k_cand_zoom_score}")
        self._optimal_k = best_k

    def _score_k_candidate(self, k_cand, verbose: bool = False) -> float:
        km_model = self._properly_weighted_fit_kmeans(
            X=self._X_coreset, sample_weight=self._w_coreset, n_clusters=k_cand,
            random_state=self._random_state)
        return self._score_clustering_model(model=km_model, verbose=verbose)

    def _score_clustering_model(self, model, verbose: bool = False) -> float:
        """The scorer's score of the model's labels on a random sample of the rows;
        a sample that falls in one cluster cannot be scored and is drawn again."""
        full_training_size = self._X.shape[0]
        scoring_sample_size = self._cluster_scorer.scoring_sample_size(full_training_size)
        remaining_attempts = _MAX_SCORING_ATTEMPTS
        while remaining_attempts > 0:
            sample_idxs = self._random_state.choice(full_training_size, scoring_sample_size,
                                                    replace=False)
            X_sample = self._X[sample_idxs]
            cluster_labels = model.predict(X_sample)
            num_labels = len(fast_1dim_unique(cluster_labels))
            if num_labels > 1:
                return self._cluster_scorer.score(X_sample=X_sample,
                                                  cluster_labels=cluster_labels)
            if verbose:
                print(f"WARNING: num_labels={num_labels}, retrying to find new sample")
            remaining_attempts -= 1
        raise ValueError("Exhausted maximum number of attempts for clustering model scoring "
                         "sample generation")


def _generator_or_none(random_state):
    """An int seed becomes a Generator, as coresets take seeds; everything else is
    passed on for the bridge to wrap."""
    if isinstance(random_state, (int, np.integer)) and not isinstance(random_state, bool):
        return as_generator(random_state)
    return random_state


# -- cluster-label flavour ------------------------------------------------------------------


def sensitivity_dtc_y_clust_d_b(X, y, weights=None, random_state: Union[int, Generator] = None,
                                scoring_type: str = "davies_bouldin", preset_k=None
                                ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Sensitivities of the classification-tree coreset over k-means clusters of the
    target, and the cluster labels. k is `preset_k`, or else searched under the
    `scoring_type` score. The clustering draws from the caller's stream, so the
    coreset's later sampling continues after it."""
    check_arg_type("scoring_type", scoring_type, str)
    k_means_coreset_size = default_coreset_size(
        n_classes=2, n_features=X.shape[1], n_instances=X.shape[0]).get("coreset_size")
    random_state = _generator_or_none(random_state)
    legacy_random_state = rng_to_legacy_random_state(random_state)
    h_input = y.reshape(-1, 1)
    heuristic = ClusterClassLabelingHeuristic(
        X=h_input, w=weights, cluster_scorer=ClusterScorer(scoring_type),
        coreset_size=k_means_coreset_size, random_state=legacy_random_state)
    heuristic.prepare_km_coreset()
    if preset_k is not None:
        k = preset_k
    elif _n_distinct_rows(heuristic._X_coreset) < _K_MIN:
        # A constant target leaves nothing to search: one cluster, one label.
        k = 1
    else:
        heuristic.approximate_optimal_k()
        k = heuristic.optimal_k
    heuristic.produce_k_cluster_labels(k=k)
    y_class_labels = np.array(heuristic.cluster_labels, dtype=int)
    dtc_coreset = CoresetDTC(random_state=random_state)
    sensitivities = dtc_coreset.sensitivity(X=X, y=y_class_labels, w=weights)
    return sensitivities, y_class_labels


# -- partition-tree flavour -----------------------------------------------------------------

_NEGATIVE_WEIGHTS = "weights must be non-negative"
# Inputs of at least this many elements use the engine's threads (within the caller's
# caps); the result does not depend on the thread count.
_PARALLEL_MIN_ELEMENTS = 1 << 20


def _leaf_groups(tree_model, X) -> Tuple[np.ndarray, np.ndarray]:
    """Row positions grouped by the leaf the model puts them in: (positions, offsets),
    leaves in ascending order of their identifier, positions ascending in a leaf."""
    leaves = None
    if utils.is_xgb_installed() and type(tree_model).__name__ == "XGBRegressor":
        leaves = tree_model.apply(X)
        if leaves.ndim == 2:
            leaves = leaves[:, -1]
    if utils.is_lgb_installed():
        from lightgbm import Booster

        is_regressor = type(tree_model).__name__ == "LGBMRegressor"
        if is_regressor or isinstance(tree_model, Booster):
            num_trees = tree_model.n_estimators_ if is_regressor else tree_model.num_trees()
            leaves = tree_model.predict(X, start_iteration=num_trees - 1, num_iteration=1,
                                        pred_leaf=True)
            # One column per tree even for the one tree asked for.
            if np.ndim(leaves) == 2:
                leaves = leaves[:, -1]
    if isinstance(tree_model, BaseDecisionTree):
        leaves = tree_model.apply(X)
    if leaves is None:
        raise ValueError(f"Model type not supported. Found {type(tree_model)}")
    codes, uniques = pd.factorize(np.asarray(leaves), sort=True)
    offsets, positions = _engine.arrays.group_positions(
        np.ascontiguousarray(codes, dtype=np.int64), len(uniques))
    return positions, offsets


def dt_sample_idxs_by_leaves(tree_model: BaseEstimator, X):
    """Row positions of X grouped by the leaf of the fitted tree model that each row
    falls in (the last tree of a boosted model), leaves in ascending order."""
    positions, offsets = _leaf_groups(tree_model, X)
    return [positions[offsets[g]:offsets[g + 1]].tolist() for g in range(len(offsets) - 1)]


def sensitivity_partition(X, y, weights=None, random_state: Union[int, Generator] = None,
                          partition_tree_max_leaf_nodes: int = 64
                          ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Sensitivities from the leaves of a regression tree fitted on all rows: a row
    weighs more the less weight lies between it and an end of its leaf along some
    feature, and the farther its target is from its leaf's mean target. No labels."""
    check_arg_type("partition_tree_max_leaf_nodes", partition_tree_max_leaf_nodes, int)
    legacy_random_state = rng_to_legacy_random_state(_generator_or_none(random_state))
    if weights is None:
        weights = np.ones_like(y)
    w = np.ascontiguousarray(weights, dtype=np.float64)
    if np.any(w < 0):
        # Checked before the tree is fitted, which is the costly part.
        raise ValueError(_NEGATIVE_WEIGHTS)
    partition_tree = DecisionTreeRegressor(max_leaf_nodes=partition_tree_max_leaf_nodes,
                                           random_state=legacy_random_state)
    partition_tree.fit(X, y, sample_weight=weights)
    positions, offsets = _leaf_groups(partition_tree, X)
    X_cells = as_float_array(X, None if np.asarray(X).dtype.kind == "f" else np.float64, ndim=2)
    sensitivities = _engine.partition.sensitivity(
        X_cells, np.ascontiguousarray(y, dtype=np.float64), w, positions, offsets,
        0 if X_cells.size >= _PARALLEL_MIN_ELEMENTS else 1)
    return sensitivities, None


# -- the coreset class ----------------------------------------------------------------------


def _checked_target(y, n_rows: int) -> np.ndarray:
    """The target as one finite number per row; anything else would be labelled silently."""
    if y is None:
        raise ValueError("y must be given: the regression coreset needs the target")
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y.ravel()
    if y.ndim != 1:
        raise ValueError(f"y must be one-dimensional, got shape {y.shape}")
    if y.shape[0] != n_rows:
        raise ValueError(f"y must have one entry per row: {y.shape[0]} != {n_rows}")
    if y.dtype.kind not in "biuf":
        raise ValueError(f"y must be numeric, got dtype {y.dtype}")
    if not np.all(np.isfinite(y)):
        raise ValueError("y must be finite")
    return y


_PARTITION = "dtr_method_3"
# The flavours whose derived labels number the strata in ascending order of the target.
_TARGET_ORDERED = ("dtr_method_1", "dtr_method_2")


def merged_strata(labels, represented, m) -> np.ndarray:
    """Groups of the target strata (labels numbered in ascending order of the target),
    each owed at least one of `m` draws by its share of the `represented` weight: a run of
    neighbouring strata is closed once it is owed a draw, and a last run owed less joins
    the run below it. A stratum owed a draw of its own stays a group of its own.

    Why: a stratum owed a small share of a draw would take a row of its own under the
    one-row-per-class floor, weighted far below the rest, and a regression tree fitted
    without a leaf-size limit isolates such a row in a leaf whose box reaches over the
    bulk. Merged, a tail keeps about the rows a uniform sample gives it, at the weights
    of the rest.

    Why the represented weight and not the sensitivity mass: a stratum of a few rows has
    little mass for its weight, which at a node built from other coresets (rows that
    stand for many) halves the budget of a rare tail at every level up."""
    labels = np.asarray(labels).astype(np.int64, copy=False)
    if not labels.size:
        return labels
    n_strata = int(labels.max()) + 1
    rows = np.bincount(labels, minlength=n_strata)
    mass = np.bincount(labels, weights=np.asarray(represented, dtype=np.float64),
                       minlength=n_strata)
    if not mass.sum() > 0:
        mass = rows.astype(np.float64)
    owed = mass * (m / mass.sum())
    group = np.zeros(n_strata, dtype=np.int64)
    current, run = 0, 0.0
    for k in np.flatnonzero(rows):  # one step per stratum, a few dozen at most
        if run >= 1.0:
            current, run = current + 1, 0.0
        group[k] = current
        run += owed[k]
    if run < 1.0 and current > 0:
        group[group == current] = current - 1
    return group[labels]


class CoresetDTR(CoresetBase):
    """Coreset for decision-tree regression.

    The label flavours turn the continuous target into derived class labels, compute the
    classification-tree coreset's sensitivities for them and keep the labels
    (`y_encoded`, read through `y`), so that sampling treats the rows as classes, as the
    sensitivities did. The KDE flavours share the budget among runs of neighbouring
    strata, each owed at least one draw by the weight it stands for (`merged_strata`),
    rows drawn within a run mostly by weight and partly by sensitivity. The partition
    flavour needs no labels and samples as a plain regression coreset. Every constructor
    keyword other than `algorithm` and `random_state` is handed to the flavour function on
    each sensitivity call.
    """

    _coreset_type = "regression"
    # Within a run of strata, nine tenths of the rows are drawn in proportion to their
    # weights and one tenth to their sensitivities, as the classification-tree coreset
    # draws within a class: drawn by sensitivity alone, the weights spread so far (Kish's
    # effective size two thirds of the rows) that a booster on the coreset lost to one on
    # a uniform sample of as many rows on ordinary targets, while the strata still give a
    # skewed target's tail the rows it needs.
    _draw_weight_share = 0.9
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
        y = _checked_target(y, X.shape[0])
        sensitivities, labels = flavour(X, y, w, self.random_state, **self.sensitivity_kwargs)
        self.y_encoded = labels
        return sensitivities

    def _budget_groups(self, labels, s, weights, m):
        # The KDE strata, numbered in target order, are merged into runs owed a draw and
        # budgeted by the rows they stand for (see merged_strata).
        if m is None or self.algorithm not in _TARGET_ORDERED:
            return labels, s
        return merged_strata(labels, weights, m), weights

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
        return checked_result(super().sample(**forwarded), tuple)
