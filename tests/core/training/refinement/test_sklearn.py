import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from tamblewick.core.training.refinement.sklearn import refine_tree


@pytest.fixture
def tree():
    """Depth 2 on one feature: leaves 2, 3, 5, 6 hold x < 1.5, < 3.5, < 5.5 and the rest."""
    X = np.arange(8, dtype=float).reshape(-1, 1)
    return DecisionTreeRegressor(max_depth=2).fit(X, [0, 0, 10, 10, 20, 20, 30, 30])


def values(model):
    return model.tree_.value[:, 0, 0].copy()


@pytest.mark.parametrize(
    "x, y, weights, expected",
    [
        ([0, 1, 0.5], [1, 2, 6], None, 3.0),
        ([0, 1], [1, 3], [1, 3], 2.5),
        # A row whose target is not finite does not count.
        ([0, 1, 0.5], [1, np.nan, 5], None, 3.0),
    ],
)
def test_reached_leaf_gets_the_weighted_mean_target(tree, x, y, weights, expected):
    before = values(tree)
    X = np.array(x, dtype=float).reshape(-1, 1)
    result = refine_tree(tree, X, np.array(y, dtype=float),
                         None if weights is None else np.array(weights, dtype=float))
    assert result is tree
    after = values(tree)
    assert after[2] == pytest.approx(expected)
    # Inner nodes and the leaves no row reaches keep their values.
    np.testing.assert_array_equal(np.delete(after, 2), np.delete(before, 2))


def test_zero_weight_leaf_fails_after_the_leaves_before_it(tree):
    before = values(tree)
    X = np.array([[0.0], [2.0], [4.0]])
    with pytest.raises(ZeroDivisionError):
        refine_tree(tree, X, np.array([7.0, 8.0, 9.0]), np.array([1.0, 0.0, 1.0]))
    after = values(tree)
    assert after[2] == 7.0
    assert after[3] == before[3] and after[5] == before[5]


def test_outside_one_regression_output_is_refused(tree):
    with pytest.raises(ValueError, match="one target per row"):
        refine_tree(tree, np.zeros((2, 1)), np.zeros((2, 2)))
    two_outputs = DecisionTreeRegressor(max_depth=1).fit(np.arange(4.0).reshape(-1, 1),
                                                         np.ones((4, 2)))
    with pytest.raises(ValueError, match="one regression output"):
        refine_tree(two_outputs, np.zeros((2, 1)), np.zeros(2))
