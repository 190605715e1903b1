"""SVM coresets: the class, both sensitivities, the SVM objective and solver, the bound."""

import os
import pathlib
import subprocess
import sys
from collections import OrderedDict

import numpy as np
import pytest
from sklearn.cluster._kmeans import _labels_inertia

import tamblewick
from tamblewick import _engine
from tamblewick.core.coreset import logit_sampler
from tamblewick.core.coreset import svm_sampler as svm
from tamblewick.core.coreset.svm_sampler import CoresetSVM


@pytest.fixture(scope="module")
def data():
    """Three classes in four dimensions, a few rows of the smallest one far out."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + 0.3 * rng.normal(size=300) > 0).astype(np.int64)
    y[:12] = 2
    X[:12] += 6.0
    w = rng.uniform(0.5, 2.0, size=300)
    return X, y, w


@pytest.fixture
def problem():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(60, 3))
    y = np.where(X[:, 0] + 0.5 * rng.normal(size=60) > 0, 1.0, -1.0)
    u = rng.uniform(0.5, 2.0, size=60)
    return X, y, u, 1.7 * u.sum(), rng.normal(size=3), 0.4


def numpy_objective(X, y, u, W, w, b, C):
    hinge = np.maximum(0, 1 - y * (X @ w + b))
    return u.sum() / W * 0.5 * np.linalg.norm(w) ** 2 + C * np.sum(u * hinge)


def numpy_gradient(X, y, u, W, w, b, C):
    inside = (y * (X @ w + b) < 1).astype(float)
    g_w = u.sum() / W * w + C * np.sum(u[:, None] * (inside[:, None] * -(y[:, None] * X)), axis=0)
    return np.append(g_w, np.sum(u * (y * (-C * inside))))


def numpy_bound(X, centers, labels, u, W, opt):
    wc = np.bincount(labels, weights=u, minlength=len(centers))[labels]
    d = np.linalg.norm(centers[labels] - X, axis=1)
    a = (W - wc) / ((2.0 * W) * wc)
    p = np.maximum(3 * a, 4.5 * (np.sqrt(4 * a**2 + (2 * d**2) / (9 * opt)) - 2 * a))
    return np.maximum(np.minimum(1.0 / wc + p, 1), 0.0)


# -- the class -----------------------------------------------------------------------------

def test_module_is_left_out_of_the_coreset_package():
    code = ("import sys, tamblewick.core.coreset; "
            "print('tamblewick.core.coreset.svm_sampler' in sys.modules)")
    src = str(pathlib.Path(tamblewick.__file__).parents[1])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env={**os.environ, "PYTHONPATH": src})
    assert out.stdout.strip() == "False"
    assert "EXPERIMENTAL" in svm.__doc__ and "2024-01-29" in svm.__doc__


def test_construction():
    c = CoresetSVM()
    assert (c.algorithm, c.is_classification, c.sensitivity_kwargs) == ("unified", True, {})
    assert isinstance(c.random_state, np.random.Generator)
    c = CoresetSVM(fair=True, C=2.0)
    assert c.sensitivity_kwargs == {"C": 2.0} and not hasattr(c, "fair")
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['unified', 'kmeans'\]$"):
        CoresetSVM(algorithm="linear")
    with pytest.raises(TypeError, match=r"'algorithm'.*expected str, got NoneType"):
        CoresetSVM(algorithm=None)


def test_sensitivity_dispatches_with_the_coresets_keywords(monkeypatch, data):
    X, y, w = data
    calls = []
    for name in ("sensitivity_svm_kmeans", "sensitivity_svm_unified"):
        monkeypatch.setattr(svm, name, lambda *a, _n=name, **k: calls.append((_n, a, k)))
    kmeans = CoresetSVM(algorithm="kmeans", random_state=3, C=10.0)
    kmeans.sensitivity(X, y)
    unified = CoresetSVM(C=5)
    unified.sensitivity(X, y, w)
    (name_k, args_k, kw_k), (name_u, args_u, kw_u) = calls
    assert name_k == "sensitivity_svm_kmeans" and args_k[2] is None
    assert kw_k == {"random_state": kmeans.random_state, "C": 10.0}
    assert name_u == "sensitivity_svm_unified" and args_u[2] is w and kw_u == {"C": 5}

    unified._algorithm = "linear"
    with pytest.raises(ValueError, match="Sensitivity must be in"):
        unified.sensitivity(X, y)


@pytest.mark.parametrize("algorithm", ["unified", "kmeans"])
def test_builds_through_the_base(data, algorithm):
    X, y, w = data
    samples = [CoresetSVM(algorithm=algorithm, random_state=7).build(X, y, w, coreset_size=40)
               for _ in range(2)]
    np.testing.assert_array_equal(samples[0][0], samples[1][0])
    np.testing.assert_allclose(samples[0][1], samples[1][1])
    assert 0 < len(samples[0][0]) <= 40

    coreset = CoresetSVM(algorithm=algorithm, random_state=7)
    coreset.build(X, y, w, coreset_size=40)
    restored = CoresetSVM.from_dict(coreset.to_dict(), {"algorithm": algorithm})
    assert restored.algorithm == algorithm
    np.testing.assert_allclose(restored.sensitivities, coreset.sensitivities)
    np.testing.assert_array_equal(restored.idxs, coreset.idxs)
    # The restored coreset samples as the one that was saved.
    restored.random_state, coreset.random_state = 9, 9
    assert np.array_equal(restored.sample(coreset_size=40)[0],
                          coreset.sample(coreset_size=40)[0])


def test_unknown_keyword_fails_at_the_first_sensitivity(data):
    X, y, _ = data
    coreset = CoresetSVM(bogus=1)
    with pytest.raises(TypeError, match="bogus"):
        coreset.sensitivity(X, y)


# -- unified ---------------------------------------------------------------------------------

def test_unified_is_the_svm_form_of_the_unified_sensitivity(data):
    X, y, w = data
    expected = logit_sampler.sensitivity_unified(X, y, None, reg_lambda=0.25,
                                                 use_for_svm_unified=True)
    np.testing.assert_array_equal(svm.sensitivity_svm_unified(X, y, C=4), expected)
    np.testing.assert_array_equal(
        svm.sensitivity_svm_unified(X, y, w, dtype="float32", class_weight={2: 3.0}),
        logit_sampler.sensitivity_unified(X, y, w, reg_lambda=1.0, use_for_svm_unified=True,
                                          dtype="float32", class_weight={2: 3.0}))
    assert not np.array_equal(expected, logit_sampler.sensitivity_unified(X, y, reg_lambda=0.25))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"use_for_svm_unified": False}, TypeError,
     "multiple values for keyword argument 'use_for_svm_unified'"),
    ({"reg_lambda": 2.0}, TypeError, "multiple values for keyword argument 'reg_lambda'"),
    ({"C": 0.0}, ZeroDivisionError, "float division"),
    ({"C": "1"}, TypeError, "must be real number, not str"),
])
def test_unified_refusals_come_before_the_call(monkeypatch, data, kwargs, error, message):
    X, y, _ = data
    monkeypatch.setattr(svm, "sensitivity_unified", lambda *a, **k: pytest.fail("called"))
    with pytest.raises(error, match=message):
        svm.sensitivity_svm_unified(X, y, **kwargs)


@pytest.mark.parametrize("function", [svm.sensitivity_svm_unified, svm.sensitivity_svm_kmeans])
@pytest.mark.parametrize("C", [-1.0, float("nan")])
def test_negative_or_nan_c_is_refused(data, function, C):
    X, y, _ = data
    with pytest.raises(ValueError, match="C must be a non-negative number"):
        function(X, y, C=C)


# -- objective, gradient, solver ----------------------------------------------------------------

def test_objective_and_gradient_match_their_formulas(problem):
    X, y, u, W, w, b = problem
    C = 2.5
    got = svm.evaluate_svms_per_s(X=X, y=y, weights=u, w_sum=W, w_opt=w, b_opt=b, C=C)
    assert abs(got - numpy_objective(X, y, u, W, w, b, C)) <= 1e-12 * abs(got)
    g = svm.gradient(X=X, y=y, weights=u, w_sum=W, w_opt=w, b_opt=b, C=C)
    np.testing.assert_allclose(g, numpy_gradient(X, y, u, W, w, b, C), rtol=1e-12, atol=1e-12)
    # One row of d weights is the flat vector.
    assert svm.evaluate_svms_per_s(X, y, u, W, w[None, :], b, C) == got
    np.testing.assert_array_equal(svm.gradient(X, y, u, W, w[None, :], b, C), g)

    # At w = 0, b = 0 every hinge is 1.
    zero = svm.evaluate_svms_per_s(X, y, u, W, np.zeros(3), 0.0, C)
    assert zero == pytest.approx(C * u.sum(), rel=1e-14)

    def f(v):
        return svm.evaluate_svms_per_s(X, y, u, W, v[:-1], v[-1], C)

    x = np.append(w, b)
    h = 1e-6
    numeric = [(f(x + h * e) - f(x - h * e)) / (2 * h) for e in np.eye(4)]
    np.testing.assert_allclose(g, numeric, rtol=1e-6, atol=1e-6)


def test_label_zero_row_adds_c_u_to_the_objective_and_nothing_to_the_gradient(problem):
    X, y, u, W, w, b = problem
    C = 1.5
    y0 = y.copy()
    y0[5] = 0.0
    keep = np.arange(len(y)) != 5
    # The regulariser counts all weights: compare against the other rows with W fixed.
    rest = svm.evaluate_svms_per_s(X[keep], y[keep], u[keep], W, w, b, C)
    reg_share = u[5] / W * 0.5 * np.dot(w, w)
    assert svm.evaluate_svms_per_s(X, y0, u, W, w, b, C) == pytest.approx(
        rest + C * u[5] + reg_share, rel=1e-13)
    g_rest = svm.gradient(X[keep], y[keep], u[keep], W, w, b, C)
    g_rest[:-1] += u[5] / W * w
    np.testing.assert_allclose(svm.gradient(X, y0, u, W, w, b, C), g_rest, rtol=1e-13)


@pytest.mark.parametrize("fit_intercept, draws", [(True, 4), (False, 3)])
def test_solver_draws_its_start_and_repeats(problem, fit_intercept, draws):
    X, y, u, _, _, _ = problem
    results = []
    for _ in range(2):
        rng = np.random.default_rng(11)
        results.append(svm.compute_optimal_solver_using_scipy(
            X, y, u, u.sum(), 2, fit_intercept, rng))
        reference = np.random.default_rng(11)
        reference.random(draws)
        assert rng.random() == reference.random()
    (w1, b1), (w2, b2) = results
    assert w1.shape == (3,) and np.array_equal(w1, w2) and b1 == b2
    if not fit_intercept:
        assert b1 == 0.0 and isinstance(b1, float)
    # The solution improves on the start.
    start = np.random.default_rng(11).random(draws)
    start_b = start[-1] if fit_intercept else 0.0
    assert (svm.evaluate_svms_per_s(X, y, u, u.sum(), w1, b1, 2.0)
            < svm.evaluate_svms_per_s(X, y, u, u.sum(), start[:3], start_b, 2.0))


# -- the bound ---------------------------------------------------------------------------------

def test_bound_of_no_row_and_one_row_draws_nothing():
    legacy = np.random.RandomState(0)
    state = legacy.get_state()[1].copy()
    for n, expected in [(0, []), (1, [1.0])]:
        got = svm.get_analytical_bound(np.ones((n, 2)), 1.0, np.ones(n), 5.0, False, legacy)
        assert got.dtype == np.float64 and got.tolist() == expected
    assert np.array_equal(legacy.get_state()[1], state)


@pytest.mark.parametrize("n, candidates", [(1000, [16, 22, 32]), (50, [5, 6, 8]), (5, [1, 3])])
def test_bound_candidates(monkeypatch, n, candidates):
    seen = []

    def core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
        seen.append(int(k))
        return np.full(n, 1.0 / k)  # every larger k improves

    monkeypatch.setattr(svm, "get_analytical_bound_core", core)
    got = svm.get_analytical_bound(np.zeros((n, 1)), 1.0, np.ones(n), n, False, None)
    assert seen == candidates
    np.testing.assert_array_equal(got, np.full(n, 1.0 / candidates[-1]))


def test_bound_search_keeps_the_earlier_of_equal_totals_and_stops_after_two_misses(monkeypatch):
    totals = iter([np.nan, np.nan, 0.5])
    calls = []

    def core(X, opt, k, weights, w_sum_all, use_k_median, legacy_random_state):
        calls.append(k)
        return np.full(1000, next(totals))

    monkeypatch.setattr(svm, "get_analytical_bound_core", core)
    got = svm.get_analytical_bound(np.zeros((1000, 1)), 1.0, np.ones(1000), 1000, False, None)
    # Two NaN totals end the search before the third; the first candidate's bounds stand.
    assert len(calls) == 2 and np.isnan(got).all()

    # Equal totals: the bounds of the smaller k stay.
    monkeypatch.setattr(svm, "get_analytical_bound_core",
                        lambda **k: np.roll(np.eye(1, 1000)[0], k["k"]))
    first = svm.get_analytical_bound(np.zeros((1000, 1)), 1.0, np.ones(1000), 1000, False, None)
    assert np.flatnonzero(first).tolist() == [16]


def test_adv_indexing_roll():
    r = np.array([2, -1])
    out = svm.adv_indexing_roll(np.array([[1, 0, 0], [1, 0, 0]]), r)
    assert out.tolist() == [[0, 0, 1], [0, 0, 1]] and r.tolist() == [2, 2]
    shifts = [2, -1]
    assert svm.adv_indexing_roll([[1, 0, 0], [1, 0, 0]], shifts).tolist() == [[0, 0, 1]] * 2
    assert shifts == [2, 2]
    A = np.arange(8).reshape(2, 4)
    np.testing.assert_array_equal(svm.adv_indexing_roll(A, np.array([0, -4])), A)
    with pytest.raises(IndexError):
        svm.adv_indexing_roll(A, np.array([5, 0]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_engine_bound_and_assignment_match_numpy_and_scikit_learn(dtype):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(5000, 6)).astype(dtype)
    centers = X[rng.choice(5000, 9, replace=False)].astype(np.float64)
    u = rng.uniform(0.0, 2.0, size=5000)
    bounds, labels = _engine.svm.analytical_bound(X, centers, u, 3 * u.sum(), 40.0, n_threads=0)
    reference = _labels_inertia(X.astype(np.float64), u, centers, return_inertia=False)
    np.testing.assert_array_equal(labels, reference)
    np.testing.assert_allclose(
        bounds, numpy_bound(X.astype(np.float64), centers, labels, u, 3 * u.sum(), 40.0),
        rtol=1e-12, atol=1e-12)
    assert ((bounds >= 0) & (bounds <= 1)).all()

    # Ties go to the lower centre.
    tie = np.array([[0.0], [1.0], [2.0]])
    _, tied = _engine.svm.analytical_bound(tie, np.array([[1.0], [0.0], [2.0]]),
                                           np.ones(3), 3.0, 1.0)
    assert tied.tolist() == [1, 0, 2]
    _, tied = _engine.svm.analytical_bound(np.array([[1.0]]), np.array([[0.0], [2.0]]),
                                           np.ones(1), 1.0, 1.0)
    assert tied.tolist() == [0]


def test_bound_core_caps_k_and_seeds_from_the_legacy_state(monkeypatch):
    X = np.random.default_rng(3).normal(size=(32, 2))
    seedings = []

    def spy(**kwargs):
        seedings.append(kwargs)
        return seeding(**kwargs)

    seeding = svm.kmeans_plusplus_w
    monkeypatch.setattr(svm, "kmeans_plusplus_w", spy)
    results = [svm.get_analytical_bound_core(X, 2.0, 8, np.ones(32), 64.0, use_k_median,
                                             np.random.RandomState(np.random.PCG64(4)))
               for use_k_median in (False, False, True)]
    # 32^0.6 falls just below 8.
    assert [(s["n_clusters"], s["squared"]) for s in seedings] == [(7, True)] * 2 + [(7, False)]
    assert all(((r >= 0) & (r <= 1)).all() for r in results)
    np.testing.assert_array_equal(results[0], results[1])


# -- the k-means sensitivity ----------------------------------------------------------------

def kmeans(X, y, w=None, seed=5, **kwargs):
    return svm.sensitivity_svm_kmeans(X, y, w, random_state=np.random.default_rng(seed),
                                      **kwargs)


def test_kmeans_sensitivity_repeats_and_ignores_unit_weights(data):
    X, y, w = data
    plain = kmeans(X, y)
    np.testing.assert_array_equal(plain, kmeans(X, y, np.ones(len(y))))
    np.testing.assert_array_equal(kmeans(X, y, w), kmeans(X, y, w))
    assert plain.dtype == np.float64 and ((plain > 0) & (plain <= 1)).all()
    weighted = kmeans(X, y, w)
    assert ((weighted >= 0) & (weighted <= w)).all()
    # Class weights are accepted and change nothing; an int C is C as a float.
    np.testing.assert_array_equal(kmeans(X, y, w, class_weight={0: 5.0}), weighted)
    np.testing.assert_array_equal(kmeans(X, y, w, C=10), kmeans(X, y, w, C=10.0))
    assert svm.sensitivity_svm_kmeans(X, y).shape == (300,)
    assert svm.sensitivity_svm_kmeans(X, y, random_state=4).shape == (300,)


def test_kmeans_sensitivity_draws_solver_then_seeding_per_class(monkeypatch, data):
    X, y, w = data
    order = []
    solve, bound = svm.compute_optimal_solver_using_scipy, svm.get_analytical_bound

    def spy_solve(**kwargs):
        order.append(("solve", int(kwargs["y"].sum())))
        return solve(**kwargs)

    def spy_bound(**kwargs):
        order.append(("bound", len(kwargs["X"])))
        # The seeding's legacy state shares the solver's bit generator.
        assert kwargs["legacy_random_state"]._bit_generator is generator.bit_generator
        return bound(**kwargs)

    monkeypatch.setattr(svm, "compute_optimal_solver_using_scipy", spy_solve)
    monkeypatch.setattr(svm, "get_analytical_bound", spy_bound)
    generator = np.random.default_rng(0)
    svm.sensitivity_svm_kmeans(X, y, w, random_state=generator)
    counts = np.bincount(y)
    assert order == [step for c in range(3) for step in
                     (("solve", 2 * counts[c] - 300), ("bound", counts[c]))]


def test_kmeans_sensitivity_edge_classes(data):
    X, y, w = data
    y1 = y.copy()
    y1[20] = 7  # a class of one row
    s = kmeans(X, y1, w)
    assert s[20] == w[20]
    # A class whose rows weigh nothing: 0, never NaN.
    w0 = w.copy()
    w0[y == 2] = 0.0
    s0 = kmeans(X, y, w0)
    assert not np.isnan(s0).any() and (s0[y == 2] == 0).all()
    # Without normalisation or scaling the rows reach the solver as they are.
    assert np.isfinite(kmeans(X, y, w, normalize_data=False, scale_data=False)).all()


@pytest.mark.parametrize("kwargs, y_edit, error, message", [
    ({"class_weight": OrderedDict()}, None, TypeError,
     r"'class_weight'.*expected dict, got collections.OrderedDict"),
    ({}, "nan", ValueError, "y must not contain NaN"),
    ({}, "short", ValueError, "y must have one entry per row"),
    ({"C": "2"}, None, TypeError, "must be real number"),
])
def test_kmeans_sensitivity_refusals(data, kwargs, y_edit, error, message):
    X, y, _ = data
    if y_edit == "nan":
        y = y.astype(float)
        y[3] = np.nan
    elif y_edit == "short":
        y = y[:-1]
    with pytest.raises(error, match=message):
        kmeans(X, y, **kwargs)
