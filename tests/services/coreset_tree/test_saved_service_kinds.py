"""Loads and saves a newcomer gets wrong: a save loaded by another service class, a save
before any build, and a load handed an empty data manager."""

import json
import pathlib

import numpy as np
import pandas as pd
import pytest

from tamblewick.data.sql import DataManagerSqlite
from tamblewick.services import _service_store
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR


class MyDTC(CoresetTreeServiceDTC):
    """A user's own service class."""


def _rows(n=120, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    frame["y"] = (frame["a"] > 0).astype(int)
    return frame


@pytest.fixture
def dtc_save(isolated_config):
    service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=1000,
                                    data_params={"target": {"name": "y"}})
    service.build_from_df(_rows(), verbose=0)
    service.fit(n_estimators=3)
    return service, service.save(str(isolated_config.tmp / "saves"))


@pytest.mark.parametrize("other", [CoresetTreeServiceDTR, CoresetTreeServiceLG])
def test_a_save_loaded_by_another_class_names_the_class_to_use(dtc_save, other):
    _, path = dtc_save
    with pytest.raises(ValueError, match=r"is of a CoresetTreeServiceDTC, not of a "
                       + other.__name__ + r": load it with CoresetTreeServiceDTC\.load\(\)"):
        other.load(path)


def test_saves_of_a_class_and_its_subclasses_load_by_either(dtc_save, isolated_config):
    service, path = dtc_save
    rows = _rows().drop(columns="y").head(5)
    expected = service.predict(rows)
    params = json.loads((pathlib.Path(path) / _service_store.SERVICE_PARAMS_FILE).read_text())
    assert params["service_class"] == "CoresetTreeServiceDTC"
    mine = MyDTC.load(path)
    np.testing.assert_array_equal(mine.predict(rows), expected)
    again = mine.save(str(isolated_config.tmp / "mine"))
    np.testing.assert_array_equal(CoresetTreeServiceDTC.load(again).predict(rows), expected)
    with pytest.raises(ValueError, match="load it with CoresetTreeServiceDTC"):
        CoresetTreeServiceLR.load(again)


def test_a_save_without_the_class_record_loads_as_before(dtc_save):
    service, path = dtc_save
    params_file = pathlib.Path(path) / _service_store.SERVICE_PARAMS_FILE
    params = json.loads(params_file.read_text())
    del params["service_class"]
    # Written again as an older save wrote it, with its signatures made anew.
    params_file.write_text(json.dumps(params))
    from tamblewick.services import _signing

    _signing.write_manifest(service.storage_router, path)
    rows = _rows().drop(columns="y").head(5)
    np.testing.assert_array_equal(CoresetTreeServiceDTC.load(path).predict(rows),
                                  service.predict(rows))


def test_a_save_before_any_build_says_to_build_first(isolated_config):
    service = CoresetTreeServiceDTC(optimized_for="training")
    target = isolated_config.tmp / "never"
    with pytest.raises(ValueError, match=r"^The coreset tree has not been built yet\. "
                                         r"Call build\(\) first\.$"):
        service.save(str(target))
    assert not target.exists() or not any(target.iterdir())


def test_a_load_given_an_empty_data_manager_is_refused_and_one_holding_the_data_works(
        dtc_save):
    service, path = dtc_save
    with pytest.raises(ValueError, match=r"holds no data, where the save in .* has 2 "
                                         r"feature\(s\).*Give no data_manager"):
        CoresetTreeServiceDTC.load(path, data_manager=DataManagerSqlite())
    # The data manager of a service that holds the saved data is taken as it is.
    loaded = CoresetTreeServiceDTC.load(path, data_manager=service.data_manager)
    rows = _rows().drop(columns="y").head(5)
    np.testing.assert_array_equal(loaded.predict(rows), service.predict(rows))
