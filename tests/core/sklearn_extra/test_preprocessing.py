import numpy as np
import pytest
from sklearn.preprocessing import OneHotEncoder

from tamblewick.core.sklearn_extra import WeightedOHE

COLUMN = np.array([["a"], ["b"], ["b"], ["c"], ["d"]], dtype=object)


@pytest.mark.parametrize(
    "options, weights, infrequent",
    [
        # total weight 10.5: a share of 0.2 is 2.1, so b (2) and c (0.5) are rare
        ({"min_frequency": 0.2}, [5, 1, 1, 0.5, 3], ["b", "c"]),
        # an absolute limit compares weights, not row counts
        ({"min_frequency": 3}, [5, 1, 1, 0.5, 3], ["b", "c"]),
        # two kept columns: the infrequent bucket and the heaviest category (d)
        ({"max_categories": 2}, [1, 1, 1, 1, 9], ["a", "b", "c"]),
        # without weights the counts decide: b (2 rows) is kept
        ({"max_categories": 2}, None, ["a", "c", "d"]),
    ],
)
def test_infrequent_categories_follow_the_sample_weight(options, weights, infrequent):
    enc = WeightedOHE(sparse_output=False, **options).fit(COLUMN, sample_weight=weights)
    assert list(enc.infrequent_categories_[0]) == infrequent


def test_without_weights_it_encodes_like_scikit_learn():
    rng = np.random.default_rng(0)
    X = rng.choice(np.array(["p", "q", "r", "s", "t"], dtype=object), size=(300, 2),
                   p=[0.5, 0.3, 0.1, 0.07, 0.03])
    ours = WeightedOHE(min_frequency=0.05, sparse_output=False).fit(X)
    ref = OneHotEncoder(min_frequency=0.05, sparse_output=False,
                        handle_unknown="infrequent_if_exist").fit(X)
    assert [list(c) for c in ours.infrequent_categories_] == [
        list(c) for c in ref.infrequent_categories_]
    np.testing.assert_array_equal(ours.transform(X), ref.transform(X))


def test_names_and_unknown_values_use_the_infrequent_bucket():
    enc = WeightedOHE(min_frequency=0.2, sparse_output=False)
    enc.fit(COLUMN, sample_weight=[5, 1, 1, 0.5, 3])
    assert list(enc.get_feature_names_out(["col"])) == [
        "col_a", "col_d", "col_infrequent_sklearn"]
    unseen = np.array([["zzz"], ["a"]], dtype=object)
    np.testing.assert_array_equal(enc.transform(unseen), [[0, 0, 1], [1, 0, 0]])


def test_a_missing_value_weighs_for_itself_not_for_another_category():
    # 112 in all: 5.6 is the limit. Were the NaN rows counted as b, b would be kept.
    X = np.array([["a"], ["b"], [np.nan], ["b"]], dtype=object)
    enc = WeightedOHE(min_frequency=0.05, sparse_output=False)
    enc.fit(X, sample_weight=[10, 1, 100, 1])
    assert list(enc.infrequent_categories_[0]) == ["b"]


def test_refuses_weights_of_another_length():
    with pytest.raises(ValueError, match="sample_weight has 2 entries for 5 rows"):
        WeightedOHE(min_frequency=1).fit(COLUMN, sample_weight=[1, 2])
