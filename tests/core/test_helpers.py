"""Grouping of equal rows."""

import numpy as np
import pytest
import scipy.sparse as sp

from tamblewick.core.helpers import aggregate_children, align_arrays_by_key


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


@pytest.mark.parametrize("keys, other", [
    (np.array([3, 5, 7]), np.array([7, 3, 9, 3])),
    (np.array(["c", "e", "g"], dtype=object), np.array(["g", "c", "i", "c"], dtype=object)),
])
def test_align_arrays_by_key_keeps_first_group_order(keys, other):
    X = np.array([[70, 71], [30, 31], [90, 91], [33, 34]])
    first, (ind, X_aligned, y_aligned, nothing) = align_arrays_by_key(
        (keys, np.array([0, 1, 2])), (other, X, np.array([70, 30, 90, 33]), None))
    # Keys of the first group that the second lacks drop out; a repeated key of the
    # second group stands for its first row.
    assert ind.tolist() == [keys[0], keys[2]] and nothing is None
    assert X_aligned.tolist() == [[30, 31], [70, 71]] and y_aligned.tolist() == [30, 70]
    assert first[0].tolist() == ind.tolist() and first[1].tolist() == [0, 2]


def test_align_arrays_by_key_without_common_keys():
    first, second = align_arrays_by_key((np.array([1, 2]),), (np.array([], dtype=int), None))
    assert first[0].size == 0 and second[0].size == 0 and second[1] is None
