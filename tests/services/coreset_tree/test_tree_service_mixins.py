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


class Recorder:
    """Stands in for the front class: records every call and returns `result` (the
    service itself from a build)."""

    result = None

    def __init__(self):
        self.calls = []


def _recording(name):
    def record(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        return self if name in BUILDS else self.result
    return record


for _name in BUILDS + INSIGHTS + ["_requires_tree", "_get_tree_coreset", "_save_coreset",
                                  "_get_cleaning_samples", "_get_hyperparameter_tuning_data"]:
    setattr(Recorder, _name, _recording(_name))


class DTCLike(DTMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
              EstimationMixin, CoresetTreeService):
    pass


class PCALike(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    pass


class Recorded(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, Recorder):
    pass


def test_lookup_order_and_annotations():
    for name in BUILDS + INSIGHTS:
        assert getattr(DTCLike, name) is getattr(CoresetTreeServiceSupervisedMixin, name)
        assert getattr(PCALike, name) is getattr(CoresetTreeService, name)
    for name in QUERIES:
        assert getattr(DTCLike, name) is getattr(CoresetTreeServiceClassifierMixin, name)
    assert DTCLike._is_classification and DTCLike._is_supervised
    assert PCALike._is_supervised is False and EstimationMixin._estimator_types == []
    sig = inspect.signature(CoresetTreeServiceSupervisedMixin.build_from_file)
    assert sig.parameters["local_copy_dir"].annotation == "str"
    assert sig.return_annotation == "'CoresetTreeService'"
    assert inspect.signature(CoresetTreeServiceSupervisedMixin.build_from_databricks
                             ).parameters["local_copy_dir"].annotation == "Path"
    assert inspect.signature(DTCLike.get_coreset).return_annotation == "dict"
    assert (inspect.signature(DTCLike.get_important_samples).parameters
            == inspect.signature(DTCLike.get_cleaning_samples).parameters)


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


def test_forwarding():
    service = Recorded()
    assert service.build_from_file("p") is service
    assert service.calls[-1] == ("build_from_file", (), dict(
        file_path="p", target_file_path=None, reader_f=pd.read_csv, reader_kwargs=None,
        reader_chunk_size_param_name=None, local_copy_dir=None, seq=None, n_jobs=None,
        verbose=1))
    service.build_from_databricks("q", local_copy_dir=pathlib.Path("d"), verbose=0)
    assert service.calls[-1][2]["local_copy_dir"] == pathlib.Path("d")
    service.build(1, 2, 3, 4, 5, copy=1)
    assert list(service.calls[-1][2].values()) == [1, 2, 3, 4, 5, None, 1, None, 1]
    service.build_from_file_insights("p")
    assert service.calls[-1] == ("build_from_file_insights", (), dict(
        file_paths="p", reader_f=pd.read_csv, target_file_path=None, reader_kwargs=None,
        reader_chunk_size_param_name=None))
    assert service.build_insights(1) is None and service.calls[-1][2] == {"X": 1, "y": None}


class DictChild(dict):
    pass


def test_result_checks():
    service = Recorded()
    service.result = DictChild()
    with pytest.raises(TypeError, match="Expected dict, got DictChild"):
        service.build_from_df_insights("frame")
    service.result = [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        service.get_coreset(save_path="out.csv")
    # The save came first, with the result that was refused.
    assert service.calls[-1] == ("_save_coreset", ("out.csv",), dict(
        tree_idx=0, level=0, preprocessing_stage="user", with_index=False,
        coreset_data=[1]))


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
