"""The unified sensitivity, its estimates of new rows and the merge of its information."""

import numpy as np
import pytest
import scipy.sparse as sp

from tamblewick.core.coreset import _indicator_blocks as indicator_blocks
from tamblewick.core.coreset._indicator_blocks import indicator_block_parts
from tamblewick.core.coreset.logit_sampler import (
    _unified_norm_lg,
    estimate_unified,
    estimate_unified_one,
    sensitivity_unified,
    union_unified,
)

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


def reference(X, y, w, reg_lambda=1.0, svm=False):
    """The bounds from their definition, with a full SVD of each weighted class matrix."""
    X = np.asarray(X.todense() if sp.issparse(X) else X, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    out = np.zeros(len(y))
    W = w.sum()
    for c in np.unique(y):
        i = y == c
        a = np.hstack([X[i], np.ones((i.sum(), 1))]) * np.sqrt(w[i])[:, None]
        u, s, _ = np.linalg.svd(a, full_matrices=False)
        b = (u[:, s > s[0] * 1e-10] ** 2).sum(axis=1)
        wc, wbar = w[i].sum(), W - w[i].sum()
        if svm:
            t1 = np.maximum(9 * w[i] / wc, 2 * w[i] / wbar)
            out[i] = t1 + 13 * w[i] / (4 * wc) + 125 * W / (4 * reg_lambda) * (b + w[i] / W)
        else:
            out[i] = 32 / reg_lambda * (2 * w[i] / wc + b) * wc
    return out


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 4))
    y = rng.integers(0, 3, 300)
    w = rng.uniform(0.5, 2.0, 300)
    return X, y, w


@pytest.mark.parametrize("case", ["weighted", "class_weight", "float32", "sparse", "svm",
                                  "reg_lambda"])
def test_sensitivity_matches_definition(data, case):
    X, y, w = data
    kwargs, ref_w, ref_kwargs = {}, w, {}
    if case == "class_weight":
        kwargs["class_weight"] = {1: 3.0, 7: 5.0}
        ref_w = w * np.where(y == 1, 3.0, 1.0)
    elif case == "float32":
        kwargs["dtype"] = "float32"
    elif case == "sparse":
        X = sp.csr_matrix(np.where(np.abs(X) > 0.7, X, 0.0))
    elif case == "svm":
        kwargs["use_for_svm_unified"] = True
        ref_kwargs["svm"] = True
    elif case == "reg_lambda":
        kwargs["reg_lambda"] = 4
        ref_kwargs["reg_lambda"] = 4.0
    s = sensitivity_unified(X, y, w, **kwargs)
    assert s.dtype == np.float64 and s.shape == (300,)
    tol = 1e-5 if case == "float32" else 1e-9
    np.testing.assert_allclose(s, reference(X, y, ref_w, **ref_kwargs), rtol=tol)


def one_hot_table(n=400, seed=3):
    """Two numbers, a text column of 4 values and one of 30 values that a tenth of the
    rows miss, one-hot encoded."""
    rng = np.random.default_rng(seed)
    X = np.zeros((n, 2 + 4 + 30))
    X[:, :2] = rng.normal(size=(n, 2))
    X[np.arange(n), 2 + rng.integers(0, 4, n)] = 1
    present = rng.random(n) > 0.1
    X[np.flatnonzero(present), 6 + rng.integers(0, 30, present.sum())] = 1
    return X, rng.integers(0, 2, n), rng.uniform(0.2, 5.0, n)


@pytest.fixture
def any_width(monkeypatch):
    # Rows of any width take the block's road, so that small tables show it.
    monkeypatch.setattr(indicator_blocks, "MIN_WIDTH", 0)


@pytest.mark.parametrize("case", ["dense", "sparse", "float32", "class_weight", "narrow"])
def test_one_hot_blocks_give_the_bound_of_all_columns_decomposed(case, any_width):
    X, y, w = one_hot_table()
    kwargs, ref_w = {}, w
    if case == "sparse":
        X = sp.csr_matrix(X)
    elif case == "float32":
        kwargs["dtype"] = "float32"
    elif case == "class_weight":
        kwargs["class_weight"] = {1: 2.5}
        ref_w = w * np.where(y == 1, 2.5, 1.0)
    elif case == "narrow":
        X = X[:, :20]  # a block too narrow to stand apart: all columns are decomposed
    parts = indicator_block_parts(X, np.float64)
    expected_block = None if case == "narrow" else list(range(6, 36))
    assert (None if parts is None else parts[1].tolist()) == expected_block
    s = sensitivity_unified(X, y, w, **kwargs)
    np.testing.assert_allclose(s, reference(X, y, ref_w),
                               rtol=1e-5 if case == "float32" else 1e-9)


def test_one_hot_blocks_drop_the_directions_that_the_whole_decomposition_drops(any_width):
    # Numbers of a large scale leave the rarest values' indicators below the float32
    # resolution of the class matrix: both roads drop them alike.
    X, y, w = one_hot_table(n=2000)
    X[:, 0] *= 3e5
    blocked = sensitivity_unified(X, y, w, dtype="float32")
    whole, _ = sensitivity_unified(X, y, w, dtype="float32", return_info=True)
    assert not np.allclose(blocked, reference(X, y, w), rtol=1e-2)
    np.testing.assert_allclose(blocked, whole, rtol=1e-3)


def test_narrow_rows_are_decomposed_whole():
    X, y, w = one_hot_table()
    assert indicator_block_parts(X, np.float64) is None
    wide = np.hstack([X, np.eye(300)[np.arange(len(y)) % 300]])
    assert indicator_block_parts(wide, np.float64)[1].tolist() == list(range(36, 336))


def test_information_layout(data):
    X, y, w = data
    labels = np.array(["b", "a", "c"])[y]
    s, info = sensitivity_unified(X, labels, w, return_info=True, dtype="float32")
    assert list(info) == ["a", "b", "c"] and all(type(k) is str for k in info)
    for label, record in info.items():
        assert list(record) == ["D", "D_inv", "n_components", "w_sum"]
        assert record["D"].shape == (5, 5) and record["D_inv"].shape == (5, 5)
        assert record["D"].dtype == np.float32 and record["D_inv"].dtype == np.float32
        assert type(record["n_components"]) is int and record["n_components"] == 5
        assert record["w_sum"].dtype == np.float32
        np.testing.assert_allclose(record["w_sum"], w[labels == label].sum(), rtol=1e-5)
        np.testing.assert_allclose(record["D"] @ record["D_inv"], np.eye(5), atol=1e-4)
        # Signs: the largest entry of every direction is positive.
        rows = np.arange(5)
        assert (record["D"][rows, np.abs(record["D"]).argmax(axis=1)] > 0).all()
    _, info = sensitivity_unified(X, y, return_info=True)
    assert list(info) == [0, 1, 2] and all(type(k) is int for k in info)
    assert info[0]["D"].dtype == np.float64


def test_components_requested_and_rank_deficient_classes(data):
    X, y, w = data
    _, info = sensitivity_unified(X, y, w, n_components=3, return_info=True)
    assert [r["n_components"] for r in info.values()] == [3, 3, 3]
    # A duplicated feature and a constant one: rank 3 of 5, and no direction of zero
    # singular value, so estimates stay finite.
    X = np.column_stack([X[:, :2], 2 * X[:, 0], np.full(300, 4.0)])
    s, info = sensitivity_unified(X, y, w, n_components=10, return_info=True)
    assert [r["n_components"] for r in info.values()] == [3, 3, 3]
    assert all(np.isfinite(r["D_inv"]).all() for r in info.values())
    np.testing.assert_allclose(s, reference(X, y, w), rtol=1e-8)
    np.testing.assert_allclose(estimate_unified(X, y, info, w=w), s, rtol=1e-8)


def test_small_edge_cases():
    s, info = sensitivity_unified(np.zeros((0, 3)), np.zeros(0), return_info=True)
    assert s.dtype == np.float64 and s.shape == (0,) and info == {}
    # A class of one row of weight w scores 96 w / reg_lambda; a row of weight 0 scores 0.
    X = np.array([[1.0, 2.0], [3.0, 1.0], [0.5, -1.0], [2.0, 2.0]])
    y = np.array([0, 1, 1, 1])
    s = sensitivity_unified(X, y, np.array([2.5, 0.0, 1.0, 1.0]), reg_lambda=2.0)
    assert s[0] == pytest.approx(96 * 2.5 / 2.0) and s[1] == 0.0
    # One class only: the SVM bound has no complement and stays finite.
    assert np.isfinite(sensitivity_unified(X, np.zeros(4), use_for_svm_unified=True)).all()
    # A dict without the labels, or an empty one, leaves the weights as they are.
    assert (sensitivity_unified(X, y, class_weight={}) == sensitivity_unified(X, y)).all()


@pytest.mark.parametrize("kwargs, message", [
    ({"class_weight": [1.0]}, TYPE_MESSAGE % ("class_weight", "dict", "list")),
    ({"solver": None}, TYPE_MESSAGE % ("solver", "str", "NoneType")),
    ({"dtype": np.float32}, TYPE_MESSAGE % ("dtype", "str", "type")),
])
def test_argument_types(data, kwargs, message):
    X, y, _ = data
    with pytest.raises(TypeError) as err:
        sensitivity_unified(X, y, **kwargs)
    assert str(err.value) == message


def test_failures(data):
    X, y, w = data
    with pytest.raises(ZeroDivisionError, match="float division"):
        sensitivity_unified(X, y, reg_lambda=0)
    with pytest.raises(ValueError):
        sensitivity_unified(X[0], y[:1])
    with pytest.raises(ValueError, match="solver"):
        sensitivity_unified(X, y, solver="randomized")
    # Both solvers factorise exactly.
    assert (sensitivity_unified(X, y, solver="cleaning") == sensitivity_unified(X, y)).all()
    bad = X.copy()
    bad[5, 1] = np.nan
    for dtype in ("float32", "float64"):
        with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
            sensitivity_unified(bad, y, dtype=dtype)
    with pytest.raises(ValueError):
        sensitivity_unified(X, y, w[:10])


def test_float32_overflow_moves_later_classes_to_float64():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 2)).astype(np.float32)
    y = np.repeat([0, 1, 2], 20)
    X[20:40] = rng.choice([-1.0, 1.0], size=(20, 2)) * 1e38
    s, info = sensitivity_unified(X, y, return_info=True, dtype="float32")
    assert [info[c]["D"].dtype for c in (0, 1, 2)] == [np.float32, np.float64, np.float64]
    assert np.isfinite(s).all()


def test_estimates_of_build_rows_give_build_sensitivities(data):
    X, y, w = data
    class_weight = {0: 2.0}
    s, info = sensitivity_unified(X, y, w, class_weight=class_weight, return_info=True)
    used = w * np.where(y == 0, 2.0, 1.0)
    order = np.random.default_rng(0).permutation(300)
    est = estimate_unified(X[order], y[order], info, w=used[order])
    assert est.dtype == np.float64
    np.testing.assert_allclose(est, s[order], rtol=1e-9)
    assert estimate_unified_one(X[4], y[4], info, w=used[4]) == pytest.approx(s[4], rel=1e-9)
    # float32 rows give a float32 result, also from float64 factors.
    est32 = estimate_unified(X.astype(np.float32), y, info, w=used)
    assert est32.dtype == np.float32
    np.testing.assert_allclose(est32, s, rtol=1e-4)


def test_estimate_weights_and_regularisation(data):
    X, y, _ = data
    _, info = sensitivity_unified(X, y, return_info=True)
    base = estimate_unified(X, y, info)
    np.testing.assert_array_equal(estimate_unified(X, y, info, w=1), base)
    np.testing.assert_array_equal(estimate_unified(X, y, info, w=np.ones(300)), base)
    np.testing.assert_allclose(estimate_unified(X, y, info, reg_lambda=2.0), base / 2)
    w = np.ones(300)
    w[0] = 0.0
    assert estimate_unified(X, y, info, w=w)[0] == 0.0
    assert estimate_unified(X[:0], y[:0], {}).shape == (0,)
    # A one-dimensional row scores a single value.
    assert np.ndim(_unified_norm_lg(np.ones(3), 1.0, w_sum=2.0)) == 0


def test_estimate_failures(data):
    X, y, _ = data
    _, info = sensitivity_unified(X, y, return_info=True)
    with pytest.raises(TypeError) as err:
        estimate_unified(X, y, None)
    assert str(err.value) == TYPE_MESSAGE % ("d_dict", "dict", "NoneType")
    with pytest.raises(KeyError) as err:
        estimate_unified(X, y + 5, {7: info[2]})
    assert err.value.args[0] == 5
    with pytest.raises(AttributeError):
        estimate_unified(X, y, {c: {**r, "D_inv": r["D_inv"].tolist()} for c, r in info.items()})
    nested = {c: {**r, "D_inv": r["D_inv"].tolist()} for c, r in info.items()}
    assert estimate_unified_one(X[0], y[0], nested) == pytest.approx(
        estimate_unified(X[:1], y[:1], info)[0])
    with pytest.raises(ValueError):
        estimate_unified(X[:, :3], y, info)
    with pytest.raises(KeyError):
        estimate_unified_one(X[0], 9, info)


def test_union_of_one_and_of_split_information(data):
    X, y, w = data
    _, whole = sensitivity_unified(X, y, w, return_info=True)
    same = union_unified([whole])
    for c, record in whole.items():
        np.testing.assert_allclose(same[c]["D"], record["D"], atol=1e-10)
        np.testing.assert_allclose(same[c]["D_inv"], record["D_inv"], atol=1e-10)
        assert same[c]["n_components"] == 5 and same[c]["w_sum"] == pytest.approx(
            record["w_sum"])
    half = np.arange(300) < 150
    _, first = sensitivity_unified(X[half], y[half], w[half], return_info=True)
    _, second = sensitivity_unified(X[~half], y[~half], w[~half], return_info=True)
    merged = union_unified([first, second])
    for c in whole:
        gram = merged[c]["D"].T @ merged[c]["D"]
        np.testing.assert_allclose(gram, whole[c]["D"].T @ whole[c]["D"], atol=1e-9)
        assert merged[c]["w_sum"] == pytest.approx(whole[c]["w_sum"])
    # The merged factors score the rows of both halves as a build of all of them does.
    np.testing.assert_allclose(estimate_unified(X, y, merged, w=w),
                               sensitivity_unified(X, y, w), rtol=1e-8)


def test_union_of_partial_labels_and_saved_forms():
    d3 = {"D": np.eye(3, 4) * 2.0, "D_inv": None, "n_components": 3, "w_sum": 3.0}
    d5 = {"D": np.vstack([np.eye(4), np.ones((1, 4))]).tolist(), "n_components": 5,
          "w_sum": 5.0}
    merged = union_unified([{"a": d3}, {"a": d5, "b": d5}, {}])
    assert set(merged) == {"a", "b"}
    assert merged["a"]["w_sum"] == 8.0 and merged["b"]["w_sum"] == 5.0
    assert merged["a"]["n_components"] == 3 and merged["b"]["n_components"] == 4
    assert isinstance(merged["b"]["D"], np.ndarray) and merged["b"]["D"].dtype == np.float64
    assert union_unified([{}, {}]) == {}
    d32 = {"D": np.eye(2, dtype=np.float32), "n_components": 2, "w_sum": 1.0}
    assert union_unified([{0: d32}])[0]["D_inv"].dtype == np.float32


def test_union_failures():
    with pytest.raises(ValueError, match=r"^No coresets available for union\.$"):
        union_unified([])
    with pytest.raises(TypeError) as err:
        union_unified(({},))
    assert str(err.value) == TYPE_MESSAGE % ("c_dicts", "list", "tuple")
    with pytest.raises(AttributeError):
        union_unified([{}, None])
    with pytest.raises(KeyError, match="n_components"):
        union_unified([{0: {"D": np.eye(2), "w_sum": 1.0}}])
    with pytest.raises(ValueError):
        union_unified([{0: {"D": np.eye(2), "n_components": 2, "w_sum": 1}},
                       {0: {"D": np.eye(3), "n_components": 3, "w_sum": 1}}])


def test_a_class_whose_rows_all_weigh_zero_is_carried_empty_through_unions(data):
    from tamblewick.core.coreset.clftree_sampler import CoresetDTC
    from tamblewick.core.coreset.logit_sampler import CoresetLG

    X, y, _ = data
    w = np.where(y == y.max(), 0.0, 1.0)
    _, first = sensitivity_unified(X, y, w, return_info=True)
    _, second = sensitivity_unified(X[::2], y[::2], w[::2], return_info=True)
    merged = union_unified([first, second])
    empty = merged[y.max()]
    assert empty["n_components"] == 0 and np.asarray(empty["D"]).shape[0] == 0
    assert merged[y.min()]["n_components"] == first[y.min()]["n_components"]
    for cls in (CoresetLG, CoresetDTC):
        parts = [cls(enable_estimation=True) for _ in range(2)]
        for part in parts:
            part.build(X, y, w, coreset_size=20)
        father = cls(enable_estimation=True)
        father.build(X, y, w, coreset_size=20, from_coresets=parts)
        parts[0].union(parts)


def test_float64_rows_in_float32_give_the_result_of_their_float32_copy():
    # The engine rounds float64 rows to float32 as it reads them instead of the caller
    # converting the matrix: scores and factors must be those of the converted copy.
    rng = np.random.default_rng(9)
    X = rng.normal(size=(3000, 4)) * [1e-3, 1, 30, 1e3]
    y = rng.integers(0, 3, 3000)
    w = rng.uniform(0.5, 2, 3000)
    got, got_info = sensitivity_unified(X, y, w, return_info=True, dtype="float32")
    want, want_info = sensitivity_unified(X.astype(np.float32), y, w, return_info=True,
                                          dtype="float32")
    np.testing.assert_array_equal(got, want)
    for label, record in want_info.items():
        for key, value in record.items():
            np.testing.assert_array_equal(got_info[label][key], value)
            assert np.asarray(got_info[label][key]).dtype == np.asarray(value).dtype
