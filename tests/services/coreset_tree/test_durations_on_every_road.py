"""Durations on every road: a file holds them as the text pandas writes ("0 days
06:19:00"), a frame of rows without any holds NaT of a date type, and SQLite holds dates
and durations as text; each must still be the duration (or date) the build was handed."""

import warnings

import numpy as np
import pandas as pd

from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR


def _waits(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"wait": pd.to_timedelta(rng.integers(0, 600, n), unit="min"),
                          "x": rng.normal(size=n)})
    frame["y"] = frame["wait"] / pd.Timedelta(hours=1) + frame["x"]
    frame.loc[7, "wait"] = pd.NaT
    return frame


def _lr(data_manager=None, **data_params):
    # Seeded, so that two builds of one table draw the same rows and differ only in
    # what they were handed.
    return CoresetTreeServiceLR(optimized_for="training", chunk_size=1000,
                                coreset_params={"random_state": 0}, data_manager=data_manager,
                                data_params={"target": {"name": "y"}, **data_params})


def _built(service, build, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        build(service, data)
        service.fit()
    return service


def test_a_file_build_reads_durations_as_the_frame_build_does(isolated_config):
    data = _waits()
    path = isolated_config.tmp / "waits.csv"
    data.to_csv(path, index=False)
    assert "0 days " in path.read_text()
    frame = _built(_lr(), lambda s, d: s.build_from_df(d, verbose=0), data)
    file = _built(_lr(), lambda s, d: s.build_from_file(str(path), verbose=0), data)
    for service in (frame, file):
        internal = service.data_manager.data_params_internal
        assert list(internal.time_features_) == ["wait"] and not internal.categories_
    rows = data.drop(columns="y").iloc[:20].dropna()
    # The linear model keeps the duration: it answers as the rows' target goes (the two
    # builds differ only in how the missing cell is filled).
    np.testing.assert_allclose(file.predict(rows), frame.predict(rows), atol=0.02)
    np.testing.assert_allclose(file.predict(rows), data["y"].loc[rows.index], atol=0.05)


def test_rows_whose_durations_are_all_missing_predict_and_update(isolated_config):
    service = _built(_lr(), lambda s, d: s.build_from_df(d, verbose=0), _waits())
    # A column of NaT alone is a date column to pandas.
    rows = pd.DataFrame({"wait": [pd.NaT, pd.NaT], "x": [0.1, 0.2]})
    assert rows["wait"].dtype.kind == "M"
    assert np.isfinite(service.predict(rows)).all()
    service.update_features(indices=[0, 1], X=rows)
    stored = service.get_coreset(preprocessing_stage="user")
    ind = list(np.asarray(stored["ind"]))
    for i in {0, 1} & set(ind):
        assert np.isnan(np.asarray(stored["X"], dtype=float)[ind.index(i), 0])


def test_original_rows_give_dates_and_durations_back_typed_on_every_manager(
        isolated_config, new_manager):
    data = _waits(n=120)
    data.insert(0, "when", pd.date_range("2024-03-30", periods=120, freq="h",
                                         tz="Europe/Paris"))
    data.insert(1, "day", pd.date_range("2024-01-01", periods=120, freq="D"))
    data.loc[3, ["when", "day"]] = pd.NaT
    service = _lr(new_manager(), save_orig=True)
    service.build_from_df(data, verbose=0)
    coreset = service.get_coreset(preprocessing_stage="original", as_df=True)
    got = coreset["X"]
    assert isinstance(got["when"].dtype, pd.DatetimeTZDtype)
    assert str(got["when"].dt.tz) == "Europe/Paris"
    assert got["day"].dtype.kind == "M" and got["wait"].dtype.kind == "m"
    expected = data.drop(columns="y").iloc[np.asarray(coreset["ind"])].reset_index(drop=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
