"""Calls a newcomer makes on everyday tables: a tiny chunk size, a probability scorer on
a rare class, a scikit-learn Pipeline as the model, and the messages that say what to do
(each pointing at the caller's own line)."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from tamblewick.services.coreset_tree import _validation
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR


def table(n=300, seed=0, text=False, rare=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=n), "c": rng.normal(size=n)})
    if text:
        data["b"] = rng.choice(list("xyz"), n)
    labels = np.where(data["a"] > 0, "hi", "lo").astype(object)
    labels[:rare] = "rare"  # a rare class held by the first chunk only
    data["y"] = labels
    return data


def recorded(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    return caught


@pytest.mark.parametrize("chunk_size, told", [(5, True), (100, False)])
def test_a_tiny_chunk_size_is_told_once_with_what_to_choose(isolated_config, chunk_size, told):
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=chunk_size,
                                   data_params={"target": {"name": "a"}})
    caught = [w for w in recorded(lambda: service.build_from_df(table().drop(columns="y"),
                                                                  verbose=0))
              if "too small" in str(w.message)]
    assert len(caught) == int(told)
    if told:
        message = str(caught[0].message)
        assert "chunk_size=5" in message and "300 rows make 60 leaves" in message
        assert "at least 167 rows" in message and "leave chunk_size unset" in message
        # The warning points at the call that built, not at the library's line.
        assert caught[0].filename == __file__


@pytest.mark.parametrize("service_cls, model_cls, method", [
    (CoresetTreeServiceLG, None, "hold-out validation"),
    (CoresetTreeServiceLG, None, "cross validation"),
    (CoresetTreeServiceDTC, "xgboost.XGBClassifier", "hold-out validation"),
])
def test_a_probability_scorer_scores_splits_that_lack_a_rare_class(isolated_config, service_cls,
                                                                   model_cls, method):
    model = None
    if model_cls:  # a booster that learns the positions of the classes it holds
        module, name = model_cls.split(".")
        model_cls = getattr(pytest.importorskip(module), name)
        model = model_cls(n_jobs=1, max_depth=2, min_child_weight=1)
    grid = {"C": [0.5, 1.0]} if model_cls is None else {"n_estimators": [2, 3]}
    service = service_cls(optimized_for="training", chunk_size=100, chunk_sample_ratio=0.3,
                          data_params={"target": {"name": "y"}},
                          **({"model_cls": model_cls} if model_cls else {}))
    service.build_from_df(table(600, rare=4), verbose=0)
    caught = recorded(lambda: service.grid_search(grid, model=model, scoring="neg_log_loss",
                                                  n_jobs=1, validation_method=method))
    assert not [w for w in caught if "Training failed" in str(w.message)]


def test_a_model_that_never_saw_a_class_is_scored_with_every_class():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    model = LogisticRegression().fit(X, np.where(X[:, 0] > 0, "hi", "lo"))
    info = {"_proba_classes": ["hi", "lo", "rare"]}
    y_true = np.array(["hi", "lo", "rare", "hi", "lo"] * 2, dtype=object)
    for name in ("neg_log_loss", "accuracy"):
        scorer, scored = _validation.in_service_classes(_validation.make_scorer(name), model,
                                                        info)
        assert np.isfinite(scorer(scored, X[:10], y_true))
    with pytest.raises(ValueError, match="number of classes"):
        _validation.make_scorer("neg_log_loss")(model, X[:10], y_true)


def test_a_pipeline_gets_the_weights_and_the_rules_of_its_last_step(isolated_config):
    xgboost = pytest.importorskip("xgboost")
    data = table(600, text=True)
    lg = CoresetTreeServiceLG(optimized_for="training", chunk_size=200, chunk_sample_ratio=0.3,
                              data_params={"target": {"name": "y"}})
    lg.build_from_df(data, verbose=0)
    plain_c = lg.fit().C
    pipeline = make_pipeline(StandardScaler(), LogisticRegression())
    assert lg.fit(model=pipeline)[-1].C == pytest.approx(plain_c)
    assert pipeline[-1].C == 1.0  # the user's own pipeline is left as given
    assert lg.grid_search({"logisticregression__C": [0.5, 1.0]}, model=pipeline, n_jobs=1,
                          validation_method="hold-out validation", refit=False)[0]

    dtc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200,
                                model_cls=xgboost.XGBClassifier,
                                data_params={"target": {"name": "y"}})
    dtc.build_from_df(data, verbose=0)
    booster = make_pipeline(StandardScaler(), xgboost.XGBClassifier(n_estimators=5, n_jobs=1))
    fitted = dtc.fit(model=booster)
    # XGBoost's limits for the sample, and text labels through their positions.
    assert (fitted[-1].min_child_weight, fitted[-1].reg_lambda) == (5.0, 5.0)
    assert set(dtc.predict(data.drop(columns="y"))) <= {"hi", "lo"}
    # Refinement and resampling need the booster itself: a pipeline trains plainly.
    assert dtc.fit(model=booster, enhancement=3)[-1].n_estimators == 5


def test_file_builds_name_the_missing_path_and_count_the_rows(isolated_config, tmp_path,
                                                              capsys):
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=100,
                                   data_params={"target": {"name": "a"}})
    with pytest.raises(ValueError, match="nonexistent file") as raised:
        service.build_from_file(str(tmp_path / "no_such_file.csv"))
    assert "no_such_file.csv" in str(raised.value)
    path = tmp_path / "rows.csv"
    table(250).drop(columns="y").to_csv(path, index=False)
    capsys.readouterr()
    service.build_from_file(str(path), n_jobs=1)
    lines = re.findall(r"Completed chunk #(\d+)(.*?),", capsys.readouterr().out)
    assert lines == [("1", " (rows 1 to 100)"), ("2", " (rows 101 to 200)")]


def test_predicting_an_array_of_text_asks_for_a_frame(isolated_config):
    data = table(300, text=True)
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=100,
                                   data_params={"target": {"name": "y"}})
    service.build_from_df(data, verbose=0)
    service.fit()
    X = data.drop(columns="y")
    with pytest.raises(ValueError, match="pass a DataFrame with the build's columns") as raised:
        service.predict(X.values)
    assert "['a', 'c', 'b']" in str(raised.value) and "['b']" in str(raised.value)
    assert len(service.predict(X)) == len(X)


@pytest.mark.parametrize("goal, warned", [("cleaning", True), ("training", False)])
def test_fit_on_a_tree_for_cleaning_warns_at_the_callers_line(isolated_config, goal, warned):
    service = CoresetTreeServiceLG(optimized_for=goal, chunk_size=100,
                                   data_params={"target": {"name": "y"}})
    service.build_from_df(table(), verbose=0)
    caught = [w for w in recorded(service.fit) if "optimized_for" in str(w.message)]
    assert len(caught) == int(warned)
    if warned:
        assert 'optimized_for="training"' in str(caught[0].message)
        # At the line that called fit (in `recorded`), not at the library's own line.
        assert caught[0].filename == __file__


def test_a_coreset_frame_hints_once_how_to_see_text_and_dates(isolated_config):
    data = table(300, text=True)
    data["when"] = pd.date_range("2020-01-01", periods=300, freq="D")
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=100,
                                   data_params={"target": {"name": "y"}})
    service.build_from_df(data, verbose=0)

    def hints(**query):
        return [str(w.message) for w in recorded(lambda: service.get_coreset(**query))
                if "preprocessing_stage" in str(w.message)]

    assert hints(as_df=False) == []
    told = hints(as_df=True)
    assert len(told) == 1 and "['b', 'when']" in told[0]
    assert 'preprocessing_stage="original"' in told[0] and "save_orig" in told[0]
    assert hints(as_df=True) == []  # once
    assert '"original" shows them as given' in " ".join(service.get_coreset.__doc__.split())

    numbers = CoresetTreeServiceLR(optimized_for="training", chunk_size=100,
                                   data_params={"target": {"name": "a"}})
    numbers.build_from_df(table().drop(columns="y"), verbose=0)
    assert not [w for w in recorded(lambda: numbers.get_coreset(as_df=True))
                if "preprocessing_stage" in str(w.message)]


def test_a_warning_of_the_build_points_at_the_callers_line(isolated_config):
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=10,
                                   data_params={"target": {"name": "a"}},
                                   data_tuning_params={"coreset_size": [20]})
    caught = [w for w in recorded(lambda: service.build_from_df(table(40).drop(columns="y"),
                                                                  verbose=0))
              if "coreset_size is too big" in str(w.message)]
    assert [w.filename for w in caught] == [__file__]
