"""The logistic-regression, linear-regression, PCA and SVD tree services: their
constructors against a recording front, their wiring, and a user's run of each (build
from a frame, coreset, fit, predict, save, and load in a new interpreter)."""

import collections
import json
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from tamblewick.core.coreset import CoresetLG, CoresetPCA, CoresetReg, CoresetSVD
from tamblewick.core.sklearn_extra import WPCA, WSVD
from tamblewick.data.common import DataParams
from tamblewick.services._service_foundation import CoresetServiceBase
from tamblewick.services.common import (
    CategoricalEncoding,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import (
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeServiceUnsupervisedMixin,
)
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin
from tamblewick.services.coreset_tree._estimation import EstimationMixin
from tamblewick.services.coreset_tree._prediction import ModelPrediction
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD

KEY = CategoricalEncoding.ENCODING_METHOD_KEY
FRONT_KEYWORDS = ["data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes",
                  "optimized_for", "chunk_size", "chunk_by", "data_tuning_params",
                  "coreset_params", "working_directory", "cache_dir", "node_train_function",
                  "node_train_function_params", "node_metadata_func", "chunk_sample_ratio",
                  "model_cls"]
WITHOUT_CLASSES = [k for k in FRONT_KEYWORDS if k != "n_classes"]


@pytest.fixture
def front(monkeypatch):
    """The front's constructor replaced by one that records its keywords and holds one
    coreset-parameter record per goal, as the real one does."""
    calls = []

    def record(self, **kwargs):
        calls.append(kwargs)
        self.coreset_params = {"training": self.coreset_params_cls(),
                               "cleaning": self.coreset_params_cls()}
    monkeypatch.setattr(CoresetTreeService, "__init__", record)
    return calls


# --- logistic regression ---------------------------------------------------------------


def test_lg_defaults_reach_the_front(front):
    service = CoresetTreeServiceLG()
    assert list(front[0]) == FRONT_KEYWORDS
    assert front[0]["optimized_for"] == "training"
    assert all(front[0][k] is None for k in FRONT_KEYWORDS if k != "optimized_for")
    assert service.build_w_estimation is False
    assert service.coreset_params["training"].enable_estimation is False


def test_lg_hands_its_values_over_unchanged(front):
    chunk_size, coreset_params = {"training": 1000}, {"class_weight": {"a": 2.0}}
    CoresetTreeServiceLG(chunk_size=chunk_size, coreset_params=coreset_params,
                         model_cls=LinearRegression, n_classes=3, chunk_sample_ratio=0.5,
                         optimized_for=["training", "cleaning"])
    given = front[0]
    assert given["chunk_size"] is chunk_size and given["coreset_params"] is coreset_params
    assert given["model_cls"] is LinearRegression and given["n_classes"] == 3
    assert "build_w_estimation" not in given


@pytest.mark.parametrize("cls", [CoresetTreeServiceLG, CoresetTreeServiceLR,
                                 CoresetTreeServicePCA])
@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"n_instances": True}, "n_instances", "int", "bool"),
    ({"n_instances": np.int64(5)}, "n_instances", "int", "numpy.int64"),
    ({"n_instances": 5.0}, "n_instances", "int", "float"),
    ({"max_memory_gb": 1.5}, "max_memory_gb", "int", "float"),
    ({"node_train_function_params": collections.OrderedDict()},
     "node_train_function_params", "dict", "collections.OrderedDict"),
    ({"chunk_sample_ratio": 1}, "chunk_sample_ratio", "float", "int"),
    ({"chunk_sample_ratio": 0}, "chunk_sample_ratio", "float", "int"),
    # Checked in declaration order: the first bad keyword is named.
    ({"chunk_sample_ratio": 1, "n_instances": True}, "n_instances", "int", "bool"),
])
def test_typed_keywords_are_checked_first(front, cls, kwargs, name, expected, got):
    with pytest.raises(TypeError) as caught:
        cls(optimized_for="training", **kwargs)
    assert str(caught.value) == (
        f"Argument '{name}' has incorrect type (expected {expected}, got {got})")
    assert front == []


@pytest.mark.parametrize("cls", [CoresetTreeServiceLG, CoresetTreeServiceLR,
                                 CoresetTreeServicePCA])
@pytest.mark.parametrize("kwargs", [
    {"chunk_sample_ratio": 1.0}, {"chunk_sample_ratio": 0.0}, {"chunk_size": {"training": 5}},
    {"chunk_size": True},  # not checked: a dict or an int, handed to the front
    {"n_instances": 10, "max_memory_gb": 2, "node_train_function_params": {}},
])
def test_typed_keywords_that_pass(front, cls, kwargs):
    cls(optimized_for="training", **kwargs)
    assert all(front[0][k] is v for k, v in kwargs.items())


def test_lg_n_classes_is_checked(front):
    with pytest.raises(TypeError, match="'n_classes' has incorrect type"):
        CoresetTreeServiceLG(n_classes=np.int32(2))


@pytest.mark.parametrize("data_params, coreset_params, flag, expected, warned", [
    ({KEY: "TE"}, {"enable_estimation": True}, False, {KEY: "OHE"}, "TE"),
    ({KEY: "OHE"}, {"enable_estimation": True}, False, {KEY: "OHE"}, None),
    ({KEY: None}, CoresetParamsLG(enable_estimation=True), False, {KEY: "OHE"}, None),
    (None, {"enable_estimation": True}, False, {KEY: "OHE"}, None),
    (None, {"enable_estimation": False}, False, None, None),
    ({KEY: "TE"}, CoresetParamsLG(), False, {KEY: "TE"}, None),
    (None, None, False, None, None),
    # Estimators need one-hot encoding, also when the service's own flag asks for them.
    (None, None, True, {KEY: "OHE"}, None),
])
def test_lg_one_hot_under_estimation(front, data_params, coreset_params, flag, expected,
                                     warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        CoresetTreeServiceLG(data_params=data_params, coreset_params=coreset_params,
                             build_w_estimation=flag)
    assert front[0]["data_params"] == expected
    if data_params is not None:
        assert front[0]["data_params"] is data_params  # the caller's mapping, in place
    messages = [str(w.message) for w in caught]
    assert messages == ([] if warned is None else [
        f"Categorical encoding method '{warned}' unsupported in conjunction with estimation"
        " - defaulting to 'OHE'"])


def test_lg_data_params_record_set_in_place(front):
    record = DataParams(cat_encoding_method="TE")
    with pytest.warns(UserWarning, match="'TE' unsupported"):
        CoresetTreeServiceLG(data_params=record, coreset_params={"enable_estimation": True})
    assert front[0]["data_params"] is record and record.cat_encoding_method == "OHE"


def test_lg_build_w_estimation_turns_the_training_record_on(front):
    service = CoresetTreeServiceLG(build_w_estimation=True)
    assert service.build_w_estimation is True
    assert service.coreset_params["training"].enable_estimation is True
    assert service.coreset_params["cleaning"].enable_estimation is False


# --- linear regression and PCA ---------------------------------------------------------


@pytest.mark.parametrize("cls", [CoresetTreeServiceLR, CoresetTreeServicePCA])
def test_optimized_for_is_required(front, cls):
    with pytest.raises(TypeError) as caught:
        cls(n_instances=True)
    assert str(caught.value) == "__init__() needs keyword-only argument optimized_for"
    assert front == []


@pytest.mark.parametrize("cls", [CoresetTreeServiceLR, CoresetTreeServicePCA])
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"n_classes": 2}, "unexpected keyword argument 'n_classes'"),
    ((), {"build_w_estimation": True}, "unexpected keyword argument 'build_w_estimation'"),
    ((None,), {}, "positional"),
])
def test_keywords_the_constructor_does_not_take(front, cls, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        cls(*args, optimized_for="training", **kwargs)
    assert front == []


@pytest.mark.parametrize("cls", [CoresetTreeServiceLR, CoresetTreeServicePCA])
def test_sixteen_keywords_reach_the_front_unchanged(front, cls):
    values = {k: object() for k in WITHOUT_CLASSES}
    values.update(n_instances=7, max_memory_gb=3, node_train_function_params={"a": 1},
                  chunk_sample_ratio=0.25, coreset_params={"algorithm": "svd"})
    cls(**values)
    assert list(front[0]) == WITHOUT_CLASSES
    assert all(front[0][k] is v for k, v in values.items())


@pytest.mark.parametrize("cls", [CoresetTreeServiceLR, CoresetTreeServicePCA])
def test_only_optimized_for(front, cls):
    cls(optimized_for="training")
    assert front[0]["optimized_for"] == "training"
    assert all(front[0][k] is None for k in WITHOUT_CLASSES if k != "optimized_for")


def test_svd_constructor_is_the_fronts():
    assert CoresetTreeServiceSVD.__init__ is CoresetTreeService.__init__


# --- wiring ----------------------------------------------------------------------------


@pytest.mark.parametrize("cls, bases, coreset_cls, params_cls, tuning_cls, model_cls, "
                         "supervised, classification", [
    (CoresetTreeServiceLG, (EstimationMixin, CoresetTreeServiceClassifierMixin,
                            CoresetTreeServiceSupervisedMixin, CoresetTreeService),
     CoresetLG, CoresetParamsLG, DataTuningParamsClassification, LogisticRegression,
     True, True),
    (CoresetTreeServiceLR, (CoresetTreeServiceSupervisedMixin, CoresetTreeService),
     CoresetReg, CoresetParamsLR, DataTuningParams, LinearRegression, True, False),
    (CoresetTreeServicePCA, (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService),
     CoresetPCA, CoresetParamsPCA, DataTuningParams, WPCA, False, False),
    (CoresetTreeServiceSVD, (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService),
     CoresetSVD, CoresetParamsSVD, DataTuningParams, WSVD, False, False),
])
def test_wiring(isolated_config, cls, bases, coreset_cls, params_cls, tuning_cls, model_cls,
                supervised, classification):
    assert cls.__bases__ == bases
    service = cls(optimized_for="training")
    assert (service.coreset_cls, service.coreset_params_cls) == (coreset_cls, params_cls)
    assert cls._data_tuning_params_cls is tuning_cls
    assert service.model_cls is model_cls
    assert (service.is_supervised, service.is_classification) == (supervised, classification)


def test_the_front_class_holds_its_own_operations():
    """The front class stands on the service foundation and on the one role it shares
    with the plain services; every tree operation is a method of its own."""
    assert CoresetTreeService.__bases__ == (ModelPrediction, CoresetServiceBase)
    for name in ("build", "build_from_file", "get_coreset", "update_targets", "explain",
                 "fit", "grid_search", "save", "load", "_requires_tree", "_get_tree_coreset"):
        assert name in vars(CoresetTreeService), name


def test_lg_estimator_types():
    assert CoresetTreeServiceLG._estimator_types == [
        "unified", "lightweight", "lightweight_per_feature"]


def test_a_callers_model_class_leaves_the_class_attribute(isolated_config):
    service = CoresetTreeServicePCA(optimized_for="training", model_cls=WSVD)
    assert service.model_cls is WSVD and CoresetTreeServicePCA.model_cls is WPCA


# --- a user's run ----------------------------------------------------------------------

LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD

held_out = pd.read_csv(sys.argv[2])
out = {}
for name, path in json.loads(sys.argv[1]).items():
    service = globals()[name].load(path)
    coreset = service.get_coreset()
    columns = [c for c in held_out.columns if c in service.data_manager.features_cols]
    out[name] = {"manager": type(service.data_manager).__name__,
                 "ind": np.asarray(coreset["ind"]).tolist(),
                 "predictions": np.asarray(service.predict(held_out[columns])).tolist()}
print(json.dumps(out))
'''


def frame(n, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    data["colour"] = rng.choice(["red", "green", "blue"], n)
    data["label"] = (2 * data["a"] - data["b"] + (data["colour"] == "red")
                     + rng.logistic(size=n) > 0).astype(int)
    data["value"] = data["a"] + 3 * data["c"] + rng.normal(scale=0.1, size=n)
    return data


RUNS = {
    "CoresetTreeServiceLG": ("label", {"build_w_estimation": True}, {}),
    "CoresetTreeServiceLR": ("value", {"optimized_for": "training"}, {}),
    "CoresetTreeServicePCA": (None, {"optimized_for": "training"}, {"n_components": 2}),
    "CoresetTreeServiceSVD": (None, {"optimized_for": "training"}, {"k": 2}),
}


def test_a_user_run_of_every_tree_service(isolated_config, run_in_new_interpreter, new_manager):
    data = frame(3000, 0)
    held_out = frame(40, 1)
    classes = {"CoresetTreeServiceLG": CoresetTreeServiceLG,
               "CoresetTreeServiceLR": CoresetTreeServiceLR,
               "CoresetTreeServicePCA": CoresetTreeServicePCA,
               "CoresetTreeServiceSVD": CoresetTreeServiceSVD}
    saves, expected = {}, {}
    for name, (target, kwargs, fit) in RUNS.items():
        numeric = target != "label"
        features = ["a", "b", "c"] if numeric else ["a", "b", "c", "colour"]
        params = {"target": {"name": target}} if target else {}
        service = classes[name](data_params=params, chunk_size=1000,
                                data_tuning_params={"coreset_size": [100]},
                                data_manager=new_manager(), **kwargs)
        service.build_from_df(data[features + ([target] if target else [])], verbose=0)
        coreset = service.get_coreset()
        assert 0 < len(coreset["ind"]) <= 3 * 100 and np.all(np.asarray(coreset["w"]) > 0)
        model = service.fit(**fit)
        assert isinstance(model, service.model_cls)
        predictions = np.asarray(service.predict(held_out[features]))
        if target is None:
            assert predictions.shape == (40, 2)  # the projection
        if name == "CoresetTreeServiceLG":
            # Built with estimation on: the tree yields a sensitivity estimator.
            assert type(service.get_estimator()).__name__ == "SensitivityEstimatorUnified"
        saves[name] = str(isolated_config.tmp / "saves" / name)
        service.save(saves[name])
        expected[name] = {"manager": type(service.data_manager).__name__,
                          "ind": np.asarray(coreset["ind"]).tolist(),
                          "predictions": predictions.tolist()}

    held_out_csv = isolated_config.tmp / "held_out.csv"
    held_out.to_csv(held_out_csv, index=False)
    loaded = run_in_new_interpreter(LOADER, json.dumps(saves), str(held_out_csv))
    for name, values in expected.items():
        assert loaded[name]["manager"] == values["manager"], name
        assert loaded[name]["ind"] == values["ind"], name
        np.testing.assert_allclose(loaded[name]["predictions"], values["predictions"],
                                   err_msg=name)


def test_lg_algorithm_without_estimator_builds_and_trains(isolated_config):
    data = frame(600, 2)[["a", "b", "c", "label"]]
    service = CoresetTreeServiceLG(data_params={"target": {"name": "label"}}, chunk_size=200,
                                   data_tuning_params={"coreset_size": [50]},
                                   coreset_params={"algorithm": "qda"})
    service.build_from_df(data, verbose=0)
    assert isinstance(service.fit(), LogisticRegression)
    with pytest.raises(ValueError, match="must be one of .*found qda"):
        service.get_estimator()


@pytest.mark.parametrize("cls", [CoresetTreeServiceLR, CoresetTreeServicePCA])
def test_insights_of_services_without_classes(isolated_config, cls):
    # The probe service is made with the caller's settings; these constructors take no
    # n_classes, so it must not be handed one.
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(400, 3)), columns=list("abc"))
    service = cls(optimized_for="training", chunk_size=100)
    insights = (service.build_from_df_insights(frame, frame[["a"]])
                if cls is CoresetTreeServiceLR else service.build_from_df_insights(frame))
    assert isinstance(insights, dict) and insights
