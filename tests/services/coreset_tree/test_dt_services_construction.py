"""Construction of the two decision-tree services: the keywords handed to the front, the
default model class chosen from the installed boosters, the entry checks and the one-hot
encoding that estimation imposes."""

import sys
import types
import warnings
from collections import OrderedDict

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from tamblewick.data.common import DataParams
from tamblewick.services import helpers
from tamblewick.services.common import CategoricalEncoding, CoresetParamsDTC, CoresetParamsDTR
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR

KEY = CategoricalEncoding.ENCODING_METHOD_KEY
FRONT_KEYWORDS = {
    "data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes",
    "optimized_for", "chunk_size", "chunk_by", "data_tuning_params", "coreset_params",
    "working_directory", "cache_dir", "node_train_function", "node_train_function_params",
    "node_metadata_func", "chunk_sample_ratio", "model_cls"}
CHECKS = ("is_xgb_installed", "is_lgb_installed", "is_catboost_installed")
LIBRARIES = ("xgboost", "lightgbm", "catboost")


@pytest.fixture
def front(monkeypatch):
    """The front's constructor replaced by one that records its keywords and holds one
    coreset-parameter record per goal, as the real one does."""
    calls = []

    def record(self, **kwargs):
        calls.append(kwargs)
        self.coreset_params = {"training": self._coreset_params_cls(),
                               "cleaning": self._coreset_params_cls()}

    monkeypatch.setattr(CoresetTreeService, "__init__", record)
    return calls


@pytest.fixture
def probes(monkeypatch):
    """Library checks that answer as told and record that they were asked."""
    asked = []

    def answer(**installed):
        for name in CHECKS:
            value = installed.get(name, False)
            monkeypatch.setattr(helpers, name,
                                lambda name=name, value=value: asked.append(name) or value)
        return asked
    return answer


def block(monkeypatch, *names):
    """Make these libraries fail to import, so that importing one shows."""
    for name in names:
        monkeypatch.setitem(sys.modules, name, None)


def stub_catboost(monkeypatch):
    module = types.ModuleType("catboost")
    module.CatBoostClassifier = type("CatBoostClassifier", (), {})
    module.CatBoostRegressor = type("CatBoostRegressor", (), {})
    monkeypatch.setitem(sys.modules, "catboost", module)
    return module


SERVICES = [(CoresetTreeServiceDTC, "Classifier", {}),
            (CoresetTreeServiceDTR, "Regressor", {"optimized_for": "training"})]


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
def test_front_gets_the_seventeen_keywords_and_model_cls_none(front, service_cls, kind,
                                                              required):
    import xgboost

    svc = service_cls(**required)
    assert len(front) == 1
    assert set(front[0]) == FRONT_KEYWORDS
    assert front[0]["optimized_for"] == "training" and front[0]["model_cls"] is None
    assert svc.model_cls is getattr(xgboost, "XGB" + kind)
    assert "user_set_model" not in vars(svc) and svc.user_set_model is False


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
@pytest.mark.parametrize("installed, chosen", [
    ("is_xgb_installed", "xgboost"),
    ("is_lgb_installed", "lightgbm"),
    ("is_catboost_installed", "catboost"),
    (None, None),
])
def test_default_model_chain(front, probes, monkeypatch, service_cls, kind, required,
                             installed, chosen):
    asked = probes(**({installed: True} if installed else {}))
    if chosen == "catboost":
        library = stub_catboost(monkeypatch)
    elif chosen is not None:
        library = pytest.importorskip(chosen)
    # Every other library is unimportable: the chain must not touch it.
    block(monkeypatch, *(name for name in LIBRARIES if name != chosen))
    svc = service_cls(**required)
    prefix = {"xgboost": "XGB", "lightgbm": "LGBM", "catboost": "CatBoost"}.get(chosen)
    expected = (getattr(library, prefix + kind) if chosen else
                {"Classifier": GradientBoostingClassifier,
                 "Regressor": GradientBoostingRegressor}[kind])
    assert svc.model_cls is expected
    # A check runs only when every earlier one said no.
    stop = CHECKS.index(installed) + 1 if installed else len(CHECKS)
    assert asked == list(CHECKS[:stop])


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
def test_installed_but_unimportable_library_raises(front, probes, monkeypatch, service_cls,
                                                   kind, required):
    asked = probes(is_xgb_installed=True, is_lgb_installed=True)
    block(monkeypatch, "xgboost")
    with pytest.raises(ImportError):
        service_cls(**required)
    assert asked == ["is_xgb_installed"] and front == []


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
def test_callers_model_cls_is_stored_and_front_gets_none(front, probes, service_cls, kind,
                                                         required):
    asked = probes(is_xgb_installed=True)
    svc = service_cls(model_cls=dict, **required)  # not even a model: stored as given
    assert svc.model_cls is dict and svc.user_set_model is True
    assert front[0]["model_cls"] is None and asked == []


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
@pytest.mark.parametrize("kwargs, message", [
    ({"n_instances": True}, "Argument 'n_instances' has incorrect type (expected int, got bool)"),
    ({"n_instances": np.int64(5)},
     "Argument 'n_instances' has incorrect type (expected int, got numpy.int64)"),
    ({"chunk_size": True}, "Argument 'chunk_size' has incorrect type (expected int, got bool)"),
    ({"chunk_sample_ratio": 1},
     "Argument 'chunk_sample_ratio' has incorrect type (expected float, got int)"),
    ({"node_train_function_params": OrderedDict()},
     "Argument 'node_train_function_params' has incorrect type "
     "(expected dict, got collections.OrderedDict)"),
    ({"max_memory_gb": 2.0, "n_classes": "2"},
     "Argument 'max_memory_gb' has incorrect type (expected int, got float)"),
    # the first bad keyword in declaration order is named
    ({"chunk_sample_ratio": 1, "n_instances": True},
     "Argument 'n_instances' has incorrect type (expected int, got bool)"),
])
def test_bad_types_refused_before_anything(front, probes, service_cls, kind, required,
                                           kwargs, message):
    asked = probes(is_xgb_installed=True)
    svc = service_cls.__new__(service_cls)
    with pytest.raises(TypeError) as err:
        svc.__init__(**required, **kwargs)
    assert str(err.value) == message
    assert asked == [] and front == [] and "model_cls" not in vars(svc)


@pytest.mark.parametrize("service_cls, kind, required", SERVICES)
def test_accepted_values_pass_unchanged(front, service_cls, kind, required):
    service_cls(chunk_sample_ratio=1.0, n_instances=10, n_classes=3, chunk_size=-1,
                node_train_function_params={"a": 1}, **required)
    assert front[0]["chunk_sample_ratio"] == 1.0 and front[0]["n_classes"] == 3
    assert front[0]["node_train_function_params"] == {"a": 1}


def test_dtr_needs_optimized_for_before_anything(front, probes):
    asked = probes(is_xgb_installed=True)
    with pytest.raises(TypeError) as err:
        CoresetTreeServiceDTR(n_instances=True)
    assert str(err.value) == "__init__() needs keyword-only argument optimized_for"
    assert asked == [] and front == []


def test_dtr_wiring():
    assert CoresetTreeServiceDTR._coreset_params_cls is CoresetParamsDTR
    svc = CoresetTreeServiceDTR.__new__(CoresetTreeServiceDTR)
    assert svc.is_supervised is True and svc.is_classification is False


# --- the one-hot rule of estimation ---------------------------------------------------


def test_other_encoding_under_estimation_warns_once_and_becomes_one_hot(front):
    given = {KEY: "TE"}
    with pytest.warns(UserWarning) as caught:
        CoresetTreeServiceDTC(data_params=given, coreset_params={"enable_estimation": True})
    assert [str(w.message) for w in caught] == [
        "Categorical encoding method 'TE' unsupported in conjunction with estimation - "
        "defaulting to 'OHE'"]
    assert given == {KEY: "OHE"} and front[0]["data_params"] is given


@pytest.mark.parametrize("data_params, coreset_params, build_w_estimation, expected", [
    (None, {"enable_estimation": True}, False, {KEY: "OHE"}),
    (None, CoresetParamsDTC(enable_estimation=True), False, {KEY: "OHE"}),
    ({KEY: "OHE"}, {"enable_estimation": True}, False, {KEY: "OHE"}),
    ({KEY: None}, {"enable_estimation": True}, False, {KEY: "OHE"}),
    (None, None, False, None),
    (None, {"enable_estimation": False}, False, None),
    ({KEY: "TE"}, None, False, {KEY: "TE"}),
    # a tree built for estimation needs one-hot encoding as much
    (None, None, True, {KEY: "OHE"}),
])
def test_one_hot_without_warning(front, data_params, coreset_params, build_w_estimation,
                                 expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        CoresetTreeServiceDTC(data_params=data_params, coreset_params=coreset_params,
                              build_w_estimation=build_w_estimation)
    assert front[0]["data_params"] == expected
    assert front[0]["coreset_params"] is coreset_params


def test_data_params_record_set_in_place(front):
    record = DataParams()
    CoresetTreeServiceDTC(data_params=record, coreset_params={"enable_estimation": True})
    assert front[0]["data_params"] is record and record.cat_encoding_method == "OHE"


@pytest.mark.parametrize("optimized_for", ["training", "cleaning"])
def test_build_w_estimation_switches_the_training_record_on(isolated_config, optimized_for):
    svc = CoresetTreeServiceDTC(build_w_estimation=True, optimized_for=optimized_for)
    assert svc.build_w_estimation is True
    assert svc.coreset_params["training"].enable_estimation is True
    assert svc.coreset_params["cleaning"].enable_estimation is False
    assert svc.data_manager.data_params.cat_encoding_method == "OHE"
    plain = CoresetTreeServiceDTC()
    assert plain.build_w_estimation is False
    assert plain.coreset_params["training"].enable_estimation is False


def test_model_warning_speaks_of_classifiers(front, monkeypatch):
    seen = []
    monkeypatch.setattr(CoresetTreeService, "_print_model_warning",
                        lambda self, model, model_type: seen.append(model_type) or "done")
    svc = CoresetTreeServiceDTC()
    assert svc._print_model_warning(object()) == "done" and seen == ["Classifier"]
