"""The decision-tree mixin: the `enhancement` option of the training family against a
recording front class, and the training hook with real XGBoost, LightGBM and scikit-learn
models on data operations of the tests' own."""

import contextlib
import inspect
import math
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.coreset_tree._treemodel_mixin import N_ESTIMATORS_DEFAULT, DTMixin
from tamblewick.services.helpers import get_model_name

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class RecordingFront:
    """Stands in for the front class: records what reaches it."""

    result = "front result"
    error = None

    def __init__(self):
        self.calls = []
        self.stage_calls = []

    def _get_default_preprocessing_stage(self, stage, model):
        self.stage_calls.append((stage, model))
        return f"resolved {stage}"


def _recording(name):
    def record(self, **kwargs):
        self.calls.append((name, kwargs))
        if self.error is not None:
            raise self.error
        return self.result
    return record


OPERATIONS = ["fit", "grid_search", "cross_validate", "holdout_validate",
              "seq_dependent_validate"]
for _name in OPERATIONS:
    setattr(RecordingFront, _name, _recording(_name))


class Service(DTMixin, RecordingFront):
    pass


@pytest.fixture
def svc():
    return Service()


FIT_FORWARDED = {"tree_idx": 0, "level": 0, "seq_from": None, "seq_to": None, "model": None,
                 "preprocessing_stage": "resolved None", "sparse_threshold": 0.01,
                 "model_fit_params": None}


def test_fit_defaults_record_plain_training_and_forward_all_but_enhancement(svc):
    assert svc.fit() == "front result"
    assert svc.fit_params == {"resample": False, "refine": False, "tree_idx": 0}
    assert svc.calls == [("fit", FIT_FORWARDED)]
    assert svc.stage_calls == [(None, None)]


@pytest.mark.parametrize("enhancement, resample, refine", [
    (0, False, False), (1, False, True), (2, True, False), (3, True, True)])
def test_fit_records_enhancement_flags_and_tree(svc, enhancement, resample, refine):
    svc.fit(tree_idx=2, enhancement=enhancement)
    assert svc.fit_params == {"resample": resample, "refine": refine, "tree_idx": 2}
    name, forwarded = svc.calls[0]
    assert "enhancement" not in forwarded and forwarded["tree_idx"] == 2


def test_fit_forwards_model_params_positions_stage_and_converted_threshold(svc):
    model = object()
    svc.fit(0, 1, model=model, preprocessing_stage="user", sparse_threshold=1, n_estimators=50,
            model_fit_params={"verbose": False})
    forwarded = svc.calls[0][1]
    assert forwarded == {**FIT_FORWARDED, "level": 1, "model": model,
                         "preprocessing_stage": "resolved user", "sparse_threshold": 1.0,
                         "model_fit_params": {"verbose": False}, "n_estimators": 50}
    assert type(forwarded["sparse_threshold"]) is float
    assert svc.stage_calls == [("user", model)]
    svc.fit(sparse_threshold=np.float32(0.5))
    assert type(svc.calls[1][1]["sparse_threshold"]) is float


def test_fit_keeps_foreign_keys_and_flags_after_front_failure(svc):
    svc.fit_params = {"training_nodes_levels_indexes": [(0, 1)]}
    svc.error = RuntimeError("front failed")
    with pytest.raises(RuntimeError, match="front failed"):
        svc.fit(tree_idx=1, enhancement=1)
    assert svc.fit_params == {"training_nodes_levels_indexes": [(0, 1)], "resample": False,
                              "refine": True, "tree_idx": 1}


@pytest.mark.parametrize("value", [4, -1])
def test_enhancement_out_of_range_keeps_earlier_flags_and_skips_front(svc, value):
    svc.fit(tree_idx=1, enhancement=3)
    with pytest.raises(ValueError) as err:
        svc.fit(enhancement=value)
    assert str(err.value) == f"`enhancement` must be a value from [0, 1, 2, 3], found {value}"
    assert svc.fit_params == {"resample": True, "refine": True, "tree_idx": 1}
    assert len(svc.calls) == 1 and len(svc.stage_calls) == 1


def test_enhancement_out_of_range_leaves_empty_fit_params_behind(svc):
    with pytest.raises(ValueError):
        svc.holdout_validate(enhancement=5)
    assert svc.fit_params == {} and svc.calls == []


@pytest.mark.parametrize("kwargs, message", [
    ({"enhancement": True}, TYPE_MSG.format("enhancement", "int", "bool")),
    ({"level": None}, TYPE_MSG.format("level", "int", "NoneType")),
    ({"tree_idx": 1.0}, TYPE_MSG.format("tree_idx", "int", "float")),
    ({"tree_idx": np.int64(1)}, TYPE_MSG.format("tree_idx", "int", "numpy.int64")),
    ({"model_fit_params": []}, TYPE_MSG.format("model_fit_params", "dict", "list")),
    ({"tree_idx": "0", "enhancement": True}, TYPE_MSG.format("tree_idx", "int", "str")),
    ({"tree_idx": "0", "sparse_threshold": "0.1"}, "must be real number, not str"),
    ({"sparse_threshold": None}, "must be real number, not NoneType"),
])
def test_fit_refuses_wrong_types_before_recording(svc, kwargs, message):
    with pytest.raises(TypeError) as err:
        svc.fit(**kwargs)
    assert str(err.value) == message
    assert not hasattr(svc, "fit_params") and svc.calls == [] and svc.stage_calls == []


def test_fit_binding_errors_are_the_interpreters(svc):
    with pytest.raises(TypeError, match="multiple values"):
        svc.fit(0, tree_idx=0)
    assert not hasattr(svc, "fit_params")


# --- validations and grid search ----------------------------------------------------

VALIDATION_FORWARDED = {
    "cross_validate": ["tree_idx", "level", "model", "scoring", "return_model", "verbose",
                       "preprocessing_stage", "sparse_threshold", "model_fit_params"],
    "holdout_validate": ["tree_idx", "level", "validation_size", "model", "model_fit_params",
                         "scoring", "return_model", "verbose", "preprocessing_stage",
                         "sparse_threshold"],
    "seq_dependent_validate": ["tree_idx", "level", "seq_train_from", "seq_train_to",
                               "seq_validate_from", "seq_validate_to", "model",
                               "model_fit_params", "scoring", "return_model", "verbose",
                               "preprocessing_stage", "sparse_threshold"],
}


@pytest.mark.parametrize("name", list(VALIDATION_FORWARDED))
def test_validations_record_their_tree_and_forward_model_params(svc, name):
    assert getattr(svc, name)(tree_idx=1, enhancement=2, max_depth=3) == "front result"
    assert svc.fit_params == {"resample": True, "refine": False, "tree_idx": 1}
    called, forwarded = svc.calls[0]
    assert called == name
    assert list(forwarded) == VALIDATION_FORWARDED[name] + ["max_depth"]
    assert forwarded["tree_idx"] == 1 and forwarded["max_depth"] == 3
    assert forwarded["preprocessing_stage"] == "resolved None"
    assert forwarded["level"] is None


def test_grid_search_forwards_its_arguments_and_records_tree_zero(svc):
    svc.fit_params = {"tree_idx": 3}
    svc.grid_search({"max_depth": [2, 3]}, [0, 1], enhancement=1, sparse_threshold=1,
                    validation_size=np.float32(0.25))
    assert svc.fit_params == {"resample": False, "refine": True, "tree_idx": 0}
    called, forwarded = svc.calls[0]
    assert list(forwarded) == [
        "param_grid", "tree_indices", "level", "validation_method", "model",
        "model_fit_params", "scoring", "refit", "verbose", "preprocessing_stage",
        "sparse_threshold", "error_score", "validation_size", "seq_train_from",
        "seq_train_to", "seq_validate_from", "seq_validate_to", "n_jobs"]
    assert forwarded["tree_indices"] == [0, 1]
    assert forwarded["validation_method"] == "cross validation"
    assert math.isnan(forwarded["error_score"])
    assert type(forwarded["sparse_threshold"]) is float
    assert type(forwarded["validation_size"]) is float


def test_holdout_third_positional_argument_is_validation_size(svc):
    svc.holdout_validate(0, None, 0.3)
    assert svc.calls[0][1]["validation_size"] == 0.3


@pytest.mark.parametrize("call, message", [
    (lambda s: s.grid_search({}, tree_indices=(0,)), TYPE_MSG.format("tree_indices", "list",
                                                                     "tuple")),
    (lambda s: s.grid_search({}, validation_method=None),
     TYPE_MSG.format("validation_method", "str", "NoneType")),
    (lambda s: s.grid_search({}, n_jobs=True), TYPE_MSG.format("n_jobs", "int", "bool")),
    (lambda s: s.grid_search({}, validation_size=None), "must be real number, not NoneType"),
    (lambda s: s.cross_validate(enhancement=True), TYPE_MSG.format("enhancement", "int",
                                                                   "bool")),
    (lambda s: s.cross_validate(verbose=np.int64(1)),
     TYPE_MSG.format("verbose", "int", "numpy.int64")),
    (lambda s: s.cross_validate(sparse_threshold=None, tree_idx=None),
     "must be real number, not NoneType"),
    (lambda s: s.holdout_validate(model_fit_params=[], verbose=True),
     TYPE_MSG.format("model_fit_params", "dict", "list")),
    (lambda s: s.seq_dependent_validate(level=1.0), TYPE_MSG.format("level", "int", "float")),
])
def test_validations_refuse_wrong_types_before_recording(svc, call, message):
    with pytest.raises(TypeError) as err:
        call(svc)
    assert str(err.value) == message
    assert not hasattr(svc, "fit_params") and svc.calls == []


def test_grid_search_refuses_model_params_that_other_validations_forward(svc):
    with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
        svc.grid_search({}, foo=1)
    with pytest.raises(TypeError, match="param_grid"):
        svc.grid_search()
    assert svc.calls == []
    svc.cross_validate(foo=1)
    assert svc.calls[0][1]["foo"] == 1


SIGNATURES = {
    "fit": [("tree_idx", 0, "int"), ("level", 0, "int"), ("seq_from", None, "Any"),
            ("seq_to", None, "Any"), ("enhancement", 0, "int"), ("model", None, "Any"),
            ("preprocessing_stage", None, "Union[str, None]"),
            ("sparse_threshold", 0.01, "float"), ("model_fit_params", None, "Optional[dict]")],
    "grid_search": [
        ("param_grid", inspect.Parameter.empty, "Union[Dict[str, List], List[Dict[str, List]]]"),
        ("tree_indices", None, "Optional[List[int]]"), ("level", None, "Optional[int]"),
        ("validation_method", "cross validation", "str"), ("model", None, "Any"),
        ("model_fit_params", None, "Optional[dict]"),
        ("scoring", None, "Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]"),
        ("refit", True, "bool"), ("verbose", 0, "int"),
        ("preprocessing_stage", None, "Union[str, None]"), ("sparse_threshold", 0.01, "float"),
        ("enhancement", 0, "int"), ("error_score", "nan", "Union[str, float, int]"),
        ("validation_size", 0.2, "float"), ("seq_train_from", None, "Any"),
        ("seq_train_to", None, "Any"), ("seq_validate_from", None, "Any"),
        ("seq_validate_to", None, "Any"), ("n_jobs", None, "int")],
    "cross_validate": [
        ("tree_idx", 0, "int"), ("level", None, "Optional[int]"), ("model", None, "Any"),
        ("scoring", None, "Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]"),
        ("return_model", False, "bool"), ("verbose", 0, "int"),
        ("preprocessing_stage", None, "Union[str, None]"), ("sparse_threshold", 0.01, "float"),
        ("enhancement", 0, "int"), ("model_fit_params", None, "Optional[dict]")],
    "holdout_validate": [
        ("tree_idx", 0, "int"), ("level", None, "Optional[int]"),
        ("validation_size", 0.2, "float"), ("model", None, "Any"),
        ("model_fit_params", None, "Optional[dict]"),
        ("scoring", None, "Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]"),
        ("return_model", False, "bool"), ("verbose", 0, "int"),
        ("preprocessing_stage", None, "Union[str, None]"), ("sparse_threshold", 0.01, "float"),
        ("enhancement", 0, "int")],
    "seq_dependent_validate": [
        ("tree_idx", 0, "int"), ("level", None, "int"), ("seq_train_from", None, "Any"),
        ("seq_train_to", None, "Any"), ("seq_validate_from", None, "Any"),
        ("seq_validate_to", None, "Any"), ("model", None, "Any"),
        ("scoring", None, "Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]"),
        ("return_model", False, "bool"), ("verbose", 0, "int"),
        ("preprocessing_stage", None, "Union[str, None]"), ("sparse_threshold", 0.01, "float"),
        ("enhancement", 0, "int"), ("model_fit_params", None, "Optional[dict]")],
}
RESULTS = {
    "fit": inspect.Signature.empty,
    # The best tree's index is among the items returned.
    "grid_search": "Union[Tuple[Dict, int, pd.DataFrame, BaseEstimator], "
                   "Tuple[Dict, int, pd.DataFrame]]",
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_wrapped_operations_show_their_parameters(name):
    signature = inspect.signature(getattr(DTMixin, name))
    params = list(signature.parameters.values())
    assert params[0].name == "self"
    named = [(p.name, "nan" if p.name == "error_score" else p.default, p.annotation)
             for p in params[1:] if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert named == SIGNATURES[name]
    if name == "grid_search":
        assert math.isnan(signature.parameters["error_score"].default)
    variable = [p.name for p in params if p.kind is p.VAR_KEYWORD]
    assert variable == ([] if name == "grid_search" else ["model_params"])
    assert signature.return_annotation == RESULTS.get(
        name, "Union[List[float], Tuple[List[float], List[BaseEstimator]]]")


def test_get_model_name_takes_an_instance_or_a_class():
    from sklearn.tree import DecisionTreeRegressor

    assert get_model_name(DecisionTreeRegressor) == "DecisionTreeRegressor"
    assert get_model_name(DecisionTreeRegressor()) == "DecisionTreeRegressor"


# --- the training hook ---------------------------------------------------------------

xgboost = pytest.importorskip("xgboost", reason="XGBoost is not installed")
lightgbm = pytest.importorskip("lightgbm", reason="LightGBM is not installed")

from sklearn.ensemble import GradientBoostingRegressor  # noqa: E402
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor  # noqa: E402

from tamblewick.core.coreset.regtree_sampler import CoresetDTR  # noqa: E402
from tamblewick.core.training.refinement import lgb as lgb_refinement  # noqa: E402
from tamblewick.core.training.refinement import xgb as xgb_refinement  # noqa: E402
from tamblewick.core.tree.tree import CoresetTree  # noqa: E402
from tamblewick.services.common import CoresetParamsDTR, DataTuningParams  # noqa: E402
from tamblewick.services.coreset_tree._base import CoresetTreeService  # noqa: E402
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin  # noqa: E402

CORESET_ROWS = 120
REFINEMENT_ROWS = 300


def make_rows(rng, n, classes=None):
    X = rng.normal(size=(n, 4))
    signal = 2 * X[:, 0] + np.sin(X[:, 1]) + rng.normal(scale=0.1, size=n)
    if classes is None:
        y = signal
    else:
        y = np.digitize(signal, np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1]))
    return X, y, rng.uniform(0.5, 2.0, size=n)


class FakeTree:
    """A tree whose top level is one node standing for `n_instances` rows."""

    def __init__(self, coreset_size=500, n_instances=10000):
        self.coreset_size = coreset_size
        self.n_instances = n_instances

    def get_all_nodes_at_some_generalised_level(self, level):
        return [types.SimpleNamespace(n_represents_total=self.n_instances)], [], [], None

    _compose_coreset_size = staticmethod(CoresetTree._compose_coreset_size)


@pytest.fixture(autouse=True)
def trains_the_given_object(monkeypatch):
    """The training hook trains the very model handed to it, so that the fits recorded
    on it show the rounds (a service fits a clone of a user's model, as
    test_fit_weights_and_classes shows)."""
    from tamblewick.services import _service_training

    made = _service_training.model_to_fit
    monkeypatch.setattr(_service_training, "model_to_fit",
                        lambda model, model_cls, params: made(model, model_cls, params)
                        if model is None else model.set_params(**params))


class TrainingService(DTMixin):
    """A service with data operations of its own (the mixins' round counts are real):
    resample round i holds 100 + i rows, the refinement sample 300 and the coreset 120,
    so each fit shows which data it got."""

    @property
    def is_classification(self) -> bool:
        return self.coreset[1].dtype.kind != "f"

    def __init__(self, model_cls=None, *, resample=False, refine=False, classes=None,
                 tree=None, ref_classes=None):
        self.model_cls = model_cls
        self.fit_params = {"resample": resample, "refine": refine, "tree_idx": 0}
        self.trees = [tree or FakeTree()]
        self.data_calls = []
        rng = np.random.default_rng(0)
        self.coreset = make_rows(rng, CORESET_ROWS, classes)
        self.ref = make_rows(rng, REFINEMENT_ROWS, ref_classes or classes)
        self.rounds = [make_rows(rng, 100 + i, classes) for i in range(10)]
        self.fail_round = None

    def _get_refinement_data(self, tree_idx, model, params, preprocessing_info=None,
                             sparse_threshold=0.01):
        self.data_calls.append(("refinement", tree_idx))
        return self.ref

    def _get_resample_training_data(self, *, tree_idx, n_iter, level, model, params,
                                    preprocessing_info, sparse_threshold):
        self.data_calls.append(("resample", tree_idx, n_iter, level))
        return {"rounds": self.rounds[:n_iter - 1]}

    def _get_resample_iteration_data(self, data, iteration):
        if iteration == self.fail_round:
            raise RuntimeError("no data for this round")
        return data["rounds"][iteration]

    def train(self, model=None, params=None, **kwargs):
        X, y, w = self.coreset
        return self._fit_internal(X, y, w, model=model, params=params or {"level": 0},
                                  preprocessing_info={}, sparse_threshold=0.01, **kwargs)


def record_fits(model, fail_at=None):
    """Records every fit of `model`: its rounds, rows, keywords and callbacks."""
    fits = []
    fit = model.fit

    def recording_fit(*args, **kwargs):
        X = args[0] if args else kwargs["X"]
        callbacks = getattr(model, "callbacks", None)
        fits.append({"n_estimators": getattr(model, "n_estimators", None), "rows": X.shape[0],
                     "keywords": [k for k in kwargs if k not in ("X", "y")],
                     "init": kwargs.get("xgb_model", kwargs.get("init_model")),
                     "w_mean": float(np.mean(kwargs["sample_weight"])),
                     "callbacks": None if callbacks is None else list(callbacks)})
        if len(fits) - 1 == fail_at:
            raise RuntimeError("fit failed")
        return fit(*args, **kwargs)

    model.fit = recording_fit
    return fits


def xgb_regressor(n_estimators=3, **params):
    return xgboost.XGBRegressor(n_estimators=n_estimators, max_depth=2, **params)


def lgb_model(n_estimators=3, classifier=False):
    cls = lightgbm.LGBMClassifier if classifier else lightgbm.LGBMRegressor
    return cls(n_estimators=n_estimators, num_leaves=4, min_child_samples=5, verbose=-1)


def boosted_rounds(model):
    if isinstance(model, xgboost.XGBModel):
        return model.get_booster().num_boosted_rounds()
    return model.booster_.current_iteration()


@pytest.mark.parametrize("make, n_estimators, singles, final_fit, init_keyword", [
    (xgb_regressor, 5, 5, None, "xgb_model"),
    (xgb_regressor, None, 10, 90, "xgb_model"),
    (lgb_model, 11, 10, 1, "init_model"),
    (lgb_model, 10, 10, None, "init_model"),
])
def test_resampling_boosts_one_round_per_sample_then_the_rest(make, n_estimators, singles,
                                                              final_fit, init_keyword):
    model = make(n_estimators)
    fits = record_fits(model)
    svc = TrainingService(resample=True)
    # The fit keywords are kept off the resampling fits (LightGBM's fit has no `verbose`).
    assert svc.train(model, params={"level": 2.0}, model_fit_params={"verbose": False}) is model

    total = N_ESTIMATORS_DEFAULT if n_estimators is None else n_estimators
    assert svc.data_calls == [("resample", 0, singles, 2)]
    assert [f["n_estimators"] for f in fits[:singles]] == [1] * singles
    assert [f["rows"] for f in fits[:singles]] == [CORESET_ROWS] + [100 + i for i in
                                                                    range(singles - 1)]
    if final_fit is None:
        assert len(fits) == singles
    else:
        assert len(fits) == singles + 1
        assert fits[-1]["n_estimators"] == final_fit and fits[-1]["rows"] == 100 + singles - 2
    assert all(f["keywords"] == ["sample_weight", init_keyword] for f in fits)
    assert fits[0]["init"] is None and all(f["init"] is model for f in fits[1:])
    assert model.n_estimators == total and boosted_rounds(model) == total


@pytest.mark.parametrize("make, resample", [(xgb_regressor, False), (xgb_regressor, True),
                                           (lgb_model, True)])
def test_every_fit_gets_the_weights_over_their_mean(make, resample):
    model = make(12)
    fits = record_fits(model)
    svc = TrainingService(resample=resample)
    # Weights that stand for many rows each, as a coreset's and a resampled round's do.
    svc.coreset = (*svc.coreset[:2], svc.coreset[2] * 50.0)
    svc.rounds = [(X, y, w * 30.0) for X, y, w in svc.rounds]
    svc.train(model)
    # The coreset, nine fresh samples, then the remaining rounds on the last of them,
    # each with its weights over their mean, so the booster's limits bind as on a
    # sample of as many rows.
    assert [f["w_mean"] for f in fits] == pytest.approx([1.0] * (11 if resample else 1))


@pytest.mark.parametrize("make, n_estimators, fail_at, kind", [
    (xgb_regressor, None, None, "round data"),
    (lgb_model, 11, 10, "final fit"),
    (xgb_regressor, 4, 0, "first fit"),
])
def test_failed_resampling_hands_back_the_callers_rounds(make, n_estimators, fail_at, kind):
    model = make(n_estimators)
    record_fits(model, fail_at=fail_at)
    svc = TrainingService(resample=True)
    svc.fail_round = 3 if kind == "round data" else None
    with pytest.raises(RuntimeError):
        svc.train(model)
    assert model.n_estimators == n_estimators


class RecordingCallbackXGB(xgb_refinement.RefinementCallbackXGB):
    made = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.kwargs = kwargs
        RecordingCallbackXGB.made.append(self)


def _recording_refinement(seen, library, name, real):
    def recording(booster, *args, **kwargs):
        current = kwargs.get("current_iteration")
        if current is None:  # the newest iteration of a LightGBM booster
            current = booster.current_iteration() - 1
        seen.append((library, name, current))
        return real(booster, *args, **kwargs)
    return recording


@pytest.fixture
def refined_rounds(monkeypatch):
    """The rounds that the refinement functions were asked to refine, by function name."""
    seen = []
    RecordingCallbackXGB.made = []
    monkeypatch.setattr(xgb_refinement, "RefinementCallbackXGB", RecordingCallbackXGB)
    for library, module in (("xgb", xgb_refinement), ("lgb", lgb_refinement)):
        for name in ("refine_iteration", "refine_iteration_clf"):
            monkeypatch.setattr(module, name, _recording_refinement(
                seen, library, name, getattr(module, name)))
    return seen


@pytest.mark.parametrize("coreset_size, expected", [(500, 5), (1000, 1), (1, 10)])
def test_refinement_rounds_follow_the_coreset_share_of_the_tree(refined_rounds, coreset_size,
                                                                expected):
    model = xgb_regressor(12)
    fits = record_fits(model)
    svc = TrainingService(refine=True, tree=FakeTree(coreset_size, 10000))
    svc.train(model, model_fit_params={"verbose": False})

    (cb,) = RecordingCallbackXGB.made
    assert cb.kwargs["n_refinement_steps"] == expected
    assert cb.kwargs["is_classification"] is False
    assert cb.kwargs["model_params"]["tree_method"] == "hist"
    assert refined_rounds == [("xgb", "refine_iteration", i) for i in range(expected)]
    assert svc.data_calls == [("refinement", 0)]
    assert len(fits) == 1 and fits[0]["keywords"] == ["sample_weight", "verbose"]
    assert boosted_rounds(model) == 12


class FailingCallback(xgboost.callback.TrainingCallback):
    def after_iteration(self, model, epoch, evals_log):
        raise RuntimeError("callback failed")


@pytest.mark.parametrize("given, fails", [
    (None, False), ([xgboost.callback.EvaluationMonitor()], False), (None, True),
    ([FailingCallback()], True)])
def test_xgb_refinement_callback_is_attached_for_the_fit_only(refined_rounds, given, fails):
    model = xgb_regressor(4, callbacks=given)
    fits = record_fits(model)
    kwargs = {"model_fit_params": {"sample_weight": None}} if fails and given is None else {}
    with pytest.raises((RuntimeError, TypeError)) if fails else contextlib.nullcontext():
        TrainingService(refine=True).train(model, **kwargs)
    if not (fails and given is None):
        (cb,) = RecordingCallbackXGB.made
        assert fits[0]["callbacks"] == (given or []) + [cb]
    assert model.callbacks == given and model.n_estimators == 4


def test_multiclass_lgbm_classifier_refusal_before_or_after_the_first_round(refined_rounds):
    model = lgb_model(5, classifier=True)
    fits = record_fits(model)
    with pytest.raises(ValueError) as err:
        TrainingService(refine=True, classes=3).train(model)
    assert str(err.value) == "Refinement for multi-class LGBMClassifier is not supported."
    assert fits == []

    svc = TrainingService(refine=True, resample=True, classes=3)
    with pytest.raises(ValueError, match="multi-class LGBMClassifier"):
        svc.train(model)
    assert len(fits) == 1 and fits[0]["n_estimators"] == 1
    assert model.n_estimators == 5 and refined_rounds == []


def test_binary_lgbm_classifier_is_told_by_the_coreset_not_the_refinement_sample(
        refined_rounds):
    model = lgb_model(4, classifier=True)
    fits = record_fits(model)
    svc = TrainingService(refine=True, classes=2, ref_classes=1)
    assert np.unique(svc.ref[1]).size == 1
    svc.train(model)
    assert fits[0]["keywords"] == ["sample_weight", "callbacks"]
    assert refined_rounds == [("lgb", "refine_iteration_clf", i) for i in range(4)]


def test_binary_lgbm_classifier_resampling_refines_each_newest_round(refined_rounds):
    model = lgb_model(12, classifier=True)
    record_fits(model)
    TrainingService(refine=True, resample=True, classes=2,
                    tree=FakeTree(300, 10000)).train(model)
    # min(10 rounds, 7 refined rounds): each refinement meets the round just boosted.
    assert refined_rounds == [("lgb", "refine_iteration_clf", i) for i in range(7)]
    assert boosted_rounds(model) == 12


def test_xgb_resampling_with_refinement_refines_the_first_rounds_directly(refined_rounds):
    model = xgboost.XGBClassifier(n_estimators=6, max_depth=2)
    record_fits(model)
    TrainingService(refine=True, resample=True, classes=3).train(model)
    assert RecordingCallbackXGB.made == []
    assert refined_rounds == [("xgb", "refine_iteration_clf", i) for i in range(5)]
    assert model.callbacks is None and boosted_rounds(model) == 6


def test_decision_tree_regressor_is_fitted_then_refined(refined_rounds):
    model = DecisionTreeRegressor(max_depth=3, random_state=0)
    fits = record_fits(model)
    svc = TrainingService(refine=True, resample=True)
    assert svc.train(model) is model

    assert len(fits) == 1 and fits[0]["rows"] == CORESET_ROWS
    assert svc.data_calls == [("refinement", 0)]
    X_ref, y_ref, w_ref = svc.ref
    leaves = model.apply(X_ref)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        assert model.tree_.value[leaf].item() == pytest.approx(
            np.average(y_ref[rows], weights=w_ref[rows]))


@pytest.mark.parametrize("model", [DecisionTreeClassifier(max_depth=2),
                                   GradientBoostingRegressor(n_estimators=3)])
def test_other_models_train_plainly_whatever_the_flags(model):
    classes = 2 if isinstance(model, DecisionTreeClassifier) else None
    fits = record_fits(model)
    set_params_calls = []
    set_params = model.set_params
    model.set_params = lambda **kw: set_params_calls.append(kw) or set_params(**kw)
    svc = TrainingService(refine=True, resample=True, classes=classes)
    svc.train(model)
    assert set_params_calls == [{}]
    assert len(fits) == 1 and fits[0]["keywords"] == ["sample_weight"]
    assert svc.data_calls == []


def test_library_versions_below_the_gates_drop_enhancements(monkeypatch, refined_rounds):
    monkeypatch.setattr(xgboost, "__version__", "1.5.2")
    model = xgb_regressor(3)
    fits = record_fits(model)
    svc = TrainingService(refine=True, resample=True)
    svc.train(model)
    assert [f["n_estimators"] for f in fits] == [1, 1, 1]
    assert svc.data_calls == [("resample", 0, 3, 0)] and refined_rounds == []

    monkeypatch.setattr(lightgbm, "__version__", "2.3.1")
    model = lgb_model(3)
    fits = record_fits(model)
    svc = TrainingService(refine=True, resample=True)
    svc.train(model)
    assert [f["n_estimators"] for f in fits] == [3] and svc.data_calls == []


def test_plain_training_still_needs_the_named_tree():
    svc = TrainingService()
    svc.fit_params["tree_idx"] = 1
    with pytest.raises(IndexError):
        svc.train(xgb_regressor())


def _frame(X, category):
    frame = pd.DataFrame(X, columns=list("abcd"))
    if category:
        frame["a"] = pd.Categorical((X[:, 0] > 0).astype(int))
    return frame


@pytest.mark.parametrize("as_frame, category, expected", [
    (True, True, True), (True, False, False), (False, False, False)])
def test_refinement_dmatrix_knows_categorical_columns(monkeypatch, as_frame, category,
                                                      expected):
    made = []

    class RecordingDMatrix(xgboost.DMatrix):
        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(xgboost, "DMatrix", RecordingDMatrix)
    svc = TrainingService(refine=True)
    X, y, w = svc.coreset
    X_ref, y_ref, w_ref = svc.ref
    if as_frame:
        X, X_ref = _frame(X, category), _frame(X_ref, category)
        svc.ref = (X_ref, y_ref, w_ref)
    model = xgb_regressor(2, enable_categorical=category)
    svc._fit_internal(X, y, w, model=model)
    assert made[0]["enable_categorical"] is expected
    assert made[0]["data"] is X_ref and made[0]["weight"] is w_ref


@pytest.mark.parametrize("model, model_params, expected", [
    (None, {}, "hist"), (None, {"tree_method": "approx"}, "approx"),
    (None, {"tree_method": None}, "hist"),
    (xgboost.XGBClassifier(n_estimators=2, tree_method="exact"), {}, "hist")])
def test_xgb_models_train_with_hist_unless_told_otherwise(model, model_params, expected):
    svc = TrainingService(xgboost.XGBClassifier, classes=2)
    trained = svc.train(model, n_estimators=2, **model_params)
    assert isinstance(trained, xgboost.XGBClassifier)
    assert trained.get_params()["tree_method"] == expected


@pytest.mark.parametrize("kwargs, error, message", [
    ({"params": []}, TypeError, TYPE_MSG.format("params", "dict", "list")),
    ({"preprocessing_info": ()}, TypeError, TYPE_MSG.format("preprocessing_info", "dict",
                                                            "tuple")),
    ({"model_fit_params": [], "params": None}, TypeError,
     TYPE_MSG.format("model_fit_params", "dict", "list")),
    ({"sparse_threshold": "0.1", "params": []}, TypeError, "must be real number, not str"),
])
def test_hook_refuses_wrong_argument_types(kwargs, error, message):
    svc = TrainingService(DecisionTreeRegressor)
    X, y, w = svc.coreset
    with pytest.raises(error) as err:
        svc._fit_internal(X, y, w, **kwargs)
    assert str(err.value) == message


def test_hook_asserts_the_recorded_flags():
    svc = TrainingService(DecisionTreeRegressor)
    del svc.fit_params["resample"]
    with pytest.raises(AssertionError):
        svc.train()


# --- end to end -----------------------------------------------------------------------

class TreeDTR(DTMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    _data_tuning_params_cls = DataTuningParams
    model_cls = DecisionTreeRegressor


@pytest.fixture
def built_regression_tree(isolated_config):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(7000, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=0.2, size=7000)
    svc = TreeDTR(chunk_size=1000, data_tuning_params={"coreset_size": [150, 300]},
                  chunk_sample_ratio=0.2)
    svc.build(X[:6000], y[:6000], verbose=0)
    return svc, X[6000:], y[6000:]


@pytest.mark.parametrize("make", [
    lambda: xgboost.XGBRegressor(n_estimators=20, max_depth=3),
    lambda: lightgbm.LGBMRegressor(n_estimators=20, num_leaves=8, min_child_samples=5,
                                   verbose=-1)])
def test_fit_with_both_enhancements_trains_a_booster_on_a_built_tree(built_regression_tree,
                                                                     make):
    svc, X_test, y_test = built_regression_tree
    plain = svc.fit(model=make())
    model = make()
    assert svc.fit(model=model, enhancement=3) is model
    assert svc.model is model
    assert svc.fit_params["resample"] and svc.fit_params["refine"]
    assert model.n_estimators == 20 and boosted_rounds(model) == 20
    predictions = model.predict(X_test)
    assert np.mean((predictions - y_test) ** 2) < 0.75 * np.var(y_test)
    # Resampled and refined rounds give another model than the plain fit.
    assert not np.allclose(predictions, plain.predict(X_test))


@pytest.mark.parametrize("make, library", [
    (lambda: xgboost.XGBRegressor(n_estimators=12, max_depth=3), "xgb"),
    (lambda: lightgbm.LGBMRegressor(n_estimators=12, num_leaves=8, min_child_samples=5,
                                    verbose=-1), "lgb")])
def test_refinement_rounds_count_the_rows_the_tree_stands_for(isolated_config,
                                                              refined_rounds, make, library,
                                                              capfd):
    """Above the leaves a node is sampled from its children's samples only: the count of
    rows the top level was sampled from (200 here) would give one refined round on
    every tree. 4500 rows leave a buffer of 500, which counts too."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(10000, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] + rng.normal(scale=0.2, size=10000)
    for n_rows, expected in ((2000, 5), (4500, 8), (10000, 9)):
        svc = TreeDTR(chunk_size=1000, data_tuning_params={"coreset_size": [100]})
        svc.build(X[:n_rows], y[:n_rows], verbose=0)
        refined_rounds.clear()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = svc.fit(model=make(), enhancement=1)
        assert refined_rounds == [(library, "refine_iteration", i) for i in range(expected)]
        assert boosted_rounds(model) == 12
        told = [str(w.message) for w in caught] + [capfd.readouterr().err]
        assert not [m for m in told if "capped" in m or "not used" in m], told


def test_validation_with_both_enhancements_through_the_front(built_regression_tree):
    svc = built_regression_tree[0]
    model = xgboost.XGBRegressor(n_estimators=12)
    scores = svc.cross_validate(tree_idx=1, model=model, enhancement=3, max_depth=3)
    assert len(scores) > 1 and np.all(np.isfinite(scores))
    assert svc.fit_params["tree_idx"] == 1
    best, tree_idx = svc.grid_search({"max_depth": [2, 3]}, [1], model=model, enhancement=3,
                                     n_jobs=1, validation_method="hold-out validation")[:2]
    assert tree_idx == 1 and best["max_depth"] in (2, 3)
