"""The tree services on data as users have it: a text column, missing values in text and
number columns, text class labels; through build, fit, predict, save and a load in a
new interpreter that predicts exactly as the saved service did."""

import dataclasses
import io
import json
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingRegressor

from tamblewick.services.coreset_tree._tree_queries import original_rows
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json

FEATURES = ["a", "b", "c", "colour"]


def everyday_frame(n, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    data["colour"] = rng.choice(["red", "green", "blue"], n).astype(object)
    data.loc[rng.random(n) < 0.05, "colour"] = None
    data.loc[rng.random(n) < 0.05, "a"] = np.nan
    signal = 2 * data["b"] + (data["colour"] == "red") + rng.logistic(size=n)
    data["label"] = np.where(signal > 0, "yes", "no").astype(object)
    data["value"] = data["b"] + 3 * data["c"] + rng.normal(scale=0.1, size=n)
    return data


def rows_to_predict():
    rows = everyday_frame(12, 1)
    # Each kind of missing cell, and a category the build never saw.
    rows.loc[0, "colour"] = None
    rows.loc[1, "a"] = np.nan
    rows.loc[2, ["a", "colour"]] = [np.nan, None]
    rows.loc[3, "colour"] = "purple"
    return rows[FEATURES]


# name: (class, target, constructor keywords, fit keywords)
FAMILIES = {
    "DTC": (CoresetTreeServiceDTC, "label", {}, {"n_estimators": 10, "n_jobs": 1}),
    "DTR": (CoresetTreeServiceDTR, "value", {"model_cls": GradientBoostingRegressor},
            {"n_estimators": 20}),
    "LG": (CoresetTreeServiceLG, "label", {}, {}),
    "LR": (CoresetTreeServiceLR, "value", {}, {}),
    "PCA": (CoresetTreeServicePCA, None, {}, {"n_components": 2}),
    "SVD": (CoresetTreeServiceSVD, None, {}, {"k": 2}),
    "Analytics": (CoresetTreeServiceAnalytics, None, {}, None),
}

LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from tamblewick.services.coreset_tree import analytics, dtc, dtr, lg, lr, pca, svd

module, name, path, rows_file = sys.argv[1:]
service = getattr(globals()[module], name).load(path)
coreset = service.get_coreset()
out = {"ind": np.asarray(coreset["ind"]).tolist(),
       "model_cls": None if service.model_cls is None else service.model_cls.__name__}
if service.model is not None:
    rows = pd.read_pickle(rows_file)
    out["predict"] = np.asarray(service.predict(rows), dtype=object).tolist()
    if hasattr(service.model, "predict_proba"):
        out["proba"] = np.asarray(service.predict_proba(rows)).tolist()
print(json.dumps(out))
'''


def _outputs(service, rows):
    coreset = service.get_coreset()
    out = {"ind": np.asarray(coreset["ind"]).tolist(),
           "model_cls": None if service.model_cls is None else service.model_cls.__name__}
    if service.model is not None:
        out["predict"] = np.asarray(service.predict(rows), dtype=object).tolist()
        if hasattr(service.model, "predict_proba"):
            out["proba"] = np.asarray(service.predict_proba(rows)).tolist()
    return out


@pytest.mark.parametrize("family", list(FAMILIES))
def test_a_whole_run_reloads_to_the_same_answers(isolated_config, family, new_manager):
    cls, target, kwargs, fit = FAMILIES[family]
    data = everyday_frame(600, 0)
    rows = rows_to_predict()
    columns = FEATURES + ([target] if target else [])
    service = cls(data_params={"target": {"name": target}} if target else {},
                  optimized_for="training", chunk_size=200,
                  data_tuning_params={"coreset_size": [60]}, data_manager=new_manager(),
                  **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(data[columns], verbose=0)
        if fit is not None:
            service.fit(**fit)
        before = _outputs(service, rows)
    if target == "label":
        # The user's labels come back everywhere: coreset, predictions, probabilities.
        assert set(np.asarray(service.get_coreset()["y"])) == {"no", "yes"}
        assert set(before["predict"]) <= {"no", "yes"}
        assert list(service.model.classes_) in (["no", "yes"], [0, 1])
    if fit is not None:
        assert len(before["predict"]) == len(rows)  # rows with missing cells included
        numbers = before["proba"] if target == "label" else before["predict"]
        assert np.all(np.isfinite(np.asarray(numbers, dtype=float)))
    path = service.save(str(isolated_config.tmp / "saves"))

    loader = isolated_config.tmp / "loader.py"
    loader.write_text(LOADER)
    rows_file = isolated_config.tmp / "rows.pickle"
    rows.to_pickle(rows_file)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    run = subprocess.run(
        [sys.executable, str(loader), cls.__module__.rsplit(".", 1)[1], cls.__name__,
         os.path.dirname(path), str(rows_file)],
        cwd=isolated_config.cwd, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    after = json.loads(run.stdout.strip().splitlines()[-1])
    assert after == json.loads(json.dumps(before))


def test_original_rows_come_back_as_given_for_each_sample(isolated_config, new_manager):
    """The stored original rows are read per table, in table order, with the target
    after the features: each sample must still get its own row, under the features'
    names, without the target, before and after a save and load. SQLite binds no
    durations: they are stored as their text form, which reads back exactly."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"amount": np.round(rng.normal(size=400), 3),
                          "plan": rng.choice(["basic", "plus", "pro"], 400),
                          "wait": pd.to_timedelta(rng.integers(0, 500, 400), unit="h"),
                          "churned": rng.integers(0, 2, 400)})
    frame.loc[::11, "wait"] = pd.NaT
    frame.loc[::7, "amount"] = np.nan
    service = CoresetTreeServiceDTC(data_params={"target": {"name": "churned"},
                                                 "save_orig": True},
                                    chunk_size=100, data_tuning_params={"coreset_size": [30]},
                                    data_manager=new_manager())
    service.build_from_df(frame, verbose=0)
    loaded = CoresetTreeServiceDTC.load(service.save(str(isolated_config.tmp / "saves")))
    for svc in (service, loaded):
        for as_df in (False, True):
            coreset = svc.get_coreset(preprocessing_stage="original", as_df=as_df)
            ind = np.asarray(coreset["ind"])
            got = coreset["X"].assign(wait=lambda f: pd.to_timedelta(f["wait"]))
            expected = frame[["amount", "plan", "wait"]].iloc[ind].reset_index(drop=True)
            pd.testing.assert_frame_equal(got, expected, check_dtype=False)
            assert np.array_equal(np.asarray(coreset["y"]), frame["churned"].to_numpy()[ind])
    loaded._cleanup()
    nothing = original_rows(service.data_manager, np.array([], dtype=np.int64),
                            ["amount", "plan", "wait"])
    assert nothing.shape == (0, 3) and list(nothing.columns) == ["amount", "plan", "wait"]
    plain = CoresetTreeServiceDTC(data_params={"target": {"name": "churned"}}, chunk_size=100,
                                  data_tuning_params={"coreset_size": [30]},
                                  data_manager=new_manager())
    plain.build_from_df(frame, verbose=0)
    with pytest.raises(ValueError, match="needs save_orig"):
        plain.get_coreset(preprocessing_stage="original")


# --- text labels ---------------------------------------------------------------------

LABELS = np.array(["no", "yes"])


def labelled_arrays(n=400, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, LABELS[(X[:, 0] + rng.logistic(size=n) > 0).astype(int)]


def lg_service(isolated_config, **kwargs):
    return CoresetTreeServiceLG(chunk_size=200, data_tuning_params={"coreset_size": [40]},
                                **kwargs)


@pytest.mark.parametrize("as_given", [
    lambda y: y.astype(object),
    lambda y: y,  # NumPy text
    lambda y: np.char.encode(y, "utf-8"),  # NumPy bytes
    pd.Categorical,
    pd.Series,
])
def test_text_labels_of_any_form_come_back_as_given(isolated_config, as_given):
    X, y = labelled_arrays()
    service = lg_service(isolated_config, optimized_for="training")
    service.build(X, as_given(y), verbose=0)
    assert set(service.get_coreset()["y"]) == {"no", "yes"}
    service.fit()
    assert set(service.predict(X)) <= {"no", "yes"}
    assert list(service.model.classes_) == ["no", "yes"]  # the columns of predict_proba
    assert service.predict_proba(X[:3]).shape == (3, 2)
    # New labels for two coreset rows reach the coreset as given.
    coreset = service.get_coreset()
    chosen = np.asarray(coreset["ind"])[:2]
    flipped = np.where(np.asarray(coreset["y"])[:2] == "yes", "no", "yes").astype(object)
    service.update_targets(chosen, flipped)
    after = service.get_coreset()
    by_index = dict(zip(np.asarray(after["ind"]).tolist(), after["y"]))
    assert [by_index.get(i, label) for i, label in zip(chosen.tolist(), flipped)] == \
        flipped.tolist()


def test_text_labels_in_cleaning_samples_and_their_class_sizes(isolated_config):
    X, y = labelled_arrays()
    service = lg_service(isolated_config, optimized_for="cleaning")
    service.build(X, y.astype(object), verbose=0)
    assert set(service.get_cleaning_samples(size=6)["y"]) <= {"no", "yes"}
    assert list(service.get_cleaning_samples(class_size={"yes": 3, "no": "any"})["y"]) == \
        ["yes"] * 3


def test_text_labels_from_a_file(isolated_config):
    X, y = labelled_arrays()
    path = isolated_config.tmp / "data.csv"
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).assign(label=y)
    frame.to_csv(path, index=False)
    service = lg_service(isolated_config, optimized_for="training",
                         data_params={"target": {"name": "label"}})
    service.build_from_file(str(path), verbose=0)
    service.fit()
    assert set(service.predict(frame[["a", "b", "c"]])) <= {"no", "yes"}


@pytest.mark.parametrize("y", [
    np.array(["a", 1] * 200, dtype=object),
    pd.Series([1, "b"] * 200),
])
def test_labels_mixing_text_and_numbers_are_refused(isolated_config, y):
    X, _ = labelled_arrays()
    service = lg_service(isolated_config, optimized_for="training")
    with pytest.raises(ValueError, match="mixes text and number labels"):
        service.build(X, y, verbose=0)


@pytest.mark.parametrize("road", ["arrays", "frames"])
@pytest.mark.parametrize("built_with, given", [("numbers", "text"), ("text", "numbers")])
def test_a_build_in_parts_refuses_labels_of_the_other_kind_and_changes_nothing(
        isolated_config, new_manager, road, built_with, given):
    X, y = labelled_arrays(300)
    numbers = (y == "yes").astype(int)
    labels = {"numbers": numbers, "text": y}
    service = lg_service(isolated_config, optimized_for="training",
                         data_manager=new_manager())

    def build(rows, targets, call):
        if road == "arrays":
            return call(rows, targets, verbose=0)
        frame = pd.DataFrame(rows, columns=["a", "b", "c"])
        return call(frame, pd.Series(targets), verbose=0)

    build(X[:200], labels[built_with][:200], service.build
          if road == "arrays" else service.build_from_df)
    extend = service.partial_build if road == "arrays" else service.partial_build_from_df
    learned = dataclasses.asdict(service.data_manager.data_params_internal)
    before = service.get_coreset()
    with pytest.raises(ValueError, match=re.escape(
            f"The target's labels are {given} (") + ".*" + re.escape(
            f"the labels the service was built with are {built_with} (")):
        build(X[200:], labels[given][200:], extend)
    assert dataclasses.asdict(service.data_manager.data_params_internal) == learned
    after = service.get_coreset()
    assert np.array_equal(after["ind"], before["ind"]) and after["n_represents"] == before[
        "n_represents"]
    build(X[200:], labels[built_with][200:], extend)
    assert sum(service.get_coreset()["n_represents"].values()) == 300


# --- new rows at predict time ------------------------------------------------------------


def test_an_unseen_category_is_refused_by_name_where_no_encoding_handles_it(isolated_config):
    data = everyday_frame(400, 4)
    service = CoresetTreeServiceLR(data_params={"target": {"name": "value"}},
                                   optimized_for="training", chunk_size=200,
                                   data_tuning_params={"coreset_size": [60]})
    service.build_from_df(data[FEATURES + ["value"]].dropna(), verbose=0)
    service.fit(preprocessing_stage="user")
    with pytest.raises(ValueError, match="'colour' holds the category 'purple'"):
        service.predict(rows_to_predict().fillna({"a": 0.0, "colour": "red"}))


# --- saved JSON ----------------------------------------------------------------------------


def test_saved_json_reads_back_with_its_key_types():
    value = {"features": {0: 1.5, 3: "red"}, "class_weight": {True: 2.0, None: 1.0},
             "positions": [(1, 2)], "text": {"a": [1, {2.5: "x"}]}, (0, 1): np.int64(3),
             "array": np.array([1, 2])}
    encoded = json.dumps(value, cls=JSONEncoderKeyed)
    back = load_keyed_json(io.StringIO(encoded))
    assert back == {**value, "array": [1, 2]}
    assert [type(k) for k in back["features"]] == [int, int]
    # Plain JSON still reads as before.
    assert load_keyed_json(io.StringIO('{"0": 1}')) == {"0": 1}
