"""KDE-based labels of a regression target: grid sizes, the minima search, the label
assignment, the fallbacks and the diagnostics."""

from types import SimpleNamespace

import numpy as np
import pytest
from KDEpy import FFTKDE
from scipy.signal import argrelextrema

from tamblewick.core.coreset import regtree_sampler
from tamblewick.core.coreset.regtree_sampler import produce_kde_based_labels


@pytest.fixture
def fake_kde(monkeypatch):
    """An estimator whose density the test sets, recording how it is built and used."""
    record = SimpleNamespace(init=None, fit_args=None, grids=[], fail_fit=False,
                             fail_at=None, density=None)

    class Fake:
        def __init__(self, **kwargs):
            record.init = kwargs

        def fit(self, data, *, weights):
            record.fit_args = (data, weights)
            if record.fail_fit:
                raise RuntimeError("bad fit")
            return self

        def evaluate(self, grid_points):
            record.grids.append(grid_points)
            if record.fail_at == len(record.grids):
                raise RuntimeError("bad grid")
            return record.density(grid_points)

    monkeypatch.setattr(regtree_sampler, "FFTKDE", Fake)
    return record


def two_minima(_):
    # Strict local minima at grid positions 2 and 4, that is at x = 2.0 and x = 4.0.
    return np.arange(7.0), np.array([5, 4, 1, 3, 0.5, 2, 6], dtype=float)


def test_labels_count_the_minima_at_or_below_each_value(fake_kde, capsys):
    fake_kde.density = two_minima
    y = np.array([1.9, 2.0, 3.0, 4.0, 4.1, -np.inf, np.nan, 2.0])
    w = np.arange(8.0)
    labels = produce_kde_based_labels("silverman", y, w, verbose=True)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels, [0, 1, 1, 2, 2, 0, 0, 1])
    assert fake_kde.init == {"kernel": "gaussian", "bw": "silverman"}
    assert fake_kde.fit_args[0] is y and fake_kde.fit_args[1] is w
    assert fake_kde.grids == [8]
    # The middle step counts the row at its upper end (4.0) that the last step relabels.
    assert capsys.readouterr().out.splitlines() == [
        "Seeking minima using n_points=8, bw='silverman'...",
        "KDE-based labels assignment stats: stats={'0': 2, '1': 4, '2': 2}",
    ]


def test_labels_of_an_integer_target_and_a_column_target(fake_kde):
    fake_kde.density = two_minima
    np.testing.assert_array_equal(
        produce_kde_based_labels("ISJ", np.array([1, 2, 3, 4, 5])), [0, 1, 1, 2, 2])
    np.testing.assert_array_equal(
        produce_kde_based_labels("ISJ", np.array([[1.0], [2.0], [5.0]], dtype=np.float32)),
        [0, 1, 2])


def falling_until(size):
    """No interior minimum on the default grid nor on grids larger than `size`."""
    def density(n):
        e = np.linspace(1.0, 0.0, 1024 if n is None else n)
        if n is not None and n <= size:
            e[n // 2] = -1.0
        return np.linspace(0, 1, len(e)), e
    return density


@pytest.mark.parametrize("n, found_at, grids", [
    # Below 1024 rows the first grid has one point per row, and so does the first attempt.
    (1000, 62, [1000, 1000, 500, 250, 125, 62]),
    (1000, 0, [1000, 1000, 500, 250, 125, 62, 31, 15, 7, 3]),
    # From 1024 rows the library's default grid comes first.
    (1030, 1030, [None, 1030]),
    (1, 0, [1]),
])
def test_minima_search_halves_the_grid(fake_kde, n, found_at, grids):
    fake_kde.density = falling_until(found_at)
    y = np.linspace(0, 1, n)
    labels = produce_kde_based_labels("ISJ", y)
    assert fake_kde.grids == grids
    assert labels.dtype == np.int32 and len(labels) == n
    assert labels.any() == bool(found_at)


# A falling density over four rows: no minimum on any grid.
SEARCH_LINES = [
    "Seeking minima using n_points=4, bw='silverman'...",
    "'mi' is EMPTY! Applying n_points search mechanism... n_points=4 len(y)=4 len(x)=4 len(e)=4 ",
    "y=array([0., 1., 2., 3.])",
    "x=array([0., 1., 2., 3.])",
    "e=array([3., 2., 1., 0.])",
    "Attempting n_points=4...",
    "Attempting n_points=2...",
]


@pytest.mark.parametrize("case, lines", [
    ("fit", ["Seeking"]),
    ("initial", ["Seeking minima using n_points=4, bw='silverman'...",
                 "ERROR in initial KDE model evaluation: 'bad grid'; "
                 "returning a single label of 0."]),
    ("subsequent", SEARCH_LINES + ["ERROR in subsequent KDE model evaluation: 'bad grid'; "
                    "returning a single label of 0."]),
    ("none", SEARCH_LINES + ["ERROR: 'mi' remained EMPTY after multiple n_points attempts; "
              "returning a single label of 0."]),
])
def test_failures_give_zero_labels_and_say_why_when_verbose(fake_kde, capsys, case, lines):
    fake_kde.density = lambda n: (np.arange(float(n)), np.arange(float(n))[::-1].copy())
    fake_kde.fail_fit = case == "fit"
    fake_kde.fail_at = {"initial": 1, "subsequent": 3}.get(case)
    y = np.arange(4.0)

    quiet = produce_kde_based_labels("silverman", y)
    assert capsys.readouterr().out == ""
    fake_kde.grids.clear()
    loud = produce_kde_based_labels("silverman", y, verbose=True)
    for labels in (quiet, loud):
        assert labels.dtype == np.int32
        np.testing.assert_array_equal(labels, np.zeros(4))

    out = capsys.readouterr().out
    if case == "fit":
        assert out.startswith("ERROR when fitting KDE: 'bad fit'; returning a single label of 0.\n"
                              "Traceback (most recent call last):")
        assert "RuntimeError: bad fit" in out and fake_kde.grids == []
        return
    got = [line for line in out.splitlines()
           if not line.startswith(("Traceback", " ", "RuntimeError")) and line]
    assert got == lines
    if case != "none":
        assert "Traceback (most recent call last):" in out and "RuntimeError: bad grid" in out


def test_estimator_construction_errors_propagate():
    with pytest.raises(ValueError, match="bw not recognized"):
        produce_kde_based_labels("nope", np.arange(10.0))


def test_bimodal_target_with_the_real_estimator():
    rng = np.random.default_rng(1)
    y = np.concatenate([rng.normal(0, 1, 400), rng.normal(8, 0.7, 200)])
    labels = produce_kde_based_labels("silverman", y)

    x, e = FFTKDE(kernel="gaussian", bw="silverman").fit(y).evaluate(len(y))
    cuts = x[argrelextrema(e, np.less)[0]]
    assert len(cuts) >= 1
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels, np.searchsorted(cuts, y, side="right"))
    # The two modes end up in different classes.
    assert labels[:400].max() < labels[400:].min()


@pytest.mark.parametrize("bw, y, pct, first_line", [
    # Two distinct values are too few for ISJ.
    ("ISJ", np.array([1.0, 2.0] * 5), 0.25,
     "Seeking minima using n_points=2, bw='silverman'..."),
    ("ISJ", np.linspace(0, 1, 30), 0.25, "Seeking minima using n_points=8, bw='ISJ'..."),
    ("silverman", np.linspace(0, 1, 1024), None,
     "Seeking minima using n_points=None, bw='silverman'..."),
])
def test_grid_size_and_bandwidth_with_the_real_estimator(capsys, bw, y, pct, first_line):
    labels = produce_kde_based_labels(bw, y, sampling_pct=pct, verbose=True)
    assert capsys.readouterr().out.splitlines()[0] == first_line
    assert labels.dtype == np.int32 and len(labels) == len(y)


@pytest.mark.parametrize("call, error, message", [
    (lambda X, y: regtree_sampler._sensitivity_dtc_y_clust_kde("scott", X, y), ValueError,
     "Unexpected value bw='scott'"),
    (lambda X, y: regtree_sampler._sensitivity_dtc_y_clust_kde(None, X, y), TypeError,
     "Argument 'bw' has incorrect type (expected str, got NoneType)"),
    (lambda X, y: regtree_sampler._sensitivity_dtc_y_clust_kde("ISJ", X, y, dtype=None),
     TypeError, "Argument 'dtype' has incorrect type (expected str, got NoneType)"),
    (lambda X, y: regtree_sampler.sensitivity_dtc_y_clust_kde_isj(X, y, None, None, None),
     TypeError, "Argument 'dtype' has incorrect type (expected str, got NoneType)"),
    (lambda X, y: regtree_sampler.sensitivity_dtc_y_clust_kde_silverman(X, y, dtype=b"x"),
     TypeError, "Argument 'dtype' has incorrect type (expected str, got bytes)"),
    (lambda X, y: regtree_sampler.sensitivity_dtc_y_clust_kde_isj(X, y, preset_k=3),
     TypeError, None),
])
def test_flavour_argument_errors_come_before_any_labelling(fake_kde, call, error, message):
    with pytest.raises(error) as err:
        call(np.ones((5, 2)), np.arange(5.0))
    if message is not None:
        assert str(err.value) == message
    assert fake_kde.init is None
