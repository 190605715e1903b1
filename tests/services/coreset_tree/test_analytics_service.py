"""The analytics tree service: its construction, its aggregated coreset, the band table,
the hashed-row estimator and the export files."""

import gzip
import hashlib
import math
import random
import re
from collections import OrderedDict

import numpy as np
import pytest

from tamblewick.core.tree.changes import _sequence
from tamblewick.data import DataParams
from tamblewick.data.hdf5 import DataManagerHDF5
from tamblewick.services.common import CategoricalEncoding, PreprocessingParams
from tamblewick.services.coreset_tree import analytics
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree.analytics import (
    MAX_SAMPLES,
    SAMPLING_METHODS,
    CoresetTreeServiceAnalytics,
    get_sampling_prob,
    prepare_probability_data,
)

KEY = CategoricalEncoding.ENCODING_METHOD_KEY
NOTHING = CategoricalEncoding.NOTHING
DISABLED = ["fit", "predict", "predict_proba", "get_cleaning_samples", "auto_preprocessing",
            "get_important_samples", "update_targets", "update_features",
            "set_seen_indication", "explain", "grid_search", "get_hyperparameter_tuning_data",
            "holdout_validate", "seq_dependent_validate", "cross_validate"]
MASKED_BAND = re.compile(r"^[1-5]\.[1-9]\d{3}$")


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.fixture
def front_calls(monkeypatch):
    """The keywords each construction hands the front class."""
    calls = []
    original = CoresetTreeService.__init__

    def recording(self, **kwargs):
        calls.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(CoresetTreeService, "__init__", recording)
    return calls


@pytest.fixture
def service(isolated_config):
    # Its cache away from the current directory, where the exports go.
    return CoresetTreeServiceAnalytics(working_directory=isolated_config.tmp)


# --- construction --------------------------------------------------------------------------

def test_construction_fixes_data_params_model_and_sampling(isolated_config, front_calls):
    service = CoresetTreeServiceAnalytics(chunk_sample_ratio=0.5, model_cls=dict)
    (passed,) = front_calls
    assert passed["data_params"] == {KEY: NOTHING}
    assert passed["optimized_for"] == "training"
    assert passed["chunk_sample_ratio"] == 0.5 and passed["model_cls"] is None
    assert service.model_cls is None and service.save_all is False
    assert type(service.chunk_sample_ratio) is float and service.chunk_sample_ratio == 0.0
    assert service.data_manager.data_params.cat_encoding_method == NOTHING


@pytest.mark.parametrize("given, expected", [
    ({}, {KEY: NOTHING}),
    ({KEY: CategoricalEncoding.OHE}, {KEY: CategoricalEncoding.OHE}),
    ({"seq_column": {"name": "day"}}, {KEY: NOTHING, "seq_column": {"name": "day"}}),
    # any mapping, so that the processed columns match the query's
    (OrderedDict(seq_column={"name": "day"}), {KEY: NOTHING, "seq_column": {"name": "day"}}),
])
def test_mapping_data_params_get_the_nothing_entry_without_change(
        isolated_config, front_calls, given, expected):
    before = dict(given)
    CoresetTreeServiceAnalytics(data_params=given)
    assert front_calls[0]["data_params"] == expected
    assert type(front_calls[0]["data_params"]) is dict
    assert dict(given) == before


def test_data_params_record_is_set_to_nothing_in_place(isolated_config, front_calls):
    record = DataParams(cat_encoding_method=CategoricalEncoding.OHE)
    CoresetTreeServiceAnalytics(data_params=record)
    assert front_calls[0]["data_params"] is record and record.cat_encoding_method == NOTHING


def test_a_callers_manager_keeps_its_data_params(isolated_config, front_calls):
    # A loaded service is made this way: a new record would lose the learned features.
    manager = DataManagerHDF5(working_directory=isolated_config.tmp)
    manager.data_params = DataParams(features=[{"name": "a"}], seq_column={"name": "a"})
    CoresetTreeServiceAnalytics(data_manager=manager)
    assert front_calls[0]["data_params"] is None
    params = manager.data_params
    assert params.cat_encoding_method == NOTHING and params.seq_column == {"name": "a"}
    assert [f.name for f in params.features] == ["a"]


@pytest.mark.parametrize("kwargs, message", [
    ({"chunk_sample_ratio": 1}, "Argument 'chunk_sample_ratio' has incorrect type "
                                "(expected float, got int)"),
    ({"n_instances": True}, "Argument 'n_instances' has incorrect type "
                            "(expected int, got bool)"),
    ({"chunk_size": np.int64(5)}, "Argument 'chunk_size' has incorrect type "
                                  "(expected int, got numpy.int64)"),
    ({"node_train_function_params": OrderedDict(), "max_memory_gb": 1.0},
     "Argument 'max_memory_gb' has incorrect type (expected int, got float)"),
])
def test_constructor_type_checks_come_first(isolated_config, front_calls, kwargs, message):
    with pytest.raises(TypeError) as info:
        CoresetTreeServiceAnalytics(**kwargs)
    assert str(info.value) == message and front_calls == []


def test_constructor_takes_no_positional_argument(isolated_config):
    with pytest.raises(TypeError, match="positional"):
        CoresetTreeServiceAnalytics(None)


@pytest.mark.parametrize("name", DISABLED)
def test_disabled_methods_refuse_any_call(service, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(service, name)(1, "two", three=3)
    assert str(info.value) == f"`{name}` is not supported in CoresetTreeServiceAnalytics"
    assert getattr(CoresetTreeServiceAnalytics, name).__name__ == name


# --- the coreset query ---------------------------------------------------------------------

class Recorder:
    """Stands in for the front's query and processing with fixed results."""

    def __init__(self, service, monkeypatch, query, processed):
        self.calls = []
        self.query, self.processed = query, processed
        for name in ("_requires_tree", "_get_coreset_internal", "_apply_auto_processing"):
            monkeypatch.setattr(service, name, self._recording(name))
        monkeypatch.setattr(service.data_manager, "convert_encoded_data_to_user",
                            self._recording("convert"))

    def _recording(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "_get_coreset_internal":
                return self.query
            if name == "_apply_auto_processing":
                return self.processed, PreprocessingParams(), ["names"]
            if name == "convert":
                return args[0].copy()
            return None
        return call

    def kwargs_of(self, name):
        return [kwargs for called, _, kwargs in self.calls if called == name]

    def args_of(self, name):
        return [args for called, args, _ in self.calls if called == name]


def query_and_processing():
    # Rows 0 and 2 differ only in a missing cell that the processing fills with 7.
    X = np.array([[np.nan, 1.0], [2.0, 3.0], [7.0, 1.0], [4.0, 4.0]])
    query = {"X": X, "ind": np.array([10, 11, 12, 13]), "w": np.array([1.0, 5.0, 2.0, 1.0]),
             "n_represents": 9, "props": np.array([["a"], ["b"], ["c"], ["d"]])}
    filled = np.where(np.isnan(X), 7.0, X)
    processed = {"X_processed": filled, "ind_processed": np.array([20, 21, 22, 23])}
    return query, processed


@pytest.mark.parametrize("kwargs", [{"level": None}, {"tree_idx": True},
                                    {"level": np.int64(1)}])
def test_get_coreset_refuses_wrong_types_before_the_tree_guard(service, monkeypatch, kwargs):
    recorder = Recorder(service, monkeypatch, *query_and_processing())
    with pytest.raises(TypeError, match="has incorrect type"):
        service.get_coreset(**kwargs)
    assert recorder.calls == []


def test_get_coreset_queries_processes_aggregates_and_restores_missing(service, monkeypatch):
    recorder = Recorder(service, monkeypatch, *query_and_processing())
    result = service.get_coreset(1, 2)
    assert recorder.kwargs_of("_requires_tree") == [{}]
    assert recorder.kwargs_of("_get_coreset_internal") == [dict(
        tree_idx=1, level=2, seq_from=None, seq_to=None, inverse_class_weight=True,
        purpose="analytics")]
    (processing,) = recorder.kwargs_of("_apply_auto_processing")
    assert processing["sparse_threshold"] == 0 and type(processing["sparse_threshold"]) is int
    assert processing["calc_replacements"] is False and processing["allow_drop_rows"] is False
    # Heaviest first: row 1 (5), rows 0 and 2 merged (3), row 3 (1).
    assert list(result) == ["ind", "X", "w", "n_represents", "props"]
    np.testing.assert_array_equal(result["ind"], [21, 20, 23])
    np.testing.assert_array_equal(result["w"], [5.0, 3.0, 1.0])
    np.testing.assert_array_equal(result["props"], [["b"], ["a"], ["d"]])
    (given,) = recorder.args_of("convert")
    np.testing.assert_array_equal(given[0], [[2.0, 3.0], [np.nan, 1.0], [4.0, 4.0]])
    assert result["n_represents"] == 9


def test_get_coreset_without_missing_cells_or_props(service, monkeypatch):
    query, processed = query_and_processing()
    query["X"] = processed["X_processed"].copy()
    del query["props"]
    recorder = Recorder(service, monkeypatch, query, processed)
    result = service._get_tree_coreset(0, 0, None, None, preprocessing_stage="user")
    assert result["props"] is None and "y" not in result
    (given,) = recorder.args_of("convert")
    np.testing.assert_array_equal(given[0], [[2.0, 3.0], [7.0, 1.0], [4.0, 4.0]])
    assert recorder.kwargs_of("_get_coreset_internal")[0]["purpose"] is None


def test_processing_that_changes_the_columns_is_refused(service, monkeypatch):
    query, processed = query_and_processing()
    processed["X_processed"] = np.hstack([processed["X_processed"], np.ones((4, 1))])
    Recorder(service, monkeypatch, query, processed)
    with pytest.raises(ValueError, match="column for column"):
        service.get_coreset()


# --- the band table ------------------------------------------------------------------------

FREQUENCIES = [(10000, 0), (10000.5, 1), (100000, 1), (100001, 2), (1e8, 4), (1e8 + 1, 5),
               (0, 0), (-3, 0), (math.nan, 0)]


@pytest.mark.parametrize("freq, band", FREQUENCIES)
def test_band_index_of_a_frequency(freq, band):
    assert [get_sampling_prob(freq, method) for method in (1, 2, 3, 9)] == [band] * 4
    assert get_sampling_prob(freq) == band


def test_vectorised_band_lookup_matches_the_scan():
    freqs = np.array([f for f, _ in FREQUENCIES if not math.isnan(f)] + [1e4 + 1e-9, 1e7, 2e7])
    expected = [get_sampling_prob(f) for f in freqs]
    np.testing.assert_array_equal(analytics._band_indices(freqs, SAMPLING_METHODS[1]), expected)


def test_sampling_tables_shape_and_order():
    assert MAX_SAMPLES == 30000000 and type(MAX_SAMPLES) is int
    assert list(SAMPLING_METHODS) == [1, 2, 3]
    for method, width in ((1, 9), (2, 9), (3, 5)):
        table = SAMPLING_METHODS[method]
        assert list(table) == [100000000, 10000000, 1000000, 100000, 10000, 0]
        for row in table.values():
            assert list(row) == [0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4][:width]
            assert all(type(p) is float for p in row.values())
    # The cells that break the pattern of their neighbours.
    assert SAMPLING_METHODS[2][0][0.025] == 0.05 and SAMPLING_METHODS[2][10000][0.025] == 0.07
    assert list(SAMPLING_METHODS[3][1000000].values()) == [0.0025, 0.005, 0.005, 0.0075, 0.01]
    assert SAMPLING_METHODS[3][100000][0.1] == 0.02 and SAMPLING_METHODS[1][100000][0.1] == 0.05


# --- the estimator -------------------------------------------------------------------------

class SequenceTree:
    """The tree's bound parsing over the service's own data manager."""

    def __init__(self, data_manager):
        self.data_manager = data_manager

    def _transform_seq_params(self, seq_from, seq_to):
        return _sequence.transform_seq_params(self.data_manager, seq_from, seq_to)


@pytest.fixture
def coreset_of(service, monkeypatch):
    """Makes the service's coreset the given rows and weights."""
    calls = []

    def use(X, w, granularity="D"):
        def get_coreset(**kwargs):
            calls.append(kwargs)
            return {"X": X, "w": np.asarray(w, dtype=float), "ind": np.arange(len(w)),
                    "n_represents": 0, "props": None}
        monkeypatch.setattr(service, "get_coreset", get_coreset)
        internal = service.data_manager.data_params_internal
        internal.seq_datetime_format = "%Y-%m-%d"
        internal.seq_granularity_ = granularity
        service.trees = [SequenceTree(service.data_manager)]
        return calls

    return use


def test_estimator_keeps_rows_above_the_threshold_with_masked_bands(service, coreset_of):
    calls = coreset_of(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), [10000, 10001, 5e6])
    table = service.get_estimator()
    assert calls == [{"level": 0, "seq_from": None, "seq_to": None}]
    assert table.shape == (2, 2)
    assert table[:, 0].tolist() == [md5("3.0|4.0"), md5("5.0|6.0")]
    assert [band.split(".")[0] for band in table[:, 1]] == ["1", "3"]
    assert all(MASKED_BAND.match(band) for band in table[:, 1])


@pytest.mark.parametrize("X, text", [
    (np.array([[np.nan, 5.7]]), "-1.0|5.0"),
    (np.array([[None, 5.7]], dtype=object), "-1|5"),
    (np.array([["12", "x"]], dtype=object), "12|x"),
    (np.array([[2.5]]), "2.0"),
])
def test_row_text_after_missing_replacement_and_integer_cast(service, coreset_of, X, text):
    coreset_of(X, [20000])
    assert service.get_estimator()[:, 0].tolist() == [md5(text)]


@pytest.mark.parametrize("X", [np.array([[2.2, 5.0], [2.7, 5.0], [9.0, 9.0]]),
                               np.array([[2.2, "a"], [2.7, "a"], [9.0, "b"]], dtype=object)])
def test_rows_equal_after_the_cast_are_one_key_with_summed_weight(service, coreset_of, X):
    # Alone each of the first two rows is below the threshold; together they are above.
    coreset_of(X, [6000, 6000, 20000])
    table = service.get_estimator()
    assert len(table) == 2 and len(set(table[:, 0])) == 2
    assert [band[0] for band in table[:, 1]] == ["1", "1"]
    first_text = "2.0|5.0" if X.dtype != object else "2|a"
    assert table[0, 0] == md5(first_text)


def test_no_row_above_the_threshold_draws_nothing(service, coreset_of):
    coreset_of(np.array([[1.0], [2.0]]), [10000, 3])
    state = random.getstate()
    table = service.get_estimator()
    assert table.shape == (0, 2) and random.getstate() == state


def test_sequence_range_divides_by_its_date_points(service, coreset_of):
    coreset_of(np.array([[1.0], [2.0]]), [100001, 100000])
    table = service.get_estimator(seq_from="2024-01-01", seq_to="2024-01-10", num_seq=50)
    assert table[:, 0].tolist() == [md5("1.0")]
    coreset_of(np.array([[1.0], [2.0]]), [100001, 300000])
    assert len(service.get_estimator(num_seq=10)) == 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({"num_seq": None}, TypeError, "Argument 'num_seq' has incorrect type"),
    ({"level": True}, TypeError, "Argument 'level' has incorrect type"),
    ({"method": np.int64(1)}, TypeError, "Argument 'method' has incorrect type"),
    ({"num_seq": 0}, ValueError, "num_seq must be at least 1, got 0"),
    ({"seq_from": "2024-01-05", "seq_to": "2024-01-01"}, ValueError,
     "`seq_to` value must be greater than or equal to `seq_from`."),
])
def test_estimator_argument_errors(service, coreset_of, kwargs, error, message):
    coreset_of(np.array([[1.0]]), [20000])
    with pytest.raises(error) as info:
        service.get_estimator(**kwargs)
    assert str(info.value).startswith(message)


def test_range_without_a_date_point_is_refused(service, coreset_of):
    coreset_of(np.array([[1.0]]), [20000], granularity="MS")
    with pytest.raises(ValueError, match="holds no date"):
        service.get_estimator(seq_from="2024-01-02", seq_to="2024-01-20")


def test_cap_keeps_the_heaviest_in_descending_order(service, coreset_of, monkeypatch):
    monkeypatch.setattr(analytics, "MAX_SAMPLES", 2)
    coreset_of(np.array([[1.0], [2.0], [3.0]]), [20000, 90000, 50000])
    assert service.get_estimator()[:, 0].tolist() == [md5("2.0"), md5("3.0")]
    monkeypatch.setattr(analytics, "MAX_SAMPLES", 3)
    assert service.get_estimator()[:, 0].tolist() == [md5("1.0"), md5("2.0"), md5("3.0")]


def test_unknown_method_reads_method_one(service, coreset_of):
    coreset_of(np.array([[1.0], [2.0]]), [20000, 2e8])
    assert [band[0] for band in service.get_estimator(method=9)[:, 1]] == ["1", "5"]


def test_engine_keys_equal_hashlib_on_integral_floats():
    rng = np.random.default_rng(7)
    n = 100_000
    X = np.column_stack([
        rng.integers(-10**6, 10**6, n), np.zeros(n), rng.integers(-5, 5, n) * 1e16,
        rng.integers(-2**62, 2**62, n), -np.ones(n)]).astype(np.float64)
    X[::13, 1] = 1e16
    expected = [md5("|".join(str(v) for v in row)) for row in X]
    assert analytics.arrange_probs(X)[:, 0].tolist() == expected


def test_row_keys_of_other_matrices_and_separators():
    assert analytics.arrange_probs(np.array([[1.5, 2.0]]), ", ").tolist() == [[md5("1.5, 2.0")]]
    assert analytics.arrange_probs([[1, "a"]]).tolist() == [[md5("1|a")]]
    float32 = np.array([[123456789.0]], dtype=np.float32)
    assert analytics.arrange_probs(float32).tolist() == [[md5(str(float32[0, 0]))]]


# --- the export files ----------------------------------------------------------------------

def lines_of(path):
    opener = gzip.open if path.name.endswith(".gz") else open
    with opener(path, "rt") as f:
        return f.read().splitlines()


def test_default_export_is_gzipped_in_the_working_directory(service, coreset_of, capsys,
                                                            isolated_config):
    coreset_of(np.array([[1.0], [2.0]]), [20000, 2e6])
    service.save_estimator()
    names = sorted(p.name for p in isolated_config.cwd.iterdir())
    assert len(names) == 2
    assert re.fullmatch(r"estimator_\d{14}\.csv\.gz", names[0])
    assert re.fullmatch(r"preprocessing_\d{14}\.csv\.gz", names[1])
    printed = capsys.readouterr().out.splitlines()
    assert printed == [f"Estimator saved to: {isolated_config.cwd / names[0]}",
                       f"Preprocessing data saved to: {isolated_config.cwd / names[1]}"]
    keys = [line.split(",") for line in lines_of(isolated_config.cwd / names[0])]
    assert [k for k, _ in keys] == [md5("1.0"), md5("2.0")]
    assert [b[0] for _, b in keys] == ["1", "3"]
    # After a quiet build the export is quiet too.
    service.data_manager.verbose = 0
    service.save_estimator(estimator_path="quiet/est")
    assert capsys.readouterr().out == ""


def test_plain_csv_export_to_given_paths(service, coreset_of, capsys, isolated_config):
    coreset_of(np.array([[1.0]]), [20000])
    service.save_estimator(estimator_path="exports/run1/est.txt",
                           preprocessing_data_path="prep.csv.gz", gzip=False)
    cwd = isolated_config.cwd
    assert (cwd / "exports/run1/est.csv").is_file() and (cwd / "prep.csv.csv").is_file()
    assert capsys.readouterr().out.splitlines() == [
        "Estimator saved to: exports/run1/est.csv",
        "Preprocessing data saved to: prep.csv.csv"]
    service.save_estimator(estimator_path="exports", gzip=False)
    assert (cwd / "exports.csv").is_file() and (cwd / "exports").is_dir()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"method": 4}, ValueError, "Invalid method number."),
    ({"method": True}, TypeError, "Argument 'method' has incorrect type"),
    ({"level": 1.0}, TypeError, "Argument 'level' has incorrect type"),
])
def test_refused_export_creates_nothing(service, coreset_of, isolated_config, kwargs, error,
                                        message):
    calls = coreset_of(np.array([[1.0]]), [20000])
    with pytest.raises(error, match=re.escape(message)):
        service.save_estimator(estimator_path="new/dir/est", **kwargs)
    assert list(isolated_config.cwd.iterdir()) == []
    assert len(calls) == (1 if error is ValueError else 0)


@pytest.mark.parametrize("method, width", [(1, 9), (2, 9), (3, 5)])
def test_probability_file_masks_every_value_beside_its_factor(
        service, coreset_of, isolated_config, method, width):
    coreset_of(np.array([[1.0]]), [20000])
    service.save_estimator(method=method, preprocessing_data_path="prep", gzip=False)
    lines = lines_of(isolated_config.cwd / "prep.csv")
    rows = [[float(v) for v in line.split(",")] for line in lines]
    assert len(rows) == 7 and all(len(row) == 2 * width for row in rows)
    products = [[row[2 * j] * row[2 * j + 1] for j in range(width)] for row in rows]
    table = SAMPLING_METHODS[method]
    expected = [list(next(iter(table.values())))]
    expected += [list(table[threshold].values()) for threshold in sorted(table)]
    np.testing.assert_allclose(products, expected, rtol=1e-12)
    assert all(0 <= row[2 * j] < 1 for row in rows for j in range(width))


def test_probability_frame_has_empty_labels():
    frame = prepare_probability_data(1)
    assert frame.shape == (7, 18) and list(frame.columns) == [""] * 18
    assert list(frame.index) == list(range(7))
