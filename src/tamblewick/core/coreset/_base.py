"""The base of every coreset class: sensitivities, sampling, build, rebuild, saved state.

A subclass supplies `sensitivity(X, y, w)`, one non-negative score per row; the base
stores the scores (`compute_sensitivities`) and samples the coreset from them.

Sampling (run by the engine, one seed drawn from the coreset's Generator per draw):

- Rows are drawn independently, with replacement, with probability proportional to
  their sensitivity. Sensitivities are first made safe as probabilities: +inf becomes a
  very large finite value, NaN, zero and negative values become the machine epsilon of
  their dtype, so every row can be drawn and an all-zero vector is drawn uniformly
  (non-finite or negative values also raise one user warning).
- A draw of row i weighs w_i / (m p_i): the row's input weight divided by its expected
  number of draws. The weighted sum of any per-row quantity over the coreset is thus an
  unbiased estimate of its weighted sum over all rows.
- Repeated draws of a row are merged into one entry with the summed weight, unless
  `keep_duplicates` is set (one entry per draw).
- `deterministic_size` (a share of the size in [0, 1], a row count, or a per-class
  mapping of either) takes that many rows of highest sensitivity whole, with their own
  weight (`det_weights_behaviour="keep"`); the rest of the budget is drawn from the other
  rows. A budget that covers all rows takes them all, each with its own weight.
- Classification (`is_classification`, or `as_classification` with `y_encoded` set):
  classes in `sample_all` are taken whole, outside the budget; `class_size` fixes the
  count of the classes it names (taken from the budget); the remaining budget goes to
  the other classes in proportion to their sensitivity mass (`fair="training"`, or any
  other truthy value; `class_mass` may give that mass per class, as a tree gives a
  father the mass its children found on their data) or to their row counts
  (`fair="cleaning"`), each at least `minimum_size` (as far as it has rows) and, when
  the budget covers one row per class, each at least one row: a class left without a
  draw would be missing from every weighted sum. A subclass may regroup its classes and
  budget the groups by other per-row amounts first (`_budget_groups`: the regression
  coreset's target strata), and may budget the classes by a power of their mass
  (`_class_budget_exponent`, 1 by default). With a falsy `fair` and no `minimum_size`
  they are drawn jointly. Each class is then sampled as above, so the estimate is
  unbiased per class. Without a coreset size only the classes named by `class_size`
  and `sample_all` are sampled.
- A subclass may draw the rows of each class from a mixture (`_draw_weight_share` a,
  0 by default): probability (1 - a) s_i / S + a w_i / W within the class (S and W its
  sensitivity and weight totals), each draw still weighing w_i / (m p_i). Only the
  budgeted draws of classes for training take it; a cleaning draw, a draw with rows
  taken by rank and a draw without classes follow the sensitivities alone.
- Rows that are a sample already (`draws_from_sample`, which a coreset tree sets on its
  fathers, whose rows are their children's coresets) are drawn without replacement:
  draws with replacement would keep falling on the same few rows of a group, so each
  level of a tree would hold fewer distinct rows than the one below. After the rows
  taken by rank, a row owed at least one draw is taken whole, with its own weight, and
  the rest of the budget is drawn systematically in a random order, each drawn row
  weighing w_i / pi_i (pi_i its chance of being drawn): every entry a different row, and
  weighted sums still unbiased per group.
- `sum_to_previous` rescales the weights of each sampled group (the class, or all rows)
  so that they sum to the group's input weight.
- `order="sort"` returns the rows in ascending order; otherwise deterministic rows come
  first, then the draws in the order they were made.
- `coreset_size` may be an int, a share of the rows in (0, 1], or a pair (rounds, size)
  for independent resampling rounds (lists of per-round results).

The same seed gives the same sample on every machine and for every thread count.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Tuple

import numpy as np
import scipy.sparse as sp

from tamblewick import _engine
from tamblewick._bridge import (
    as_generator,
    draw_seed,
    rng_to_legacy_random_state,
    working_dtype,
)
from tamblewick.core.arraykit import to_plain
from tamblewick.core.coreset import _draw_rules, common
from tamblewick.utils import user_warning

__all__ = ["CoresetBase"]

_ESTIMATION_MISSING = (
    "Coreset estimation is not available: build the coreset with enable_estimation=True"
)
_UNSAFE_SENSITIVITIES = (
    "Non-finite or negative sensitivities were replaced by safe values before sampling"
)
# Group array telling the sampler that every row is in its one group.
_ONE_GROUP = np.empty(0, dtype=np.int64)
# Keys of the saved state that hold one value per row (cut to the selection when a node
# keeps only its selected samples).
_ROW_KEYS = ("sensitivities", "w", "y_encoded")
_ARRAY_KEYS = {"idxs": np.int64, "weights": np.float64, "w": np.float64,
               "sensitivities": None, "y_encoded": None, "classes_": None}
_PAIRS = "__pairs__"
# The saved state names the version of its layout; a state of a newer layout than this
# code knows is refused rather than half understood. A state without it is of layout 1.
_STATE_FORMAT_KEY = "state_format"
_STATE_FORMAT = 1


def _estimation_arrays(value):
    """Lists of a saved estimation record (factors, means) as arrays again, so that a
    restored coreset estimates as the one that was saved."""
    if isinstance(value, dict):
        return {k: _estimation_arrays(v) for k, v in value.items()}
    return np.asarray(value) if isinstance(value, list) else value


def _resolve_weights(w, n: int) -> np.ndarray:
    """None -> ones, a number -> that weight for every row, else one float per row."""
    if w is None:
        return np.ones(n, dtype=np.float64)
    if np.ndim(w) == 0:
        return np.full(n, float(w), dtype=np.float64)
    w = np.asarray(w, dtype=np.float64).ravel()
    if w.shape[0] != n:
        raise ValueError(f"w must have one entry per row: {w.shape[0]} != {n}")
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("w must be finite and non-negative")
    return w


def _check_rows(X, y, s) -> None:
    """Non-finite features and a target of another length would give a coreset that
    looks fine and is not. Non-finite features show in the sensitivities of every class
    that reads the features, so only then are the features scanned."""
    if y is not None and np.ndim(y) and len(y) != X.shape[0]:
        raise ValueError(f"y must have one entry per row: {len(y)} != {X.shape[0]}")
    if np.all(np.isfinite(s)):
        return
    values = X.data if sp.issparse(X) else np.asarray(X)
    if values.dtype.kind in "fc" and values.size and not (
            np.isfinite(np.min(values)) and np.isfinite(np.max(values))):
        raise ValueError(common.NON_FINITE_MESSAGE)


def _safe_scale(s: np.ndarray) -> float:
    """The power of two that brings the largest finite sensitivity near 1 when it lies far
    from it (exact, and the same probabilities), so that the sums of the draw neither
    overflow nor lose the rows to the epsilon that stands in for zero; else 1. The
    engine applies it in double as it reads, so float32 sensitivities need no copy."""
    top = s.max() if s.size else 0.0
    if not np.isfinite(top):  # rare: look past the infinities and NaNs
        usable = s[np.isfinite(s) & (s > 0)]
        top = usable.max() if usable.size else 0.0
    if not top > 0:
        return 1.0
    exponent = int(np.frexp(top)[1])
    return 1.0 if abs(exponent) <= 32 else float(np.ldexp(1.0, -exponent))


def _kernel_floats(a) -> np.ndarray:
    """`a` as a contiguous float32 or float64 array, in its own type when it is one."""
    return np.ascontiguousarray(a, dtype=working_dtype(a, default=np.float64))


class CoresetBase:
    """Base of the coreset classes; see the module documentation for the sampling."""

    # The keys a saved state may hold; a subclass that saves more adds its own.
    _state_keys = frozenset({
        "idxs", "weights", "w", "sensitivities", "n_samples", "sample_kwargs", "y_encoded",
        "classes_", "estimation_params_", "_estimation_algorithm_used", "enable_estimation",
        "safe_mode", "keep_selected_only",
    })

    _coreset_type = "unsupervised"
    _possible_sensitivities: List[str] = []
    _possible_estimators: List[str] = []
    _possible_unions: List[str] = []
    enable_estimation = False
    # Set by a coreset tree on the coreset of a father (see the module documentation).
    draws_from_sample = False
    # The share of each class's draw made in proportion to the rows' weights, and the
    # power of their mass the classes are budgeted by (see the module documentation).
    _draw_weight_share = 0.0
    _class_budget_exponent = 1.0

    def __init__(self, coreset_size=None, replace: bool = False, *, random_state=None):
        self.coreset_size = coreset_size
        self.replace = replace
        self.random_state = random_state
        self._algorithm = None
        self.is_classification = self._coreset_type == "classification"
        self.safe_mode = False
        self.keep_selected_only = False
        self.estimation_params_ = None
        self._estimation_algorithm_used = None
        self._reset()

    def _reset(self) -> None:
        self.sensitivities = None
        self.n_samples = 0
        self.idxs = None
        self.weights = None
        self.w = None
        self.sample_kwargs: Dict[str, Any] = {}
        self.sample_info_ = None
        # The sensitivity mass per class that the last draw budgeted the classes by.
        self.class_mass_ = None
        self.y_encoded = None
        self.classes_ = None
        self._y = None
        self._w = None

    # -- properties ------------------------------------------------------------------

    @property
    def algorithm(self):
        return self._algorithm

    @property
    def random_state(self) -> np.random.Generator:
        return self._random_state

    @random_state.setter
    def random_state(self, value) -> None:
        # None becomes a fresh generator here, once, so that every sampler gets one.
        self._random_state = as_generator(value)
        self._seeded = value is not None

    def _legacy_random_state(self):
        """For seedings that want a legacy RandomState: one on the coreset's own bit
        generator when a random state was given (the same seed then gives the same
        coreset, and the seeding's draws advance the coreset's one stream), else None
        (NumPy's process-wide generator, as before)."""
        if not getattr(self, "_seeded", False):
            return None
        return rng_to_legacy_random_state(self._random_state)

    # -- sensitivities ---------------------------------------------------------------

    def sensitivity(self, X, y=None, w=None):
        raise NotImplementedError(f"{type(self).__name__} does not define a sensitivity")

    def compute_sensitivities(self, X, y=None, w=None, estimate: bool = False):
        """Stores `sensitivity(X, y, w)` as `sensitivities`; returns self."""
        # Classes that declare estimators take `estimate`; the others cannot estimate.
        if estimate and not self._possible_estimators:
            raise NotImplementedError(f"{type(self).__name__} cannot estimate sensitivities")
        n = X.shape[0]
        self._w = _resolve_weights(w, n)
        self._y = y
        if self.is_classification and y is not None:
            self._encode_labels(y)
        s = self.sensitivity(X, y, w, estimate=True) if estimate else self.sensitivity(X, y, w)
        s = np.asarray(s).ravel()
        # Checked after the sensitivity, so that the classes that refuse such input
        # themselves keep their own messages.
        _check_rows(X, y, s)
        if s.shape[0] != n:
            raise ValueError(f"sensitivity returned {s.shape[0]} values for {n} rows")
        self.sensitivities = s
        self.n_samples = n
        return self

    def _encode_labels(self, y) -> None:
        classes, codes = np.unique(np.asarray(y).ravel(), return_inverse=True)
        self.classes_ = classes
        self.y_encoded = codes.astype(np.int64)

    def _decode_classes(self, encoded):
        encoded = np.asarray(encoded)
        if self.classes_ is None:
            return encoded
        return np.asarray(self.classes_)[encoded.astype(np.int64)]

    # -- sampling ----------------------------------------------------------------------

    def sample(self, X=None, *, w=None, replace=None, coreset_size=None,
               deterministic_size=None, sample_all=None, class_size=None, minimum_size=None,
               fair="training", order="sort", keep_duplicates=False, sum_to_previous=False,
               as_classification=False, det_weights_behaviour="keep", random_state=None,
               class_mass=None, groups=None) -> Tuple[Any, Any]:
        """Samples the coreset: (indices, weights), indices being positions in the rows
        the sensitivities were computed on. With `X` given, computes its sensitivities
        first and draws `coreset_size` (or the constructor's) rows, one entry per draw
        when `replace` (default: the constructor's flag), merged draws otherwise.
        `class_mass` ({class: mass}) budgets the classes by that sensitivity mass in
        place of the mass of the rows at hand, when it names every class budgeted so.
        `groups` (one label per row), for a coreset without classes, draws each group's
        share of the sensitivity as a budget of its own rather than in one joint draw.
        With `draws_from_sample` set, every entry is a different row."""
        if not isinstance(det_weights_behaviour, str):
            raise TypeError("det_weights_behaviour must be a str")
        if det_weights_behaviour != "keep":
            raise ValueError(f"det_weights_behaviour must be 'keep', got {det_weights_behaviour!r}")
        if order is not None and not isinstance(order, str):
            raise TypeError("order must be a str or None")
        generator = self.random_state if random_state is None else as_generator(random_state)
        if X is not None:
            size = self.coreset_size if coreset_size is None else coreset_size
            if size is None:
                raise ValueError("coreset_size must be given to sample")
            replace = self.replace if replace is None else replace
            s = np.asarray(self.sensitivity(X, None, w)).ravel()
            m = self._resolve_size(size, X.shape[0])
            return self._draw(generator, s, _resolve_weights(w, X.shape[0]), m,
                              deterministic_size=deterministic_size, order=order,
                              keep_duplicates=bool(replace), sum_to_previous=sum_to_previous)

        if self.sensitivities is None:
            raise ValueError("sensitivities are not computed: call compute_sensitivities or "
                             "build first")
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size", self.coreset_size)
        n = len(self.sensitivities)
        labels = None
        if self.y_encoded is not None and (self.is_classification or as_classification):
            labels = np.asarray(self.y_encoded)
        by_group = labels is None and groups is not None
        if by_group:
            labels = np.asarray(groups)
        if coreset_size is None and not (labels is not None and (class_size or sample_all)):
            raise ValueError("coreset_size must be given to sample")

        def draw(m):
            drawn = self._draw(generator, self.sensitivities, self._sampling_weights(n), m,
                               deterministic_size=deterministic_size, labels=labels,
                               class_size=class_size, sample_all=sample_all,
                               minimum_size=minimum_size, fair=fair, order=order,
                               keep_duplicates=keep_duplicates,
                               sum_to_previous=sum_to_previous, class_mass=class_mass,
                               distinct=self.draws_from_sample)
            if by_group:
                # Groups are budgets of one draw, not classes: no mass to carry up a tree.
                self.class_mass_ = None
            return drawn

        self.class_mass_ = None
        if isinstance(coreset_size, (tuple, list)):
            if len(coreset_size) != 2 or not common.is_int(coreset_size[0], positive=False):
                raise TypeError("coreset_size as rounds must be a pair (rounds, size), got "
                                f"{coreset_size!r}")
            per_round = self._resolve_size(coreset_size[1], n)
            draws = [draw(per_round) for _ in range(int(coreset_size[0]))]
            return [d[0] for d in draws], [d[1] for d in draws]
        return draw(None if coreset_size is None else self._resolve_size(coreset_size, n))

    def _sampling_weights(self, n: int) -> np.ndarray:
        for w in (self.w, self._w):
            if w is not None and len(w) == n:
                return _kernel_floats(w)
        return np.ones(n, dtype=working_dtype(np.asarray(self.sensitivities),
                                              default=np.float64))

    @staticmethod
    def _resolve_size(size, n: int) -> int:
        if common.is_percent(size):
            return max(1, int(math.ceil(size * n)))
        if common.is_int(size, positive=False) and size >= 0:
            return int(size)
        raise TypeError(f"coreset_size must be a non-negative int, a share in (0, 1] or a "
                        f"pair (rounds, size), got {size!r}")

    def _draw(self, generator, s, weights, m, *, deterministic_size=None, labels=None,
              class_size=None, sample_all=None, minimum_size=None, fair=None, order="sort",
              keep_duplicates=False, sum_to_previous=False, class_mass=None, distinct=False):
        s = _kernel_floats(s)
        n = s.shape[0]
        dt = s.dtype
        # A finite sum and a non-negative minimum clear the common case in two quick passes
        # (a float32 sum that overflows only takes the exact check).
        with np.errstate(over="ignore"):
            common_case = not n or (np.isfinite(s.sum()) and s.min() >= 0)
        if not common_case:
            if not np.all(np.isfinite(s)) or np.any(s < 0):
                user_warning(_UNSAFE_SENSITIVITIES)
        scale = _safe_scale(s)
        weights = _kernel_floats(weights)
        if labels is None:
            groups = _ONE_GROUP  # every row in one group, without an n-long array
            sizes = np.array([m], dtype=np.int64)
            det = np.array([_draw_rules.count_for(deterministic_size, m, n)], dtype=np.int64)
        else:
            labels, shares = self._budget_groups(labels, s, weights, m)
            groups, sizes, det = self._allocate(
                shares, labels, m, deterministic_size, class_size, sample_all, minimum_size,
                fair, class_mass, weights=weights)
            share = self._draw_weight_share
            if share > 0 and common_case and fair and fair != "cleaning" and not det.any():
                s = _draw_rules.weight_mixture(s, weights, groups, len(sizes), share)
                scale, dt = 1.0, s.dtype
        limits = (float(np.finfo(dt).eps), float(np.finfo(dt).max), scale)
        if distinct:
            idx, wts = _engine.sampling.sample_distinct(
                draw_seed(generator), s, weights, groups, sizes, det, order == "sort", *limits)
        else:
            idx, wts = _engine.sampling.sample_coreset(
                draw_seed(generator), s, weights, groups, sizes, det, bool(keep_duplicates),
                order == "sort", *limits)
        if sum_to_previous and len(idx):
            if not groups.size:
                groups = np.zeros(n, dtype=np.int64)
            g = groups[idx]
            target = np.bincount(groups[groups >= 0], weights=weights[groups >= 0],
                                 minlength=len(sizes))
            got = np.bincount(g, weights=wts, minlength=len(sizes))
            scale = np.divide(target, got, out=np.ones_like(target), where=got > 0)
            wts = wts * scale[g]
        return idx, wts

    def _budget_groups(self, labels, s, weights, m):
        """The groups that share the budget of `m` rows and the per-row amounts their
        budgets are in proportion to: the classes and their sensitivity mass."""
        return labels, s

    def _allocate(self, s, labels, m, deterministic_size, class_size, sample_all,
                  minimum_size, fair, class_mass=None, weights=None):
        """Per-class groups and budgets; classes are named by their decoded labels."""
        labels = np.asarray(labels)
        if labels.dtype.kind in "iu" and np.can_cast(labels.dtype, np.int64):
            # The encoded labels: numbered by the engine in two passes, without a sort.
            codes, groups = _engine.arrays.label_codes(np.ascontiguousarray(labels, np.int64))
        else:
            codes, groups = np.unique(labels, return_inverse=True)
        groups = groups.astype(np.int64).reshape(-1)
        names = list(self._decode_classes(codes)) if self.is_classification else list(codes)
        counts = np.bincount(groups, minlength=len(names)).astype(np.int64)
        sizes, whole, fixed, rest = _draw_rules.fixed_class_sizes(names, counts, class_size,
                                                                 sample_all)
        if m is not None and rest:
            budget = max(0, int(m) - int(sizes[fixed].sum()))
            if fair or minimum_size is not None:
                floors = _draw_rules.class_floors(minimum_size, names, rest)
                scores = s
                if fair != "cleaning":
                    scores = self._budget_scores(s, groups, counts, names, rest, class_mass,
                                                 weights)
                sizes[rest] = _draw_rules.shared_budgets(scores, groups, len(names), rest,
                                                         floors, budget, fair == "cleaning")
            else:
                groups, sizes, names = _draw_rules.joint_rest(groups, sizes, names, rest,
                                                              budget)
        det = _draw_rules.deterministic_counts(deterministic_size, sizes, names, whole)
        groups = np.ascontiguousarray(groups, dtype=np.int64)
        return groups, sizes, det

    def _class_masses(self, own, groups, weights, names):
        """The mass each class is budgeted by, from the sensitivity mass its rows hold
        (`own`, one entry per class of `names`)."""
        return own

    def _budget_scores(self, s, groups, counts, names, rest, class_mass, weights=None):
        """The scores the classes are budgeted by: the rows' sensitivities, or, with a
        mass given for every budgeted class, one score per row that sums to the given
        mass over its class. Records the mass per class either way (`class_mass_`).

        A coreset built from other coresets' samples (a father in a tree) sees a class
        of few rows as having little mass (the unified bound grows with the rank of the
        class's rows, and few rows span few dimensions), so its share would shrink
        level by level. The mass the samples' own coresets found on their data does not
        shrink."""
        own, keys = _draw_rules.class_sensitivity_mass(s, groups, names)
        budgeted = own
        if weights is not None:
            budgeted = np.asarray(self._class_masses(own, groups, weights, keys),
                                  dtype=np.float64)
        scores, self.class_mass_ = _draw_rules.budget_scores(
            s, groups, counts, keys, rest, own, budgeted, class_mass,
            self._class_budget_exponent)
        return scores

    # -- build and rebuild -------------------------------------------------------------

    def build(self, X=None, y=None, w=None, new_state=None, *, from_coresets=None,
              coreset_size=None, deterministic_size=None, sample_all=None, class_size=None,
              minimum_size=None, fair="training", class_weight=None, class_mass=None,
              **sample_kwargs):
        """Sensitivities (restored from `new_state`, else computed on X), then the sample;
        leaves `idxs`, `weights` and `w` set and returns (idxs, weights). `class_mass`
        is handed to the sampling (not kept among the sampling parameters)."""
        if X is not None and X.shape[0] == 0:
            raise ValueError("X must hold at least one row to build a coreset")
        if common.is_int(coreset_size, positive=False) and coreset_size == 0:
            raise ValueError("coreset_size must be positive, got 0")
        self._prepare(X, y, w, new_state, class_weight)
        if from_coresets and self.algorithm in self._possible_unions and all(
                getattr(c, "estimation_params_", None) is not None for c in from_coresets):
            # A father then estimates for all of its children's rows, not only their samples.
            self.union(from_coresets)
        return self._select(dict(coreset_size=coreset_size, deterministic_size=deterministic_size,
                                 sample_all=sample_all, class_size=class_size,
                                 minimum_size=minimum_size, fair=fair, **sample_kwargs),
                            class_mass)

    def rebuild(self, X=None, y=None, w=None, new_state=None, idxs_removed=None, *,
                coreset_size=None, deterministic_size=None, sample_all=None, class_size=None,
                minimum_size=None, fair=True, class_weight=None, iterative_threshold=0.1,
                resample_threshold=0.1, n_iter=50, sample_per_iter=0.1, random_state=None,
                class_mass=None, **sample_kwargs):
        """Samples again on the rows that remain (X, y, w are those rows; `idxs_removed`
        names what left). The sensitivities are recomputed or restored from `new_state`,
        and the draw continues the coreset's random stream. The threshold and iteration
        options are accepted for callers that pass them; the resample is always whole."""
        if random_state is not None:
            self.random_state = random_state
        self._prepare(X, y, w, new_state, class_weight)
        return self._select(dict(coreset_size=coreset_size, deterministic_size=deterministic_size,
                                 sample_all=sample_all, class_size=class_size,
                                 minimum_size=minimum_size, fair=fair, **sample_kwargs),
                            class_mass)

    def _prepare(self, X, y, w, new_state, class_weight) -> None:
        # The weights a built coreset saved carry its class weights already; applying
        # them again would square the factors.
        weighted = False
        if new_state:
            self.set_state(new_state)
            n = self.n_samples if X is None else X.shape[0]
            if self.sensitivities is None or len(self.sensitivities) != n:
                raise ValueError("new_state does not hold one sensitivity per row of X")
            if self.is_classification and y is not None:
                self._encode_labels(y)
            if y is not None:
                self._y = y
            if w is not None or self.w is None:
                self._w = _resolve_weights(w, n)
            else:
                self._w = np.asarray(self.w, dtype=np.float64)
                weighted = True
        else:
            if X is None:
                raise ValueError("X must be given when no new_state is")
            self.compute_sensitivities(X, y, w)
        weights = np.array(self._w, dtype=np.float64)
        if class_weight is not None and self.y_encoded is not None and not weighted:
            weights = weights * self._class_factors(class_weight, weights)
        self.w = weights

    def _class_factors(self, class_weight, weights) -> np.ndarray:
        labels = self._decode_classes(self.y_encoded)
        if isinstance(class_weight, str):
            if class_weight != "balanced":
                raise ValueError(f"class_weight must be a dict or 'balanced', got {class_weight!r}")
            _, inverse = np.unique(labels, return_inverse=True)
            per_class = np.bincount(inverse, weights=weights)
            factors = weights.sum() / (len(per_class) * per_class)
            return factors[inverse]
        if not isinstance(class_weight, dict):
            raise TypeError("class_weight must be a dict or 'balanced', got "
                            f"{type(class_weight).__name__}")
        uniques, inverse = np.unique(labels, return_inverse=True)
        factors = np.array([float(class_weight.get(u, 1.0)) for u in uniques], dtype=np.float64)
        return factors[inverse]

    def _select(self, sampling: Dict[str, Any], class_mass=None):
        self.sample_kwargs = dict(sampling)
        # Only where given: samplers of their own take no class mass.
        extra = {} if class_mass is None else {"class_mass": class_mass}
        idxs, weights = self.sample(**sampling, **extra)
        self.idxs = np.asarray(idxs, dtype=np.int64)
        self.weights = np.asarray(weights, dtype=np.float64)
        return self.idxs, self.weights

    def compute_sample(self, X, y=None, w=None, **sampling):
        self.compute_sensitivities(X, y, w)
        return self.sample(**sampling)

    # -- selection accessors -----------------------------------------------------------

    def get_index_weights(self):
        return self.idxs, self.weights

    def get_sensitivities_selected(self):
        return np.asarray(self.sensitivities)[np.asarray(self.idxs, dtype=np.int64)]

    def get_y_decoded_selected(self):
        if self.y_encoded is None:
            raise ValueError("the coreset holds no labels")
        selected = np.asarray(self.idxs, dtype=np.int64)
        return self._decode_classes(np.asarray(self.y_encoded)[selected])

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        """The rows to review first: the `size` rows of highest sensitivity, the
        `class_size[c]` highest of each named class and every row of the `sample_all`
        classes, merged and ordered by descending sensitivity (ties by position).
        Returns (positions, sensitivities)."""
        if self.sensitivities is None:
            raise ValueError("sensitivities are not computed")
        s = np.ascontiguousarray(self.sensitivities, dtype=np.float64)
        n = len(s)
        picked = []
        if size is not None:
            if not common.is_int(size, positive=False):
                raise TypeError(f"size must be an int, got {size!r}")
            picked.append(_engine.sampling.top_rows(
                s, np.zeros(n, dtype=np.int64), np.array([size], dtype=np.int64)))
        if class_size or sample_all:
            if self.y_encoded is None:
                raise ValueError("class_size and sample_all need a coreset with labels")
            codes, groups = np.unique(self.y_encoded, return_inverse=True)
            names = self._decode_classes(codes) if self.is_classification else codes
            sizes = np.zeros(len(codes), dtype=np.int64)
            wanted = [] if sample_all is None else list(sample_all)
            for g, name in enumerate(names):
                if name in wanted:
                    sizes[g] = -1
                elif class_size and name in class_size:
                    sizes[g] = int(class_size[name])
            picked.append(_engine.sampling.top_rows(s, groups.astype(np.int64), sizes))
        if not picked:
            return np.array([], dtype=np.int64), np.array([], dtype=s.dtype)
        chosen = np.unique(np.concatenate(picked))
        ranked = np.where(np.isnan(s[chosen]), -np.inf, s[chosen])
        chosen = chosen[np.lexsort((chosen, -ranked))]
        return chosen, np.asarray(self.sensitivities)[chosen]

    # -- saved state -------------------------------------------------------------------

    def to_dict(self, with_important: bool = True, to_list: bool = True,
                sensi_only: bool = False, use_keep_selected_only: bool = True) -> Dict[str, Any]:
        """The coreset state: selection, sensitivities, labels, sampling parameters and
        estimation information (the random state is not saved). With `to_list`, plain
        lists and numbers in place of arrays; estimation information keyed by class is
        written as [label, record] pairs, so that a JSON round trip keeps integer labels."""
        state: Dict[str, Any] = {
            _STATE_FORMAT_KEY: _STATE_FORMAT,
            "sensitivities": self.sensitivities,
            "n_samples": self.n_samples,
        }
        if not sensi_only:
            if with_important:
                state["idxs"] = self.idxs
                state["weights"] = self.weights
            state.update({
                "w": self.w,
                "sample_kwargs": dict(self.sample_kwargs),
                "y_encoded": self.y_encoded,
                "classes_": self.classes_,
                "estimation_params_": self.estimation_params_,
                "_estimation_algorithm_used": self._estimation_algorithm_used,
                "enable_estimation": self.enable_estimation,
                "safe_mode": self.safe_mode,
                "keep_selected_only": self.keep_selected_only,
            })
        if use_keep_selected_only and self.keep_selected_only and self.idxs is not None:
            selected = np.asarray(self.idxs, dtype=np.int64)
            for key in _ROW_KEYS:
                if state.get(key) is not None:
                    state[key] = np.asarray(state[key])[selected]
            state["n_samples"] = len(selected)
            if "idxs" in state:
                state["idxs"] = np.arange(len(selected), dtype=np.int64)
        if to_list:
            params = state.get("estimation_params_")
            if isinstance(params, dict):
                state["estimation_params_"] = {_PAIRS: [[k, v] for k, v in params.items()]}
            state = to_plain(state)
        return state

    def _check_state(self, state_dict: Dict[str, Any]) -> None:
        # A saved state restores data, never behaviour: only the declared keys are set,
        # so a state cannot replace a method or any other attribute.
        if not isinstance(state_dict, dict):
            raise TypeError(
                f"A saved coreset state must be a dict, got {type(state_dict).__name__}")
        unknown = sorted(str(k) for k in state_dict
                         if k not in self._state_keys and k != _STATE_FORMAT_KEY)
        if unknown:
            raise ValueError(f"The saved coreset state holds unknown keys: {', '.join(unknown)}")
        version = state_dict.get(_STATE_FORMAT_KEY, 1)
        if type(version) is not int or not 1 <= version <= _STATE_FORMAT:
            raise ValueError(
                f"The saved coreset state has {_STATE_FORMAT_KEY} {version!r}; this version "
                f"reads formats 1 to {_STATE_FORMAT}"
            )

    def set_state(self, state_dict: Dict[str, Any]):
        """Restores every key of a saved state into the attribute of the same name; keys
        other than the declared ones, and a newer state format, are refused."""
        self._check_state(state_dict)
        for key, value in state_dict.items():
            if key == _STATE_FORMAT_KEY:
                continue
            if key in _ARRAY_KEYS and value is not None:
                value = np.asarray(value) if _ARRAY_KEYS[key] is None else np.asarray(
                    value, dtype=_ARRAY_KEYS[key])
            elif key == "estimation_params_" and isinstance(value, dict) and _PAIRS in value:
                value = {(tuple(k) if isinstance(k, list) else k): _estimation_arrays(v)
                         for k, v in value[_PAIRS]}
            setattr(self, key, value)
        return self

    @classmethod
    def from_dict(cls, state_dict=None, coreset_params=None, /, **kwargs):
        """A coreset of this class built with keyword arguments only, restored from a
        saved state."""
        obj = cls(**{**(coreset_params or {}), **kwargs})
        obj.set_state(state_dict or {})
        return obj

    def clear(self) -> None:
        """Forgets sensitivities, selection and labels; keeps parameters and random state."""
        self._reset()

    def release_rows(self) -> None:
        """Lets go of what a finished build holds per input row and no longer needs: the
        labels and weights it was handed, and, when only the selected samples are kept,
        the state of the rows it did not select (its saved form keeps no more). A tree
        holds one coreset per node, so this is what keeps its memory from growing with
        every chunk."""
        self._y = None
        self._w = None
        if not self.keep_selected_only or self.idxs is None:
            return
        selected = np.asarray(self.idxs, dtype=np.int64)
        if self.n_samples == len(selected) and np.array_equal(
                selected, np.arange(len(selected))):
            return
        for key in _ROW_KEYS:
            value = getattr(self, key)
            if value is not None:
                setattr(self, key, np.asarray(value)[selected])
        self.n_samples = len(selected)
        self.idxs = np.arange(len(selected), dtype=np.int64)

    # -- estimation hooks --------------------------------------------------------------

    def _check_estimation_requirements(self) -> None:
        if not self.enable_estimation or self.estimation_params_ is None:
            raise ValueError(_ESTIMATION_MISSING)

    def union(self, coresets):
        raise NotImplementedError(f"union for {self.algorithm} does not exist yet")

    def w_dot_X(self, X, y=None, w=None):
        """The rows of X scaled by sqrt(w) (X itself when w is None), one matrix."""
        if w is None:
            return X
        return common.safe_mv(X if sp.issparse(X) else np.asarray(X),
                              np.sqrt(np.asarray(w, dtype=np.float64).ravel()))
