"""Leaf refinement of a fitted scikit-learn regression tree: each leaf that the refinement
sample reaches gets the weighted mean target of its rows."""

import numpy as np

from tamblewick.core.training.refinement._common import leaf_sums


def refine_tree(model, X, y, weights=None):
    y = np.asarray(y, dtype=np.float64)
    if y.ndim != 1:
        raise ValueError(f"refine_tree needs one target per row, got an array of shape {y.shape}")
    values = model.tree_.value
    if values.shape[1:] != (1, 1):
        raise ValueError("refine_tree refines trees with one regression output")
    w = np.ones(len(y)) if weights is None else np.asarray(weights, dtype=np.float64)
    leaf_ids = model.apply(X)
    totals = leaf_sums(leaf_ids, np.column_stack([w * y, w]), len(values))
    # Ascending leaf id, so a leaf whose weights sum to zero fails after the ones before it.
    for leaf in np.flatnonzero(totals.usable > 0):
        weighted_sum, weight = totals.sums[leaf]
        if weight == 0:
            raise ZeroDivisionError("Weights sum to zero, can't be normalized")
        values[leaf] = weighted_sum / weight
    return model
