import warnings

import numpy as np
import pytest
from sklearn.preprocessing import TargetEncoder as SklearnTargetEncoder

from tamblewick.core.sklearn_extra import TargetEncoder


def _data(kind, n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 6, size=(n, 2)).astype(object)
    if kind == "binary":
        y = (rng.random(n) < 0.2 + 0.1 * X[:, 0].astype(float)).astype(int)
    elif kind == "multiclass":
        y = rng.choice(np.array(["u", "v", "w"]), size=n)
    else:
        y = 2.0 * X[:, 0].astype(float) + rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("kind", ["binary", "multiclass", "continuous"])
def test_unweighted_fit_matches_scikit_learn(kind):
    X, y = _data(kind)
    ours = TargetEncoder().fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = SklearnTargetEncoder().fit(X, y)
    assert ours.target_type_ == ref.target_type_ == kind
    np.testing.assert_allclose(ours.target_mean_, ref.target_mean_)
    assert len(ours.encodings_) == len(ref.encodings_)
    for mine, theirs in zip(ours.encodings_, ref.encodings_):
        np.testing.assert_allclose(mine, theirs, atol=1e-12)
    if kind != "continuous":
        np.testing.assert_array_equal(ours.classes_, ref.classes_)
    np.testing.assert_allclose(ours.transform(X), ref.transform(X), atol=1e-12)


@pytest.mark.parametrize("kind", ["binary", "continuous"])
def test_weights_count_like_repeated_rows(kind):
    X, y = _data(kind, n=200)
    w = np.random.default_rng(1).integers(0, 4, size=len(y))
    weighted = TargetEncoder().fit(X, y, sample_weight=w)
    repeated = TargetEncoder().fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    np.testing.assert_allclose(weighted.target_mean_, repeated.target_mean_)
    for a, b in zip(weighted.encodings_, repeated.encodings_):
        np.testing.assert_allclose(a, b)


def test_cross_fit_encodes_each_row_without_its_own_target():
    # Every row its own category and its own fold: a row's category is unseen by the
    # other folds, so its encoding is the weighted target mean of all the other rows.
    n = 12
    X = np.arange(n).reshape(-1, 1)
    y = np.array([0, 1] * 6)
    w = np.arange(1.0, n + 1)
    out = TargetEncoder(cv=n, random_state=3).fit_transform(X, y, sample_weight=w)
    expected = (np.sum(w * y) - w * y) / (np.sum(w) - w)
    np.testing.assert_allclose(out[:, 0], expected)


def test_cross_fit_is_reproducible_and_spreads_classes_over_folds():
    X, y = _data("binary", n=400)
    a = TargetEncoder(cv=4, random_state=7).fit_transform(X, y)
    b = TargetEncoder(cv=4, random_state=7).fit_transform(X, y)
    np.testing.assert_array_equal(a, b)
    folds = TargetEncoder(cv=4, random_state=7)._fold_of_rows(4, len(y), y)
    for cls in (0, 1):
        sizes = np.bincount(folds[y == cls], minlength=4)
        assert sizes.max() - sizes.min() <= 1


def test_a_replayed_state_learns_nothing():
    state = dict(
        categories=[np.array(["a", "b"], dtype=object)],
        target_type="binary",
        pre_fit_classes=np.array([0, 1]),
        pre_fit_target_mean=0.25,
        pre_fit_encodings=[np.array([0.1, 0.9])],
    )
    enc = TargetEncoder(cv=2, **state)
    X = np.array([["b"], ["a"], ["new"]], dtype=object)
    out = enc.fit_transform(X, np.array([0, 0, 1]))
    np.testing.assert_allclose(out[:, 0], [0.9, 0.1, 0.25])
    assert enc.encodings_ is state["pre_fit_encodings"]
    assert enc.target_mean_ == 0.25 and enc.target_type_ == "binary"


def test_feature_names():
    X, y = _data("binary")
    assert list(TargetEncoder().fit(X, y).get_feature_names_out(["p", "q"])) == ["p", "q"]
    X, y = _data("multiclass")
    assert list(TargetEncoder().fit(X, y).get_feature_names_out(["p", "q"])) == [
        "p_u", "p_v", "p_w", "q_u", "q_v", "q_w"]


@pytest.mark.parametrize("cv, message", [(1, "cv must be an integer of at least 2"),
                                         (5, r"cv \(5\) cannot be greater")])
def test_fold_count_errors(cv, message):
    X = np.array([["a"], ["b"], ["a"]], dtype=object)
    with pytest.raises(ValueError, match=message):
        TargetEncoder(cv=cv).fit_transform(X, np.array([0, 1, 1]))
