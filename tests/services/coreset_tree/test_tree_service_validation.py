"""Validation and grid search of a tree service on real trees of ten leaves whose leaves
keep half of their chunk for validation: which nodes every model trains on, which rows
it is scored on, what the calls return, and the rows kept for validation themselves."""

import datetime as dt
import sys
import threading
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import FitFailedWarning
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.tree import DecisionTreeRegressor

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.core.tree.common import nodes_below
from tamblewick.services.common import (
    CoresetParamsDTR,
    CoresetParamsLG,
    DataTuningParams,
    DataTuningParamsClassification,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin


class TreeLG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
             CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


class TreeDTR(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    _data_tuning_params_cls = DataTuningParams
    model_cls = DecisionTreeRegressor


N_ROWS, CHUNK, LEAF_LEVEL = 2000, 200, 3  # ten leaves of 200 rows; levels 10, 5, 2, 1


def data(seed=0, n=N_ROWS):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    logit = 2 * X[:, 0] - X[:, 1]
    return X, logit + rng.logistic(size=n)


def built(cls, tmp_path, *, ratio=0.5, sizes=(40,), n=N_ROWS, n_jobs=None):
    X, t = data(n=n)
    y = (t > 0).astype(int) if cls is TreeLG else t
    service = cls(chunk_size=CHUNK, chunk_sample_ratio=ratio, working_directory=str(tmp_path),
                  data_tuning_params={"coreset_size": list(sizes)})
    return service.build(X, y, verbose=0, n_jobs=n_jobs), X


def default_model(cls):
    return None if cls is TreeLG else DecisionTreeRegressor(max_depth=3, random_state=0)


@pytest.fixture(params=[TreeLG, TreeDTR], ids=["lg", "dtr"])
def service_cls(request, isolated_config):
    return request.param


@pytest.fixture
def lg(isolated_config, tmp_path):
    return built(TreeLG, tmp_path)


def chunk_rows(leaf):
    """The sample indexes of a leaf's chunk: rows are numbered in the order they came."""
    return np.arange(CHUNK * leaf, CHUNK * (leaf + 1))


def leaves_under(positions):
    return sorted(j for position in positions for _, j in nodes_below(position, LEAF_LEVEL))


def spy_trainings(monkeypatch, service):
    """Per training: the tree index and the training positions in `fit_params` and the
    number of rows trained on."""
    seen = []
    original = service._fit_internal

    def spy(X, y, weights, **kwargs):
        seen.append((service.fit_params["tree_idx"],
                     list(service.fit_params["training_nodes_levels_indexes"]), X.shape[0]))
        return original(X, y, weights, **kwargs)

    monkeypatch.setattr(service, "_fit_internal", spy)
    return seen


def scored_rows():
    """A scoring callable that records the rows it scores on."""
    rows = []

    def scoring(model, X, y):
        rows.append(np.asarray(X))
        return float(len(y))

    return scoring, rows


def kept(service, leaves, X):
    ind = np.concatenate([service.trees[0].tree[0][j].random_sample_indexes for j in leaves])
    return X[np.sort(ind)]


def _sorted_rows(rows):
    rows = np.round(np.asarray(rows, dtype=float), 5)
    return rows[np.lexsort(rows.T[::-1])]


def same_rows(a, b):
    """The same rows, in any order."""
    return np.shape(a) == np.shape(b) and np.allclose(_sorted_rows(a), _sorted_rows(b),
                                                      atol=1e-5)


# --- the rows kept for validation -------------------------------------------------------


def test_leaves_keep_a_seeded_share_of_their_chunk_that_survives_a_save(isolated_config,
                                                                        tmp_path):
    service, X = built(TreeLG, tmp_path / "a", n=N_ROWS + 50)
    # Built again on the thread pool: the same data keep the same rows.
    again, _ = built(TreeLG, tmp_path / "b", n=N_ROWS + 50, n_jobs=3)
    tree = service.trees[0]
    for leaf_no, (leaf, twin) in enumerate(zip(tree.tree[0], again.trees[0].tree[0])):
        assert len(leaf.random_sample_indexes) == CHUNK // 2
        assert set(leaf.random_sample_indexes) <= set(chunk_rows(leaf_no))
        assert np.array_equal(leaf.random_sample_indexes, twin.random_sample_indexes)
    # The incomplete last chunk keeps its share too.
    assert len(tree.buffer_node.random_sample_indexes) == 25
    # The kept rows are stored, not only the coreset's, so they read back whole.
    rows = tree.get_chunk_data_for_nodes(LEAF_LEVEL, 4, random_sample_percentage=1.0)
    assert np.allclose(rows.X, X[tree.tree[0][4].random_sample_indexes])

    service.save(str(tmp_path / "saved"))
    loaded = TreeLG.load(str(tmp_path / "saved"))
    for leaf, back in zip(tree.tree[0], loaded.trees[0].tree[0]):
        assert np.array_equal(leaf.random_sample_indexes, back.random_sample_indexes)
    assert loaded.trees[0].chunk_sample_ratio == 0.5
    assert len(loaded.cross_validate(level=LEAF_LEVEL)) == 5


@pytest.mark.parametrize("ratio, match", [
    (0, "chunk_sample_ratio above 0"),
    (None, "chunk_sample_ratio above 0"),
])
def test_a_tree_without_kept_rows_refuses_validation(isolated_config, tmp_path, ratio, match):
    service, _ = built(TreeLG, tmp_path, ratio=ratio)
    assert all(leaf.random_sample_indexes is None for leaf in service.trees[0].tree[0])
    for call in (service.cross_validate, service.holdout_validate,
                 service.get_hyperparameter_tuning_data):
        with pytest.raises(ValueError, match=match):
            call()


@pytest.mark.parametrize("ratio", [1.5, -0.1, "half", True])
def test_a_share_outside_zero_to_one_is_refused(isolated_config, ratio):
    with pytest.raises(ValueError, match="chunk_sample_ratio must be a number between 0 and 1"):
        TreeLG(chunk_sample_ratio=ratio)


# --- cross validation, hold-out and sequence-dependent validation -----------------------


def test_cross_validation_holds_out_consecutive_leaves_and_scores_on_their_kept_rows(
        service_cls, tmp_path, monkeypatch):
    service, X = built(service_cls, tmp_path)
    service.fit(level=1, model=default_model(service_cls))
    model_before, fit_params_before = service.model, dict(service.fit_params)
    seen = spy_trainings(monkeypatch, service)
    scoring, rows = scored_rows()

    scores, models = service.cross_validate(level=LEAF_LEVEL, model=default_model(service_cls),
                                            scoring=scoring, return_model=True)

    assert len(scores) == len(models) == 5 and len(set(map(id, models))) == 5
    tree = service.trees[0]
    for k, (tree_idx, positions, n_rows) in enumerate(seen):
        held = [2 * k, 2 * k + 1]
        assert tree_idx == 0
        assert leaves_under(positions) == [j for j in range(10) if j not in held]
        assert n_rows == sum(len(tree.tree[0][j].indexes) for j in leaves_under(positions))
        assert same_rows(rows[k], kept(service, held, X))
    assert service.model is model_before and service.fit_params == fit_params_before


def test_no_training_sees_a_held_out_row(lg, monkeypatch):
    service, X = lg
    trained = []
    original = service._fit_internal
    monkeypatch.setattr(service, "_fit_internal", lambda X_, *a, **kw: trained.append(
        np.asarray(X_)) or original(X_, *a, **kw))
    service.cross_validate(level=2)
    # Level 2 holds five nodes of two leaves each; fold k holds out node k.
    for k, rows in enumerate(trained):
        held_leaves = [2 * k, 2 * k + 1]
        held = np.concatenate([chunk_rows(j) for j in held_leaves])
        held_rows = {tuple(np.round(r, 5)) for r in X[held]}
        assert not any(tuple(np.round(r, 5)) in held_rows for r in rows)


def test_best_level_and_levels_without_enough_nodes(lg):
    service, _ = lg
    by_level = {level: service.cross_validate(level=level) for level in (2, LEAF_LEVEL)}
    best = max(by_level, key=lambda level: np.mean(by_level[level]))
    assert service.cross_validate() == by_level[best]
    with pytest.raises(ValueError, match="at least 5 nodes"):
        service.cross_validate(level=1)
    with pytest.raises(ValueError, match="too big"):
        service.cross_validate(level=4)


def test_holdout_scores_on_the_last_leaves_kept_rows(service_cls, tmp_path, monkeypatch):
    service, X = built(service_cls, tmp_path)
    seen = spy_trainings(monkeypatch, service)
    scoring, rows = scored_rows()
    value, model = service.holdout_validate(level=LEAF_LEVEL, validation_size=0.2,
                                            model=default_model(service_cls),
                                            scoring=scoring, return_model=True)
    assert value == 200.0 and len(seen) == 1 and leaves_under(seen[0][1]) == list(range(8))
    assert same_rows(rows[0], kept(service, [8, 9], X))
    assert hasattr(model, "predict") and getattr(service, "model", None) is None
    with pytest.raises(ValueError, match="validation_size"):
        service.holdout_validate(validation_size=1.0)


def test_sequence_dependent_validation_trains_on_the_training_range(isolated_config,
                                                                    tmp_path, monkeypatch):
    X, t = data()
    frame = pd.DataFrame(X, columns=list("abcd"))
    frame["label"] = (t > 0).astype(int)
    frame["date"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(N_ROWS) // CHUNK,
                                                                 unit="D")
    service = TreeLG(chunk_size=CHUNK, chunk_sample_ratio=0.5, working_directory=str(tmp_path),
                     data_tuning_params={"coreset_size": [40]},
                     data_params={"target": {"name": "label"}, "properties": [{"name": "date"}],
                                  "seq_column": {"name": "date", "granularity": "D"}})
    service.build_from_df(frame, verbose=0)
    seen = spy_trainings(monkeypatch, service)
    scoring, rows = scored_rows()
    day = lambda d: dt.datetime(2024, 1, d)  # noqa: E731
    value = service.seq_dependent_validate(seq_train_from=day(1), seq_train_to=day(6),
                                           seq_validate_from=day(8), seq_validate_to=day(10),
                                           scoring=scoring)
    assert leaves_under(seen[0][1]) == list(range(6))
    assert value == 300.0 and same_rows(rows[0], kept(service, [7, 8, 9], X))
    with pytest.raises(ValueError, match="do not overlap"):
        service.seq_dependent_validate(seq_train_from=day(1), seq_train_to=day(6),
                                       seq_validate_from=day(6), seq_validate_to=day(7))


@pytest.mark.parametrize("verbose, shown, hidden", [
    (0, [], ["seconds", "Starting"]),
    (1, ["trained in", "seconds"], [", score ", "Starting"]),
    (2, ["seconds", ", score "], ["Starting"]),
    (3, ["seconds", ", score ", "Starting"], []),
])
def test_verbose_levels(lg, capsys, verbose, shown, hidden):
    service, _ = lg
    service.holdout_validate(level=LEAF_LEVEL, verbose=verbose)
    out = capsys.readouterr().out
    assert all(text in out for text in shown) and not any(text in out for text in hidden)


# --- grid search --------------------------------------------------------------------------


def test_grid_search_finds_the_better_setting_and_refits_through_fit(lg, monkeypatch):
    service, _ = lg
    stored = []
    original_after = service._fit_after
    monkeypatch.setattr(service, "_fit_after",
                        lambda model, *a, **kw: stored.append(model) or original_after(
                            model, *a, **kw))
    best, tree_idx, frame, model = service.grid_search(
        {"C": [0.001, 1.0]}, tree_indices=[0], level=LEAF_LEVEL, scoring="neg_log_loss")
    assert len(frame) == 10 and set(frame["fold"]) == set(range(5))
    means = frame.groupby("C")["score"].mean()
    assert np.allclose(frame.groupby("C")["mean_score"].first(), means)
    assert best == {"C": means.idxmax()} and tree_idx == 0
    assert stored == [model] and service.model is model and model.C == best["C"]
    # Only the refit went through `_fit`: the candidates' models were never stored.
    assert list(frame.columns) == ["tree_idx", "level", "params", "C", "fold", "score",
                                   "mean_score"]
    without = service.grid_search({"C": [0.001, 1.0]}, tree_indices=[0], level=LEAF_LEVEL,
                                  refit=False, scoring="neg_log_loss")
    assert len(without) == 3 and without[0] == best
    pd.testing.assert_frame_equal(without[2], frame)


def test_a_failing_candidate_scores_error_score_or_raises(lg):
    service, _ = lg
    grid = {"C": [1.0, -1.0]}
    with pytest.warns(FitFailedWarning, match="C': -1.0"):
        best, _, frame, _ = service.grid_search(grid, level=LEAF_LEVEL, error_score=-5)
    assert best == {"C": 1.0}
    assert (frame.loc[frame["C"] == -1.0, "score"] == -5).all()
    with pytest.raises(ValueError, match="C"):
        service.grid_search(grid, level=LEAF_LEVEL, error_score="raise")
    with pytest.warns(FitFailedWarning), pytest.raises(ValueError, match="Every training"):
        service.grid_search({"C": [-1.0]}, level=LEAF_LEVEL)
    # The folds train on eight leaves' coresets, the refit on all ten: only it fails.
    with warnings.catch_warnings(), pytest.raises(RuntimeError, match="too many rows"):
        warnings.simplefilter("error", FitFailedWarning)
        service.grid_search({"C": [1.0]}, level=LEAF_LEVEL, model=FailsOnMany(),
                            error_score=0.0)


class FailsOnMany(LogisticRegression):
    def fit(self, X, y, sample_weight=None):
        if X.shape[0] > 8 * 40:
            raise RuntimeError("too many rows")
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("method", ["cross validation", "hold-out validation"])
def test_parallel_search_gives_the_frame_of_a_serial_one(isolated_config, tmp_path, method):
    service, _ = built(TreeDTR, tmp_path)
    model = DecisionTreeRegressor(random_state=0)
    grid = {"max_depth": [2, 3, 5], "min_samples_leaf": [1, 10]}
    serial = service.grid_search(grid, validation_method=method, model=model, n_jobs=1,
                                 refit=False)
    parallel = service.grid_search(grid, validation_method=method, model=model, n_jobs=2,
                                   refit=False)
    assert serial[:2] == parallel[:2]
    pd.testing.assert_frame_equal(serial[2], parallel[2])
    assert model.get_params()["max_depth"] is None  # the caller's model is left alone


class RecordsItsThreads(DecisionTreeRegressor):
    seen = []

    def fit(self, X, y, sample_weight=None):
        from tamblewick import _bridge

        RecordsItsThreads.seen.append(
            (threading.current_thread() is threading.main_thread(), _bridge.thread_limit()))
        return super().fit(X, y, sample_weight=sample_weight)


def test_search_jobs_keep_to_the_thread_policy(isolated_config, tmp_path):
    from tamblewick import _bridge
    from tamblewick.common import resolve_n_jobs

    service, _ = built(TreeDTR, tmp_path)
    grid = {"max_depth": [2, 3]}
    RecordsItsThreads.seen = []
    service.grid_search(grid, model=RecordsItsThreads(), n_jobs=1, refit=False)
    assert RecordsItsThreads.seen and all(on_caller for on_caller, _ in RecordsItsThreads.seen)
    RecordsItsThreads.seen = []
    service.grid_search(grid, model=RecordsItsThreads(), n_jobs=2, refit=False)
    # On the pool's workers, each with its share of the engine's threads; a process held
    # to one thread (OMP_NUM_THREADS=1) has no second worker and searches on the caller.
    workers = resolve_n_jobs(2)
    expected = (False, _bridge.pool_task_threads(workers)) if workers > 1 else (
        True, _bridge.thread_limit())
    assert RecordsItsThreads.seen and RecordsItsThreads.seen == [expected] * len(
        RecordsItsThreads.seen)


def test_each_tree_is_named_in_fit_params_while_it_trains(isolated_config, tmp_path,
                                                          monkeypatch):
    service, _ = built(TreeLG, tmp_path, sizes=(20, 60))
    seen = spy_trainings(monkeypatch, service)
    _, _, frame, _ = service.grid_search({"C": [0.5, 1.0]}, level=LEAF_LEVEL)
    assert sorted(set(frame["tree_idx"])) == [0, 1]
    trainings = seen[:-1]  # the last one is the refit
    assert {tree_idx for tree_idx, _, _ in trainings} == {0, 1}
    for tree_idx, positions, n_rows in seen:
        leaves = service.trees[tree_idx].tree[0]
        assert n_rows == sum(len(leaves[j].indexes) for j in leaves_under(positions))


# --- the default stage and the tuning data ------------------------------------------------


@pytest.fixture
def catboost_stub(monkeypatch):
    module = types.ModuleType("catboost")
    module.CatBoostClassifier = type("CatBoostClassifier", (), {"__module__": "catboost"})
    monkeypatch.setitem(sys.modules, "catboost", module)
    return module


def test_default_preprocessing_stage(isolated_config, catboost_stub):
    import xgboost

    service = TreeLG()
    cases = [
        (None, catboost_stub.CatBoostClassifier(), "user"),
        (None, catboost_stub.CatBoostClassifier, "user"),
        (None, xgboost.XGBClassifier(), "auto"),
        (None, None, "auto"),
        ("user", xgboost.XGBClassifier(), "user"),
        ("auto", catboost_stub.CatBoostClassifier(), "auto"),
    ]
    assert [service._get_default_preprocessing_stage(s, m) for s, m, _ in cases] == [
        expected for _, _, expected in cases]
    service.model_cls = catboost_stub.CatBoostClassifier
    assert service._get_default_preprocessing_stage(None, None) == "user"


@pytest.mark.parametrize("stage", ["user", "auto"])
def test_tuning_data_runs_exactly_its_folds_in_a_search(lg, stage):
    service, _ = lg
    tuning = service.get_hyperparameter_tuning_data(level=2, preprocessing_stage=stage)
    assert set(tuning) == {"ind", "X", "y", "w", "splitter", "model_params"}
    assert len(tuning["ind"]) == len(tuning["X"]) == len(tuning["y"]) == len(tuning["w"])
    folds = list(tuning["splitter"].split())
    assert len(folds) == tuning["splitter"].get_n_splits() == 5
    tree = service.trees[0]
    for k, (train, validation) in enumerate(folds):
        held = [2 * k, 2 * k + 1]
        coreset_ind = np.concatenate([tree.tree[1][k2].indexes for k2 in range(5) if k2 != k])
        assert set(tuning["ind"][train]) == set(coreset_ind)
        assert set(tuning["ind"][validation]) == set(np.concatenate(
            [tree.tree[0][j].random_sample_indexes for j in held]))
        assert not set(tuning["ind"][train]) & set(np.concatenate(
            [chunk_rows(j) for j in held]))

    sizes = []

    def scoring(model, X, y):
        sizes.append(len(y))
        return 0.0

    search = GridSearchCV(LogisticRegression(), {"C": [0.5]}, cv=tuning["splitter"],
                          scoring=scoring, refit=False).fit(tuning["X"], tuning["y"])
    assert search.n_splits_ == 5
    assert sorted(sizes) == sorted(len(v) for _, v in folds)


def test_tuning_data_with_every_default(lg):
    service, _ = lg
    tuning = service.get_hyperparameter_tuning_data()
    assert isinstance(tuning["X"], pd.DataFrame) and tuning["model_params"] == {}
    search = GridSearchCV(LogisticRegression(), {"C": [0.5, 1.0]}, cv=tuning["splitter"],
                          refit=False).fit(tuning["X"], tuning["y"])
    assert search.n_splits_ == 5
    holdout = service.get_hyperparameter_tuning_data(validation_method="hold-out validation")
    assert holdout["splitter"].get_n_splits() == 1


# --- the keywords the decision-tree mixin forwards ----------------------------------------


def test_front_takes_the_forwarded_keywords(lg):
    service, _ = lg
    common = {"level": LEAF_LEVEL, "model": None, "scoring": None, "verbose": 0,
              "preprocessing_stage": "auto", "sparse_threshold": 0.01, "model_fit_params": None}
    assert len(service.cross_validate(tree_idx=0, return_model=False, C=0.5, **common)) == 5
    assert isinstance(service.holdout_validate(tree_idx=0, validation_size=0.2,
                                               return_model=False, C=0.5, **common), float)
    result = CoresetTreeService.grid_search(
        service, param_grid={"C": [1.0]}, tree_indices=[0], validation_method="hold-out validation",
        refit=False, error_score=np.nan, validation_size=0.2, seq_train_from=None,
        seq_train_to=None, seq_validate_from=None, seq_validate_to=None, n_jobs=1, **common)
    assert result[0] == {"C": 1.0} and result[1] == 0
