"""The cluster-labelling heuristic with its optimal-k search, the Davies-Bouldin cluster
flavour, the partition-tree flavour and the grouping of rows by tree leaves."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from tamblewick import utils
from tamblewick.core.common import default_coreset_size
from tamblewick.core.coreset import regtree_sampler as rs

Heuristic = rs.ClusterClassLabelingHeuristic

# The cluster flavour ends in the classification-tree coreset, which the module binds once
# that coreset class is part of the package.
needs_dtc = pytest.mark.skipif(not hasattr(rs, "CoresetDTC"),
                               reason="the classification-tree coreset is not bound yet")


def heuristic(X, w=None, *, coreset_size=40, random_state=0, scorer="davies_bouldin"):
    return Heuristic(X, w, rs.ClusterScorer(scorer), coreset_size, random_state)


def two_blobs(n=400, seed=0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(0, 1, n // 2), rng.normal(20, 1, n - n // 2)])


# -- heuristic: states, coreset, labels ------------------------------------------------------


@pytest.mark.parametrize("stage, operation, message", [
    ("new", lambda h: h.produce_k_cluster_labels(2), "k-Means coreset not prepared."),
    ("new", lambda h: h.approximate_optimal_k(), "k-Means coreset not prepared."),
    ("new", lambda h: h.optimal_k, "Optimal k not approximated."),
    ("new", lambda h: h.cluster_labels, "Cluster labels not predicted."),
    ("prepared", lambda h: h.prepare_km_coreset(), "k-Means coreset already prepared."),
    ("labelled", lambda h: h.optimal_k, "Optimal k not approximated."),
    ("searched", lambda h: h.approximate_optimal_k(), "Optimal k already approximated."),
])
def test_state_table(stage, operation, message):
    h = heuristic(two_blobs().reshape(-1, 1))
    if stage != "new":
        h.prepare_km_coreset()
    if stage == "labelled":
        h.produce_k_cluster_labels(2)
    if stage == "searched":
        h.approximate_optimal_k()
    kept = (h._X_coreset, h._w_coreset, h._optimal_k, h._cluster_labels)
    with pytest.raises(ValueError, match=f"^{message}$"):
        operation(h)
    after = (h._X_coreset, h._w_coreset, h._optimal_k, h._cluster_labels)
    assert all(a is b for a, b in zip(kept, after))


@pytest.mark.parametrize("size", [np.int64(40), True, None, 40.0])
def test_coreset_size_must_be_a_plain_int(size):
    with pytest.raises(TypeError, match="^Argument 'coreset_size' has incorrect type "
                                        r"\(expected int, got [\w.]+\)$"):
        heuristic(np.zeros((4, 1)), coreset_size=size)


def test_labels_come_from_a_weighted_fit_on_the_coreset(capsys):
    y = two_blobs()
    h = heuristic(y.reshape(-1, 1), np.linspace(1, 2, len(y)))
    h.prepare_km_coreset()
    assert len(h._X_coreset) == len(h._w_coreset) > 0
    h.produce_k_cluster_labels(2)
    labels = h.cluster_labels
    # The two blobs are split cleanly, whichever index each centre got.
    assert len(set(labels[:200])) == len(set(labels[200:])) == 1 != len(set(labels))
    h.produce_k_cluster_labels(k=1, verbose=True)
    assert h.cluster_labels is not labels and not h.cluster_labels.any()
    assert capsys.readouterr().out == (
        f"---Cluster stats: clusters=array([0], dtype=int32) cluster_counts=array([{len(y)}])"
        " %=[100.]\n")
    with pytest.raises(ValueError, match="Optimal k not approximated."):
        _ = h.optimal_k


def test_same_seed_same_coreset_and_labels():
    X = two_blobs().reshape(-1, 1)
    runs = []
    for _ in range(2):
        h = heuristic(X, random_state=7)
        h.prepare_km_coreset()
        h.produce_k_cluster_labels(3)
        runs.append((h._X_coreset, h._w_coreset, h.cluster_labels))
    for a, b in zip(*runs):
        np.testing.assert_array_equal(a, b)


# -- optimal k ------------------------------------------------------------------------------


def stubbed(k_max, score, n_rows=None):
    """A heuristic whose data give k_max and whose scoring records each k."""
    n_rows = k_max ** 2 if n_rows is None else n_rows
    h = heuristic(np.arange(n_rows, dtype=float).reshape(-1, 1))
    h._X_coreset = np.arange(k_max, dtype=float).reshape(-1, 1)
    h._w_coreset = np.ones(k_max)
    h.scored = []

    def score_k(k_cand, verbose=False):
        h.scored.append(int(k_cand))
        return score(k_cand)

    h._score_k_candidate = score_k
    return h


def test_worked_example_probes_and_result(capsys):
    h = stubbed(100, lambda k: -abs(k - 19))
    h.approximate_optimal_k(verbose=True)
    assert h.scored == [2, 3, 7, 14, 27, 52, 100, 10, 20, 17, 23, 16, 18, 18, 18]
    assert h.optimal_k == 20
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 + 7 + 1 + 1 + 4 + 1
    assert lines[0] == (
        "---Phase 1 start: full_training_size=10000 (planned)self._coreset_size=40"
        " (eventual)len(self._X_coreset)=100 scoring_sample_size=10000 k_min=2 k_max=100"
        " (=min(sqrt_X=100, num_unique_X_coreset=100, num_unique_X=10000))"
        " k_cands=[2, 3, 7, 14, 27, 52, 100]")
    assert lines[1] == "k_cand_idx=0 k_cand=2 cluster_score=-17"
    assert lines[8] == "---Phase 1 end: best_k_cand_idx=3 best_k=14 best_k_cand_score=-5"
    assert lines[9] == (
        "---Phase 2 start: k_zoom_min=7 k_zoom_max=27 best_k_cand_zoom_idx=7"
        " k_zoom_cands[best_k_cand_zoom_idx]=14 k_zoom_cands=" + str(list(range(7, 28))))
    assert lines[10] == (
        "[0_3_(7)_13_20] [7_10_(14)_20_27] idx_low=0 idx_pivot_low=3 k_cand_low=10"
        " k_cand_low_cluster_score=-9   |   idx_pivot=7   |   best_k_cand_zoom_score=-5"
        "   |   idx_high=20 idx_pivot_high=13 k_cand_high=20 k_cand_high_cluster_score=-1")
    assert lines[-1] == ("---Phase 2 end: best_k_cand_zoom_idx=13 best_k=20"
                         " best_k_cand_zoom_score=-1")


@pytest.mark.parametrize("k_max, candidates", [
    (3, [2, 3]), (5, [2, 3, 5]), (10, [2, 3, 5, 10]), (100, [2, 3, 7, 14, 27, 52, 100]),
])
def test_phase_one_candidates(k_max, candidates):
    # A falling score makes 2 the winner, so phase 2 stays below the second candidate.
    h = stubbed(k_max, lambda k: -k)
    h.approximate_optimal_k()
    assert h.scored[:len(candidates)] == candidates and h.optimal_k == 2


def test_smallest_ranges():
    h = stubbed(2, lambda k: 0.0)
    h.approximate_optimal_k()
    assert (h.scored, h.optimal_k) == ([2, 2, 2], 2)
    one = stubbed(1, lambda k: 0.0, n_rows=9)
    with pytest.raises(IndexError):
        one.approximate_optimal_k()
    assert one.scored == [] and one._optimal_k is None


def test_no_score_above_minus_infinity():
    h = stubbed(10, lambda k: np.nan)
    with pytest.raises(ValueError, match="^best_k_cand_zoom_idx not found$"):
        h.approximate_optimal_k()
    assert h._optimal_k is None
    single = stubbed(2, lambda k: np.nan)
    single.approximate_optimal_k()
    assert single.optimal_k == 2


class OneThenTwoLabels:
    """Predicts a single cluster for the first `failures` samples, then two."""

    def __init__(self, failures):
        self.failures = failures

    def predict(self, X):
        self.failures -= 1
        labels = np.zeros(len(X), dtype=np.int32)
        if self.failures < 0:
            labels[::2] = 1
        return labels


def test_scoring_redraws_until_two_labels(capsys):
    h = heuristic(two_blobs(40).reshape(-1, 1))
    score = h._score_clustering_model(OneThenTwoLabels(2), verbose=True)
    assert np.isfinite(score)
    assert capsys.readouterr().out == "WARNING: num_labels=1, retrying to find new sample\n" * 2
    with pytest.raises(ValueError, match="^Exhausted maximum number of attempts for clustering"
                                         " model scoring sample generation$"):
        h._score_clustering_model(OneThenTwoLabels(10 ** 9))


def test_search_on_real_clusters_finds_them():
    rng = np.random.default_rng(3)
    y = np.concatenate([rng.normal(c, 0.2, 300) for c in (0, 10, 20, 30)])
    h = heuristic(y.reshape(-1, 1), coreset_size=200, random_state=1)
    h.prepare_km_coreset()
    h.approximate_optimal_k()
    assert h.optimal_k == 4


# -- Davies-Bouldin cluster flavour ---------------------------------------------------------


def regression_data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, np.where(X[:, 0] > 0, 10.0, 0.0) + X[:, 1] + rng.normal(0, 0.1, n)


@needs_dtc
def test_same_generator_state_same_result_and_end_state():
    X, y = regression_data()
    runs = []
    for _ in range(2):
        rng = np.random.default_rng(5)
        sensitivities, labels = rs.sensitivity_dtc_y_clust_d_b(X, y, None, rng)
        runs.append((sensitivities, labels, rng.bit_generator.state))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    assert runs[0][2] == runs[1][2] != np.random.default_rng(5).bit_generator.state
    assert runs[0][1].dtype == np.int64 and len(runs[0][0]) == len(X)
    # An int seed runs as the Generator made from it.
    sensitivities, labels = rs.sensitivity_dtc_y_clust_d_b(X, y, random_state=5)
    np.testing.assert_array_equal(labels, runs[0][1])


@needs_dtc
def test_preset_k_skips_the_search(monkeypatch):
    X, y = regression_data()

    def no_search(self, verbose=False):
        raise AssertionError("searched")

    monkeypatch.setattr(Heuristic, "approximate_optimal_k", no_search)
    _, labels = rs.sensitivity_dtc_y_clust_d_b(X, y, np.ones(len(y)), np.random.default_rng(),
                                               preset_k=3)
    assert set(labels) <= {0, 1, 2} and labels.dtype == np.int64
    with pytest.raises(ValueError):
        rs.sensitivity_dtc_y_clust_d_b(X, y, random_state=np.random.default_rng(), preset_k=0)


@pytest.mark.parametrize("scoring_type, error", [
    (None, TypeError), ("Silhouette", ValueError), ("", ValueError),
])
def test_scoring_type(scoring_type, error):
    X, y = regression_data(50)
    with pytest.raises(error, match="scor(ing|er)_type"):
        rs.sensitivity_dtc_y_clust_d_b(X, y, scoring_type=scoring_type)


@needs_dtc
def test_constant_target_builds_with_one_label():
    X, _ = regression_data(300)
    coreset = rs.CoresetDTR(algorithm="dtr_method_4", random_state=0)
    idxs, weights = coreset.build(X, np.full(len(X), 2.5), coreset_size=30)
    assert len(idxs) > 0 and np.isfinite(weights).all()
    assert not coreset.y.any() and len(coreset.y) == len(X)


# -- partition flavour ----------------------------------------------------------------------


def partition_reference(X, y, w, cells):
    """The partition sensitivities in plain NumPy, cell by cell and feature by feature."""
    bic = np.zeros(len(y))
    dist = np.zeros(len(y))
    for cell in cells:
        cell = np.asarray(cell)
        for dim in range(X.shape[1]):
            order = cell[np.argsort(X[cell, dim], kind="stable")]
            front = np.cumsum(w[order])
            back = np.cumsum(w[order][::-1])[::-1]
            bic[order] = np.maximum(bic[order], np.maximum(1 / front, 1 / back))
        dist[cell] = (y[cell] - y[cell].mean()) ** 2
    if dist.sum() > 0:
        dist /= dist.sum()
    return w * np.maximum(np.maximum(4 * bic, dist), w / w.sum())


@pytest.mark.parametrize("X, y, leaves, expected", [
    ([[0], [1], [2], [10], [11], [12]], [0, 1, 2, 20, 21, 22], 2, [4, 2, 4, 4, 2, 4]),
    ([[0], [1], [2], [3]], [5, 5, 5, 5], 64, [4, 2, 2, 4]),
])
def test_partition_examples(X, y, leaves, expected):
    result = rs.sensitivity_partition(np.array(X), np.array(y, dtype=float),
                                      partition_tree_max_leaf_nodes=leaves)
    assert result[1] is None
    np.testing.assert_array_equal(result[0], expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_partition_matches_the_plain_formulation(dtype):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(3000, 4)).astype(dtype)
    X[:, 3] = np.round(X[:, 3])  # ties along one feature
    y = X[:, 0] * 5 + rng.normal(size=3000)
    w = rng.uniform(0.5, 3, size=3000)
    sensitivities, _ = rs.sensitivity_partition(X, y, w, np.random.default_rng(1),
                                                partition_tree_max_leaf_nodes=16)
    tree = DecisionTreeRegressor(max_leaf_nodes=16, random_state=np.random.RandomState(
        np.random.default_rng(1).bit_generator)).fit(X, y, sample_weight=w)
    cells = rs.dt_sample_idxs_by_leaves(tree_model=tree, X=X)
    assert len(cells) == 16
    np.testing.assert_allclose(sensitivities, partition_reference(X, y, w, cells), rtol=1e-12)


def test_partition_zero_and_negative_weights():
    X = np.arange(8, dtype=float).reshape(-1, 1)
    y = np.arange(8, dtype=float) ** 2
    w = np.array([0, 1, 1, 1, 1, 1, 1, 0], dtype=float)
    sensitivities, _ = rs.sensitivity_partition(X, y, w, partition_tree_max_leaf_nodes=2)
    assert np.isfinite(sensitivities).all()
    assert sensitivities[0] == sensitivities[-1] == 0 and (sensitivities[1:-1] > 0).all()
    with pytest.raises(ValueError, match="^weights must be non-negative$"):
        rs.sensitivity_partition(X, y, -w)


@pytest.mark.parametrize("value", [None, 64.0, np.int64(64), True])
def test_partition_leaf_limit_type(value):
    with pytest.raises(TypeError, match="partition_tree_max_leaf_nodes"):
        rs.sensitivity_partition(np.zeros((4, 1)), np.zeros(4), partition_tree_max_leaf_nodes=value)


class PartitionDTR(rs.CoresetDTR):
    _possible_sensitivities = ["dtr_method_3"]


def test_partition_coreset_samples_without_classes():
    X, y = regression_data(500)
    coreset = PartitionDTR(algorithm="dtr_method_3", random_state=4,
                           partition_tree_max_leaf_nodes=8)
    idxs, weights = coreset.build(X, y, coreset_size=50)
    assert coreset.y_encoded is None and 0 < len(idxs) <= 50
    np.testing.assert_allclose(weights.sum(), len(y), rtol=0.5)
    with pytest.raises(ValueError, match="y labels are not used with this sensitivity"):
        _ = coreset.y


# -- grouping by leaves ---------------------------------------------------------------------


class FixedLeaves(DecisionTreeRegressor):
    def __init__(self, leaves=None):
        self.leaves = leaves

    def apply(self, X):
        return np.asarray(self.leaves)


@pytest.mark.parametrize("leaves, groups", [
    ([1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1],
     [[0, 1, 2, 3, 15, 16, 17], [4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 14]]),
    ([42, 3, 42, 7], [[1], [3], [0, 2]]),
])
def test_groups_in_ascending_leaf_order(leaves, groups):
    assert rs.dt_sample_idxs_by_leaves(FixedLeaves(leaves), np.zeros((len(leaves), 1))) == groups


def booster_leaves(kind, X, y):
    """A fitted model of the given kind and the leaf of each row in its last tree."""
    if kind == "xgboost":
        xgb = pytest.importorskip("xgboost")
        model = xgb.XGBRegressor(n_estimators=3, max_depth=2).fit(X, y)
        return model, model.apply(X)[:, -1]
    lgb = pytest.importorskip("lightgbm")
    model = lgb.LGBMRegressor(n_estimators=3, num_leaves=4, min_child_samples=5,
                              verbose=-1).fit(X, y)
    leaves = model.predict(X, pred_leaf=True)[:, -1]
    return (model if kind == "lgbm" else model.booster_), leaves


@pytest.mark.parametrize("kind", ["sklearn", "xgboost", "lgbm", "booster"])
def test_groups_of_real_models(kind):
    X, y = regression_data(300)
    if kind == "sklearn":
        model = DecisionTreeRegressor(max_leaf_nodes=5, random_state=0).fit(X, y)
        leaves = model.apply(X)
    else:
        model, leaves = booster_leaves(kind, X, y)
    groups = rs.dt_sample_idxs_by_leaves(model, X)
    expected = [np.flatnonzero(leaves == leaf).tolist() for leaf in np.unique(leaves)]
    assert groups == expected and len(groups) > 1


def test_unsupported_models(monkeypatch):
    X, y = regression_data(50)
    with pytest.raises(ValueError, match=r"^Model type not supported. Found <class "
                       r"'sklearn.linear_model._base.LinearRegression'>$"):
        rs.dt_sample_idxs_by_leaves(LinearRegression().fit(X, y), X)
    model, _ = booster_leaves("xgboost", X, y)
    monkeypatch.setattr(utils, "is_xgb_installed", lambda: False)
    with pytest.raises(ValueError, match="Model type not supported"):
        rs.dt_sample_idxs_by_leaves(model, X)


# -- companions -----------------------------------------------------------------------------


@pytest.mark.parametrize("n_features, n_instances, size", [
    (1, 1_000_000, 100), (3, 1_000_000, 120), (3, 50, 50), (0, 0, 1),
])
def test_default_coreset_size_is_a_positive_host_int(n_features, n_instances, size):
    result = default_coreset_size(n_classes=2, n_features=n_features, n_instances=n_instances)
    assert result == {"coreset_size": size} and type(result["coreset_size"]) is int


def test_library_checks_do_not_import(monkeypatch):
    import importlib.util
    import sys

    monkeypatch.delitem(sys.modules, "lightgbm", raising=False)
    assert utils.is_lgb_installed() is (importlib.util.find_spec("lightgbm") is not None)
    assert "lightgbm" not in sys.modules
    assert type(utils.is_xgb_installed()) is bool
