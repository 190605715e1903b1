import numpy as np
import pytest

from tamblewick.core.tree import utils


@pytest.mark.parametrize("size, simple", [
    (1, True), (10_000, True), (np.int64(5), True), (0, False), (-1, False), (None, False),
    (True, False), (10.0, False), ({}, False),
])
def test_is_simple_chunk_size(size, simple):
    assert utils.is_simple_chunk_size(size) is simple


def test_evaluate_max_batch_size_follows_row_bytes(monkeypatch):
    monkeypatch.setattr(utils, "_memory_bytes", lambda available: 1000 if available else 8000)
    assert utils.evaluate_max_batch_size(n_features=10) == 20         # 800 / 40 bytes
    assert utils.evaluate_max_batch_size(10, available=False, dtype="float64") == 80
    assert utils.evaluate_max_batch_size(n_features=10_000) == 1      # never 0
    assert utils.evaluate_max_batch_size(n_features=0) == 200


def test_evaluate_max_batch_size_reads_the_host():
    assert utils.evaluate_max_batch_size(n_features=10, available=False) >= \
        utils.evaluate_max_batch_size(n_features=10) >= 1
