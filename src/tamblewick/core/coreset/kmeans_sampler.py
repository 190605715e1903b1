"""The k-means coreset: lightweight sensitivities (per row or per feature), their estimate
for new rows from kept statistics, and the practical and offline cluster-based ones."""

import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.utils.validation import _check_sample_weight

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import as_float_array, power_of_two_scaled, working_dtype
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import check_algorithm, is_int
from tamblewick.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

# Below this many rows the lightweight scores are plain weight shares.
_LIGHTWEIGHT_MIN_ROWS = 20

# Inputs of at least this many elements use the engine's threads (within the caller's
# caps); smaller ones run on the calling thread. Results do not depend on the choice.
_PARALLEL_MIN_ELEMENTS = 1 << 20

_LIGHTWEIGHT = ("lightweight", "lightweight_per_feature")


def _threads(X) -> int:
    return 0 if X.size >= _PARALLEL_MIN_ELEMENTS else 1


def _dense(X, dtype=None) -> np.ndarray:
    # X - mu and the distances to the centres are dense whatever X is, so a sparse X
    # is densified once here rather than inside every whole-array step.
    if sp.issparse(X):
        X = X.toarray()
    # Integers keep their precision, as in a double-precision cdist.
    return as_float_array(X, working_dtype(np.asarray(X), dtype, default=np.float64), ndim=2)


def _lightweight_inner_sens(X, w, mu, w_sum=None, di_sum=None, per_feature=False):
    X = _dense(X, w.dtype)
    w = np.ascontiguousarray(w, dtype=X.dtype)
    if w_sum is None:
        w_sum = np.sum(w)
    mu = np.ascontiguousarray(np.ravel(mu), dtype=np.float64)
    totals = None
    if di_sum is not None:
        totals = np.ravel(np.asarray(di_sum, dtype=np.float64))
        if per_feature and totals.size == 1:
            totals = np.full(X.shape[1], totals[0])
    s, computed = _engine.kmeans.lightweight_scores(
        X, w, mu, float(w_sum), totals, bool(per_feature), _threads(X)
    )
    if di_sum is None:
        di_sum = computed if per_feature else computed[0]
    return s, w_sum, di_sum


def sensitivity_lightweight(X, w=None, per_feature=False, return_info=False, dtype=None):
    check_arg_type("dtype", dtype, str, allow_none=True)
    n, d = X.shape
    w = _check_sample_weight(w, X, dtype=X.dtype)
    if n < _LIGHTWEIGHT_MIN_ROWS and not return_info:
        return np.ones(n) / np.sum(w) * w
    Xd = _dense(X, w.dtype)
    w = np.ascontiguousarray(w, dtype=Xd.dtype)
    w_sum = np.sum(w)
    # One engine call, two passes over X: the mean with the scale of X (the scores are the
    # same for any scaling, and X far from 1 is read scaled so that the squared distances
    # stay in range), then the distances.
    s, mu, di_sum = _engine.kmeans.lightweight_fit(
        Xd, w, float(w_sum), bool(per_feature), _threads(Xd)
    )
    if not per_feature:
        di_sum = di_sum[0]
    if n < _LIGHTWEIGHT_MIN_ROWS:
        # So few rows give no useful distance shares, but callers that keep estimation
        # information still need it to score new rows later.
        s = np.ones(n) / np.sum(w) * w
    if return_info:
        return s, {"mu": mu, "w_sum": w_sum, "di_sum": di_sum}
    return s


def estimate_lightweight(X, w, mu, w_sum, di_sum, per_feature=False):
    if sp.issparse(X):
        X = X.toarray()
    X = np.atleast_2d(X)
    w = _check_sample_weight(w, X, dtype=X.dtype)
    w_sum = float(w_sum)
    return _lightweight_inner_sens(
        X=X, w=w, mu=mu, w_sum=w_sum, di_sum=di_sum, per_feature=per_feature
    )[0]


def adjust_centers_ind(centers_ind, n_clusters_actual, n_clusters_planned):
    if n_clusters_actual < n_clusters_planned:
        warnings.warn(
            "Number of actual distinct clusters found ("
            + str(n_clusters_actual)
            + ") smaller than planned ("
            + str(n_clusters_planned)
            + "), possibly due to duplicate points in X. Center indices array will be adjusted.",
            stacklevel=3,
        )
        return centers_ind[:n_clusters_actual]
    return centers_ind


def _cluster_sensitivity(method, X, w, k, dtype, random_state=None):
    """Seeding, nearest-centre assignment and the scores of `method`; the centre indices
    come back uncut."""
    check_arg_type("k", k, int)
    check_arg_type("dtype", dtype, str, allow_none=True)
    n_samples, _ = X.shape
    w = _check_sample_weight(w, X, dtype=X.dtype)
    if k < 1:
        raise ValueError(f"`k` must be a positive int, found {k}")
    # Scaled, the distances stay in range; the engine scales the one term that depends
    # on the scale back.
    X, exponents = power_of_two_scaled(X, per_column=False)
    if dtype is not None:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    centers, centers_ind = kmeans_plusplus_w(X, k, w=w, random_state=random_state)
    Xd = _dense(X)
    scores, closest, cluster_sizes, _, _ = _engine.kmeans.cluster_sensitivity(
        Xd,
        np.ascontiguousarray(centers, dtype=np.float64),
        np.ascontiguousarray(w, dtype=np.float64),
        method,
        k,
        _threads(Xd),
        0 if exponents is None else int(exponents[0]),
    )
    return scores, centers_ind, cluster_sizes.astype(w.dtype, copy=False), closest


def sensitivity_practical(X, w=None, *, k=8, dtype=None, random_state=None):
    sp_, centers_ind, cluster_sizes, closest = _cluster_sensitivity(
        "practical", X, w, k, dtype, random_state)
    return sp_, adjust_centers_ind(centers_ind, len(cluster_sizes), k), cluster_sizes, closest


def sensitivity_offline(X, w=None, *, k=8, dtype=None, random_state=None):
    sp_, centers_ind, cluster_sizes, closest = _cluster_sensitivity(
        "offline", X, w, k, dtype, random_state)
    return sp_, adjust_centers_ind(centers_ind, len(cluster_sizes), k), cluster_sizes, closest


class CoresetKMeans(CoresetBase):
    _coreset_type = "unsupervised"
    _possible_sensitivities = ["lightweight", "lightweight_per_feature", "practical", "offline"]
    _possible_estimators = ["lightweight", "lightweight_per_feature"]

    def __init__(
        self, *, algorithm="lightweight", enable_estimation=False, random_state=None,
        **sensitivity_kwargs,
    ):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self.enable_estimation = enable_estimation
        self.pred_idxs_ = None
        self.cluster_sizes_ = None
        self.center_idxs_ = None
        self.safe_mode = False
        check_algorithm(
            self, algorithm, self.enable_estimation,
            f"`Algorithm` must be one of {self._possible_sensitivities}, found {algorithm}",
        )
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs
        if algorithm in _LIGHTWEIGHT:
            # The lightweight sensitivity has no clusters to count.
            self.sensitivity_kwargs.pop("k", None)
        self.estimation_params_ = None

    @property
    def adds_center_weight(self) -> bool:
        """Whether the sampling puts on the cluster centres the weight their clusters'
        draws lack, so that the weights sum to more than the input's."""
        return self.algorithm not in _LIGHTWEIGHT

    def sensitivity(self, X, y=None, w=None, estimate=False):
        algorithm = self.algorithm
        if algorithm in _LIGHTWEIGHT:
            self.sensitivity_f = sensitivity_lightweight
        elif algorithm == "practical":
            self.sensitivity_f = sensitivity_practical
        elif algorithm == "offline":
            self.sensitivity_f = sensitivity_offline
        else:
            raise ValueError(
                f"`self.algorithm` must be one of {self._possible_sensitivities}, found {algorithm}"
            )
        if algorithm in self._possible_estimators:
            self.sensitivity_kwargs["return_info"] = self.enable_estimation

        if estimate:
            self._check_estimation_requirements()
            params = self.estimation_params_
            return estimate_lightweight(
                X=X, w=w, mu=params["mu"], w_sum=params["w_sum"], di_sum=params["di_sum"],
                per_feature=algorithm == "lightweight_per_feature",
            )

        if algorithm in _LIGHTWEIGHT:
            if algorithm == "lightweight_per_feature":
                self.sensitivity_kwargs["per_feature"] = True
            result = self.sensitivity_f(X, w, **self.sensitivity_kwargs)
            if self.enable_estimation:
                sensitivities, self.estimation_params_ = result
                self._estimation_algorithm_used = algorithm
                return sensitivities
            return result

        n_rows = X.shape[0]
        if self.safe_mode and n_rows < self.sensitivity_kwargs.get("k", 8):
            self.sensitivity_kwargs["k"] = n_rows
        sensitivities, center_idxs, cluster_sizes, pred_idxs = self.sensitivity_f(
            X, w, **self.sensitivity_kwargs, random_state=self._legacy_random_state()
        )
        self.center_idxs_ = center_idxs
        self.cluster_sizes_ = cluster_sizes
        self.pred_idxs_ = pred_idxs
        return sensitivities

    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        if X.shape[0] == 0:
            self.sensitivities = np.array([], dtype=float)
            self.n_samples = 0
            return self
        if not estimate:
            # The base also keeps the rows' weights and count for sampling.
            return super().compute_sensitivities(X, y, w)
        self.sensitivities = self.sensitivity(X, y, w, estimate=estimate)
        self.n_samples = X.shape[0]
        return self

    def union(self, coresets):
        check_arg_type("coresets", coresets, list)
        raise NotImplementedError()

    def sample(
        self, *, coreset_size=None, deterministic_size=None, keep_duplicates=False,
        sum_to_previous=False, order="sort", det_weights_behaviour="keep", **sample_kwargs,
    ):
        check_arg_type("order", order, str, allow_none=True)
        check_arg_type("det_weights_behaviour", det_weights_behaviour, str)
        if coreset_size is not None:
            if not is_int(coreset_size, positive=True):
                raise TypeError(
                    f"`coreset_size` must be None or a positive int, found {coreset_size} "
                    "(resampling is not yet supported for k-Means)"
                )
            m = coreset_size
        else:
            m = self.sample_kwargs["coreset_size"]
            assert m is not None, "sample_kwargs should contain `coreset_size` different than None"
        options = dict(
            deterministic_size=deterministic_size, keep_duplicates=keep_duplicates,
            sum_to_previous=sum_to_previous, det_weights_behaviour=det_weights_behaviour,
            order=order,
        )
        if self.algorithm in _LIGHTWEIGHT:
            return super().sample(coreset_size=m, **options)

        k = len(self.center_idxs_)
        if k >= self.n_samples or k >= m:
            self.sample_info_ = {"size": m}
            return self.center_idxs_, self.cluster_sizes_
        if self.draws_from_sample:
            # The cluster terms of the sensitivity give every cluster about the same share,
            # but one joint draw leaves each cluster's count to chance, and so its weight:
            # a father would misstate every cluster's mass by about a fifth, and each
            # level above it again. Each cluster drawn to its own budget keeps its mass.
            indices, weights = super().sample(coreset_size=m - k, groups=self.pred_idxs_,
                                              **options)
        else:
            indices, weights = super().sample(coreset_size=m - k, **options)
        indices, new_weights = _engine.kmeans.attach_centers(
            np.ascontiguousarray(indices, dtype=np.int64),
            np.ascontiguousarray(weights, dtype=np.float64),
            np.ascontiguousarray(self.pred_idxs_, dtype=np.int64),
            np.ascontiguousarray(self.center_idxs_, dtype=np.int64),
            np.ascontiguousarray(self.cluster_sizes_, dtype=np.float64),
        )
        weight_dtype = np.asarray(weights).dtype
        if weight_dtype.kind == "f":
            new_weights = new_weights.astype(weight_dtype, copy=False)
        return indices, new_weights

    _state_keys = CoresetBase._state_keys | {"center_idxs_", "cluster_sizes_", "pred_idxs_"}

    def to_dict(self, with_important=True, to_list=True, sensi_only=False,
                use_keep_selected_only=True):
        state = super().to_dict(
            with_important=with_important, to_list=to_list, sensi_only=sensi_only,
            use_keep_selected_only=use_keep_selected_only,
        )
        for name in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
            value = getattr(self, name)
            state[name] = np.asarray(value).tolist() if to_list and value is not None else value
        return state

    def set_state(self, state_dict):
        super().set_state(state_dict)
        for name in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
            value = getattr(self, name, None)
            setattr(self, name, np.array(value if value is not None else []))
        return self
