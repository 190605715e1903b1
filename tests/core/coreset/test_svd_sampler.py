"""The four SVD-family sensitivities and CoresetSVD, against NumPy reference computations."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from tamblewick.core.coreset import svd_sampler
from tamblewick.core.coreset.svd_sampler import (
    CoresetSVD,
    sensitivity_svd,
    sensitivity_svd_groups,
    sensitivity_svd_super,
    sensitivity_woodruff,
)

NON_FINITE = "array must not contain infs or NaNs"


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(400, 6)) * np.array([1, 2, 5, 0.5, 1, 3])
    X[3] = 0.0
    X[rng.random(X.shape) < 0.2] = 0.0  # sparse-looking, so the CSR path is exercised
    w = rng.uniform(0.2, 3.0, size=400)
    return X, w


def ref_leverage(X, w=None):
    """Leverage scores from a full SVD of the weighted matrix."""
    A = np.asarray(X, dtype=np.float64)
    if w is not None:
        A = np.sqrt(w)[:, None] * A
    u, s, _ = np.linalg.svd(A, full_matrices=False)
    u = u[:, s > s[0] * 1e-10]
    return np.einsum("ij,ij->i", u, u)


def ref_groups(X, w=None):
    d = X.shape[1]
    b = int(math.sqrt(d))
    edges = list(range(0, d, b)) + [d]
    return sum(ref_leverage(X[:, a:z], w) for a, z in zip(edges[:-1], edges[1:]))


def ref_super(X, w=None):
    A = np.asarray(X, dtype=np.float64)
    if w is not None:
        A = np.sqrt(w)[:, None] * A
    sq = A**2
    return (sq / (sq.sum(axis=0) + np.finfo(np.float32).eps)).sum(axis=1)


def ref_woodruff(X, w=None, gamma=0.5):
    """The sketch step by step in NumPy, making the same global draws."""
    n, d = X.shape
    k = round(math.log(n) / gamma**2)
    A = np.asarray(X, dtype=np.float32).astype(np.float64)
    if w is not None:
        A = np.sqrt(w)[:, None] * A
    js = np.random.choice(k, n)
    signs = np.sign(np.random.randn(n))
    sketch = np.zeros((k, d))
    np.add.at(sketch, js, signs[:, None] * A)
    r = np.linalg.qr(sketch, mode="complete")[1]
    transform = np.linalg.pinv(r) * (np.random.randn(d, k) / np.sqrt(k))
    return ((A @ transform) ** 2).sum(axis=1)


def seeded(fn, *args, **kwargs):
    np.random.seed(1234)
    return fn(*args, **kwargs)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "function, reference",
    [
        (sensitivity_svd, ref_leverage),
        (sensitivity_svd_groups, ref_groups),
        (sensitivity_svd_super, ref_super),
        (sensitivity_woodruff, ref_woodruff),
    ],
)
def test_scores_match_numpy_references(data, function, reference, weighted, sparse):
    X, w = data
    w = w if weighted else None
    got = seeded(function, sp.csr_matrix(X) if sparse else X, w)
    expected = seeded(reference, X, w)
    assert got.shape == (X.shape[0],)
    np.testing.assert_allclose(got, expected, rtol=2e-4, atol=1e-5)
    assert got[3] == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize(
    "function, kwargs, expected",
    [
        (sensitivity_svd, {}, np.float32),
        (sensitivity_svd, {"dtype": "float64"}, np.float64),
        (sensitivity_svd_groups, {}, np.float64),
        (sensitivity_svd_super, {}, np.float32),
        (sensitivity_svd_super, {"dtype": "float64"}, np.float64),
        (sensitivity_woodruff, {}, np.float64),
    ],
)
def test_result_dtypes(data, function, kwargs, expected):
    assert function(data[0], **kwargs).dtype == expected


@pytest.mark.parametrize(
    "function, kwargs, name",
    [
        (sensitivity_svd, {"n_components": np.int64(2)}, "n_components"),
        (sensitivity_svd, {"n_components": True}, "n_components"),
        (sensitivity_svd, {"solver": None}, "solver"),
        (sensitivity_svd, {"dtype": np.float32}, "dtype"),
        (sensitivity_svd_super, {"dtype": np.float32}, "dtype"),
        (sensitivity_woodruff, {"n_components": 3.0}, "n_components"),
        (sensitivity_woodruff, {"dtype": None}, "dtype"),
    ],
)
def test_argument_types_are_exact(data, function, kwargs, name):
    state = np.random.get_state()[1].copy()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        function(data[0], **kwargs)
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # no draw was made


def test_plain_form_basis_size_and_conversion():
    x = np.random.default_rng(0).normal(size=(3, 5))
    # n_components None asks for min(n, d) = 3 columns: a 3 x 3 orthogonal basis.
    np.testing.assert_allclose(sensitivity_svd(x), 1.0, rtol=1e-5)
    np.testing.assert_allclose(sensitivity_svd(x, n_components=1).sum(), 1.0, rtol=1e-5)
    before = x.copy()
    sensitivity_svd(x, np.full(3, 2.0))
    np.testing.assert_array_equal(x, before)


def test_plain_form_retries_once_in_float64(monkeypatch, data):
    # Singular values beyond float32's range: the one-call road gives way to the retry.
    big = np.array([[3e38, 0], [0, 3e38], [3e38, 3e38], [1, 2]], dtype=np.float32)
    np.testing.assert_allclose(sensitivity_svd(big), ref_leverage(big.astype(np.float64)),
                               rtol=1e-6, atol=1e-12)

    monkeypatch.setattr(svd_sampler, "_fused_leverage", lambda *args: None)
    calls = []
    real_orth = svd_sampler.orth

    def flaky_orth(A, **kwargs):
        calls.append(A.dtype)
        if A.dtype == np.float32:
            raise ValueError(NON_FINITE)
        return real_orth(A, **kwargs)

    monkeypatch.setattr(svd_sampler, "orth", flaky_orth)
    scores = sensitivity_svd(data[0])
    assert calls == [np.float32, np.float64]
    np.testing.assert_allclose(scores, ref_leverage(data[0]), rtol=1e-6, atol=1e-12)

    def failing_orth(A, **kwargs):
        calls.append(A.dtype)
        raise ValueError("something else")

    calls.clear()
    monkeypatch.setattr(svd_sampler, "orth", failing_orth)
    with pytest.raises(ValueError, match="something else"):
        sensitivity_svd(data[0])
    assert calls == [np.float32]


@pytest.mark.parametrize("function", [sensitivity_svd, sensitivity_svd_groups])
def test_non_finite_data_and_negative_weights_fail(data, function):
    X, w = data
    bad = X.copy()
    bad[5, 1] = np.inf
    with pytest.raises(Exception, match=NON_FINITE):
        function(bad)
    w = w.copy()
    w[0] = -1.0
    with pytest.raises(Exception, match=NON_FINITE), np.errstate(invalid="ignore"):
        function(X, w)


@pytest.mark.parametrize(
    "n_dim, widths",
    [(1, [1]), (2, [1, 1]), (4, [2, 2]), (5, [2, 2, 1]), (10, [3, 3, 3, 1]), (17, [4] * 4 + [1])],
)
def test_group_blocks(monkeypatch, n_dim, widths):
    seen = []
    real = svd_sampler.sensitivity_svd

    def recording(X, **kwargs):
        seen.append((X.shape[1], kwargs))
        return real(X, **kwargs)

    monkeypatch.setattr(svd_sampler, "sensitivity_svd", recording)
    X = np.random.default_rng(n_dim).normal(size=(30, n_dim))
    scores = sensitivity_svd_groups(X, n_components=1, dtype="float64")
    assert [width for width, _ in seen] == widths
    assert all(kw == {"n_components": None, "dtype": "float64"} for _, kw in seen)
    np.testing.assert_allclose(scores.sum(), n_dim, rtol=1e-9)


def test_group_form_on_coo_input(data):
    X, w = data
    coo = sp.coo_matrix(X)
    np.testing.assert_allclose(sensitivity_svd_groups(coo, w), ref_groups(X, w), rtol=2e-4,
                               atol=1e-5)
    np.testing.assert_allclose(sensitivity_svd_groups(coo), ref_groups(X), rtol=2e-4, atol=1e-5)


@pytest.mark.parametrize("sparse", [False, True])
def test_super_bound_edge_cases(sparse):
    form = sp.csr_matrix if sparse else np.asarray
    assert sensitivity_svd_super(form(np.zeros((4, 3)))).tolist() == [0.0] * 4
    empty = sensitivity_svd_super(form(np.zeros((0, 3))))
    assert empty.shape == (0,)
    one_row = sensitivity_svd_super(form(np.array([[1.0, 0.0, 2.0]])))
    np.testing.assert_allclose(one_row, [2.0], rtol=1e-6)
    x = np.random.default_rng(1).normal(size=(20, 3))
    scaled = x * np.array([1.0, 1000.0, 1.0])
    np.testing.assert_allclose(sensitivity_svd_super(form(x)), sensitivity_svd_super(form(scaled)),
                               rtol=1e-5)
    np.testing.assert_array_equal(sensitivity_svd_super(form(x)),
                                  sensitivity_svd_super(form(x), np.ones(20)))


@pytest.mark.parametrize("n, gamma, sketch_rows", [(2, 0.5, 3), (10, 0.5, 9), (1000, 0.5, 28),
                                                    (1000, 1.0, 7)])
def test_woodruff_draws_from_the_global_generator_in_order(n, gamma, sketch_rows):
    X = np.random.default_rng(0).normal(size=(n, 4))
    np.random.seed(5)
    first = sensitivity_woodruff(X, gamma=gamma)
    after_call = np.random.rand()
    np.random.seed(5)
    np.random.choice(sketch_rows, n)
    np.random.randn(n)
    np.random.randn(4, sketch_rows)
    assert np.random.rand() == after_call
    np.random.seed(5)
    np.testing.assert_array_equal(sensitivity_woodruff(X, gamma=gamma, n_components=3), first)


def test_woodruff_wide_input_weights_and_single_row():
    X = np.random.default_rng(2).normal(size=(10, 50))
    assert seeded(sensitivity_woodruff, X).shape == (10,)
    np.testing.assert_allclose(seeded(sensitivity_woodruff, X), seeded(ref_woodruff, X),
                               rtol=1e-4)
    w = np.linspace(0.5, 2, 10)
    assert not np.allclose(seeded(sensitivity_woodruff, X, w), seeded(sensitivity_woodruff, X))
    np.testing.assert_array_equal(seeded(sensitivity_woodruff, X, np.ones(10)),
                                  seeded(sensitivity_woodruff, X))
    with pytest.raises(ValueError):
        sensitivity_woodruff(X[:1])
    with pytest.raises(ValueError):
        sensitivity_woodruff(X[:0])


def test_coreset_svd_dispatch(data):
    X, w = data
    coreset = CoresetSVD()
    assert coreset.algorithm == "svd" and coreset.sensitivity_kwargs == {}
    np.testing.assert_array_equal(coreset.sensitivity(X, None, w), sensitivity_svd(X, w))
    np.testing.assert_array_equal(coreset.sensitivity(X, np.arange(400), w),
                                  sensitivity_svd(X, w))
    grouped = CoresetSVD(algorithm="group", dtype="float64")
    np.testing.assert_array_equal(grouped.sensitivity(X, w=w),
                                  sensitivity_svd_groups(X, w, dtype="float64"))
    woodruff = CoresetSVD(algorithm="woodruff", gamma=0.7, random_state=3)
    np.testing.assert_array_equal(seeded(woodruff.sensitivity, X),
                                  seeded(sensitivity_woodruff, X, gamma=0.7))


def test_coreset_svd_errors(data):
    with pytest.raises(ValueError) as error:
        CoresetSVD(algorithm="SVD")
    assert str(error.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"
    with pytest.raises(TypeError, match="Argument 'algorithm'"):
        CoresetSVD(algorithm=None)
    coreset = CoresetSVD(algorithm="svd", gamma=0.5)
    with pytest.raises(TypeError):
        coreset.sensitivity(data[0])
    coreset = CoresetSVD()
    coreset._algorithm = "nope"
    with pytest.raises(ValueError, match="Sensitivity must be in"):
        coreset.sensitivity(data[0])


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("solver", ["auto", "cleaning"])
def test_one_call_road_matches_the_long_road(monkeypatch, dtype, weighted, solver):
    # The engine's one-call road (neither the weighted matrix nor its basis copied, the
    # basis from a Cholesky factor where the Gram matrix allows) must give what the road
    # through orth and a separate row-norm pass gives, over several row blocks, to the
    # rounding of float32, the working type of the joined matrix whatever `dtype` is.
    from tamblewick.core.coreset import linreg_sampler
    from tamblewick.core.coreset.linreg_sampler import sensitivity_lrsvd

    rng = np.random.default_rng(4)
    X = rng.normal(size=(5000, 6)) * rng.uniform(0.1, 10, 6)
    y = X[:, 0] + rng.normal(size=5000)
    w = rng.uniform(0.1, 3, 5000) if weighted else None
    # The last target is of a magnitude that has the joined matrix rescaled.
    ys = (y, np.c_[y, y ** 2], rng.integers(0, 5, 5000), y * 1e40)
    fast = [sensitivity_svd(X, w, solver=solver, dtype=dtype)]
    fast += [sensitivity_lrsvd(X, t, w, dtype=dtype) for t in ys]
    monkeypatch.setattr(svd_sampler, "_fused_leverage", lambda *args: None)
    monkeypatch.setattr(linreg_sampler, "_joined_leverage", lambda *args: None)
    slow = [sensitivity_svd(X, w, solver=solver, dtype=dtype)]
    slow += [sensitivity_lrsvd(X, t, w, dtype=dtype) for t in ys]
    for a, b in zip(fast, slow):
        assert a.dtype == b.dtype
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5 * b.max())


def test_float64_rows_read_as_float32_give_the_scores_of_their_float32_copy():
    # The engine rounds float64 rows to float32 block by block instead of the caller
    # converting the whole matrix: every bit must be what the converted copy gives.
    from tamblewick.core.coreset.linreg_sampler import sensitivity_lrsvd

    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 5)) * [1e-3, 1, 3, 1e3, 0.1]
    y = X[:, 1] + rng.normal(size=3000)
    w = rng.uniform(0.5, 2, 3000)
    X32 = X.astype(np.float32)
    for weights in (None, w):
        np.testing.assert_array_equal(sensitivity_svd(X, weights), sensitivity_svd(X32, weights))
        np.testing.assert_array_equal(sensitivity_lrsvd(X, y, weights),
                                      sensitivity_lrsvd(X32, y, weights))


@pytest.fixture(scope="module")
def many_rows():
    """Enough rows for float input to be multiplied in float; one matrix with independent
    columns, one whose columns are nearly collinear (its Gram matrix too ill-conditioned
    for float sums, so that it is summed again in double)."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(70000, 5)) * np.array([1.0, 3.0, 0.5, 2.0, 1.0])
    collinear = X.copy()
    collinear[:, 1] = collinear[:, 0] + 1e-3 * rng.normal(size=70000)
    w = rng.uniform(0.5, 2.0, size=70000)
    return {"independent": X, "collinear": collinear}, w


@pytest.mark.parametrize("columns", ["independent", "collinear"])
@pytest.mark.parametrize(
    "function, reference",
    [(sensitivity_svd, ref_leverage), (sensitivity_svd_super, ref_super),
     (sensitivity_woodruff, ref_woodruff)],
)
def test_float_input_with_many_rows_keeps_the_tolerances(many_rows, columns, function,
                                                         reference):
    from tamblewick import _bridge

    matrices, w = many_rows
    X = matrices[columns].astype(np.float32)
    reference_scores = seeded(reference, X.astype(np.float64), w)
    got = seeded(function, X, w)
    np.testing.assert_allclose(got, reference_scores, rtol=2e-4, atol=1e-7)
    with _bridge.engine_threads(1):
        np.testing.assert_array_equal(seeded(function, X, w), got)
