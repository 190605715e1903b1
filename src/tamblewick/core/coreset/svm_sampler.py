"""Support-vector-machine coresets.

EXPERIMENTAL. This module is an unfinished snapshot of code under development, as of
2024-01-29. It is not official library code and is not to be used as such until further
notice; nothing else in the library imports it.

`CoresetSVM` scores rows either by the unified sensitivity in its SVM form ("unified")
or, class by class, by solving a weighted soft-margin linear SVM one class against the
rest and bounding every row of the class from a weighted clustering of its rows
("kmeans").
"""

from __future__ import annotations

import math
from typing import Any, Dict, Union

import numpy as np
from numpy.random import Generator, RandomState
from scipy.optimize import minimize
from sklearn.preprocessing import StandardScaler

from tamblewick import _engine
from tamblewick._argcheck import as_double, check_arg_type
from tamblewick._bridge import as_float_array, rng_to_legacy_random_state
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import sensitivity_error
from tamblewick.core.coreset.logit_sampler import sensitivity_unified
from tamblewick.core.sklearn_extra import kmeans_plusplus_w

__all__ = [
    "CoresetSVM",
    "adv_indexing_roll",
    "compute_optimal_solver_using_scipy",
    "evaluate_svms_per_s",
    "get_analytical_bound",
    "get_analytical_bound_core",
    "gradient",
    "sensitivity_svm_kmeans",
    "sensitivity_svm_unified",
]

# The solver stops early on purpose: the bound needs an objective value near the optimum,
# not the optimum itself.
_SOLVER_TOL = 10.0
_SOLVER_MAX_ITER = 30


def _check_c(C: float) -> None:
    # A negative C rewards misclassified rows and a NaN poisons every bound.
    if not C >= 0:
        raise ValueError(f"C must be a non-negative number, got {C!r}")


class CoresetSVM(CoresetBase):
    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "kmeans"]

    def __init__(self, *, algorithm: str = "unified", random_state: Union[int, Generator] = None,
                 fair: bool = None, **sensitivity_kwargs):
        """Coreset for the SVM classification task.

        Parameters:
            algorithm: the sensitivity algorithm, "unified" (default) or "kmeans".
            random_state: an int creates a random generator seeded with it; a NumPy
                Generator is used directly.
            **sensitivity_kwargs: parameters passed to the sensitivity function.
        """
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.is_classification = True
        self.sensitivity_kwargs = sensitivity_kwargs
        if algorithm not in self._possible_sensitivities:
            raise sensitivity_error(self._possible_sensitivities)

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        algorithm_kwargs = {}
        if self.algorithm == "unified":
            func = sensitivity_svm_unified
        elif self.algorithm == "kmeans":
            func = sensitivity_svm_kmeans
            algorithm_kwargs["random_state"] = self.random_state
        else:
            raise sensitivity_error(self._possible_sensitivities)
        kwargs = {**algorithm_kwargs, **self.sensitivity_kwargs}
        return func(X, y, w, **kwargs)


def sensitivity_svm_unified(X, y, weights=None, C: float = 1.0,
                            **sensitivity_kwargs) -> np.ndarray:
    """The unified sensitivity in its SVM form, with regularisation strength 1 / C.

    C must be the C of the SVM trained later on the coreset. When the coreset serves
    decision-tree models instead, 1.0 is a starting point; larger values such as 10 or
    100 may be tried.
    """
    C = as_double(C)
    _check_c(C)
    reg_lambda = 1.0 / C
    for fixed in ("reg_lambda", "use_for_svm_unified"):
        # The SVM form and its regularisation are this function's to set.
        if fixed in sensitivity_kwargs:
            raise TypeError(f"function() got multiple values for keyword argument '{fixed}'")
    return sensitivity_unified(X, y, weights, reg_lambda=reg_lambda, use_for_svm_unified=True,
                               **sensitivity_kwargs)


def sensitivity_svm_kmeans(X, y, weights=None, random_state: Generator = None,
                           class_weight: Dict[Any, float] = None, C: float = 1.0,
                           fit_intercept: bool = True, use_k_median: bool = False,
                           normalize_data: bool = True, scale_data: bool = True) -> np.ndarray:
    """A bounded sensitivity vector of n_samples entries.

    One class against all the others only: one against one would need a number of runs
    quadratic in the number of classes. Per class, a weighted linear SVM is solved on all
    rows and each row of the class is bounded from a weighted clustering of the class's
    rows, the objective value at the solution and the total weight.

    C must equal the C of the SVM model trained later on the coreset built from these
    sensitivities (nothing checks this). `class_weight` is accepted so that the coreset's
    parameters can extend those of the other classification coresets; it has no effect.
    `random_state` is a Generator (None or an int seed make one); its stream feeds the
    solvers' starting points and, through a legacy RandomState on the same bit generator,
    the seeding of the clusterings, class by class in ascending label order.
    """
    C = as_double(C)
    check_arg_type("class_weight", class_weight, dict, allow_none=True)
    _check_c(C)
    if random_state is None or isinstance(random_state, (int, np.integer)):
        random_state = np.random.default_rng(random_state)
    legacy_random_state = rng_to_legacy_random_state(random_state)

    X = as_float_array(X, np.float64, ndim=2)
    y = np.asarray(y).ravel()
    if y.shape[0] != X.shape[0]:
        raise ValueError(f"y must have one entry per row of X: got {y.shape[0]} for {X.shape[0]}")
    # A NaN label equals no label, not even itself: its rows would never be scored.
    if y.dtype.kind in "fc" and np.isnan(y).any():
        raise ValueError("y must not contain NaN labels")
    if normalize_data:
        norms = np.sqrt((X ** 2).sum(axis=1))
        max_norm = np.max(norms)
        if max_norm > 1:
            X = X / max_norm
    if scale_data:
        X = np.ascontiguousarray(StandardScaler().fit_transform(X, y), dtype=np.float64)

    n_samples = X.shape[0]
    class_labels = np.unique(y)
    if weights is None:
        weights = np.ones(n_samples, dtype=np.float64)
    weights = np.ascontiguousarray(weights, dtype=np.float64).ravel()
    w_sum_all = float(np.sum(weights))
    sensitivities = np.zeros(n_samples, dtype=np.float64)
    for class_label in class_labels:
        idx_class = np.flatnonzero(y == class_label)
        y_class = np.full(n_samples, -1.0)
        y_class[idx_class] = 1.0
        w_opt_class, b_opt_class = compute_optimal_solver_using_scipy(
            X=X, y=y_class, weights=weights, w_sum=w_sum_all, C=C,
            fit_intercept=fit_intercept, random_state=random_state)
        opt_class = evaluate_svms_per_s(X=X, y=y_class, weights=weights, w_sum=w_sum_all,
                                        w_opt=w_opt_class, b_opt=b_opt_class, C=C)
        if len(idx_class) > 0:
            sensitivities[idx_class] = get_analytical_bound(
                X=X[idx_class], opt=opt_class, weights=weights[idx_class],
                w_sum_all=w_sum_all, use_k_median=use_k_median,
                legacy_random_state=legacy_random_state)
    return sensitivities * weights


def compute_optimal_solver_using_scipy(X, y, weights, w_sum, C: float, fit_intercept: bool,
                                       random_state: Generator):
    """
    :param X: A numpy array of nxd excluding the labels.
    :param y: A numpy array containing the labels.
    :param weights: A weight vector with respect to X.
    :param w_sum: Sum of weights.
    :param C: A regularization parameter.
    :param fit_intercept: Whether to fit an intercept.
    :param random_state: pass same random_state for reproducible results.
    :return: The optimal solution of the SVMs problem with respect to X, y and weights using SciPy solver.
    """  # noqa: E501
    C = as_double(C)
    # Converted once, not at every one of the minimiser's evaluations.
    X, y, weights = _problem_arrays(X, y, weights)
    d = X.shape[1]

    if fit_intercept:
        def objective(x, X_train=X, y_train=y):
            return evaluate_svms_per_s(X=X_train, y=y_train, weights=weights, w_sum=w_sum,
                                       w_opt=x[:-1], b_opt=x[-1], C=C)

        def jacobian(x, X_train=X, y_train=y):
            return gradient(X=X_train, y=y_train, weights=weights, w_sum=w_sum, w_opt=x[:-1],
                            b_opt=x[-1], C=C)

        x0 = random_state.random(d + 1)
    else:
        # The bias is held at 0, not solved for and dropped: the objective is evaluated
        # at b = 0 afterwards, and a free-bias solution would overstate it there.
        def objective(x, X_train=X, y_train=y):
            return evaluate_svms_per_s(X=X_train, y=y_train, weights=weights, w_sum=w_sum,
                                       w_opt=x, b_opt=0.0, C=C)

        def jacobian(x, X_train=X, y_train=y):
            return gradient(X=X_train, y=y_train, weights=weights, w_sum=w_sum, w_opt=x,
                            b_opt=0.0, C=C)[:-1]

        x0 = random_state.random(d)
    res = minimize(objective, x0, jac=jacobian, tol=_SOLVER_TOL,
                   options={"disp": False, "maxiter": _SOLVER_MAX_ITER})
    if fit_intercept:
        return res.x[:-1], res.x[-1]
    return res.x, 0.0


def _problem_arrays(X, y, weights):
    return (as_float_array(X, np.float64, ndim=2),
            np.ascontiguousarray(y, dtype=np.float64).ravel(),
            np.ascontiguousarray(weights, dtype=np.float64).ravel())


def _problem(X, y, weights, w_sum, w_opt, b_opt, C):
    X, y, weights = _problem_arrays(X, y, weights)
    return (X, y, weights, np.ascontiguousarray(w_opt, dtype=np.float64).ravel(), float(b_opt),
            float(w_sum), as_double(C))


def evaluate_svms_per_s(X, y, weights, w_sum, w_opt, b_opt, C: float):
    """
    IMPORTANT:
     y **must** contain only values of 1 and -1; if it contains a label with a value of 0 - the hinge will simply be 1.
    """  # noqa: E501
    return _engine.svm.objective(*_problem(X, y, weights, w_sum, w_opt, b_opt, C), n_threads=0)


def gradient(X, y, weights, w_sum, w_opt, b_opt, C: float):
    """
    IMPORTANT:
     y **must** contain only values of 1 and -1; if it contains a label with a value of 0 - the hinge will simply be 1.
    """  # noqa: E501
    return _engine.svm.gradient(*_problem(X, y, weights, w_sum, w_opt, b_opt, C), n_threads=0)


def get_analytical_bound(X, opt, weights, w_sum_all, use_k_median: bool,
                         legacy_random_state: RandomState):
    """Per-row sensitivity bounds of one class's rows: the bounds of the candidate number
    of clusters whose bounds sum lowest (two or three candidates, in ascending order;
    two in a row without improvement end the search)."""
    MIN_K = 3
    n = X.shape[0]
    if n <= 1:
        return np.ones(n, dtype=np.float64)
    start_k = int(2 * np.ceil(np.log(2 * n)))
    start_k = min(start_k, math.ceil(n / 10.0))
    end_k = int(np.ceil(n ** 0.5))
    end_k = max(start_k + 1, end_k)
    num_k = int(2 * np.ceil(np.log(n)))
    if num_k > MIN_K:
        num_k = MIN_K
    k_list = np.unique(np.geomspace(start_k, end_k, num=num_k, dtype=int))

    first_sens, best_sens, best_sum_sens, strike = None, None, np.inf, 0
    for k in k_list:
        sens = get_analytical_bound_core(X=X, opt=opt, k=k, weights=weights,
                                         w_sum_all=w_sum_all, use_k_median=use_k_median,
                                         legacy_random_state=legacy_random_state)
        if first_sens is None:
            first_sens = sens
        sum_sens = np.sum(sens)
        if sum_sens < best_sum_sens:
            best_sum_sens, best_sens, strike = sum_sens, sens, 0
        else:
            strike += 1
        if strike >= 2:
            break
    # Only NaN inputs leave every total NaN; the first candidate's bounds then stand.
    return first_sens if best_sens is None else best_sens


def get_analytical_bound_core(X, opt, k, weights, w_sum_all, use_k_median: bool,
                              legacy_random_state: RandomState):
    """The bound of every row for a weighted k-means++ seeding of k centres (at most
    n^0.6): its distance to its nearest centre against `opt`, and how far its cluster's
    weight falls short of `w_sum_all`, clipped to [0, 1]."""
    n = X.shape[0]
    k = int(min(k, n ** 0.6))
    centers, _centers_ind = kmeans_plusplus_w(
        X=X, n_clusters=k, x_squared_norms=None, random_state=legacy_random_state,
        n_local_trials=None, w=weights, squared=not use_k_median)
    # float32 rows are read as they are; anything else in double precision.
    x = as_float_array(X, np.float32 if np.asarray(X).dtype == np.float32 else np.float64,
                       ndim=2)
    bounds, _labels = _engine.svm.analytical_bound(
        x, np.ascontiguousarray(centers, dtype=np.float64),
        np.ascontiguousarray(weights, dtype=np.float64).ravel(), float(w_sum_all), float(opt),
        n_threads=0)
    return bounds


def adv_indexing_roll(A, r):
    """Every row of A rotated right by its own shift r[i]; negative shifts in r are
    raised by the number of columns, in place."""
    A = np.asarray(A)
    m = A.shape[1]
    if isinstance(r, np.ndarray):
        r[r < 0] += m
        shifts = r
    else:
        shifts = np.asarray(r)
        shifts = np.where(shifts < 0, shifts + m, shifts)
        if isinstance(r, list):
            r[:] = shifts.tolist()
    rows, columns = np.ogrid[:A.shape[0], :m]
    return A[rows, columns - shifts[:, np.newaxis]]
