"""The build roads of the service base: arrays, frames, files, Databricks queries,
tensors and TensorFlow datasets, down to `_build_internal`."""

import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.data import Dataset, TargetField
from tamblewick.data.common import FieldRecord, TableSchema
from tamblewick.services import _intake
from tamblewick.services._intake import (
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
)
from tamblewick.services._service_foundation import CoresetServiceBase

COUNT_MESSAGE = "The number of target datasets differs from the number of feature datasets"


class Svc(CoresetServiceBase):
    """Keeps what `_build_internal` draws; `draw` limits how many records it takes."""

    _is_supervised = True
    draw = None

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        self.build_params = build_params
        self.drawn = []
        for dataset in datasets:
            self.drawn.append(dataset)
            if self.draw is not None and len(self.drawn) == self.draw:
                break


class Unsupervised(Svc):
    _is_supervised = False


@pytest.fixture(autouse=True)
def config(isolated_config):
    return isolated_config


def make(cls=Svc, **kwargs):
    return cls(data_tuning_params={"coreset_size": [10]}, **kwargs)


def record_calls(monkeypatch, obj, name):
    calls = []
    original = getattr(obj, name)

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(obj, name, recorder)
    return calls


# --- the array road -----------------------------------------------------------------


def test_one_tuple_reaches_the_build_as_one_record(monkeypatch):
    service = make()
    X, y = np.random.default_rng(0).normal(size=(100, 3)), np.arange(100) % 2
    inits = record_calls(monkeypatch, service.data_manager, "init_from_dataset")
    service._build(service._convert_build_params(X, y, None))
    assert len(service.drawn) == 1
    (ind, X_seen, y_seen), _ = inits[0]
    assert ind is None and X_seen is X and y_seen is y
    assert np.array_equal(service.drawn[0].ind, np.arange(100))
    assert service.build_params == {"chunk_by": None}


def test_a_generator_is_untouched_before_the_first_draw():
    service = make()
    pulled = []

    def source():
        for i in range(3):
            pulled.append(i)
            yield None, np.ones((4, 2)), np.zeros(4)

    stream = service._norm_datasets(source())
    assert pulled == []
    assert next(stream).X.shape == (4, 2) and pulled == [0]


@pytest.mark.parametrize("dataset, message", [
    ((None, np.ones(5), np.ones(5)), "Feature data must have shape of"),
    ((None, np.ones((5, 2, 2)), np.ones(5)), "Feature data must have shape of"),
    ((None, pd.DataFrame(np.ones((5, 2))), np.ones(5)),
     "All arrays must be numpy arrays. Found array of type DataFrame"),
    (((1, 2), np.ones((5, 2)), np.ones(5)), "Found array of type tuple"),
    ((None, np.ones((5, 2)), None), r"^Missing target \(y\). Please provide target data.$"),
    ((None, np.ones((5, 2)), np.ones(4), np.ones(6)),
     DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE),
    ((None, np.ones((5, 2)), np.ones(5), np.ones(6)),
     DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE),
    ((np.arange(4), np.ones((5, 2)), np.ones(5)), "`ind`"),
    ((None, np.ones((5, 2)), np.ones(5), None, np.ones((6, 1))), "`props`"),
])
def test_array_checks(dataset, message):
    with pytest.raises(ValueError, match=message):
        make()._build(dataset)


def test_a_bad_third_dataset_raises_after_two_were_drawn():
    service = make()
    good = (None, np.ones((3, 2)), np.zeros(3))
    bad = (None, np.ones(3), np.zeros(3))
    with pytest.raises(ValueError, match="Feature data must have shape"):
        service._build([good, good, bad])
    assert len(service.drawn) == 2


def test_targets_in_two_dimensions_and_lists_of_arrays():
    service = make()
    y2 = np.column_stack([np.arange(4), -np.arange(4)])
    service._build(service._convert_build_params([np.ones((4, 2)), np.ones((2, 2))],
                                                 [y2, np.ones((2, 1))], None))
    first, second = service.drawn
    assert np.array_equal(first.y, np.arange(4)) and second.y.shape == (2,)
    # The second dataset's rows continue the indices of the first.
    assert second.ind.tolist() == [4, 5]
    # Missing targets of a longer feature list fail at that dataset on a supervised
    # service only.
    with pytest.raises(ValueError, match="Missing target"):
        make()._build(make()._convert_build_params([np.ones((2, 2))] * 2, [np.ones(2)], None))
    unsupervised = make(Unsupervised)
    unsupervised._build(unsupervised._convert_build_params([np.ones((2, 2))] * 2, None, None))
    assert [d.y for d in unsupervised.drawn] == [None, None]


def test_copies_reach_the_manager_only_when_asked(monkeypatch):
    X, y = np.ones((3, 2)), np.zeros(3)
    for copy in (False, True):
        service = make()
        seen = record_calls(monkeypatch, service.data_manager, "preprocess_dataset")
        service._build(Dataset(None, X, y), copy=copy)
        (given,), _ = seen[0]
        assert type(given) is (tuple if copy else Dataset)
        assert (given[1] is X) is not copy and np.array_equal(given[1], X)


def test_an_empty_input_is_refused_before_the_manager_and_the_build(monkeypatch):
    service = make()
    inits = record_calls(monkeypatch, service.data_manager, "init_from_dataset")
    with pytest.raises(ValueError, match="No datasets to build from"):
        service._build([])
    assert inits == [] and not hasattr(service, "drawn")
    with pytest.raises(TypeError):
        service._build(None)


# --- chunk-by and the build sequence ------------------------------------------------


def chunk_service(chunk_by=None, seq_column=None):
    service = make(Unsupervised, chunk_by=chunk_by)
    service.data_manager.data_params.seq_column = seq_column
    return service


@pytest.mark.parametrize("chunk_by, seq_column, expected", [
    (None, {"chunk_by": True}, "seq_column"),
    (None, {"chunk_by": 1}, None),
    (["a", "b"], None, ["a", "b"]),
    ("every_build", None, "every_build"),
])
def test_chunk_by_results(chunk_by, seq_column, expected):
    assert chunk_service(chunk_by, seq_column)._make_chunk_by_params(5) == expected


@pytest.mark.parametrize("chunk_by, seq_column", [
    ("a", {"chunk_by": True}), ("every_build", {"chunk_by": "every_build"})])
def test_both_chunk_keys_conflict(chunk_by, seq_column):
    with pytest.raises(ValueError, match="Both `chunk_by` and `seq_column.chunk_by`"):
        chunk_service(chunk_by, seq_column)._make_chunk_by_params(None)


def test_every_build_numbers_builds_without_sequences():
    service = chunk_service("every_build")
    internal = service.data_manager.data_params_internal
    with pytest.warns(UserWarning, match="Defaulting to 'sequence' = 1"):
        service._make_chunk_by_params(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        service._make_chunk_by_params(None)
        assert internal.seq_every_build == 2
        service._make_chunk_by_params(10)
        service._make_chunk_by_params(None)
    assert internal.seq_every_build == 11
    internal.seq_every_build = "x"
    with pytest.raises(TypeError, match="Invalid 'sequence' passed"):
        service._make_chunk_by_params(None)
    assert internal.seq_every_build == "x"


def test_every_build_with_a_datetime_format():
    service = chunk_service(seq_column={"chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    internal = service.data_manager.data_params_internal
    with pytest.raises(ValueError, match="a 'seq' must be passed for every build call"):
        service._make_chunk_by_params(None)
    assert service._make_chunk_by_params("2024-01-31") == "every_build"
    assert internal.seq_every_build == "2024-01-31"
    # A running sequence does not excuse a build without its own.
    with pytest.raises(ValueError, match="a 'seq' must be passed"):
        service._make_chunk_by_params(None)
    with pytest.raises(ValueError, match="Expected format: %Y-%m-%d, value passed: 31/01/2024$"):
        service._make_chunk_by_params("31/01/2024")
    assert internal.seq_every_build == "2024-01-31"


def test_the_resolved_chunk_by_replaces_the_callers():
    service = make(Unsupervised, chunk_by=["k"])
    service._build_from_df(pd.DataFrame({"k": [1, 1, 2], "v": [1.0, 2.0, 3.0]}), chunk_by="x")
    assert service.build_params == {"chunk_by": ["k"]}
    assert [len(d.ind) for d in service.drawn] == [2, 1]


# --- the frame road -----------------------------------------------------------------


def frames(n=3, rows=4):
    return [pd.DataFrame({"a": np.arange(rows) + 10 * i, "b": np.ones(rows)}) for i in range(n)]


def test_supervised_without_any_target_raises_before_the_build():
    service = make(data_params={"features": [{"name": "a"}]})
    with pytest.raises(ValueError, match=MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
                       .replace("(", r"\(").replace(")", r"\)")):
        service._build_from_df(frames())
    assert not hasattr(service, "drawn")


@pytest.mark.parametrize("n_features, n_targets", [(3, 2), (2, 3)])
def test_feature_and_target_frames_must_pair_up(n_features, n_targets):
    service = make()
    targets = [pd.Series(np.zeros(4)) for _ in range(n_targets)]
    with pytest.raises(ValueError, match=COUNT_MESSAGE):
        service._build_from_df(frames(n_features), targets)
    assert len(service.drawn) == 2


def test_copy_leaves_the_callers_frames_unchanged(monkeypatch):
    service = make(Unsupervised)
    given = frames(2)
    before = [f.copy() for f in given]

    def spoil(self, frame_source, **params):
        for frame in frame_source:
            frame["a"] = -1
            yield Dataset(np.arange(len(frame)), frame.to_numpy(dtype=float))

    monkeypatch.setattr(type(service.data_manager), "init_and_preprocess", spoil)
    service._build_from_df(given, copy=True)
    for frame, original in zip(given, before):
        pd.testing.assert_frame_equal(frame, original)
    service._build_from_df(given)
    assert (given[0]["a"] == -1).all()


@pytest.mark.parametrize("record, message", [
    (Dataset(np.arange(3), np.ones((3, 2)), None), "Missing target"),
    (Dataset(np.arange(3), np.ones((3, 2)), np.ones(2)), "The target data"),
    (Dataset(np.arange(3), np.ones((3, 2)), np.ones(3), np.ones(4)), "The weight data"),
    (Dataset(np.arange(4), np.ones((3, 2)), np.ones(3)), "`ind`"),
])
def test_processed_records_are_checked(monkeypatch, record, message):
    service = make()
    monkeypatch.setattr(service, "_preprocess_df", lambda datasets, **params: iter([record]))
    with pytest.raises(ValueError, match=message):
        service._build_from_df(frames(1), pd.Series(np.ones(4)))


def test_frame_checks_and_series():
    service = make(Unsupervised)
    service._build_from_df(pd.Series([1.0, 2.0], name="s"))
    assert service.drawn[0].X.tolist() == [[1.0], [2.0]]
    with pytest.raises(ValueError, match="pandas Series. Found array of type ndarray"):
        service._build_from_df(np.ones((2, 2)))


def test_prepare_datasets_from_df_writes_the_target_column():
    service = make()
    given = frames(2)
    assert list(service._prepare_datasets_from_df(given)) == given
    assert service.data_manager.data_params.target is None
    out = service._prepare_datasets_from_df(given, [pd.Series([1, 2, 3, 4])] * 2)
    assert service.data_manager.data_params.target == TargetField("y")
    assert [list(f.columns) for f in out] == [["a", "b", "y"]] * 2
    with pytest.raises(ValueError, match=COUNT_MESSAGE):
        list(service._prepare_datasets_from_df(frames(3), [pd.Series([1, 2, 3, 4])] * 2))


# --- frame types from the schema ----------------------------------------------------


def test_set_df_dtypes_by_schema():
    service = make(data_params={"features": [{"name": n} for n in "abcdef"]})
    manager = service.data_manager
    manager.schema.data_schema = TableSchema("orig", columns=[
        FieldRecord("a", "int64"), FieldRecord("b", "float32"), FieldRecord("e", "int64")])
    manager.schema.dataset_schema = TableSchema("samples", columns=[
        FieldRecord("a", "float32"), FieldRecord("d", "datetime64[ns]")])
    manager.data_params_internal.bool_features_ = [4]
    X = np.array([[1, "2.5", 3, "x", 1, 7], [2, "words", 4, "y", 0, 8]], dtype=object)
    df = service._set_df_dtypes(X, cat_columns=["f"])
    assert df["a"].dtype.kind == "i"          # the data schema wins
    assert df["b"].dtype == object            # words do not convert
    assert df["c"].dtype.kind == "f"          # in no schema: float
    assert df["d"].dtype == object            # a date type stays as built
    assert df["e"].dtype == object            # a boolean feature stays
    assert str(df["f"].dtype) == "category"
    assert service._get_feature_type("zz") is None
    with pytest.raises(TypeError, match="cat_columns"):
        service._set_df_dtypes(X, cat_columns=("f",))


# --- files, Databricks, tensors -----------------------------------------------------


def test_file_builds_read_features_then_targets_in_name_order(monkeypatch, tmp_path):
    service = make(Unsupervised)
    calls = []

    def read_file(path, **kwargs):
        calls.append((path, kwargs))
        return iter([pd.DataFrame({"v": [1.0]})])

    monkeypatch.setattr(service.data_manager, "read_file", read_file)
    service._build_from_file("x.csv", "y.csv")
    assert [c[0] for c in calls] == ["x.csv", "y.csv"]
    assert all(c[1]["sort_by_name"] is True for c in calls)
    calls.clear()
    service._build_from_file("x.csv", reader_chunk_size_param_name="ignore")
    assert calls[0][1]["sort_by_name"] is False
    assert calls[0][1]["reader_chunk_size_param_name"] == "ignore"
    assert "reader_chunk_size_param_name" not in service.build_params
    for bad in ({"reader_kwargs": type("D", (dict,), {})()}, {"local_copy_dir": tmp_path}):
        with pytest.raises(TypeError, match="has incorrect type"):
            service._build_from_file("x.csv", **bad)
    assert len(calls) == 1


class QueryManager:
    """Stands for the Databricks query manager: two frames per query."""

    made = []

    def __init__(self, *, connection):
        self.connection = connection
        self.queries = []
        QueryManager.made.append(self)

    def get_data(self, query, chunk_size=None):
        self.queries.append((query, chunk_size))
        for i in range(2):
            yield pd.DataFrame({"v": [float(i)], "q": [query]})


@pytest.fixture
def databricks(monkeypatch):
    QueryManager.made = []
    connections = []

    def connection(**kwargs):
        connections.append(kwargs)
        return types.SimpleNamespace(**kwargs)

    monkeypatch.setattr(_intake, "DatabricksQueryManager", QueryManager)
    monkeypatch.setattr(_intake, "DatabricksConnection", connection)
    return connections


def test_databricks_queries_stream_in_order(databricks):
    service = make(Unsupervised)
    service._build_from_databricks(["q1", "q2"], catalog="c", chunk_size=7)
    assert databricks == [{"catalog": "c", "schema": None, "http_path": None}]
    assert QueryManager.made[0].queries == [("q1", 7), ("q2", 7)]
    assert [d.X.shape for d in service.drawn] == [(1, 2)] * 4
    assert service.build_params["chunk_size"] == 7


def test_a_local_copy_is_built_from_without_a_connection(databricks, tmp_path):
    service = make(Unsupervised)
    copy_dir = tmp_path / "copy"
    service._build_from_databricks("select 1", local_copy_dir=str(copy_dir))
    assert sorted(p.name for p in copy_dir.iterdir()) == [
        "data_chunk_000000.parquet", "data_chunk_000001.parquet"]
    assert len(databricks) == 1

    again = make(Unsupervised)
    again._build_from_databricks("another query", local_copy_dir=copy_dir, partial=True)
    assert len(databricks) == 1                  # no new connection, no query
    assert [d.X[0, 0] for d in again.drawn] == [0.0, 1.0]
    assert again.build_params["partial"] is True


def test_target_files_alone_are_no_local_copy(databricks, tmp_path):
    copy_dir = tmp_path / "copy"
    copy_dir.mkdir()
    pd.DataFrame({"t": [1.0]}).to_parquet(copy_dir / "target_chunk_000000.parquet")
    service = make(Unsupervised)
    service._build_from_databricks("q", local_copy_dir=copy_dir)
    assert len(databricks) == 1 and QueryManager.made[0].queries == [("q", None)]


def test_tensor_builds(monkeypatch):
    service = make(Unsupervised)
    seen = record_calls(monkeypatch, service, "_build_from_df")
    service._partial_build_from_tensor(np.arange(6.0).reshape(3, 2))
    (frames_given,), kwargs = seen[0]
    assert kwargs == {"partial": True} and frames_given[0].shape == (3, 2)
    service._build_from_tensor(np.ones((2, 2)), partial=True)
    assert seen[1][1] == {"partial": True}
    assert service.drawn[0].X.shape == (2, 2)


def test_tensorflow_builds_load_the_library_when_they_run(monkeypatch):
    calls = []
    tfds = types.ModuleType("tensorflow_datasets")
    tfds.as_dataframe = lambda *args: calls.append(args) or pd.DataFrame({"v": [1.0, 2.0]})
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", tfds)
    service = make(Unsupervised)
    service._build_from_tensorflow_dataset(("ds", "info"))
    assert calls == [("ds", "info")] and service.build_params["partial"] is False
    service._partial_build_from_tensorflow_dataset(("ds",))
    assert calls[-1] == ("ds",) and service.build_params["partial"] is True
    with pytest.raises(TypeError, match="multiple values"):
        service._partial_build_from_tensorflow_dataset(("ds",), partial=False)
