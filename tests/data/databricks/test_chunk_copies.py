import sys

import pandas as pd
import pytest

from tamblewick.data.databricks.utils import PREFIX, TARGET_PREFIX, save_databricks_chunks


def features(k):
    return pd.DataFrame({"a": [k, k + 1], "b": [f"x{k}", "y"]}, index=[2 * k, 2 * k + 1])


def target(k):
    return pd.Series([k * 0.5, 1.0], name="y")


def build_pairs(datasets, target_datasets):
    # The build pairs the streams by position and stops at the shorter one.
    if target_datasets is None:
        return [(frame, None) for frame in datasets]
    return list(zip(datasets, target_datasets))


def listing(directory):
    return sorted(path.name for path in directory.iterdir())


def names(prefix, n):
    return [f"{prefix}_chunk_{k:06d}.parquet" for k in range(n)]


def test_frames_written_and_handed_on_unchanged(tmp_path):
    data, targets = [features(k) for k in range(3)], [target(k) for k in range(3)]
    directory = tmp_path / "a" / "b"

    streams = save_databricks_chunks(iter(data), iter(targets), directory)
    pairs = build_pairs(*streams)

    assert all(f is d and t is y for (f, t), d, y in zip(pairs, data, targets))
    assert listing(directory) == names(PREFIX, 3) + names(TARGET_PREFIX, 3)
    for k in range(3):
        pd.testing.assert_frame_equal(
            pd.read_parquet(directory / names(PREFIX, 3)[k]), data[k])
        pd.testing.assert_frame_equal(
            pd.read_parquet(directory / names(TARGET_PREFIX, 3)[k]), targets[k].to_frame())


@pytest.mark.parametrize(
    "n_data, n_target, n_data_files, n_target_files",
    [(3, None, 3, 0), (2, 3, 2, 2), (3, 2, 3, 2), (0, 0, 0, 0)],
)
def test_copy_holds_what_the_pairing_used(tmp_path, n_data, n_target, n_data_files,
                                          n_target_files):
    targets = None if n_target is None else (target(k) for k in range(n_target))
    pairs = build_pairs(*save_databricks_chunks(
        (features(k) for k in range(n_data)), targets, tmp_path))

    assert listing(tmp_path) == names(PREFIX, n_data_files) + names(TARGET_PREFIX,
                                                                    n_target_files)
    # Building again from the files pairs the same frames.
    reread_targets = [pd.read_parquet(p) for p in sorted(tmp_path.glob("target_chunk_*"))]
    reread = build_pairs([pd.read_parquet(p) for p in sorted(tmp_path.glob("data_chunk_*"))],
                         reread_targets if n_target is not None else None)
    assert len(reread) == len(pairs)


def failing_at_third():
    yield features(0)
    yield features(1)
    raise ConnectionError("warehouse went away")


def test_failed_run_leaves_no_copy_and_next_run_leaves_only_its_own(tmp_path):
    (tmp_path / "notes.txt").write_text("kept")
    with pytest.raises(ConnectionError):
        build_pairs(*save_databricks_chunks(
            failing_at_third(), (target(k) for k in range(3)), tmp_path))
    assert listing(tmp_path) == ["notes.txt"]

    # What a run that died without cleaning up leaves, and the targets of an older copy.
    (tmp_path / f".data_chunk_000000.parquet.{'0' * 32}.partial").write_bytes(b"x")
    for name in names(TARGET_PREFIX, 4):
        (tmp_path / name).write_bytes(b"old")

    build_pairs(*save_databricks_chunks((features(k) for k in range(2)), None, tmp_path))
    assert listing(tmp_path) == names(PREFIX, 2) + ["notes.txt"]


def test_stream_closed_early_leaves_no_copy(tmp_path):
    data, targets = save_databricks_chunks(
        (features(k) for k in range(3)), (target(k) for k in range(3)), tmp_path)
    next(data), next(targets), next(data)
    data.close()
    # The other stream still hands its frames on, but the copy can no longer complete.
    assert len(list(targets)) == 2
    assert listing(tmp_path) == []


def test_only_frames_are_kept(tmp_path):
    data, _ = save_databricks_chunks(iter([features(0), [1, 2]]), None, tmp_path)
    with pytest.raises(TypeError, match="got list"):
        list(data)
    assert listing(tmp_path) == []


def test_without_pyarrow(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    data, _ = save_databricks_chunks(iter([features(0)]), None, tmp_path)
    with pytest.raises(ImportError, match=r"pip install tamblewick\[databricks\]"):
        next(data)
    assert listing(tmp_path) == []
