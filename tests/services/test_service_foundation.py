"""The service base class: wiring, construction, end of life, fit and predict, and the
cleaning-sample argument rules."""

import gc
import re
import threading
import time
import warnings

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from tamblewick.common import ThreadPoolManager
from tamblewick.data import (
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    DefaultDataManager,
    TargetField,
)
from tamblewick.services import _service_foundation as foundation
from tamblewick.services._service_foundation import CoresetServiceBase
from tamblewick.services.common import CoresetParams, CoresetParamsLG, PreprocessingParams


class Svc(CoresetServiceBase):
    """A classification service whose coreset is whatever the test puts in `coreset`."""

    _is_supervised = True
    _is_classification = True
    model_cls = LogisticRegression

    def _get_coreset_internal(self, **params):
        self.queries = getattr(self, "queries", []) + [params]
        return self.coreset

    def _build_internal(self, datasets, **build_params):
        pass


class RegressionSvc(Svc):
    _is_classification = False
    model_cls = LinearRegression


class MarkerManager(DataManagerHDF5):
    pass


def coreset(n=40, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] > 0).astype(int)
    return {"X": X, "y": y, "w": np.ones(n), "ind": np.arange(n)}


@pytest.fixture(autouse=True)
def config(isolated_config):
    return isolated_config


# --- wiring and end of life ---------------------------------------------------------


def test_only_a_class_with_both_abstract_operations_can_be_made():
    class OnlyCoreset(CoresetServiceBase):
        def _get_coreset_internal(self, **params):
            pass

    for cls in (CoresetServiceBase, OnlyCoreset):
        with pytest.raises(TypeError, match="abstract"):
            cls(data_tuning_params={})
    with pytest.raises(TypeError, match="data_tuning_params"):
        Svc()


def test_wiring_defaults_and_public_attributes_in_place_of_properties():
    class Bare(CoresetServiceBase):
        _get_coreset_internal = _build_internal = lambda self, *a, **k: None

    class Public(Bare):
        is_classification = True

    bare = Bare(data_tuning_params={})
    assert (bare.is_classification, bare.coreset_cls, bare.coreset_params_cls,
            bare.model_cls, bare.create_cache_dir) == (False, None, CoresetParams, None, True)
    with pytest.raises(AttributeError):
        _ = bare.is_supervised
    public = Public(data_tuning_params={})
    assert public.is_classification is True and public._is_classification is False


def test_finaliser_swallows_every_error_of_the_clean_up():
    class Failing(Svc):
        def _cleanup(self, remove_cache=True):
            raise KeyboardInterrupt

    service = Failing(data_tuning_params={})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del service
        gc.collect()


# --- construction -------------------------------------------------------------------

def test_a_finaliser_run_while_another_thread_holds_the_manager_lock_does_not_wait():
    # The collector can finalise a service on the thread that a holder of the lock is
    # joining (the SQLite writer during a commit): waiting there hung the build.
    service = Svc(data_tuning_params={})
    cache_dir = service._cache_dir
    held, release = threading.Event(), threading.Event()

    def holder():
        with ThreadPoolManager().dm_lock:
            held.set()
            release.wait(30)

    thread = threading.Thread(target=holder)
    thread.start()
    held.wait(30)
    finaliser = threading.Thread(target=service.__del__)
    finaliser.start()
    finaliser.join(5)
    hung = finaliser.is_alive()
    release.set()
    thread.join(30)
    assert not hung
    deadline = time.monotonic() + 30
    while cache_dir.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not cache_dir.exists()  # cleaned up once the lock was free



def test_construction_with_only_data_tuning_params(config):
    first = Svc(data_tuning_params={"coreset_size": [10]})
    second = Svc(data_tuning_params={})
    cache = first._cache_dir
    assert re.fullmatch(r"svc_[0-9a-f]{8}", cache.name)
    assert cache.parent == config.cwd / ".tamblewick_cache" and cache.is_dir()
    assert second._cache_dir != cache
    assert type(first.data_manager) is DefaultDataManager
    assert first.data_manager.working_directory == cache
    assert first.params == {"data_tuning_params": {"coreset_size": [10]},
                            "coreset_params": None, "working_directory": str(config.cwd)}
    assert first.coreset_params == CoresetParams()
    assert (first.service_params, first.model, first.sample_all) == (None, None, None)
    assert Svc(data_tuning_params={}, working_directory="").working_directory == str(config.cwd)


def test_cache_directory_argument_beats_configuration_beats_computed(config, monkeypatch):
    configured = config.tmp / "configured"
    monkeypatch.setenv("TAMBLEWICK_CACHE_DIR", str(configured))
    assert Svc(data_tuning_params={})._cache_dir == configured
    given = config.tmp / "given"
    assert Svc(data_tuning_params={}, cache_dir=str(given))._cache_dir == given
    assert not configured.exists() and not given.exists()
    monkeypatch.delenv("TAMBLEWICK_CACHE_DIR")

    class Lazy(Svc):
        create_cache_dir = False

    lazy = Lazy(data_tuning_params={})._cache_dir
    assert re.fullmatch(r"lazy_[0-9a-f]{8}", lazy.name) and not lazy.exists()


@pytest.mark.parametrize("configured, expected", [
    ("sqlite", DataManagerSqlite), ("hdf5", DataManagerHDF5), ("SQLite", MarkerManager),
    ("HDF5", MarkerManager), (None, MarkerManager),
])
def test_default_data_manager_follows_the_configuration(monkeypatch, configured, expected):
    class Marked(Svc):
        data_manager_cls = MarkerManager

    if configured is not None:
        monkeypatch.setenv("TAMBLEWICK_DEFAULT_DATA_MANAGER", configured)
    assert type(Marked(data_tuning_params={}).data_manager) is expected


def test_a_callers_manager_moves_into_the_cache_with_the_data_params(config):
    manager = DataManagerSqlite(working_directory=config.tmp)
    service = Svc(data_manager=manager, data_tuning_params={},
                  data_params={"target": TargetField("y"), "save_orig": True},
                  coreset_params={"class_weight": {0: 2.0}})
    assert service.data_manager is manager
    assert manager.working_directory == service._cache_dir
    assert manager.db_file.startswith(str(service._cache_dir))
    assert isinstance(manager.data_params, DataParams) and manager.schema.save_orig is True
    assert service.params["coreset_params"] is service.coreset_params
    assert service.coreset_params == CoresetParams(class_weight={0: 2.0})


def test_clean_up_removes_only_a_cache_directory_it_made(config):
    made = Svc(data_tuning_params={})
    callers = config.tmp / "svc_abcdefgh"
    callers.mkdir()
    (callers / "keep.txt").write_text("mine")
    given = Svc(data_tuning_params={}, cache_dir=callers)
    given._cleanup()
    made._cleanup()
    assert callers.is_dir() and (callers / "keep.txt").exists()
    assert not made._cache_dir.exists()
    made._cleanup()  # a second clean-up finds nothing to remove


def test_clean_up_of_a_directory_removed_by_someone_else_says_nothing():
    service = Svc(data_tuning_params={})
    service._cache_dir.rmdir()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        service._cleanup()


def test_a_failed_removal_warns_and_keeps_the_directory(monkeypatch):
    service = Svc(data_tuning_params={})

    def refuse(path):
        raise PermissionError("refused")

    monkeypatch.setattr(foundation.shutil, "rmtree", refuse)
    with pytest.warns(UserWarning, match=r"^Failed to remove cache .*svc_\w{8} \(refused\)$"):
        service._cleanup()
    assert service._cache_dir.is_dir()
    monkeypatch.undo()
    service._cleanup()
    assert not service._cache_dir.exists()


FORKED_CHILDREN = """
import gc, json, multiprocessing, os, sys
import numpy as np, pandas as pd
from tamblewick import data
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

def frame(n, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "y": rng.normal(size=n)})

services = []

def drop_the_copy():  # a fork-based runner's child that lets go of what it inherited
    services.clear()
    gc.collect()

if __name__ == "__main__":
    services.append(CoresetTreeServiceLR(
        data_params={"target": {"name": "y"}}, chunk_size=50, optimized_for="training",
        data_manager=getattr(data, sys.argv[1])(), data_tuning_params={"coreset_size": 10}))
    services[0].build_from_df(frame(100, 0), verbose=0)
    cache_dir = services[0]._cache_dir
    kept = []
    pid = os.fork()
    if pid == 0:
        sys.exit(0)  # through the interpreter's exit, finalisers and all
    os.waitpid(pid, 0)
    kept.append(cache_dir.is_dir())
    child = multiprocessing.get_context("fork").Process(target=drop_the_copy)
    child.start()
    child.join()
    kept.append(cache_dir.is_dir())
    services[0].partial_build_from_df(frame(50, 1), verbose=0)
    drop_the_copy()
    print(json.dumps({"kept": kept, "removed_by_its_maker": not cache_dir.exists()}))
"""


@pytest.mark.parametrize("manager", ["DataManagerHDF5", "DataManagerSqlite"])
def test_a_forked_child_that_ends_leaves_its_parents_cache_directory(run_in_new_interpreter,
                                                                     manager):
    assert run_in_new_interpreter(FORKED_CHILDREN, manager) == {
        "kept": [True, True], "removed_by_its_maker": True}


# --- fit and predict ----------------------------------------------------------------


def _class_weighted_model():
    return LogisticRegression(class_weight={0: 1.0, 1: 2.0})


@pytest.mark.parametrize("model, model_params, coreset_params, given, expected", [
    ("weighted", {}, None, {}, True),
    (None, {"class_weight": {0: 1.0, 1: 2.0}}, None, {}, True),
    (None, {}, CoresetParamsLG(class_weight={0: 1.0, 1: 3.0}), {}, False),
    (None, {}, {"class_weight": {0: 1.0}}, {"inverse_class_weight": "empty"}, False),
    (None, {}, None, {}, "absent"),
    ("weighted", {}, None, {"inverse_class_weight": None}, "absent"),
    ("weighted", {}, None, {"inverse_class_weight": False}, False),
])
def test_class_weight_rule_settles_the_coreset_query(model, model_params, coreset_params,
                                                     given, expected):
    service = Svc(data_tuning_params={}, coreset_params=coreset_params)
    service.coreset = coreset()
    model = _class_weighted_model() if model == "weighted" else None
    service._fit(tree_idx=0, model=model, model_params=model_params, level=2, **given)
    query = service.queries[-1]
    assert query["purpose"] == "fit" and query["tree_idx"] == 0 and query["level"] == 2
    if expected == "absent":
        assert "inverse_class_weight" not in query
    else:
        assert query["inverse_class_weight"] is expected


def test_other_services_pass_every_keyword_unchanged():
    service = RegressionSvc(data_tuning_params={}, coreset_params={"class_weight": {0: 1.0}})
    service.coreset = coreset()
    service._fit(tree_idx=0, inverse_class_weight=None)
    assert service.queries[-1] == {"purpose": "fit", "tree_idx": 0,
                                   "inverse_class_weight": None}


def test_fit_trains_on_the_coreset_and_predicts_with_it():
    service = Svc(data_tuning_params={})
    service.coreset = data = coreset()
    given = LogisticRegression()
    model = service._fit(tree_idx=0, model=given, model_params={"C": 0.5})
    # A clone of the given model is trained and kept; the given one stays as it was.
    assert model is service.model and model is not given
    assert model.C == 0.5 and given.C == 1.0
    assert service.preprocessing_info == PreprocessingParams().to_dict()
    np.testing.assert_array_equal(service._predict(data["X"]), model.predict(data["X"]))
    np.testing.assert_array_equal(service._predict_proba(data["X"]),
                                  model.predict_proba(data["X"]))
    fresh = service._fit(tree_idx=0)  # no model and no model parameters: a new default one
    assert fresh is not given and type(fresh) is LogisticRegression


def test_an_empty_coreset_keeps_the_previous_model():
    service = Svc(data_tuning_params={})
    service.coreset = coreset()
    previous = service._fit(tree_idx=0)
    service.coreset = {"X": np.empty((0, 3)), "y": np.empty(0), "w": np.empty(0)}
    with pytest.raises(ValueError, match=r"^Can't fit on empty data! Check that the coreset "
                                         r"contains data\. Given X: \[\] with shape: \(0, 3\)$"):
        service._fit(tree_idx=0)
    assert service.model is previous


def test_an_encoding_hook_declaring_calc_replacements_gets_the_extended_call():
    class Extended(Svc):
        def _prepare_encoded_data(self, X, y, weights, params, *, model=None,
                                  calc_replacements=False, model_params=None,
                                  sparse_threshold=None):
            self.seen = dict(calc_replacements=calc_replacements, model_params=model_params,
                             sparse_threshold=sparse_threshold)
            return {"data": (None, X[:, :2], y, weights), "preprocessing_info": {"kept": 2},
                    "model_params": {"C": 0.25}}

    service = Extended(data_tuning_params={})
    service.coreset = coreset()
    assert service._fit(tree_idx=0, sparse_threshold=0.5).C == 0.25
    assert service.seen == {"calc_replacements": False, "model_params": None,
                            "sparse_threshold": 0.5}
    assert service.model.n_features_in_ == 2 and service.preprocessing_info == {"kept": 2}
    service.fit_params = {"refine": False, "resample": True}
    service._fit(tree_idx=0)
    assert service.seen["calc_replacements"] is True


@pytest.mark.parametrize("call, name", [
    (lambda s: s._fit(tree_idx=True), "tree_idx"),
    (lambda s: s._fit(tree_idx=np.int64(0)), "tree_idx"),
    (lambda s: s._fit_internal(np.ones((2, 2)), None, None, sparse_threshold=0),
     "sparse_threshold"),
    (lambda s: s._fit_internal(np.ones((2, 2)), None, None, model_fit_params=[]),
     "model_fit_params"),
    (lambda s: s._fit_after(None, None), "params"),
    (lambda s: s._fit_after(None, {}, preprocessing_info=PreprocessingParams()),
     "preprocessing_info"),
])
def test_exact_argument_types(call, name):
    service = Svc(data_tuning_params={})
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call(service)


# --- cleaning-sample arguments -------------------------------------------------------


def _target(dtype):
    return DataParams(target=TargetField("y", dtype)) if dtype else DataParams()


@pytest.mark.parametrize("is_clf, size, class_size, dtype, expected", [
    (True, 10, None, None, (10, None, None, None)),
    (False, 0, None, None, (0, None, None, None)),
    (True, -1, None, None, (ValueError, "^`size` needs to be greater than 0$")),
    (True, True, None, None, (TypeError, r"^Argument 'size' .*expected int, got bool")),
    (True, 10.0, None, None, (TypeError, "'size'")),
    (True, np.int64(3), None, None, (TypeError, "'size'")),
    (True, 3, [("a", 1)], None, (TypeError, r"'class_size' .*expected dict")),
    (False, None, {"a": 1}, None, (ValueError, r"^`size` must be provided\.$")),
    (True, None, {}, None, (ValueError, r"^Either `class_size` or `size` must be provided\.$")),
    (True, None, {"1": 10, "2": "all"}, "int64", (None, {1: 10}, None, [2])),
    (True, 1, {"x": 1}, "int64",
     (ValueError, "^Cannot convert `class_size` keys. Expected int64 got str32 instead.$")),
    (True, 5, {"1": 3, "01": 4}, "int64", (5, {1: 4}, None, None)),
    (True, 5, {"1": 3}, None, (5, {"1": 3}, None, None)),
    (True, None, {"A": "any", "B": 5}, None, (None, {"B": 5}, ["A", "B"], None)),
    (True, None, {"A": "all"}, None, (None, {}, ["A"], ["A"])),
    (True, 10, {"A": "all"}, None, (10, {}, None, ["A"])),
    (True, None, {"A": "any", "B": "all"}, None, (None, {}, ["B"], ["B"])),
    (False, 10, {"A": 5}, None,
     (ValueError, "^`class_size and sample_all can only be used in classification tasks$")),
    (False, 10, {}, None, (10, {}, None, None)),
])
def test_cleaning_samples_arguments(is_clf, size, class_size, dtype, expected):
    service = Svc(data_tuning_params={})
    service.data_manager.data_params = _target(dtype)
    caller_copy = dict(class_size) if isinstance(class_size, dict) else class_size
    if isinstance(expected[0], type) and issubclass(expected[0], Exception):
        with pytest.raises(expected[0], match=expected[1]):
            service.validate_cleaning_samples_arguments(is_clf, size, class_size)
        return
    result = service.validate_cleaning_samples_arguments(is_clf, size, class_size)
    assert result == expected
    assert class_size == caller_copy
    if dtype == "int64":
        assert all(isinstance(k, np.integer) for k in list(result[1]) + (result[3] or []))


def test_cleaning_keys_of_a_mixed_type_target_are_never_cast():
    service = Svc(data_tuning_params={})
    service.data_manager.data_params = _target("int64")
    service.data_manager.data_params_internal.y_mixed_types = True
    assert service.validate_cleaning_samples_arguments(True, None, {"1": 3}) == (
        None, {"1": 3}, None, None)
