"""What a save keeps about the data: columns of every pandas type (dates with their
unit and time zone, durations, categories, nullable numbers, strings) predict the same
after a load in a new interpreter; an analytics service reloads with the weights it
saved; and a seed makes the target encoding repeatable, serially and in parallel."""

import datetime as dt
import io
import json
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingRegressor

from tamblewick.core.tree import _construction
from tamblewick.core.tree.presentation import _saved_form
from tamblewick.services.coreset import algs
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json

FEATURES = ["x", "day", "day_paris", "wait", "size", "count", "flag", "code"]


def typed_frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    day = pd.Timestamp("2024-03-29") + pd.to_timedelta(rng.integers(0, 4, n), unit="D")
    data = pd.DataFrame({"x": rng.normal(size=n)})
    data["day"] = pd.Series(day).astype("datetime64[ns]")
    # Across the change to summer time, in seconds: two offsets in one column.
    data["day_paris"] = pd.Series(day + pd.Timedelta(hours=1)).astype(
        "datetime64[s]").dt.tz_localize("Europe/Paris")
    data["wait"] = pd.to_timedelta(rng.integers(0, 3, n), unit="h").astype("timedelta64[s]")
    data["size"] = pd.Categorical(rng.choice(["S", "M", "L"], n), categories=["S", "M", "L"])
    data["count"] = pd.array(rng.integers(0, 4, n), dtype="Int64")
    data["flag"] = pd.array(rng.random(n) < 0.5, dtype="boolean")
    data["code"] = pd.array(rng.choice(["p", "q"], n), dtype="string")
    signal = (data["x"] + data["day"].dt.day.to_numpy() - 30 + data["wait"].dt.seconds / 3600
              + (data["size"] == "L").astype(float) + (data["code"] == "p").astype(float))
    data["label"] = (signal + rng.logistic(size=n) > 1).astype(np.int64)
    data["value"] = signal + rng.normal(scale=0.1, size=n)
    return data


TREE_KEYWORDS = {"optimized_for": "training", "chunk_size": 100,
                 "data_tuning_params": {"coreset_size": [40]}}
# module, class, target, constructor keywords, fit keywords
SERVICES = [
    ("coreset_tree.dtc", CoresetTreeServiceDTC, "label", TREE_KEYWORDS,
     {"n_estimators": 5, "n_jobs": 1}),
    ("coreset_tree.dtr", CoresetTreeServiceDTR, "value",
     dict(TREE_KEYWORDS, model_cls=GradientBoostingRegressor), {"n_estimators": 10}),
    ("coreset_tree.lg", CoresetTreeServiceLG, "label", TREE_KEYWORDS, {}),
    ("coreset_tree.lr", CoresetTreeServiceLR, "value", TREE_KEYWORDS, {}),
    ("coreset_tree.pca", CoresetTreeServicePCA, None, TREE_KEYWORDS, {"n_components": 2}),
    ("coreset_tree.svd", CoresetTreeServiceSVD, None, TREE_KEYWORDS, {"k": 2}),
    ("coreset.algs", algs.CoresetServiceLG, "label", {"coreset_size": 80}, {}),
    ("coreset.algs", algs.CoresetServiceLR, "value", {"coreset_size": 80}, {}),
]

LOADER = '''
import importlib, json, sys
import pandas as pd

rows = pd.read_pickle(sys.argv[2])
out = {}
for key, (module, name, path) in json.loads(sys.argv[1]).items():
    cls = getattr(importlib.import_module("tamblewick.services." + module), name)
    service = cls.load(path)
    answer = service.predict_proba(rows) if hasattr(service.model, "predict_proba") \\
        else service.predict(rows)
    internal = service.data_manager.data_params_internal
    out[key] = {"answer": pd.DataFrame(answer).to_numpy(dtype=float).tolist(),
                "tables": {name: [repr(v) for v in table]
                           for name, table in internal.categories_.items()},
                "times": internal.time_features_}
print(json.dumps(out))
'''


def test_every_column_type_predicts_the_same_after_a_load_in_a_new_interpreter(
        isolated_config, new_manager, run_in_new_interpreter):
    data = typed_frame()
    rows = data[FEATURES].iloc[:12]
    saves, expected = {}, {}
    for i, (module, cls, target, keywords, fit) in enumerate(SERVICES):
        service = cls(data_params={"target": {"name": target}} if target else {},
                      data_manager=new_manager(), **keywords)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            service.build_from_df(data[FEATURES + ([target] if target else [])])
            service.fit(**fit)
        answer = (service.predict_proba(rows) if hasattr(service.model, "predict_proba")
                  else service.predict(rows))
        internal = service.data_manager.data_params_internal
        # Categories are the columns stored as value tables; dates and durations are
        # numbers, each with the dtype it came with.
        assert {"size", "code"} == set(internal.categories_)
        assert internal.time_features_ == {"day": "datetime64[ns]",
                                           "day_paris": "datetime64[s, Europe/Paris]",
                                           "wait": "timedelta64[s]"}
        key = f"{i}-{cls.__name__}"
        expected[key] = {"answer": pd.DataFrame(answer).to_numpy(dtype=float).tolist(),
                         "tables": {name: [repr(v) for v in table]
                                    for name, table in internal.categories_.items()},
                         "times": internal.time_features_}
        path = str(isolated_config.tmp / "saves" / key)
        saves[key] = (module, cls.__name__, service.save(path, override=True))
    rows_file = isolated_config.tmp / "rows.pickle"
    rows.to_pickle(rows_file)
    loaded = run_in_new_interpreter(LOADER, json.dumps(saves), str(rows_file))
    for key, values in expected.items():
        # The tables come back value for value, and the dates' types with unit and
        # time zone.
        assert loaded[key]["tables"] == values["tables"], key
        assert loaded[key]["times"] == values["times"], key
        np.testing.assert_allclose(loaded[key]["answer"], values["answer"], err_msg=key)


def test_saved_dates_times_and_durations_read_back_as_the_same_values():
    values = [
        pd.Timestamp("2024-03-31 12:00:00.000000001"),
        pd.Timestamp("2024-03-31 12:00", tz="Europe/Paris").as_unit("s"),
        pd.Timestamp("2024-01-01", tz=dt.timezone(dt.timedelta(hours=-5))),
        pd.Timedelta(hours=1, microseconds=3).as_unit("us"),
        dt.date(2024, 2, 29), dt.time(23, 59, 1), dt.datetime(2024, 1, 2, 3),
        dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc), dt.timedelta(days=1, microseconds=5),
        pd.NaT,
    ]
    encoded = json.dumps({"table": values, (1, 2): pd.Timestamp("2024-01-01"),
                          "array": np.array(["2024-01-01", "2024-01-02"], "datetime64[ns]"),
                          "gap": np.timedelta64(90, "s")}, cls=JSONEncoderKeyed)
    back = load_keyed_json(io.StringIO(encoded))
    for saved, read in zip(values, back["table"]):
        assert type(read) is type(saved) or saved is pd.NaT and read is pd.NaT
        if saved is not pd.NaT:
            assert read == saved and repr(read) == repr(saved)
    assert back[(1, 2)] == pd.Timestamp("2024-01-01")
    assert back["array"] == [pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")]
    assert back["gap"] == pd.Timedelta(seconds=90)
    # Dates saved as text by earlier saves still read, as text.
    assert load_keyed_json(io.StringIO('{"a": ["2024-01-01T00:00:00"]}')) == \
        {"a": ["2024-01-01T00:00:00"]}


# --- analytics ---------------------------------------------------------------------------


def _coresets(service):
    out = []
    for level in range(3):
        coreset = service.get_coreset(level=level)
        order = np.argsort(coreset["ind"])
        out.append((np.asarray(coreset["ind"])[order], np.asarray(coreset["X"])[order],
                    np.asarray(coreset["w"], dtype=float)[order]))
    return out


def test_an_analytics_service_reloads_with_the_weights_it_saved(isolated_config, new_manager):
    rng = np.random.default_rng(0)
    n = 200
    data = pd.DataFrame({"a": rng.integers(0, 3, n), "c": rng.choice(["x", "y"], n),
                         "f": rng.normal(size=n).round(0)})
    service = CoresetTreeServiceAnalytics(chunk_size=50, data_manager=new_manager())
    service.build_from_df(data, verbose=0)
    # Leaves count rows in integers; fathers' weights have fractions.
    tree = service.trees[0]
    assert tree.tree[0][0].weights.dtype.kind in "iu"
    assert any(np.any(node.weights != np.round(node.weights)) for node in tree.tree[1])
    before = _coresets(service)
    assert sum(before[0][2]) == pytest.approx(n)
    loaded = CoresetTreeServiceAnalytics.load(service.save(str(isolated_config.tmp / "s")))
    for (ind, X, w), (ind_after, X_after, w_after) in zip(before, _coresets(loaded)):
        np.testing.assert_array_equal(ind_after, ind)
        np.testing.assert_array_equal(X_after, X)
        np.testing.assert_allclose(w_after, w)
    # A tree saved with the first leaf's integer type for every node (as earlier saves
    # were) keeps its fathers' fractions too.
    saved = _saved_form.tree_data(tree.structure, tree.seen_cleaning_samples,
                                 allow_pickle=False)
    saved["meta"]["weights_dtype"] = tree.tree[0][0].weights.dtype.str
    tree.tree, tree.buffer_node, tree.seen_cleaning_samples = _construction.load_tree_data(
        tree.settings, load_keyed_json(io.StringIO(json.dumps(saved, cls=JSONEncoderKeyed))))
    np.testing.assert_allclose(_coresets(service)[0][2], before[0][2])


# --- seeded target encoding -------------------------------------------------------------


def _seeded_run(data, method, n_jobs):
    service = CoresetTreeServiceLG(
        data_params={"target": {"name": "y"}, "cat_encoding_method": method},
        chunk_size=100, data_tuning_params={"coreset_size": [40]},
        coreset_params={"random_state": 7})
    service.build_from_df(data, verbose=0, n_jobs=n_jobs)
    coreset = service.get_coreset(preprocessing_stage="auto")
    X = coreset["X"]
    X = X.toarray() if hasattr(X, "toarray") else np.asarray(X)
    rows = data.drop(columns="y").iloc[:40]
    probabilities = []
    for _ in range(2):
        service.fit()
        probabilities.append(service.predict_proba(rows))
    return np.asarray(coreset["ind"]), X, probabilities


@pytest.mark.parametrize("method", ["MIXED", "TE"])
def test_a_seed_makes_target_encoding_repeatable_serially_and_in_parallel(isolated_config,
                                                                          method):
    rng = np.random.default_rng(1)
    n = 400
    # A text column of many values: MIXED target encodes it as TE does.
    data = pd.DataFrame({"a": rng.normal(size=n),
                         "c": rng.choice([f"v{i:02d}" for i in range(20)], n)})
    data["y"] = (data["a"] + (data["c"] < "v08") + rng.logistic(size=n) > 0.5).astype(int)
    serial = _seeded_run(data, method, n_jobs=1)
    for ind, X, probabilities in (serial, _seeded_run(data, method, n_jobs=2)):
        np.testing.assert_array_equal(ind, serial[0])
        np.testing.assert_array_equal(X, serial[1])
        # Fitted twice, and by a second service of the same seed: the same model.
        for p in probabilities:
            np.testing.assert_array_equal(p, serial[2][0])
