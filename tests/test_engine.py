"""The bridge between the package and the engine: arrays, errors, random state, threads."""

import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tamblewick
from tamblewick import _bridge, _engine
from tamblewick.core._linalg import leverage_scores, weighted_row_norms


def test_engine_version_matches_package():
    assert _engine.__version__ == tamblewick.__version__


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_matching_arrays_are_not_copied_and_results_own_memory(dtype):
    x = np.arange(12, dtype=dtype).reshape(4, 3)
    assert _bridge.as_float_array(x) is x
    out = weighted_row_norms(x)
    # The result's memory belongs to the array (through its capsule), not to the input.
    assert out.dtype == dtype and type(out.base).__name__ == "PyCapsule"
    assert not np.may_share_memory(out, x)
    np.testing.assert_allclose(out, np.linalg.norm(x, axis=1), rtol=1e-6)


def test_arrays_that_do_not_fit_are_converted_once():
    x = np.asfortranarray(np.arange(12, dtype=np.int64).reshape(4, 3))
    converted = _bridge.as_float_array(x)
    assert converted.dtype == np.float32 and converted.flags.c_contiguous
    # The kernels themselves refuse silent conversions.
    with pytest.raises(TypeError):
        _engine.linalg.weighted_row_norms(x)
    with pytest.raises(TypeError, match="float32 or float64"):
        _bridge.as_float_array(x, np.int32)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_sparse_rows_are_read_without_densifying(index_dtype):
    dense = np.array([[3.0, 4.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 2.0]])
    csr = sp.csr_matrix(dense)
    csr.indices = csr.indices.astype(index_dtype)
    w = np.array([4.0, 1.0, 1.0])
    np.testing.assert_allclose(weighted_row_norms(csr, w, squared=True), [100.0, 0.0, 5.0])
    np.testing.assert_allclose(weighted_row_norms(sp.csc_matrix(dense), w), [10.0, 0.0, 5 ** 0.5])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: weighted_row_norms(np.ones((3, 2)), np.ones(2)), ValueError, "one entry per row"),
        (lambda: weighted_row_norms(np.ones(3)), ValueError, "2-dimensional"),
        (lambda: leverage_scores(np.array([[1.0, np.inf]])), ValueError,
         "array must not contain infs or NaNs"),
        (lambda: leverage_scores(np.ones((3, 2)), -np.ones(3)), ValueError, "non-negative"),
        (lambda: _engine.random.weighted_choice(1, np.zeros(3), 1, True), ValueError,
         "positive sum"),
    ],
)
def test_engine_errors_reach_python_with_their_message(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_leverage_scores_match_numpy_qr():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 7))
    w = rng.uniform(0.5, 2.0, size=2000)
    q, _ = np.linalg.qr(np.sqrt(w)[:, None] * x)
    expected = (q ** 2).sum(axis=1)
    np.testing.assert_allclose(leverage_scores(x, w), expected, atol=1e-10)
    got32 = leverage_scores(x.astype(np.float32), w)
    assert got32.dtype == np.float32
    np.testing.assert_allclose(got32, expected, atol=1e-4)


def test_finite_float_matrix_finds_any_infinity_or_nan_in_any_layout():
    from tamblewick._bridge import finite_float_matrix

    x = np.arange(40.0).reshape(8, 5)
    assert finite_float_matrix(x) and finite_float_matrix(x.astype(np.float32))
    assert finite_float_matrix(np.zeros((0, 3)))
    for bad in (np.inf, -np.inf, np.nan):
        y = x.copy()
        y[7, 4] = bad  # the last cell
        assert not finite_float_matrix(y) and not finite_float_matrix(y.T)
        assert not finite_float_matrix(y.astype(np.float32))
        assert finite_float_matrix(y[:, ::2][:, :2])  # a view without that cell
    # Anything but a 2-D float ndarray is not vouched for.
    for other in (x.astype(np.int64), x[0], x.tolist()):
        assert not finite_float_matrix(other)


def test_seed_comes_from_the_callers_generator():
    gen = np.random.default_rng(5)
    seeds = [_bridge.draw_seed(gen) for _ in range(3)]
    assert len(set(seeds)) == 3
    assert _bridge.draw_seed(np.random.default_rng(5)) == seeds[0]
    assert _bridge.draw_seed(5) == seeds[0]
    with pytest.raises(TypeError):
        _bridge.draw_seed(np.random.RandomState(0))


def test_legacy_random_state_from_each_kind_of_state():
    legacy = np.random.RandomState(1)
    gen = np.random.default_rng(1)
    assert _bridge.as_legacy_random_state(None) is np.random.mtrand._rand
    assert _bridge.as_legacy_random_state(legacy) is legacy
    # Draws through the legacy face of a Generator advance the generator itself.
    assert _bridge.as_legacy_random_state(gen)._bit_generator is gen.bit_generator
    for seed in (7, np.int64(7)):
        drawn = _bridge.as_legacy_random_state(seed).randint(0, 1000, 5)
        assert drawn.tolist() == np.random.RandomState(7).randint(0, 1000, 5).tolist()


@pytest.mark.parametrize("given", [True, 1.5, "3"])
def test_legacy_random_state_refuses_other_values(given):
    with pytest.raises(TypeError, match="random_state must be None, an int, a RandomState"):
        _bridge.as_legacy_random_state(given)


def test_same_seed_same_draws_for_any_thread_count():
    n = 3 * _engine.random.BLOCK + 5
    a = _engine.random.uniform(11, n, 1)
    b = _engine.random.uniform(11, n, 4)
    np.testing.assert_array_equal(a, b)
    w = np.random.default_rng(1).uniform(size=n)
    np.testing.assert_array_equal(
        _engine.random.weighted_choice(3, w, 1000, False, 1),
        _engine.random.weighted_choice(3, w, 1000, False, 4),
    )


def test_power_of_two_scaling_sees_every_row_at_any_thread_count():
    # Rows enough for several tasks; the largest entries sit in the last rows, and the
    # infinities and NaNs that the scaling looks past in the first ones.
    X = np.random.default_rng(2).uniform(-1, 1, size=(40 * 2048 + 3, 3)) * 2.0 ** 40
    X[-1] = [2.0 ** 90, -(2.0 ** 70), 1.0]
    X[0] = [np.inf, np.nan, 0.5]
    for threads in (1, 4):
        with _bridge.engine_threads(threads):
            _, exponents = _bridge.power_of_two_scaled(X)
        np.testing.assert_array_equal(exponents, [91, 71, 40])


def test_kernels_release_the_gil():
    # A kernel runs while another Python thread keeps counting; with the GIL held the
    # counter could not move until the kernel returned.
    x = np.random.default_rng(0).normal(size=(400_000, 40))
    counted = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counted.append(n)

    progress = []

    def kernel():
        for _ in range(3):
            leverage_scores(x)
            progress.append(1)

    t = threading.Thread(target=count)
    t.start()
    kernel()
    stop.set()
    t.join()
    assert counted[0] > 1000 and len(progress) == 3


def test_thread_caps_follow_the_caller():
    from threadpoolctl import threadpool_info, threadpool_limits

    default = _bridge.max_threads()
    with _bridge.engine_threads(1):
        assert _bridge.thread_limit() == 1
        seen = []
        worker = threading.Thread(target=lambda: seen.append(_bridge.thread_limit()))
        worker.start()
        worker.join()
        assert seen == [default]  # the cap belongs to the thread that set it
    assert _bridge.thread_limit() == default
    if any(info["user_api"] == "tamblewick" for info in threadpool_info()):
        with threadpool_limits(limits=2, user_api="tamblewick"):
            assert _bridge.max_threads() == 2
        assert _bridge.max_threads() == default
    with pytest.raises(ValueError):
        with _bridge.engine_threads(0):
            pass


def test_engine_threads_are_the_smallest_of_cap_openmp_limit_and_cores():
    import os
    import subprocess
    import sys

    cores = _bridge.usable_cores()
    try:
        _bridge.set_max_threads(cores + 5)
        assert _bridge.max_threads() == _bridge.usable_threads() <= cores
    finally:
        _bridge.set_max_threads(0)
    if cores < 2:
        pytest.skip("the OpenMP limit needs two usable cores to show")
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    code = ("from tamblewick import _bridge; _bridge.set_max_threads(0); "
            "print(_bridge.max_threads())")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "1"


@pytest.mark.parametrize("labels", [
    [3, -1, 3, 7, -1],
    [2**62, -(2**62), 0, 2**62],  # too far apart for a table
    [2**63 - 1, -(2**63)],
    [5],
    [],
])
def test_label_codes_match_a_sorted_factorisation(labels):
    y = np.array(labels, dtype=np.int64)
    classes, codes = _engine.arrays.label_codes(y)
    expected_classes, expected_codes = np.unique(y, return_inverse=True)
    np.testing.assert_array_equal(classes, expected_classes)
    np.testing.assert_array_equal(codes, expected_codes.ravel())
    with pytest.raises(ValueError, match="1-dimensional"):
        _engine.arrays.label_codes(y.reshape(1, -1))
