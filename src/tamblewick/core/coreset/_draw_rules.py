"""The rules by which a coreset's draw shares its budget: the rows taken by rank, the
per-class budgets (classes taken whole, fixed counts, the rest in proportion to their
mass or row counts, with floors) and the weight mixture that a class's rows may be
drawn from. Plain functions of the arrays they are given; `CoresetBase` calls them, and
its module's notes say what the rules are for."""

from __future__ import annotations

import math
import numbers
from typing import List, Sequence, Set, Tuple

import numpy as np

from tamblewick import _engine
from tamblewick.core.coreset import common


def count_for(spec, budget: int, n_rows: int) -> int:
    """A share of `budget` (float in [0, 1]) or a count, capped at the budget."""
    if spec is None:
        return 0
    if isinstance(spec, (float, np.floating)):
        if not 0 <= spec <= 1:
            raise ValueError(f"deterministic_size as a share must lie in [0, 1], got {spec}")
        return min(budget, int(math.floor(spec * budget + 1e-9)))
    if isinstance(spec, numbers.Integral) and not isinstance(spec, bool) and spec >= 0:
        return min(budget, int(spec), n_rows)
    raise TypeError(f"deterministic_size must be None, a share, a count or a mapping, got {spec!r}")


def weight_mixture(s, weights, groups, n_groups: int, share: float) -> np.ndarray:
    """Per-row draw scores (1 - share) s_i / S_g + share w_i / W_g, S_g and W_g the
    sensitivity and weight totals of the row's group, so that they sum to 1 in every
    group. A group without sensitivity mass is drawn by weight, one without weight by
    sensitivity. `s` is finite and non-negative."""
    s64 = np.asarray(s, dtype=np.float64)
    w64 = np.asarray(weights, dtype=np.float64)
    s_total = np.bincount(groups, weights=s64, minlength=n_groups)[groups]
    w_total = np.bincount(groups, weights=w64, minlength=n_groups)[groups]
    by_s = np.divide(s64, s_total, out=np.zeros_like(s64), where=s_total > 0)
    by_w = np.divide(w64, w_total, out=np.zeros_like(s64), where=w_total > 0)
    a = np.where(s_total > 0, np.where(w_total > 0, share, 0.0), 1.0)
    return (1.0 - a) * by_s + a * by_w


def _lookup(mapping, name, default=None):
    try:
        return mapping.get(name, default)
    except TypeError:  # an unhashable label
        return default


def fixed_class_sizes(names: list, counts: np.ndarray, class_size, sample_all):
    """(sizes, whole, fixed, rest): the classes of `sample_all` taken whole, those whose
    count `class_size` fixes (at most their rows), with their sizes, and the classes
    left to share the rest of the budget (size 0 here)."""
    n_groups = len(names)
    whole: Set[int] = set()
    if sample_all is not None:
        wanted = list(sample_all)
        whole = {g for g in range(n_groups) if names[g] in wanted}
    sizes = np.zeros(n_groups, dtype=np.int64)
    fixed: List[int] = []
    for g in range(n_groups):
        if g in whole:
            sizes[g] = counts[g]
            continue
        k = None if class_size is None else _lookup(class_size, names[g])
        if k is not None:
            if not common.is_int(k, positive=False) or k < 0:
                raise TypeError(f"class_size of class {names[g]!r} must be a non-negative "
                                f"int, got {k!r}")
            sizes[g] = min(int(k), counts[g])
            fixed.append(g)
    rest = [g for g in range(n_groups) if g not in whole and g not in fixed]
    return sizes, whole, fixed, rest


def class_floors(minimum_size, names: list, rest: Sequence[int]) -> np.ndarray:
    """The least rows of each class of `rest`: `minimum_size` per class (a mapping) or
    for all; 0 without it."""
    def floor_of(name) -> int:
        if minimum_size is None:
            return 0
        if isinstance(minimum_size, dict):
            return int(_lookup(minimum_size, name, 0))
        return int(minimum_size)

    return np.array([floor_of(names[g]) for g in rest], dtype=np.int64)


def shared_budgets(scores, groups: np.ndarray, n_groups: int, rest: Sequence[int],
                   floors: np.ndarray, budget: int, by_rows: bool) -> np.ndarray:
    """The budgets of the classes of `rest` out of `budget`: in proportion to their
    row counts (`by_rows`) or to the `scores` of their rows, each at least its floor."""
    position = np.full(n_groups, -1, dtype=np.int64)
    position[rest] = np.arange(len(rest))
    return _engine.sampling.class_budgets(scores, position[groups], floors, budget, by_rows)


def joint_rest(groups: np.ndarray, sizes: np.ndarray, names: list, rest: Sequence[int],
               budget: int) -> Tuple[np.ndarray, np.ndarray, list]:
    """The classes of `rest` drawn jointly: their rows in one more group (named None)
    with the budget, at most their rows; their own groups stay empty."""
    joint = len(names)
    in_rest = np.isin(groups, rest)
    groups = np.where(in_rest, joint, groups)
    sizes = np.append(sizes, min(budget, int(in_rest.sum())))
    return groups, sizes, names + [None]


def deterministic_counts(deterministic_size, sizes: np.ndarray, names: list,
                         whole: Set[int]) -> np.ndarray:
    """The rows taken by rank out of each group's size: `deterministic_size` for all
    groups or per class name; none for the classes taken whole."""
    det = np.zeros(len(sizes), dtype=np.int64)
    for g in range(len(sizes)):
        if g in whole:
            continue
        spec = deterministic_size
        if isinstance(deterministic_size, dict):
            spec = None if names[g] is None else _lookup(deterministic_size, names[g])
        det[g] = count_for(spec, int(sizes[g]), int(sizes[g]))
    return det


def class_sensitivity_mass(s, groups: np.ndarray, names: list) -> Tuple[np.ndarray, list]:
    """The sensitivity mass of each class's rows (non-finite and non-positive scores
    count 0) and the classes' names as plain values, the keys of a class mass."""
    s64 = np.asarray(s, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        own = np.bincount(groups, weights=np.where(np.isfinite(s64) & (s64 > 0), s64, 0.0),
                          minlength=len(names))
    keys = [name.item() if isinstance(name, np.generic) else name for name in names]
    return own, keys


def budget_scores(s, groups: np.ndarray, counts: np.ndarray, keys: list, rest: Sequence[int],
                  own: np.ndarray, budgeted: np.ndarray, class_mass, exponent: float):
    """(scores, mass): the per-row scores the classes are budgeted by, and the mass
    recorded per class. The scores are the rows' sensitivities scaled to the `budgeted`
    mass of their class (the sensitivities themselves when `budgeted` is `own`), or,
    with `class_mass` naming a usable mass for every class of `rest`, one score per row
    that sums to the given mass over its class; with an `exponent` other than 1 the
    classes are budgeted by that power of their mass instead."""
    mass = dict(zip(keys, budgeted.tolist()))
    given = None
    if class_mass:
        given = [class_mass.get(keys[g]) for g in rest]
        if any(v is None or not np.isfinite(v) or v < 0 for v in given) or not any(given):
            given = None
    if given is None:
        per_class = budgeted
        if budgeted is own:
            scores = s
        else:
            factor = np.divide(budgeted, own, out=np.ones_like(own), where=own > 0)
            scores = np.asarray(s, dtype=np.float64) * factor[groups]
    else:
        per_class = np.zeros(len(keys), dtype=np.float64)
        per_class[rest] = given
        for g, v in zip(rest, given):
            mass[keys[g]] = float(v)
        scores = (per_class / np.maximum(counts, 1))[groups]
    # Relative to the largest, so that the power neither overflows nor underflows; a
    # mass out of range keeps the budgets of the masses themselves.
    top = per_class[rest].max()
    if exponent == 1 or not (np.isfinite(top) and top > 0):
        return scores, mass
    powered = np.where(per_class > 0, (per_class / top) ** exponent, 0.0)
    return (powered / np.maximum(counts, 1))[groups], mass
