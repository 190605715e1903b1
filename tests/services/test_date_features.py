"""Date features on every road: a scale every model can use, files read as frames are,
times the clocks repeat or skip, and texts that are no dates."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.metrics import accuracy_score, r2_score

from tamblewick.services.coreset import algs
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.utils import TamblewickWarning

ZONE = "America/New_York"


def year_of_days(n=1_000, seed=0, regression=False):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n)})
    frame["day"] = pd.Timestamp("2023-01-01") + pd.to_timedelta(
        np.sort(rng.integers(0, 365 * 24 * 3600, n)), unit="s")
    frame["y"] = (3 * frame["a"] + rng.normal(scale=0.1, size=n) if regression
                  else np.where(frame["a"] > 0, "yes", "no"))
    return frame


SEED = {"random_state": 0}
LINEAR = {
    "LG tree": (lambda: CoresetTreeServiceLG(
        optimized_for="training", chunk_size=500, data_params={"target": {"name": "y"}},
        data_tuning_params={"coreset_size": [100]}, coreset_params=SEED), False),
    "LR tree": (lambda: CoresetTreeServiceLR(
        optimized_for="training", chunk_size=500, data_params={"target": {"name": "y"}},
        data_tuning_params={"coreset_size": [100]}, coreset_params=SEED), True),
    "LG plain": (lambda: algs.CoresetServiceLG(
        coreset_size=100, data_params={"target": {"name": "y"}}, coreset_params=SEED), False),
    "LR plain": (lambda: algs.CoresetServiceLR(
        coreset_size=100, data_params={"target": {"name": "y"}}, coreset_params=SEED), True),
}


@pytest.mark.parametrize("family", LINEAR)
def test_a_date_column_costs_a_linear_model_nothing(isolated_config, family):
    """As seconds since 1970 the date took every weight from the real feature: one class
    for every row, an R² of 0."""
    make, regression = LINEAR[family]
    data, new = year_of_days(regression=regression), year_of_days(300, 1, regression)
    score = r2_score if regression else accuracy_score
    scores = {}
    for columns in (["a"], ["a", "day"]):
        service = make()
        service.build_from_df(data[columns + ["y"]])
        service.fit()
        scores[len(columns)] = score(new["y"], service.predict(new[columns]))
    assert scores[1] > 0.9
    # What any column that tells nothing costs a coreset of 100 rows, no more (a sorted
    # uniform column costs about as much).
    assert scores[2] > scores[1] - 0.05
    # The scale is recorded with the column's type, and a loaded service reads new dates
    # on it.
    internal = service.data_manager.data_params_internal
    origin, unit = internal.time_scales_["day"]
    assert internal.time_features_["day"].startswith("datetime64")
    assert abs(origin - (data["day"] - pd.Timestamp("1970-01-01")).dt.total_seconds().mean()) < 1
    assert 0.5e7 < unit < 1.5e7  # about a third of a year
    loaded = type(service).load(service.save(str(isolated_config.tmp / "saved")))
    np.testing.assert_array_equal(loaded.predict(new[columns]), service.predict(new[columns]))


def test_a_file_and_a_frame_of_one_table_give_one_coreset(isolated_config):
    data = year_of_days(600)
    data["y"] = (data["y"] == "yes").astype(int)
    path = isolated_config.tmp / "days.csv"
    data.to_csv(path, index=False)

    def dtc():
        return CoresetTreeServiceDTC(
            optimized_for="training", chunk_size=200, coreset_params={"random_state": 4},
            data_params={"target": {"name": "y"}}, data_tuning_params={"coreset_size": [60]},
            model_cls=GradientBoostingClassifier)

    with warnings.catch_warnings():
        # A file's date read as text would be a category a value (and warn so).
        warnings.simplefilter("error", TamblewickWarning)
        from_file = dtc().build_from_file(str(path))
    from_frame = dtc().build_from_df(data)
    coresets = [s.get_coreset() for s in (from_file, from_frame)]
    np.testing.assert_array_equal(coresets[0]["ind"], coresets[1]["ind"])
    np.testing.assert_allclose(coresets[0]["X"], coresets[1]["X"])
    rows = year_of_days(50, 3).drop(columns="y")
    answers = [s.fit(n_estimators=5) and s.predict(rows) for s in (from_file, from_frame)]
    np.testing.assert_array_equal(answers[0], answers[1])
    # The linear-regression tree needs dense rows: a date read as text made them sparse.
    regression = year_of_days(600, regression=True)
    regression.to_csv(path, index=False)
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=200,
                                   data_params={"target": {"name": "y"}},
                                   data_tuning_params={"coreset_size": [60]})
    service.build_from_file(str(path)).fit()
    assert r2_score(regression["y"], service.predict(regression[["a", "day"]])) > 0.95


def test_declared_date_types_and_the_sequence_format_read_texts_as_dates(isolated_config):
    data = year_of_days(400)
    data["y"] = (data["y"] == "yes").astype(int)
    texts = data.assign(day=data["day"].dt.strftime("%d/%m/%Y %H:%M:%S"))
    path = isolated_config.tmp / "days.csv"
    texts.to_csv(path, index=False)
    declared = {"target": {"name": "y"},
                "features": [{"name": "a"}, {"name": "day", "dtype": "datetime64[ns]"}]}
    services = []
    for params, build in (
            (declared, lambda s: s.build_from_df(data.assign(day=data["day"].astype(str)))),
            ({"target": {"name": "y"},
              "seq_column": {"name": "day", "datetime_format": "%d/%m/%Y %H:%M:%S"}},
             lambda s: s.build_from_file(str(path)))):
        service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200,
                                        data_params=params,
                                        data_tuning_params={"coreset_size": [40]})
        build(service)
        internal = service.data_manager.data_params_internal
        assert "day" in internal.time_features_ and not internal.categories_
        services.append(service)
    # Texts at predict are read in the column's form.
    services[1].fit(n_estimators=5)
    rows = texts.drop(columns="y").head(5)
    np.testing.assert_array_equal(services[1].predict(rows),
                                  services[1].predict(data.drop(columns="y").head(5)))


def _zoned_service():
    rng = np.random.default_rng(5)
    hours = np.sort(rng.integers(0, 365 * 24, 400))
    data = pd.DataFrame({"x": rng.normal(size=400)})
    data["when"] = pd.Timestamp("2023-01-01", tz=ZONE) + pd.to_timedelta(hours, unit="h")
    data["y"] = (data["when"].dt.month >= 7).astype(int)
    service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200,
                                    data_params={"target": {"name": "y"}},
                                    data_tuning_params={"coreset_size": [60]},
                                    model_cls=GradientBoostingClassifier)
    service.build_from_df(data)
    service.fit(n_estimators=5)
    return service


def test_times_the_clocks_repeat_or_skip_are_read_as_range_bounds_are(isolated_config):
    service = _zoned_service()
    texts = ["2023-11-05 01:30", "2023-03-12 02:30", "2023-06-01 12:00"]
    rows = pd.DataFrame({"x": [0.0] * 3, "when": texts})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        answer = service.predict(rows)
    told = [str(w.message) for w in caught]
    assert len(told) == 1 and "'when'" in told[0] and "2 time(s)" in told[0]
    assert "first instant" in told[0]
    # The instants the bounds of a range take: the first 01:30, and 03:00.
    instants = pd.to_datetime(pd.Series(texts)).dt.tz_localize(
        ZONE, ambiguous=np.ones(3, dtype=bool), nonexistent="shift_forward")
    np.testing.assert_array_equal(answer, service.predict(rows.assign(when=instants)))
    encoded = service._encode_new_rows(rows.assign(when=instants))
    assert np.isfinite(encoded).all()
    # Naive datetimes alike, and without such hours nothing is said.
    with pytest.warns(TamblewickWarning, match="'when'"):
        service.predict(rows.assign(when=pd.to_datetime(texts)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        service.predict(rows.iloc[2:])


@pytest.mark.parametrize("cell", ["06/01/2023", "soon"])
def test_a_text_that_is_no_date_in_its_form_is_refused_naming_the_column(
        isolated_config, cell):
    service = _zoned_service()
    rows = pd.DataFrame({"x": [0.0, 0.0], "when": ["2023-06-01", cell]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing of pandas' own leaks out
        with pytest.raises(ValueError) as refused:
            service.predict(rows)
    message = str(refused.value)
    assert "'when'" in message and repr(cell) in message
    assert "ISO" in message and "pd.to_datetime" in message


def _wide(values, n=600):
    rng = np.random.default_rng(2)
    return pd.DataFrame({"x": rng.normal(size=n), "col": values,
                         "y": rng.integers(0, 2, n)})


def test_the_many_values_warning_says_what_a_column_costs_and_when_it_is_dates(
        isolated_config):
    stamps = pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(600), unit="h")
    cases = {
        "iso texts": stamps.strftime("%Y-%m-%d %H:%M"),
        "other form": stamps.strftime("%d/%m/%Y %H:%M"),
        "tail numbers": [f"N{i:05d}" for i in np.random.default_rng(1).permutation(600)],
    }
    for case, values in cases.items():
        service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300,
                                        data_params={"target": {"name": "y"}},
                                        data_tuning_params={"coreset_size": [40]})
        with pytest.warns(TamblewickWarning) as caught:
            service.build_from_df(_wide(values))
        told = [str(w.message) for w in caught if "distinct values" in str(w.message)]
        assert len(told) == 1, case
        # The cost: the encoded width of a chunk and the memory its sensitivities need.
        assert "301 columns wide" in told[0] and "MiB of memory" in told[0], case
        dates = "look like dates" in told[0] and "pd.to_datetime" in told[0]
        assert dates == (case != "tail numbers"), case


def _zoned_properties(zone, sequence):
    rng = np.random.default_rng(1)
    data = pd.DataFrame({"x": rng.normal(size=60), "y": rng.normal(size=60)})
    data["when"] = pd.Timestamp("2024-01-01", tz=zone) + pd.to_timedelta(np.arange(60),
                                                                        unit="h")
    params = {"target": {"name": "y"}, "properties": [{"name": "when"}]}
    if sequence:
        params["seq_column"] = {"name": "when", "granularity": "D"}
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=30,
                                   data_params=params, data_tuning_params={"coreset_size": [10]})
    service.build_from_df(data)
    return service, data


def _stored_props(service):
    got = service.data_manager.get_by_index(list(range(60)), with_props=True)
    return pd.Series(np.asarray(got.props).ravel(), index=np.asarray(got.ind)).sort_index()


# pandas keeps a zone without a name of its own (UTC, a fixed offset) as a pickle, which
# the check of the file refuses: the zone is stored as text.
@pytest.mark.parametrize("zone, sequence", [("UTC", False), ("UTC", True),
                                            ("+02:00", False), (ZONE, False)])
def test_a_zoned_date_property_saves_and_loads(isolated_config, zone, sequence):
    service, data = _zoned_properties(zone, sequence)
    loaded = CoresetTreeServiceLR.load(service.save())
    props = _stored_props(loaded)
    assert str(props.iloc[0].tz) == str(data["when"].dt.tz)
    assert list(props) == list(data["when"].iloc[props.index])
    loaded.get_coreset()


def test_an_older_save_with_a_pickled_zone_loads_when_its_signature_covers_it(
        isolated_config, monkeypatch):
    import json
    import pathlib

    from tamblewick.data import DataManagerHDF5, DMSchemaHDF5, _hdf5_frames

    # Saves made so far: the zoned column went to pandas as it was.
    with monkeypatch.context() as patched:
        patched.setattr(_hdf5_frames.pd, "DatetimeTZDtype", type("NoZones", (), {}))
        service, data = _zoned_properties("UTC", False)
        saved = service.save()
    loaded = CoresetTreeServiceLR.load(saved)
    props = _stored_props(loaded)
    assert len(props) and list(props) == list(data["when"].iloc[props.index])

    # The same file from elsewhere (no signed manifest covers it) is refused as before.
    params = json.loads((pathlib.Path(saved) / "service_params.json").read_text())
    schema = params["data_manager_schema"]
    for key in ("data_params", "data_params_internal"):
        schema.pop(key, None)
    with pytest.raises(ValueError, match="the attribute 'tz' of the node '/props/.*pickled"):
        DataManagerHDF5.load(DMSchemaHDF5(db_file=schema["db_file"]),
                             working_directory=isolated_config.tmp / "elsewhere",
                             load_dir=saved)
