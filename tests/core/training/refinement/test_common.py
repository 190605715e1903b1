import numpy as np
import pytest

from tamblewick.core.training.refinement._common import class_columns, leaf_sums, newton_step


def test_leaf_sums_count_every_row_and_sum_the_finite_ones():
    leaf_ids = np.array([2, 0, 2, 2, 3])
    columns = np.array([[1.0, 10.0], [2.0, 20.0], [np.nan, 1.0], [3.0, 30.0], [np.inf, 4.0]])
    totals = leaf_sums(leaf_ids, columns, 5)
    np.testing.assert_array_equal(totals.sums, [[2, 20], [0, 0], [4, 40], [0, 0], [0, 0]])
    np.testing.assert_array_equal(totals.rows, [1, 0, 3, 1, 0])
    np.testing.assert_array_equal(totals.usable, [1, 0, 2, 0, 0])


@pytest.mark.parametrize(
    "leaf_ids, columns, n_leaves, message",
    [
        ([0, 1], np.ones((3, 1)), 2, "one row of values per leaf id"),
        ([0, 2], np.ones((2, 1)), 2, "not below n_groups"),
    ],
)
def test_leaf_sums_refuse_inputs_that_do_not_fit(leaf_ids, columns, n_leaves, message):
    with pytest.raises(ValueError, match=message):
        leaf_sums(np.array(leaf_ids), columns, n_leaves)


@pytest.mark.parametrize(
    "grad_sum, alpha, step",
    [(-3.0, 1.0, 2.0), (-1.0, 1.0, 0.0), (0.5, 1.0, 0.0), (-0.5, 1.0, 0.0), (3.0, 1.0, -2.0),
     (0.3, 0.0, -0.3)],
)
def test_l1_term_shrinks_gradient_sums_towards_zero(grad_sum, alpha, step):
    values, defined = newton_step(np.array([grad_sum]), np.array([1.0]), alpha, 0.0, 1.0)
    assert defined[0] and values[0] == pytest.approx(step)


def test_step_is_undefined_without_hessian_and_l2_term():
    values, defined = newton_step(np.array([1.0, 1.0]), np.array([0.0, 1.0]), 0.0, 0.0, 0.5)
    assert defined.tolist() == [False, True] and values[1] == -0.5


def test_class_columns_follow_the_booster_not_the_sample():
    np.testing.assert_array_equal(class_columns(np.array([0.0, 1.0]), 3),
                                  [[1, 0, 0], [0, 1, 0]])
    np.testing.assert_array_equal(class_columns(np.array([1, 0]), 1), [[1], [0]])
    with pytest.raises(ValueError, match="label 2 is not a class"):
        class_columns(np.array([0, 2]), 1)
