import numpy as np
import pytest


class RecordingProcessor:
    """A processor that drops rows with a missing target and lists rows with a missing
    feature in `removed_rows`, as preprocessing does, and records how it was called."""

    calls = []

    def __init__(self, **kwargs):
        type(self).calls.append(kwargs)
        self.X, self.y, self.weight = kwargs["X"], kwargs["y"], kwargs["weight"]
        self.ind, self.props = kwargs["ind"], kwargs["props"]
        self.feature_names = list(kwargs["feature_names"])
        self.removed_rows = np.array([], dtype=np.int64)

    def handle_missing_and_feature_encoding(self, sparse_threshold=0.01):
        self.sparse_threshold = sparse_threshold
        if self.y is not None:
            keep = ~np.isnan(np.asarray(self.y, dtype=float))
            self.X, self.y, self.ind = self.X[keep], self.y[keep], self.ind[keep]
            self.weight = None if self.weight is None else self.weight[keep]
            self.props = None if self.props is None else self.props[keep]
        self.removed_rows = np.flatnonzero(np.isnan(self.X).any(axis=1))
        return np.delete(self.X, self.removed_rows, axis=0)

    def get_processed_arrays(self):
        def drop(a):
            return None if a is None else np.delete(a, self.removed_rows, axis=0)
        return drop(self.y), drop(self.weight), drop(self.ind)


@pytest.fixture
def processor(monkeypatch):
    from tamblewick.core.tree import chunk_feed

    RecordingProcessor.calls = []
    monkeypatch.setattr(chunk_feed, "DataAutoProcessor", RecordingProcessor)
    return RecordingProcessor
