"""The mixins' signatures, checks and forwarding, against a recording front class."""

import collections
import inspect
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import (
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeServiceUnsupervisedMixin,
)
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin
from tamblewick.services.coreset_tree._estimation import EstimationMixin
from tamblewick.services.coreset_tree._treemodel_mixin import DTMixin

BUILDS = ["build", "partial_build", "build_from_file", "partial_build_from_file",
          "build_from_df", "partial_build_from_df", "build_from_databricks",
          "partial_build_from_databricks"]
INSIGHTS = ["build_insights", "build_from_df_insights", "build_from_file_insights"]
QUERIES = ["get_coreset", "get_cleaning_samples", "get_important_samples",
           "get_hyperparameter_tuning_data"]


ROADS = ["_build", "_build_from_df", "_build_from_file", "_build_from_databricks",
         "_insights", "_requires_tree", "_get_tree_coreset", "_save_coreset",
         "_get_cleaning_samples", "_get_hyperparameter_tuning_data"]


def _recording(name):
    def record(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        return self.result
    return record


class DTCLike(DTMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
              EstimationMixin, CoresetTreeService):
    pass


class PCALike(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    pass


class Recorded(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
               CoresetTreeService):
    """A classification service whose public operations are the real ones and whose
    private roads (the intake, the tree queries) record their calls instead of working."""

    result = None
    _convert_build_params = staticmethod(lambda *data: ("converted", data))

    def __new__(cls):
        service = object.__new__(cls)
        service.calls = []
        service.trees = []
        return service

    def __init__(self):
        pass

    def __del__(self):
        pass


for _name in ROADS:
    setattr(Recorded, _name, _recording(_name))


def test_lookup_order_and_annotations():
    for name in BUILDS + INSIGHTS:
        owner = (CoresetTreeServiceSupervisedMixin if name in ("build", "partial_build")
                 else CoresetTreeService)
        assert getattr(DTCLike, name) is getattr(owner, name)
        unsupervised_owner = (CoresetTreeServiceUnsupervisedMixin
                              if name == "build_from_file_insights" else CoresetTreeService)
        assert getattr(PCALike, name) is getattr(unsupervised_owner, name)
        # A supervised build is the front's operation with its targets required.
        assert getattr(owner, name).__doc__ == getattr(CoresetTreeService, name).__doc__
    for name in QUERIES:
        assert getattr(DTCLike, name) is getattr(CoresetTreeServiceClassifierMixin, name)
    assert DTCLike._is_classification and DTCLike._is_supervised
    assert PCALike._is_supervised is False and EstimationMixin._estimator_types == []
    sig = inspect.signature(DTCLike.build_from_file)
    assert sig.parameters["local_copy_dir"].annotation == "str"
    assert sig.return_annotation == "CoresetTreeService"
    assert inspect.signature(DTCLike.build_from_databricks
                             ).parameters["local_copy_dir"].annotation == "Path"
    assert inspect.signature(DTCLike.get_coreset).return_annotation == "dict"
    assert (inspect.signature(DTCLike.get_important_samples).parameters
            == inspect.signature(DTCLike.get_cleaning_samples).parameters)
    supervised = inspect.signature(DTCLike.build).parameters
    unsupervised = inspect.signature(PCALike.build).parameters
    assert supervised["y"].default is inspect.Parameter.empty
    assert unsupervised["y"].default is None and "_partial" not in unsupervised
    assert [p.replace(default=None) for p in supervised.values()] == [
        p.replace(default=None) for p in unsupervised.values()]
    # The unsupervised services keep their own order of the file-insights arguments.
    assert list(inspect.signature(PCALike.build_from_file_insights).parameters)[:4] == [
        "self", "file_paths", "reader_f", "target_file_path"]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.build(1, 2, verbose=None),
     "Argument 'verbose' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.build(1, 2, verbose=True), "expected int, got bool"),
    (lambda s: s.build(1, 2, n_jobs=4.0), "expected int, got float"),
    (lambda s: s.build(1, 2, n_jobs=np.int64(4)), "expected int, got numpy.int64"),
    (lambda s: s.build(1), "missing 1 required positional argument: 'y'"),
    (lambda s: s.build(1, 2, 3, 4, 5, 6), "positional argument"),
    (lambda s: s.build_from_file("p", reader_kwargs=collections.OrderedDict()),
     "expected dict, got collections.OrderedDict"),
    (lambda s: s.build_from_file("p", local_copy_dir=pathlib.Path("d")),
     "expected str, got PosixPath"),
    (lambda s: s.build_from_databricks("q", catalog=1), "expected str, got int"),
    (lambda s: s.build_from_file_insights(file_paths="p"), "unexpected keyword"),
    (lambda s: s.get_coreset(level=None), "expected int, got NoneType"),
    (lambda s: s.get_coreset(tree_idx=True), "expected int, got bool"),
    (lambda s: s.get_coreset(sparse_threshold="0.1", level=None), "must be real number"),
    (lambda s: s.get_cleaning_samples(size=10.0), "expected int, got float"),
    (lambda s: s.get_cleaning_samples(class_size=collections.OrderedDict()),
     "expected dict, got collections.OrderedDict"),
    (lambda s: s.get_hyperparameter_tuning_data(validation_method=None),
     "expected str, got NoneType"),
])
def test_refused_arguments_reach_nothing(call, message):
    service = Recorded()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call(service)
    assert service.calls == []


@pytest.mark.parametrize("call", [
    lambda s: s.build(1, n_jobs="two"),
    lambda s: s.partial_build_from_df("frame", verbose=None),
    lambda s: s.build_from_file("p", reader_kwargs=[]),
    lambda s: s.get_coreset(level=None),
])
def test_unsupervised_services_get_the_same_checks(call):
    service = object.__new__(PCALike)
    service.trees = []
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        call(service)


def test_forwarding():
    service = Recorded()
    assert service.build_from_file("p") is service
    assert service.calls[-1] == ("_build_from_file", ("p", None), dict(
        partial=False, reader_f=pd.read_csv, reader_kwargs=None, local_copy_dir=None,
        seq=None, n_jobs=None, verbose=1))
    service.calls.clear()
    service.build_from_file("p", reader_chunk_size_param_name="chunksize")
    assert service.calls[-1][2]["reader_chunk_size_param_name"] == "chunksize"
    service.build_from_databricks("q", local_copy_dir=pathlib.Path("d"), verbose=0)
    assert service.calls[-1][2]["local_copy_dir"] == pathlib.Path("d")
    service.build(1, 2, 3, 4, 5, copy=1)
    name, args, kwargs = service.calls[-1]
    # The data in the order the intake takes it: X, y, indices, weights, properties.
    assert name == "_build" and args == (("converted", (1, 2, 4, 3, 5)),)
    assert kwargs == dict(copy=1, sequence=None, n_jobs=None, verbose=1, partial=False)
    service.partial_build_from_df("frame", seq="s")
    # Before any tree exists a partial build is the first one.
    assert service.calls[-1] == ("_build_from_df", ("frame", None), dict(
        copy=False, seq="s", n_jobs=None, verbose=1, partial=False))
    service.build_insights(1)
    assert service.calls[-1][0] == "_insights"


class DictChild(dict):
    pass


def test_result_checks(monkeypatch):
    service = Recorded()
    service.result = [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        service.get_coreset(save_path="out.csv")
    # The save came first, with the result that was refused.
    assert service.calls[-1] == ("_save_coreset", ("out.csv",), dict(
        tree_idx=0, level=0, preprocessing_stage="user", with_index=False,
        coreset_data=[1]))
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    monkeypatch.setattr(CoresetTreeServiceLR, "_chunk_insights", lambda self: DictChild())
    frame = pd.DataFrame({"a": np.arange(20.0), "y": np.arange(20.0)})
    regression = CoresetTreeServiceLR(optimized_for="training",
                                      data_params={"target": {"name": "y"}})
    with pytest.raises(TypeError, match="Expected dict, got DictChild"):
        regression.build_from_df_insights(frame)


def test_queries():
    service = Recorded()
    service.result = {"ind": []}
    assert service.get_coreset(sparse_threshold=1, save_path="") is service.result
    assert [c[0] for c in service.calls] == ["_requires_tree", "_get_tree_coreset"]
    threshold = service.calls[-1][2]["sparse_threshold"]
    assert threshold == 1.0 and type(threshold) is float
    service.calls.clear()
    with pytest.warns(DeprecationWarning, match="get_cleaning_samples"):
        assert service.get_important_samples(class_size={}) is service.result
    assert service.calls[-1][0] == "_get_cleaning_samples"
    assert service.calls[-1][2]["class_size"] == {}
    service.get_hyperparameter_tuning_data()
    assert service.calls[-1][2]["as_df"] is True and service.calls[-1][2]["level"] is None
