"""A build from a file holds about one chunk of rows at a time, however long the file."""

import gc
import tracemalloc

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

CHUNK = 3_000
FEATURES = 20


@pytest.fixture
def csv_of(isolated_config):
    def write(n_chunks):
        rng = np.random.default_rng(n_chunks)
        n = n_chunks * CHUNK
        X = rng.normal(size=(n, FEATURES))
        frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(FEATURES)])
        frame["y"] = (X[:, 0] + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
        path = isolated_config.tmp / f"rows_{n_chunks}.csv"
        frame.to_csv(path, index=False)
        return str(path)
    return write


def _build(path, tmp):
    service = CoresetTreeServiceLG(
        optimized_for="training", chunk_size=CHUNK, data_params={"target": {"name": "y"}},
        working_directory=str(tmp))
    gc.collect()  # the previous service's leftovers are not this build's
    tracemalloc.start()
    try:
        # One worker: each further worker holds a chunk of its own at the same time.
        service.build_from_file(path, reader_kwargs={"chunksize": CHUNK}, verbose=0,
                                n_jobs=1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return service, peak


def test_the_peak_follows_the_chunk_not_the_file(csv_of, isolated_config):
    small_file, large_file = csv_of(4), csv_of(16)
    _build(large_file, isolated_config.tmp / "warm")  # imports and first-use caches
    _, small = _build(small_file, isolated_config.tmp / "small")
    # The better of two runs: a one-off allocation elsewhere in the process can land in
    # either.
    (service, large), (_, again) = (_build(large_file, isolated_config.tmp / f"large{i}")
                                    for i in range(2))
    large = min(large, again)
    # Each further chunk may add what its nodes keep (their samples, every father's of
    # its whole size in distinct rows, and one index and label per row a leaf stands
    # for), well under half the chunk's own features; holding the chunks, or each
    # node's sampling state for every row, would add more than the whole chunk.
    per_chunk = (large - small) / 12
    assert per_chunk < 0.4 * CHUNK * FEATURES * 8, (small, large)
    leaves = service.trees[0].tree[0]
    assert len(leaves) == 16
    for leaf in leaves:
        # A leaf that keeps only its selected rows keeps their sampling state alone.
        assert len(leaf.coreset.sensitivities) == len(leaf.indexes)
        assert len(leaf.represented_indexes) == CHUNK
    # However compactly the leaves keep them, they stand for every row once.
    stood_for = np.concatenate([np.asarray(leaf.represented_indexes) for leaf in leaves])
    assert len(np.unique(stood_for)) == 16 * CHUNK


def test_a_parquet_file_read_in_parts_builds_the_tree_a_whole_read_builds(isolated_config,
                                                                         monkeypatch):
    """pandas' Parquet reader, given as `reader_f`, reads the file a part at a time; the
    tree is the one a reader of the whole file gives."""
    from tamblewick.data import _manager_intake
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    rng = np.random.default_rng(3)
    X = rng.normal(size=(2_400, 4))
    frame = pd.DataFrame(X, columns=list("abcd")).assign(y=X @ [1.0, -2.0, 0.5, 0.0])
    # Not named ".parquet": such files are read as Parquet whatever the reader.
    path = isolated_config.tmp / "rows.pq"
    frame.to_parquet(path, row_group_size=500)
    parts = []
    read_in_parts = _manager_intake.read_in_parts

    def counted(*args):
        frames = read_in_parts(*args)
        return None if frames is None else (parts.append(len(f)) or f for f in frames)

    monkeypatch.setattr(_manager_intake, "read_in_parts", counted)
    monkeypatch.setattr(_manager_intake, "DEFAULT_READ_CHUNK_SIZE", 700)
    coresets = []
    for reader in (pd.read_parquet, lambda source: pd.read_parquet(source)):
        service = CoresetTreeServiceLR(
            optimized_for="training", chunk_size=600, data_params={"target": {"name": "y"}},
            coreset_params={"random_state": 5},
            working_directory=str(isolated_config.tmp / f"w{len(coresets)}"))
        service.build_from_file(str(path), reader_f=reader, verbose=0, n_jobs=1)
        coresets.append(service.get_coreset())
    assert parts == [700, 700, 700, 300]
    parted, whole = coresets
    for key in ("ind", "w", "y"):
        np.testing.assert_array_equal(np.asarray(parted[key]), np.asarray(whole[key]))
