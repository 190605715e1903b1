"""The data manager's intake: frames and arrays to stored records, learned codes and
counts, and reading files."""

import numpy as np
import pandas as pd
import pytest

from tamblewick.core.common import informative_width
from tamblewick.data import DataManagerHDF5, DataParams, Dataset


@pytest.fixture
def manager(tmp_path):
    return DataManagerHDF5(working_directory=tmp_path,
                           data_params=DataParams(target={"name": "t"}))


def test_codes_of_text_and_boolean_columns_stay_across_frames(manager):
    first = pd.DataFrame({"colour": ["red", "blue", None], "flag": [True, False, True],
                          "x": [1.5, 2.5, 3.5], "t": [0, 1, 0]})
    second = pd.DataFrame({"colour": ["green", "red", "blue"], "flag": [False, False, True],
                           "x": [4.0, 5.0, 6.0], "t": [1, 1, 2]})
    a, b = manager.init_and_preprocess([first, second], chunk_by=None)
    internal = manager.data_params_internal
    assert internal.categories_ == {"colour": ["red", "blue", "green"]}
    assert internal.categorical_features_ == [0] and internal.bool_features_ == [1]
    np.testing.assert_array_equal(a.X[:, 0], [0, 1, np.nan])
    np.testing.assert_array_equal(b.X, [[2, 0, 4], [0, 0, 5], [1, 1, 6]])
    assert a.y.tolist() == [0, 1, 0] and b.ind.tolist() == [3, 4, 5]
    assert [f.name for f in manager.data_params.features] == ["colour", "flag", "x"]
    assert (internal.n_features, internal.n_features_expected, internal.n_classes) == (3, 5, 3)
    # A text column of 3 values counts as ceil(sqrt(3)) = 2 features.
    assert manager.n_features_informative == 4


def test_informative_width_grows_with_the_root_of_a_text_columns_values(manager):
    frame = pd.DataFrame({"code": [f"c{i}" for i in range(300)], "x": np.arange(300.0),
                          "t": np.arange(300) % 2})
    list(manager.init_and_preprocess([frame], chunk_by=None))
    assert manager.n_features_expected == 301
    assert manager.n_features_informative == 1 + 18
    assert [informative_width(v) for v in (0, 1, 2, 4, 5, 1000, 1024, 1025)] == [1, 1, 2, 2, 3,
                                                                                 32, 32, 33]


def test_index_properties_pairs_and_groups(manager):
    manager.data_params = DataParams(target={"name": "t"}, properties=[{"name": "p"}],
                                     index={"name": "id"})
    frame = pd.DataFrame({"id": [10, 11, 12, 13], "g": ["a", "b", "a", "b"],
                          "p": [1, 2, 3, 4], "x": [0.1, 0.2, 0.3, 0.4]})
    target = pd.DataFrame({"anything": [5, 6, 7, 8]})
    groups = list(manager.init_and_preprocess([(frame, target)], chunk_by="g"))
    assert [g.ind.tolist() for g in groups] == [[10, 12], [11, 13]]
    assert [g.y.tolist() for g in groups] == [[5, 7], [6, 8]]
    assert groups[0].props.tolist() == [[1], [3]]
    # Rows without indices continue after the largest seen.
    (more,) = manager.init_and_preprocess([frame.drop(columns="id")], chunk_by=None)
    assert more.ind.tolist() == [14, 15, 16, 17]
    with pytest.raises(ValueError, match=r"chunk_by column\(s\) \['nope'\]"):
        list(manager.init_and_preprocess([frame], chunk_by="nope"))


def test_array_intake_and_original_rows(manager):
    manager.schema.save_orig = True
    X = np.array([["a", 1.0], ["b", 2.0]], dtype=object)
    manager.init_from_dataset(None, X, np.array([1, 0]))
    record = manager.preprocess_dataset(Dataset(None, X, np.array([1, 0])))
    np.testing.assert_array_equal(record.X, [[0, 1], [1, 2]])
    assert record.ind.tolist() == [0, 1] and record.orig.tolist() == X.tolist()
    numeric = np.ones((2, 2))
    assert manager.preprocess_dataset((np.array([7, 9]), numeric, None)).X is numeric


def test_reading_files_in_chunks_in_name_order(manager, tmp_path):
    folder = tmp_path / "csv"
    folder.mkdir()
    whole = pd.DataFrame({"x": np.arange(25.0), "t": np.arange(25) % 2})
    for name, rows in (("b.csv", slice(10, 25)), ("a.csv", slice(0, 10))):
        whole.iloc[rows].to_csv(folder / name, index=False)
    read = list(manager.read_file(folder, reader_kwargs={"chunksize": 6}))
    assert [len(f) for f in read] == [6, 4, 6, 6, 3]
    pd.testing.assert_frame_equal(pd.concat(read, ignore_index=True), whole)
    # Without parts, one frame per file; several paths in name order when asked.
    read = list(manager.read_file([folder / "b.csv", folder / "a.csv"], sort_by_name=True,
                                  reader_chunk_size_param_name="ignore"))
    assert [f["x"].iloc[0] for f in read] == [0.0, 10.0]
    with pytest.raises(ValueError, match="nonexistent file or an empty folder"):
        manager.read_file(tmp_path / "missing")


def test_parquet_files_are_read_as_parquet_whatever_the_reader(manager, tmp_path):
    frame = pd.DataFrame({"x": [1.0, 2.0], "t": [0, 1]})
    frame.to_parquet(tmp_path / "data_chunk_000000.parquet")
    (read,) = manager.read_file(tmp_path / "data_chunk_000000.parquet", reader_f=pd.read_csv)
    pd.testing.assert_frame_equal(read, frame)


def _parts_frame():
    n = 10
    return pd.DataFrame({"x": np.arange(n) * 1.5, "text": [f"s{i % 3}" for i in range(n)],
                         "when": pd.date_range("2021-01-01", periods=n, tz="UTC"),
                         "count": pd.array([1, None] * 5, dtype="Int64"),
                         "t": np.arange(n) % 2})


def _write_parquet(frame, path):
    frame.to_parquet(path, row_group_size=3)


def _write_feather(frame, path):
    frame.reset_index(drop=True).to_feather(path, chunksize=3)


def _write_orc(frame, path):
    frame.reset_index(drop=True).to_orc(path, engine_kwargs={"stripe_size": 64,
                                                             "batch_size": 3})


@pytest.mark.parametrize("reader, write, index, kwargs", [
    (pd.read_parquet, _write_parquet, None, {}),
    (pd.read_parquet, _write_parquet, pd.RangeIndex(100, 120, 2, name="row"), {}),
    (pd.read_parquet, _write_parquet, pd.Index(list("abcdefghij"), name="key"),
     {"columns": ["x", "t"], "engine": "pyarrow"}),
    (pd.read_feather, _write_feather, None, {"columns": ["t", "text"]}),
    (pd.read_orc, _write_orc, None, {}),
])
def test_files_of_formats_in_parts_are_read_a_part_at_a_time(manager, tmp_path, monkeypatch,
                                                            reader, write, index, kwargs):
    """Readers without a keyword for parts, of formats that come in parts, read a part at
    a time; the parts together are the frame the reader gives of the whole file."""
    from tamblewick.data import _manager_intake

    monkeypatch.setattr(_manager_intake, "DEFAULT_READ_CHUNK_SIZE", 3)
    frame = _parts_frame()
    if index is not None:
        frame.index = index
    path = tmp_path / "data.file"
    write(frame, path)
    parts = list(manager.read_file(path, reader_f=reader, reader_kwargs=kwargs))
    assert len(parts) >= 3
    pd.testing.assert_frame_equal(pd.concat(parts), reader(path, **kwargs))


@pytest.mark.parametrize("reader, write, kwargs", [
    # Keywords a read in parts does not pass on leave the file to the reader.
    (pd.read_parquet, _write_parquet, {"filters": [("t", "==", 1)]}),
    (pd.read_parquet, _write_parquet, {"dtype_backend": "pyarrow"}),
    # Formats without parts, and files pandas cannot read in parts, are read whole,
    # where the build once passed them a part size their reader refuses.
    (pd.read_json, lambda f, p: f.to_json(p), {}),
    (pd.read_hdf, lambda f, p: f.to_hdf(p, key="k"), {}),
])
def test_other_reads_are_the_reader_s_own_whole_file(manager, tmp_path, reader, write, kwargs):
    frame = _parts_frame().drop(columns=["count", "when"])
    path = tmp_path / "data.file"
    write(frame, path)
    (read,) = manager.read_file(path, reader_f=reader, reader_kwargs=kwargs)
    pd.testing.assert_frame_equal(read, reader(path, **kwargs))


def test_json_lines_are_read_in_parts(manager, tmp_path):
    frame = pd.DataFrame({"x": np.arange(7) + 0.5, "t": np.arange(7) % 2})
    frame.to_json(tmp_path / "rows.json", orient="records", lines=True)
    parts = list(manager.read_file(tmp_path / "rows.json", reader_f=pd.read_json,
                                   reader_kwargs={"lines": True, "chunksize": 3}))
    assert [len(p) for p in parts] == [3, 3, 1]
    pd.testing.assert_frame_equal(pd.concat(parts), frame)
