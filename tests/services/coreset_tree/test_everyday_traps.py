"""Small traps of everyday use: a plot into a folder not made yet, a date range that no
chunk lies inside, and the noise of builds over many small chunks or into HDF5."""

import shutil
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG


def days(n, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 2)), columns=["a", "b"])
    frame["y"] = (frame["a"] > 0).astype(int)
    frame["date"] = pd.date_range("2024-01-01", periods=n, freq="D").strftime("%Y-%m-%d")
    return frame


def dtc(**keywords):
    keywords.setdefault("chunk_size", 50)
    return CoresetTreeServiceDTC(optimized_for="training",
                                 data_tuning_params={"coreset_size": [20]}, **keywords)


def test_a_range_inside_one_chunk_says_why_the_coreset_is_empty(isolated_config, capsys):
    service = dtc(data_params={
        "target": {"name": "y"}, "properties": [{"name": "date"}],
        "seq_column": {"name": "date", "datetime_format": "%Y-%m-%d"}})
    service.build_from_df(days(200), verbose=0)
    with pytest.warns(UserWarning, match="No chunk of the tree lies inside the sequence "
                      "range from 2024-01-10 to 2024-01-20.*Chunk by the sequence column"):
        coreset = service.get_coreset(seq_from="2024-01-10", seq_to="2024-01-20")
    assert len(coreset["ind"]) == 0
    assert "Returning empty coreset" in capsys.readouterr().out
    # A range that whole chunks make up returns them, without the warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(service.get_coreset(seq_from="2024-01-01", seq_to="2024-04-09")["ind"])


def test_a_build_of_daily_chunks_warns_once_and_stays_silent(isolated_config, capsys):
    """Daily rows chunked by date cap the coreset size of every one-row leaf:
    one warning says so, and verbose=0 prints nothing."""
    service = dtc(chunk_size=None, chunk_by="date", data_params={"target": {"name": "y"}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_df(days(60), verbose=0)
    capped = [w for w in caught if "coreset_size is too big" in str(w.message)]
    assert len(capped) == 1
    assert capsys.readouterr().out == ""
    assert len(service.trees[0].tree[0]) == 60


def test_an_hdf5_build_raises_no_deprecation_warning(isolated_config):
    service = dtc(data_params={"target": {"name": "y"}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_df(days(230), verbose=0)
        service.remove_samples([3])
    assert type(service.data_manager).__name__ == "DataManagerHDF5"
    assert [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)] == []


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_a_plot_makes_its_folder(isolated_config):
    pytest.importorskip("pydot", reason="the plot extra is not installed")
    service = dtc(data_params={"target": {"name": "y"}})
    service.build_from_df(days(120), verbose=0)
    folder = isolated_config.tmp / "plots" / "of" / "today"
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        [path] = service.plot(folder, name="tree")
    assert path.parent == folder and path.name == "tree.png" and path.stat().st_size > 0


def test_removing_every_row_of_an_lg_service_leaves_an_empty_coreset(isolated_config):
    # The repair of nodes left with no row used to crash ("len() of unsized object").
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=16)
    service.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    service.remove_samples(list(range(40)))
    coreset = service.get_coreset()
    assert len(coreset["ind"]) == 0 and coreset["X"].shape == (0, 3)


# --- columns as public tables have them -------------------------------------------------
# An empty text column, dates and durations, a text column of many values and a date
# sequence with a time zone, each in the smallest frame that shows what went wrong.

# class, constructor keywords, fit keywords
_TREE_FAMILIES = {
    "DTC": (CoresetTreeServiceDTC, {"model_cls": GradientBoostingClassifier},
            {"n_estimators": 5}),
    "DTR": (CoresetTreeServiceDTR, {"model_cls": GradientBoostingRegressor},
            {"n_estimators": 5}),
    "LG": (CoresetTreeServiceLG, {}, {}),
}


def _service(family, method=None, chunk_size=100, **data_params):
    cls, keywords, _ = _TREE_FAMILIES[family]
    params = {"target": {"name": "y"}, **data_params}
    if method:
        params["cat_encoding_method"] = method
    return cls(optimized_for="training", chunk_size=chunk_size, chunk_sample_ratio=0.3,
               data_params=params, data_tuning_params={"coreset_size": [40]}, **keywords)


def _with_empty_text(place, n=200, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": rng.normal(size=n), "t": rng.choice(["a", "b"], n),
                          "y": rng.integers(0, 2, n)})
    frame.insert(place, "e", pd.Series([None] * n, dtype=object))
    return frame


@pytest.mark.parametrize("family, method, place", [
    ("DTC", None, 1), ("DTC", None, 0), ("DTC", None, 2), ("DTR", "MIXED", 1),
    ("LG", "TE", 1), ("LG", None, 0), ("DTC", "TE", 0)])
def test_an_empty_text_column_anywhere_on_every_road(isolated_config, family, method, place):
    """Before another text column, the empty column once took that column's categories
    with it at predict."""
    data = _with_empty_text(place)
    rows = data.drop(columns="y").head(5)
    service = _service(family, method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(data, verbose=0)
        fit = _TREE_FAMILIES[family][2]
        service.fit(**fit)
        predicted = service.predict(rows)
        assert len(predicted) == 5
        assert np.isfinite(np.asarray(service.holdout_validate(**fit), dtype=float)).all()
        # The empty column's cells have no say, whatever they hold at predict.
        np.testing.assert_array_equal(service.predict(rows.assign(e="z")), predicted)
        loaded = type(service).load(service.save(str(isolated_config.tmp / "saved")))
        np.testing.assert_array_equal(loaded.predict(rows), predicted)


def _dated(n=240, seed=1, zone="Europe/Paris"):
    rng = np.random.default_rng(seed)
    hours = np.sort(rng.integers(0, 365 * 24, n))
    frame = pd.DataFrame({"x": rng.normal(size=n)})
    frame["when"] = pd.Timestamp("2024-01-01", tz=zone) + pd.to_timedelta(hours, unit="h")
    frame["wait"] = pd.to_timedelta(rng.integers(0, 600, n), unit="s")
    frame["y"] = (frame["when"] >= pd.Timestamp("2024-07-01", tz=zone)).astype(int)
    frame.loc[5, "when"], frame.loc[6, "wait"] = pd.NaT, pd.NaT
    return frame


def test_dates_and_durations_are_numbers_that_new_dates_are_read_by(isolated_config):
    data = _dated()
    service = _service("DTC")
    service.build_from_df(data, verbose=0)
    auto = service.get_coreset(preprocessing_stage="auto")
    assert auto["features_out"] == ["x", "when", "wait"]
    # Seconds of the instant, and seconds, each from its column's origin in its unit; a
    # missing cell is missing.
    stored = service.get_coreset(preprocessing_stage="user")
    rows = data.set_index(np.arange(len(data))).loc[np.asarray(stored["ind"])]
    epoch = pd.Timestamp("1970-01-01", tz="UTC")
    scales = service.data_manager.data_params_internal.time_scales_
    seconds = np.column_stack([(rows["when"] - epoch).dt.total_seconds(),
                               rows["wait"].dt.total_seconds()])
    np.testing.assert_allclose(np.asarray(stored["X"], dtype=float)[:, 1:],
                               (seconds - [scales["when"][0], scales["wait"][0]])
                               / [scales["when"][1], scales["wait"][1]])
    service.fit(n_estimators=5)
    # Dates the build never saw, before and after all of its dates, also as text.
    new = pd.DataFrame({"x": [0.0, 0.0], "wait": pd.to_timedelta([1, 2], unit="min"),
                        "when": pd.to_datetime(["2023-06-01", "2025-06-01"]).tz_localize(
                            "Europe/Paris")})
    np.testing.assert_array_equal(service.predict(new), [0, 1])
    np.testing.assert_array_equal(service.predict(new.assign(when=["2023-06-01 12:00",
                                                                   "2025-06-01 12:00"])),
                                  [0, 1])
    loaded = type(service).load(service.save(str(isolated_config.tmp / "dated")))
    np.testing.assert_array_equal(loaded.predict(new), [0, 1])
    # Declared categorical, a date is one value among others, one-hot encoded.
    with pytest.warns(UserWarning, match="The column 'when' has 234 distinct values"):
        declared = _service("DTC").build_from_df(data.astype({"when": "category"}),
                                                 verbose=0)
    assert len(declared.get_coreset(preprocessing_stage="auto")["features_out"]) > 10
    assert "when" in declared.data_manager.data_params_internal.categories_


def test_a_text_column_of_many_values_warns_once_and_a_too_wide_one_is_refused(
        isolated_config, monkeypatch):
    rng = np.random.default_rng(2)
    data = pd.DataFrame({"x": rng.normal(size=600), "id": rng.permutation(600) % 150,
                         "y": rng.integers(0, 2, 600)}).astype({"id": str})
    with pytest.warns(UserWarning) as caught:
        _service("DTC").build_from_df(data, verbose=0)
    told = [str(w.message) for w in caught if "distinct values" in str(w.message)]
    assert len(told) == 1
    assert told[0].startswith("The column 'id' has 150 distinct values in 600 rows: "
                              "one-hot encoding, the default, makes it 150 columns, 151 "
                              "encoded columns in all")
    assert '"cat_encoding_method": "TE"' in told[0] and "100 here" in told[0]
    # Target encoding makes it one column: nothing to say.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _service("DTC", "TE").build_from_df(data, verbose=0)
    # Where the encoding would not fit in memory, nothing is built and nothing is kept.
    monkeypatch.setattr("tamblewick.data._encoding_width.available_memory", lambda: 2**16)
    refused = _service("DTC")
    with pytest.raises(MemoryError, match=r"The column 'id' has 150 distinct values.*"
                       r"so the build does not start"):
        refused.build_from_df(data, verbose=0)
    assert not refused.trees or not refused.trees[0].tree[0]
    assert refused.data_manager.data_params_internal.categories_ is None


@pytest.mark.parametrize("as_property", [False, True])
def test_a_zoned_sequence_takes_bounds_in_its_own_zone(isolated_config, as_property):
    zone = "America/New_York"
    data = _dated(n=300, zone=zone).drop(columns="wait").dropna()
    data["y"] = (data["x"] > 0).astype(int)
    params = {"seq_column": {"name": "when", "granularity": "M", "chunk_by": True}}
    if as_property:
        params["properties"] = [{"name": "when"}]
    service = _service("DTC", chunk_size=None, **params)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_df(data, verbose=0)
    assert not [w for w in caught if "timezone" in str(w.message)]

    def months(**bounds):
        ind = np.asarray(service.get_coreset(**bounds)["ind"])
        return sorted(data.set_index(np.arange(len(data))).loc[ind, "when"].dt.month.unique())

    # The months start at midnight in New York, 04:00 or 05:00 in UTC.
    in_zone = months(seq_from=pd.Timestamp("2024-03-01", tz=zone),
                     seq_to=pd.Timestamp("2024-04-30", tz=zone))
    assert in_zone == [3, 4]
    assert months(seq_from="2024-03-01", seq_to="2024-04-01 03:00") == [3, 4]
    assert months(seq_from=pd.Timestamp("2024-03-01 05:00", tz="UTC"),
                  seq_to=pd.Timestamp("2024-04-01 03:00", tz="UTC")) == [3]
    aware = {"seq_from": pd.Timestamp("2024-01-01", tz="UTC"),
             "seq_to": pd.Timestamp("2024-06-30", tz="Asia/Tokyo")}
    service.fit(n_estimators=5, **aware)
    score = service.seq_dependent_validate(
        seq_train_from=aware["seq_from"], seq_train_to=aware["seq_to"],
        seq_validate_from=pd.Timestamp("2024-07-01", tz=zone), n_estimators=5)
    assert np.isfinite(score)
    loaded = type(service).load(service.save(str(isolated_config.tmp / "zoned")))
    assert sorted(np.asarray(loaded.get_coreset(
        seq_from=pd.Timestamp("2024-03-01", tz=zone),
        seq_to=pd.Timestamp("2024-04-30", tz=zone))["ind"])) == sorted(np.asarray(
            service.get_coreset(seq_from="2024-03-01", seq_to="2024-04-30")["ind"]))


def test_a_partial_build_with_an_extra_column_says_it_is_left_out(isolated_config):
    service = dtc(data_params={"target": {"name": "y"}})
    service.build_from_df(days(100)[["a", "b", "y"]], verbose=0)
    more = days(120, seed=1)[["a", "b", "y"]].assign(note="x", extra=1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.partial_build_from_df([more.iloc[:60], more.iloc[60:]], verbose=0)
    told = [str(w.message) for w in caught if "left out" in str(w.message)]
    assert told == ["The column(s) ['note', 'extra'] are not among the service's features "
                    "(a, b) and are left out of this build: a tree keeps the features of "
                    "its first build."]
    assert service.get_coreset(level=10)["X"].shape[1] == 2
    # A missing column is refused by name, as before.
    with pytest.raises(ValueError, match=r"The feature column\(s\) \['b'\] are not in"):
        service.partial_build_from_df(more.drop(columns="b"), verbose=0)


def test_explain_with_node_models_on_data_with_gaps_and_text(isolated_config):
    """Node models train on the stored rows; gaps used to reach the training function
    as NaN, so that every node said "Input X contains NaN"."""
    from sklearn.linear_model import LogisticRegression

    frame = days(200).drop(columns="date")
    frame["c"] = np.where(frame["b"] > 0, "up", "down")
    frame.loc[::7, "a"] = np.nan
    frame.loc[::11, "c"] = None
    service = dtc(data_params={"target": {"name": "y"}},
                  node_train_function=lambda X, y, w: LogisticRegression().fit(X, y, w))
    service.build_from_df(frame, verbose=0)
    [(_, text, leaf)] = service.explain(frame.drop(columns="y").iloc[[1]],
                                        lambda X, m: float(m.predict_proba(X)[0].max()))
    assert "not trained" not in text and "failed" not in text
    assert "score=0." in text and leaf.startswith("2.")


def test_progress_lines_count_the_chunks_of_frames_and_arrays(isolated_config, capsys):
    import re

    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    frame = days(1400).drop(columns="date")
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=200,
                                   data_params={"target": {"name": "b"}})

    def totals():
        return re.findall(r"Completed chunk #(\d+)( out of \d+ chunks)?",
                          capsys.readouterr().out)

    service.build_from_df(frame.iloc[:1100], n_jobs=1)
    assert totals() == [(str(i), " out of 5 chunks") for i in range(1, 6)]
    # 100 rows carried over from the buffer and 300 new ones make two chunks.
    service.partial_build(frame[["a", "y"]].to_numpy()[:300], frame["b"].to_numpy()[:300],
                          n_jobs=1)
    assert [total for _, total in totals()] == [" out of 2 chunks"] * 2
    # A stream of frames has no length to tell: the lines give no total.
    service.partial_build_from_df(iter([frame.iloc[:400]]), n_jobs=1)
    assert [total for _, total in totals()] == [""] * 2


def test_a_grid_search_keeps_lightgbm_as_quiet_as_itself(isolated_config, capfd):
    lightgbm = pytest.importorskip("lightgbm")
    frame = days(1200).drop(columns="date")
    service = dtc(chunk_size=200, chunk_sample_ratio=0.2, model_cls=lightgbm.LGBMClassifier,
                  data_params={"target": {"name": "y"}})
    service.build_from_df(frame, verbose=0)
    capfd.readouterr()
    service.grid_search({"n_estimators": [2, 3]})
    service.fit(n_estimators=3)
    assert "[LightGBM]" not in "".join(capfd.readouterr())
    # A caller who asks for LightGBM's lines gets them.
    service.fit(n_estimators=3, verbosity=1)
    assert "[LightGBM] [Info]" in capfd.readouterr().out


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("classification", [True, False], ids=["DTC", "LR"])
def test_a_build_smaller_than_a_chunk_gives_the_coreset_of_its_rows(isolated_config, manager,
                                                                    classification):
    from tamblewick.data import DataManagerHDF5
    from tamblewick.data.sql import DataManagerSqlite
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    frame = days(110).drop(columns="date")
    dm = {"hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}[manager]()
    if classification:
        service = dtc(chunk_size=100, data_manager=dm, data_params={"target": {"name": "y"}})
    else:
        service = CoresetTreeServiceLR(optimized_for="training", chunk_size=100, data_manager=dm,
                                       data_tuning_params={"coreset_size": [20]},
                                       data_params={"target": {"name": "b"}})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(frame.iloc[:60], verbose=0)
        coreset = service.get_coreset()
        assert 0 < len(coreset["ind"]) <= 60
        assert set(np.asarray(coreset["ind"]).tolist()) <= set(range(60))
        n_rep = coreset["n_represents"]
        assert (sum(n_rep.values()) if classification else n_rep) == 60
        service.fit()
        assert len(service.predict(frame.drop(columns="y" if classification else "b")
                                   .iloc[:5].to_numpy())) == 5
        service.partial_build_from_df(frame.iloc[60:], verbose=0)
        n_rep = service.get_coreset()["n_represents"]
    assert (sum(n_rep.values()) if classification else n_rep) == 110
