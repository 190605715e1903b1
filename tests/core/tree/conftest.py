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


# --- trees made by hand ------------------------------------------------------------------


def _node(ind, n_represents=None, dtype=np.int64, **fields):
    from tamblewick.core.tree._node import Node

    ind = np.asarray(ind, dtype=dtype)
    if n_represents is None:
        n_represents = len(ind)
    return Node(indexes=ind, weights=np.ones(len(ind)), n_represents=n_represents,
                build_indexes=ind.copy(), **fields)


def _grow(leaves, leaf_factor):
    """Levels laid out as the build lays them: a father over every complete group of
    `leaf_factor`, until a level is too short to fill one."""
    levels = [list(leaves)]
    while len(levels[-1]) >= leaf_factor:
        below = levels[-1]
        levels.append([
            _node(np.concatenate([n.indexes for n in below[p * leaf_factor:(p + 1) * leaf_factor]]))
            for p in range(len(below) // leaf_factor)
        ])
    return levels


def _make_tree(n_leaves=0, leaf_factor=2, buffer=None, coreset_cls=None, **kwargs):
    """A tree of `n_leaves` leaves of two samples each (leaf i holds 10 i and 10 i + 1) and,
    with `buffer` (sample indexes), a buffer node."""
    from tamblewick.core.coreset.linreg_sampler import CoresetReg
    from tamblewick.core.tree.tree import CoresetTree

    tree = CoresetTree(coreset_cls=coreset_cls or CoresetReg, leaf_factor=leaf_factor, **kwargs)
    if n_leaves:
        tree.tree = _grow([_node([10 * i, 10 * i + 1]) for i in range(n_leaves)], leaf_factor)
    if buffer is not None:
        tree.buffer_node = _node(buffer, node_id="buffer")
    return tree


@pytest.fixture
def hand():
    """Builders of nodes and trees made by hand: `node`, `grow`, `make_tree`,
    `example_tree`."""
    from types import SimpleNamespace

    return SimpleNamespace(node=_node, grow=_grow, make_tree=_make_tree,
                           example_tree=_example_tree)


def _example_tree(failed_leaf=True):
    """A classification tree of `leaf_factor` 2: leaves 1.0 and 1.1 under the top node, the
    orphan leaf 1.2 and a buffer node over the samples 300 to 303 waiting in the chunk
    layer. Every node holds a model named after it ("top", "leaf0", ..., "buffer") and that
    name as its metadata; with `failed_leaf` the training of leaf 1.1 failed."""
    from types import SimpleNamespace

    from tamblewick.core import CoresetDTC
    from tamblewick.core.tree._node import Node
    from tamblewick.core.tree.chunk_feed import ChunkLayer
    from tamblewick.core.tree.tree import CoresetTree
    from tamblewick.core.types import CoresetSampleParamsClassification
    from tamblewick.data.common import Dataset

    def node(name, lo, hi, size, counts):
        ind = np.concatenate([[lo], np.arange(lo + 1, lo + size - 1), [hi]]).astype(np.int64)
        return Node(indexes=ind, weights=np.ones(size), n_represents=counts, model=name,
                    metadata={"node": name})

    tree = CoresetTree(coreset_cls=CoresetDTC, leaf_factor=2, chunk_size=100,
                       sample_params=CoresetSampleParamsClassification(coreset_size=20),
                       model_train_function=lambda X, y, w: None)
    leaves = [node("leaf0", 1, 98, 20, {0: 60, 1: 40}),
              node("leaf1", 103, 199, 20, {0: 55, 1: 45}),
              node("leaf2", 201, 296, 20, {1: 30, 0: 70})]
    if failed_leaf:
        leaves[1].model, leaves[1].model_err = None, "training failed"
    tree.tree = [leaves, [node("top", 4, 197, 20, {0: 115, 1: 85})]]
    tree.buffer_node = node("buffer", 300, 303, 4, {0: 3, 1: 1})
    tree.chunk_feed = ChunkLayer(data_manager=SimpleNamespace(get_removed=lambda: []))
    tree.chunk_feed.set_buffer(Dataset(ind=np.arange(300, 304), X=np.zeros((4, 1))))
    return tree


@pytest.fixture
def dm(tmp_path):
    """A real HDF5 manager over three features, a target and one property."""
    from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField
    from tamblewick.services.common import CategoricalEncoding

    manager = DataManagerHDF5(working_directory=tmp_path, verbose=0)
    manager.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
        properties=[FieldRecord("p")], cat_encoding_method=CategoricalEncoding.NOTHING)
    return manager


@pytest.fixture
def sent(monkeypatch):
    """The telemetry attributes that the tree's repair sends, as (name, value) pairs."""
    from tamblewick.core.tree.changes import _removal, _updates

    record = []
    for module in (_removal, _updates):
        monkeypatch.setattr(module, "add_telemetry_attribute",
                            lambda name, value: record.append((name, value)))
    return record
