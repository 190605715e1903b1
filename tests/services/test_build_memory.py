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
