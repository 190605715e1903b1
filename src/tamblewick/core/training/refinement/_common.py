"""What the leaf refinements share: per leaf, sums of a few value columns over the rows
that reach it, in one engine pass per tree; the regularised Newton step that turns
gradient and hessian sums into leaf values; and the import of the booster libraries."""

from __future__ import annotations

import importlib
from typing import NamedTuple, Tuple

import numpy as np
from packaging.version import Version

from tamblewick import _engine


class LeafSums(NamedTuple):
    sums: np.ndarray  # n_leaves x k: the value columns summed over the usable rows
    rows: np.ndarray  # n_leaves: how many rows reach the leaf
    usable: np.ndarray  # n_leaves: how many of them have finite values in every column


def leaf_sums(leaf_ids, columns, n_leaves: int) -> LeafSums:
    """Sums the rows of `columns` (rows x k, or one column) per leaf id. A row with a NaN
    or an infinity in any column still counts as reaching its leaf but adds nothing to
    the sums, so one bad residual cannot turn a whole leaf into NaN."""
    codes = np.ascontiguousarray(np.asarray(leaf_ids).reshape(-1), dtype=np.int64)
    cols = np.asarray(columns, dtype=np.float64)
    if cols.ndim == 1:
        cols = cols.reshape(-1, 1)
    if cols.ndim != 2 or cols.shape[0] != codes.shape[0]:
        raise ValueError(
            f"expected one row of values per leaf id, got {cols.shape[0]} rows for "
            f"{codes.shape[0]} leaf ids"
        )
    k = cols.shape[1]
    finite = np.isfinite(cols).all(axis=1)
    values = np.empty((codes.shape[0], k + 2), dtype=np.float64)
    values[:, :k] = cols
    values[~finite, :k] = 0.0
    values[:, k] = finite
    values[:, k + 1] = 1.0
    totals = _engine.groupsum.group_sums(codes, values, int(n_leaves))
    return LeafSums(totals[:, :k], totals[:, k + 1], totals[:, k])


def soft_threshold(g: np.ndarray, alpha: float) -> np.ndarray:
    """The L1 term's effect on a gradient sum: shrunk towards zero by alpha, and zero
    when it lies within alpha of zero."""
    return np.sign(g) * np.maximum(np.abs(g) - alpha, 0.0)


def newton_step(
    grad_sum: np.ndarray, hess_sum: np.ndarray, alpha: float, lam: float, lr: float
) -> Tuple[np.ndarray, np.ndarray]:
    """Leaf values -S(G) / (H + lambda) * lr, and where they are defined: a leaf whose
    H + lambda is 0 has no step, and its caller keeps the value it was trained with."""
    denominator = np.asarray(hess_sum, dtype=np.float64) + float(lam)
    defined = denominator != 0
    values = np.zeros_like(denominator)
    np.divide(-soft_threshold(np.asarray(grad_sum, dtype=np.float64), float(alpha)),
              denominator, out=values, where=defined)
    return values * float(lr), defined


def class_columns(labels, n_trees: int) -> np.ndarray:
    """The labels as one column per tree of a round: the labels themselves for a binary
    booster (one tree), one-hot rows for one tree per class. The width follows the
    booster, not the sample, so a sample lacking the top class still fits."""
    y = np.asarray(labels).reshape(-1).astype(np.int64)
    n_classes = 2 if n_trees == 1 else n_trees
    outside = y[(y < 0) | (y >= n_classes)]
    if outside.size:
        raise ValueError(
            f"label {outside[0]} is not a class of the booster (classes 0 to {n_classes - 1})"
        )
    if n_trees == 1:
        return y.astype(np.float64).reshape(-1, 1)
    return np.eye(n_trees)[y]


def older_than(module, release: str) -> bool:
    return Version(module.__version__) < Version(release)


def import_booster(module_name: str):
    """The booster library, or an ImportError that says how to install it."""
    try:
        return importlib.import_module(module_name)
    except ImportError as exc:
        raise ImportError(
            f"leaf refinement needs {module_name}: install it, for instance with "
            "pip install 'tamblewick[boosters]'"
        ) from exc
