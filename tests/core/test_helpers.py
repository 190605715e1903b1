"""Grouping of equal rows."""

import numpy as np
import scipy.sparse as sp

from tamblewick.core.helpers import aggregate_children


def test_equal_rows_grouped_heaviest_first_ties_by_first_occurrence():
    x = np.array([[1.0, 2.0], [0.0, 0.0], [1.0, 2.0], [-0.0, 0.0], [3.0, 3.0]])
    pos, counts = aggregate_children(x, None)
    np.testing.assert_array_equal(pos, [0, 1, 3, 4])  # -0.0 and 0.0 are different rows
    np.testing.assert_array_equal(counts, [2, 1, 1, 1])
    pos, weights = aggregate_children(x, [0.5, 4.0, 0.5, 1.0, 2.0])
    np.testing.assert_array_equal(pos, [1, 4, 0, 3])
    np.testing.assert_array_equal(weights, [4.0, 2.0, 1.0, 1.0])
    # Sparse rows compare by value: a stored -0.0 is no entry at all.
    pos, _ = aggregate_children(sp.csr_matrix(x), None)
    np.testing.assert_array_equal(pos, [0, 1, 4])
    assert len(aggregate_children(np.empty((0, 3)), None)[0]) == 0
