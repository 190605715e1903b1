"""Logistic-regression coresets and the per-class "unified" sensitivity.

The unified sensitivity factorises, class by class, the rows [x | 1] scaled by the
square root of their weights. Besides the per-row bound it can return, per class, the
compact factor D = diag(s) Vt and D_inv = Vt^T diag(1/s): new rows are scored from
D_inv without the build rows, and the factors of several coresets are merged by
factorising their stacked D.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
from scipy.sparse import issparse
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils.validation import _check_sample_weight

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import as_csr_parts, as_float_array, power_of_two_scaled, working_dtype
from tamblewick.core.arraykit import _to_python_obj
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset._indicator_blocks import indicator_block_parts
from tamblewick.core.coreset.common import (
    NON_FINITE_MESSAGE,
    ORTH_SOLVERS,
    check_algorithm,
    sensitivity_error,
    w_dot_X,
)
from tamblewick.core.coreset.kmeans_sampler import estimate_lightweight, sensitivity_lightweight
from tamblewick.core.coreset.linreg_sampler import sensitivity_dm, sensitivity_lrsvd
from tamblewick.core.coreset.qda_sampler import sensitivity_qda
from tamblewick.utils import user_warning

__all__ = [
    "CoresetLG",
    "CoresetLGBinary",
    "estimate_lightweight",
    "estimate_unified",
    "estimate_unified_one",
    "sensitivity_lg_lightweight",
    "sensitivity_lgqda",
    "sensitivity_logit",
    "sensitivity_unified",
    "union_unified",
]

_NO_UNION_INPUT = "No coresets available for union."
_SAME_ALGORITHM = (
    "All provided coresets must have been prepared with the same sensitivity algorithm"
)
# Columns of the Gaussian projection of the logit sensitivity.
_LOGIT_PROJECTIONS = 20


def _check_reg_lambda(reg_lambda: float) -> None:
    # The bounds divide by it; refused on the double before any array arithmetic.
    if reg_lambda == 0:
        raise ZeroDivisionError("float division by zero")


def _class_codes(y):
    """Sorted distinct labels and the position of each row's label among them."""
    y = np.asarray(y)
    if y.ndim == 1 and y.dtype.kind in "iu" and np.can_cast(y.dtype, np.int64):
        # Integer labels are numbered by the engine in two passes, without a sort.
        classes, codes = _engine.arrays.label_codes(np.ascontiguousarray(y, dtype=np.int64))
        return classes.astype(y.dtype, copy=False), codes
    classes, codes = np.unique(y, return_inverse=True)
    return classes, np.ascontiguousarray(codes.reshape(-1), dtype=np.int64)


def _unified_norm_lg(U, w, w_sum, reg_lambda=1.0):
    """The logistic-regression bound 32 / reg_lambda * (2 w / w_sum + ||u||^2) * w_sum,
    row by row (a single value for one row given as a 1-D array)."""
    q = 32 / float(reg_lambda)
    a = (2 * w) / w_sum
    b = np.linalg.norm(U, ord=2, axis=-1) ** 2
    return (q * (a + b)) * w_sum


def _unscaled_factors(D, D_inv, exponents):
    """The factors of [X | 1] from those of [X diag(2^-e) | 1]: D's feature columns times
    2^e, D_inv's feature rows times 2^-e (the intercept keeps its own)."""
    e = np.append(exponents, 0).astype(np.int32)
    return (np.ldexp(np.asarray(D, dtype=np.float64), e[None, :]),
            np.ldexp(np.asarray(D_inv, dtype=np.float64), -e[:, None]))


def _fits(dtype, *arrays) -> bool:
    limit = np.finfo(dtype).max
    return all(a.size == 0 or np.max(np.abs(a)) <= limit for a in arrays)


def sensitivity_unified(X, y, w=None, n_components=None, class_weight=None, reg_lambda=1.0,
                        solver="auto", solver_kwargs=None, use_for_svm_unified=False,
                        return_info=False, dtype=None):
    """Per-class unified sensitivity of the rows of X (float64), with the per-class
    estimation information {label: {"D", "D_inv", "n_components", "w_sum"}} when
    `return_info` is true."""
    check_arg_type("class_weight", class_weight, dict, allow_none=True)
    check_arg_type("solver", solver, str)
    check_arg_type("dtype", dtype, str, allow_none=True)
    reg_lambda = float(reg_lambda)
    # The classes are factorised by the engine in one call, exactly (as `orth` does for
    # both of its solvers), so its solver names are the accepted ones.
    if solver not in ORTH_SOLVERS:
        raise ValueError(f"solver must be one of {list(ORTH_SOLVERS)}, got {solver!r}")
    if n_components is not None and int(n_components) < 1:
        raise ValueError(f"n_components must be a positive integer, got {n_components}")

    n, d = X.shape
    classes, codes = _class_codes(y)
    labels = _to_python_obj(classes)
    # The bound is the same for any scaling of the columns; scaled ones keep its sums in
    # range, and the factors are scaled back below.
    X, exponents = power_of_two_scaled(X)
    # Dense float64 rows in a float32 working type are rounded by the engine as it reads
    # them, to the values of a converted copy, without making one.
    narrowed = (dtype is not None and np.dtype(dtype) == np.float32
                and isinstance(X, np.ndarray) and X.dtype == np.float64)
    if dtype is not None and not narrowed:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    if n == 0:
        return (np.zeros(0), {}) if return_info else np.zeros(0)
    w = _check_sample_weight(w, X, dtype=np.dtype(np.float32) if narrowed else X.dtype)
    if isinstance(class_weight, dict):
        factors = np.array([class_weight.get(c, 1.0) for c in labels], dtype=dtype)
        w = w * factors[codes]
    _check_reg_lambda(reg_lambda)

    # The intercept column is not stacked: the engine appends it to every row it reads.
    # Its type decides the working precision: the caller's dtype, else float64.
    working = np.dtype(dtype) if dtype is not None else np.result_type(X.dtype, np.float64)
    kernel_dtype = working_dtype(working, default=np.float64)
    options = dict(
        n_components=-1 if n_components is None else int(n_components),
        reg_lambda=reg_lambda, svm=bool(use_for_svm_unified), return_info=bool(return_info),
        promote_on_overflow=working != np.float64,
        n_threads=0,  # as many as the thread policy allows
    )
    w_kernel = as_float_array(w, kernel_dtype, ndim=1, name="w")
    if not (return_info or use_for_svm_unified or n_components is not None):
        # One-hot columns: the bound needs only each row's leverage, which a block of
        # disjoint indicators gives in closed form, so the block is never decomposed.
        blocked = indicator_block_parts(X, kernel_dtype)
        if blocked is not None:
            parts, block = blocked
            return _engine.indicators.unified_sensitivity_blocked(
                *parts, codes, len(labels), w_kernel, block, reg_lambda)
    if issparse(X):
        data, indices, indptr, rows, cols = as_csr_parts(X, kernel_dtype)
        sensitivities, factors = _engine.logit.unified_sensitivity_csr(
            data, indices, indptr, rows, cols, codes, len(labels), w_kernel, **options)
    elif narrowed:
        sensitivities, factors = _engine.logit.unified_sensitivity_narrowed(
            as_float_array(X, np.float64, ndim=2), codes, len(labels), w_kernel, **options)
    else:
        x = as_float_array(X, kernel_dtype, ndim=2)
        sensitivities, factors = _engine.logit.unified_sensitivity(
            x, codes, len(labels), w_kernel, **options)
    if not return_info:
        return sensitivities

    order = np.argsort(codes, kind="stable")
    starts = np.searchsorted(codes[order], np.arange(len(labels)))
    w_sums = np.add.reduceat(w[order], starts)
    info = {}
    promoted_before = False
    for label, (D, D_inv, promoted), w_sum in zip(labels, factors, w_sums):
        if exponents is not None:
            # Factors that leave the working type's range in the caller's units move it,
            # and every later class, to float64, as the engine does for unscaled rows.
            D, D_inv = _unscaled_factors(D, D_inv, exponents)
            promoted = promoted or promoted_before or not _fits(kernel_dtype, D, D_inv)
            promoted_before = promoted
        kept = np.dtype(np.float64) if promoted else kernel_dtype
        info[label] = {
            "D": D.astype(kept, copy=False),
            "D_inv": D_inv.astype(kept, copy=False),
            "n_components": int(D.shape[0]),
            "w_sum": w_sum,
        }
    return sensitivities, info


def unified_class_masses(own, groups, weights, names, class_weight=None) -> np.ndarray:
    """The masses the unified sensitivity's classes are budgeted by: each class's weight
    (class weights included) times the largest mass per unit of weight of any class.

    Why: the unified bound of a class sums to its weight times 2 plus the rank of its
    rows, and a small class spans fewer dimensions than the features have only because
    it has fewer rows (wide one-hot data: the rare categories it never meets). Budgeted
    by its own mass, such a class gets fewer rows than its weight's share at every node,
    which is the class a model most needs. With every class of full rank nothing
    changes."""
    own = np.asarray(own, dtype=np.float64)
    mass = np.bincount(groups, weights=np.asarray(weights, dtype=np.float64),
                       minlength=len(own))
    if class_weight:
        mass = mass * np.array([float(class_weight.get(name, 1.0)) for name in names])
    with np.errstate(divide="ignore", invalid="ignore"):
        per_weight = np.where((mass > 0) & (own > 0), own / mass, 0.0)
    top = per_weight.max() if per_weight.size else 0.0
    if not np.isfinite(top) or top <= 0:
        return own
    return np.where(per_weight > 0, mass * top, own)


def estimate_unified(X, y, d_dict, w=None, reg_lambda=1.0):
    """Unified sensitivity of new rows from kept per-class information, in X's type."""
    check_arg_type("d_dict", d_dict, dict)
    n = len(y)
    t = X.dtype
    kernel_dtype = working_dtype(t, default=np.float64)
    if n == 0:
        return np.zeros(0, dtype=kernel_dtype)
    w = _check_sample_weight(w, X, dtype=t)
    classes, codes = _class_codes(y)
    # Every label is looked up before anything is computed, in ascending order.
    records = [d_dict[c] for c in classes]
    d_inv = [np.ascontiguousarray(r["D_inv"].astype(kernel_dtype)) for r in records]
    w_sums = np.array([r["w_sum"] for r in records], dtype=np.float64)
    _check_reg_lambda(float(reg_lambda))
    x = as_float_array(X, kernel_dtype, ndim=2)
    return _engine.logit.unified_estimate(
        x, codes, as_float_array(w, kernel_dtype, ndim=1, name="w"), d_inv, w_sums,
        float(reg_lambda), 0)


def estimate_unified_one(X, y, d_dict, w=None, reg_lambda=1.0) -> float:
    """Unified sensitivity of one row X with label y, in double precision."""
    record = d_dict[y]
    d_inv, w_sum = record["D_inv"], record["w_sum"]
    row = np.hstack([X, 1])
    if w is not None:
        row = row * np.sqrt(w)
    u = row @ np.asarray(d_inv)
    return float(_unified_norm_lg(u, 1 if w is None else w, w_sum=w_sum, reg_lambda=reg_lambda))


def union_unified(c_dicts) -> dict:
    """Merge of the unified information of several coresets: per label, the stacked D of
    the inputs that hold it, factorised again."""
    check_arg_type("c_dicts", c_dicts, list)
    if not c_dicts:
        raise ValueError(_NO_UNION_INPUT)
    labels = set()
    for c_dict in c_dicts:
        labels.update(c_dict.keys())
    out = {}
    for label in labels:
        records = [c_dict[label] for c_dict in c_dicts if label in c_dict]
        w_sum = 0
        for r in records:
            w_sum = w_sum + r["w_sum"]
        # A class whose rows all weigh 0 has no components: it adds nothing to the stack.
        # When no input has any, the merged class has none either.
        held = [r for r in records if np.asarray(r["D"]).shape[0] > 0]
        if not held:
            empty = np.asarray(records[0]["D"])
            out[label] = {"D": empty, "D_inv": np.asarray(records[0]["D_inv"]),
                          "n_components": 0, "w_sum": w_sum}
            continue
        stack = np.vstack([np.asarray(r["D"]) for r in held])
        n_keep = min(int(r["n_components"]) for r in held)
        kept = stack.dtype if stack.dtype in (np.float32, np.float64) else np.dtype(np.float64)
        if not np.isfinite(stack).all():
            raise np.linalg.LinAlgError(NON_FINITE_MESSAGE)
        D, D_inv = _engine.logit.unified_union(
            np.ascontiguousarray(stack, dtype=np.float64), n_keep, float(np.finfo(kept).eps))
        out[label] = {
            "D": D.astype(kept, copy=False),
            "D_inv": D_inv.astype(kept, copy=False),
            "n_components": int(D.shape[0]),
            "w_sum": w_sum,
        }
    return out


def sensitivity_lg_lightweight(X, y=None, w=None, per_feature=False, return_info=False,
                               dtype=None):
    """The k-means lightweight sensitivity with the calling convention of `CoresetLG`."""
    check_arg_type("dtype", dtype, str, allow_none=True)
    return sensitivity_lightweight(X=X, w=w, per_feature=per_feature, return_info=return_info,
                                   dtype=dtype)


def sensitivity_lgqda(X, y, w=None, n_components: Optional[int] = None, priors=None,
                      svd_function="svd", class_weight=None, dtype="float32"):
    """The QDA sensitivity with the calling convention of `CoresetLG`."""
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("svd_function", svd_function, str)
    check_arg_type("class_weight", class_weight, dict, allow_none=True)
    check_arg_type("dtype", dtype, str)
    return sensitivity_qda(X, y, w, n_components=n_components, priors=priors,
                           svd_function=svd_function, class_weight=class_weight, dtype=dtype)


def sensitivity_logit(X, y, w=None, *, sketch_size=None, use_y=True, class_weight=None,
                      dtype="float32"):
    """Approximate square-root leverage of each row of the (weighted) design matrix with
    an intercept, from a CountSketch, plus 1 / the total weight. Draws from NumPy's
    process-wide generator."""
    check_arg_type("class_weight", class_weight, dict, allow_none=True)
    check_arg_type("dtype", dtype, str)
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    X = np.concatenate([X, np.ones((X.shape[0], 1), dtype=dtype)], axis=1)
    # The signs are the classes of the labels as given: weighting the target would turn
    # the two labels into as many values as there are distinct weights.
    labels = y
    if w is not None:
        w = _check_sample_weight(w, X, dtype=X.dtype)
        X, y = w_dot_X(X, y=y, w=w)
    else:
        w = _check_sample_weight(None, X, dtype=X.dtype)
    n, d = X.shape
    if sketch_size is None:
        sketch_size = d ** 2
    elif sketch_size < d ** 2:
        user_warning(f"Sketch size ({sketch_size}) is smaller than d**2 ({d ** 2})")

    buckets = np.random.randint(sketch_size, size=n)
    if use_y:
        signs = LabelBinarizer(neg_label=-1, pos_label=1).fit_transform(labels).ravel()
    else:
        signs = np.random.randint(2, size=n) * 2 - 1
    kernel_dtype = working_dtype(X.dtype, default=np.float64)
    X_sketch = _engine.logit.count_sketch(
        as_float_array(X, kernel_dtype), np.ascontiguousarray(buckets, dtype=np.int64),
        np.ascontiguousarray(signs, dtype=np.float64), int(sketch_size))

    R = np.linalg.qr(X_sketch, mode="r")
    R_inv = np.linalg.pinv(R)
    k = _LOGIT_PROJECTIONS
    g = np.random.normal(loc=0, scale=1 / np.sqrt(k), size=(R.shape[0], k))
    r = R_inv @ g
    Q = X @ r
    return np.linalg.norm(Q, axis=1) + 1 / np.sum(w)


class CoresetLG(CoresetBase):
    """Coreset of logistic regression: unified, QDA or lightweight sensitivities, with
    estimation of new rows and merging of the unified information.

    Drawn for training, each class gets a budget in proportion to the square root of its
    mass: a model learns a rare class from the rows it holds of it, and budgets in
    proportion to the mass (with the unified sensitivity, the weight the class stands
    for) leave it as few rows as a uniform sample does."""

    _coreset_type = "classification"
    _class_budget_exponent = 0.5
    _possible_sensitivities = ["unified", "qda", "lightweight", "lightweight_per_feature"]
    _possible_estimators = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_unions = ["unified"]

    def __init__(self, *, algorithm: str = "unified", enable_estimation: bool = False,
                 random_state=None, **sensitivity_kwargs):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs
        self.enable_estimation = enable_estimation
        self.estimation_params_ = None
        check_algorithm(self, algorithm, enable_estimation)
        self._algorithm = algorithm

    def _class_masses(self, own, groups, weights, names):
        if self.algorithm != "unified":
            return own
        return unified_class_masses(own, groups, weights, names,
                                    self.sensitivity_kwargs.get("class_weight"))

    def _sensitivity_function(self):
        algorithm = self.algorithm
        if algorithm == "unified":
            return sensitivity_unified
        if algorithm == "qda":
            return sensitivity_lgqda
        if algorithm == "lightweight_per_feature":
            self.sensitivity_kwargs["per_feature"] = True
        elif algorithm != "lightweight":
            raise sensitivity_error(self._possible_sensitivities)
        # Class weights do not enter the lightweight sensitivity.
        self.sensitivity_kwargs.pop("class_weight", None)
        return sensitivity_lg_lightweight

    def sensitivity(self, X, y=None, w=None, estimate: bool = False):
        func = self._sensitivity_function()
        algorithm = self.algorithm
        if algorithm in self._possible_estimators:
            self.sensitivity_kwargs["return_info"] = self.enable_estimation
        if estimate:
            self._check_estimation_requirements()
            params = self.estimation_params_
            if algorithm == "unified":
                return estimate_unified(X, y, d_dict=params, w=w)
            if algorithm in ("lightweight", "lightweight_per_feature"):
                return estimate_lightweight(
                    X=X, w=w, mu=params["mu"], w_sum=params["w_sum"], di_sum=params["di_sum"],
                    per_feature=algorithm == "lightweight_per_feature")
            raise NotImplementedError(f"estimation for {algorithm} does not exist")
        result = func(X=X, y=y, w=w, **self.sensitivity_kwargs)
        if not self.enable_estimation:
            return result
        if isinstance(result, tuple):
            sensitivities, self.estimation_params_ = result
            self._estimation_algorithm_used = algorithm
            return sensitivities
        # A sensitivity that came without its information (an array alone) leaves the
        # information kept so far as it is; its elements are never taken for the pair.
        return result

    def compute_sensitivities(self, X, y=None, w=None, estimate: bool = False):
        if X.shape[0] > 0:
            return super().compute_sensitivities(X, y, w, estimate=estimate)
        # No rows: no sensitivity function is called.
        self.sensitivities = np.array([], dtype=float)
        self.n_samples = 0
        return self

    def union(self, coresets):
        check_arg_type("coresets", coresets, list)
        if self.algorithm not in self._possible_unions:
            raise NotImplementedError(f"union for {self.algorithm} does not exist yet")
        if coresets:
            first = coresets[0]
            if any(c.algorithm != first.algorithm for c in coresets) or any(
                    c._estimation_algorithm_used != first._estimation_algorithm_used
                    for c in coresets):
                raise ValueError(_SAME_ALGORITHM)
        if self.algorithm == "unified":
            self.estimation_params_ = union_unified([c.estimation_params_ for c in coresets])
        self.enable_estimation = True
        self._estimation_algorithm_used = self.algorithm
        return self


class CoresetLGBinary(CoresetBase):
    """Coreset of two-class logistic regression: the labels become -1 and +1 and the rows
    are scored as a regression on them ("svd", "dm") or by a sketched leverage ("logit")."""

    _coreset_type = "classification"
    _possible_sensitivities = ["svd", "dm", "logit"]

    def __init__(self, algorithm: str = "svd", random_state=None, **sensitivity_kwargs):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self.is_classification = True
        if algorithm not in self._possible_sensitivities:
            raise sensitivity_error(self._possible_sensitivities)
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None):
        functions = {"svd": sensitivity_lrsvd, "dm": sensitivity_dm, "logit": sensitivity_logit}
        func = functions.get(self.algorithm)
        if func is None:
            raise sensitivity_error(self._possible_sensitivities)
        binarizer = LabelBinarizer(neg_label=-1, pos_label=1)
        signs = binarizer.fit_transform(y)
        if len(binarizer.classes_) > 2:
            raise ValueError("CoresetLGBinary takes two classes, got "
                             f"{len(binarizer.classes_)}: {list(binarizer.classes_)}")
        # Read, not removed: every call applies the same class weights.
        if "class_weight" in self.sensitivity_kwargs:
            class_weight = self.sensitivity_kwargs["class_weight"]
            w = _check_sample_weight(w, X, dtype=X.dtype)
            if isinstance(class_weight, dict):
                classes, codes = _class_codes(y)
                factors = np.array([class_weight.get(c, 1.0) for c in _to_python_obj(classes)])
                w = w * factors[codes]
        kwargs = {k: v for k, v in self.sensitivity_kwargs.items() if k != "class_weight"}
        return func(X, signs.ravel(), w, **kwargs)
