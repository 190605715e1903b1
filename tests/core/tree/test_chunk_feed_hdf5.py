"""The chunk layer against a real HDF5 manager and the real preprocessing."""

import numpy as np
import pytest

from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding


class RowNorm(CoresetBase):
    _coreset_type = "classification"

    def __init__(self, *, random_state=None):
        super().__init__(random_state=random_state)

    def sensitivity(self, X, y=None, w=None):
        return np.linalg.norm(X, axis=1) + 1.0


class Tree:
    """What the tree does with each chunk node: samples the leaf from the chunk's state,
    hands the selection to the node and has the node store it."""

    def __init__(self, dm, coreset_cls, coreset_size=4):
        self.dm, self.coreset_cls, self.coreset_size = dm, coreset_cls, coreset_size
        self.selected = {}

    def update_build_params(self):
        pass

    def place(self, node):
        state = node.coresets[0].coreset
        coreset = self.coreset_cls(random_state=0)
        idxs, _ = coreset.build(node.dset.X, node.dset.y, node.dset.sample_weight,
                                new_state=state, coreset_size=self.coreset_size)
        node.add_indices(node.dset.ind[idxs])
        node.save(self.dm)
        self.selected[node.node_id] = np.unique(node.indices)


@pytest.fixture
def dm(tmp_path):
    manager = DataManagerHDF5(working_directory=tmp_path)
    manager.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y", "int64"),
        properties=[FieldRecord("p")], cat_encoding_method=CategoricalEncoding.NOTHING)
    return manager


def data(start, n, rng):
    ind = np.arange(start, start + n)
    return Dataset(ind=ind, X=rng.normal(size=(n, 3)), y=(ind % 3 == 0).astype(np.int64),
                   props=(ind * 10)[:, None])


@pytest.mark.parametrize("coreset_cls", [RowNorm])
def test_build_store_read_rebuild_and_filter(dm, coreset_cls):
    rng = np.random.default_rng(1)
    inputs = [data(0, 25, rng), data(25, 7, rng)]
    tree = Tree(dm, coreset_cls)
    feed = ChunkLayer(dm, [ChunkSensitivitiesParams(coreset_cls=coreset_cls)], 10, tree)
    nodes = []
    for node in feed.process(inputs, is_classification=True):
        tree.place(node)
        nodes.append(node)
    assert [n.is_buffer() for n in nodes] == [False, False, False, True]
    assert feed.build_params["targets_unique_count"] == 2

    every = Dataset(*(np.concatenate(f) for f in zip(*(d[:3] for d in inputs))))
    for node in nodes:
        stored = dm.get_by_nodes([node.node_id], with_props=True)
        chosen = tree.selected[node.node_id]
        assert sorted(stored.ind.tolist()) == chosen.tolist()
        order = np.argsort(stored.ind)
        np.testing.assert_allclose(stored.X[order], every.X[chosen])
        assert stored.y[order].tolist() == every.y[chosen].tolist()
        assert stored.props[order].ravel().tolist() == (chosen * 10).tolist()

    # A removed buffered sample leaves the buffer's reads, not the buffer.
    dm.remove([30])
    assert feed.get_buffer().ind.tolist() == [31] and feed.get_buffer_size() == 2

    first = nodes[0].node_id
    (rebuilt,) = feed.rebuild([first])
    assert rebuilt.node_id == first
    assert sorted(rebuilt.dset.ind.tolist()) == tree.selected[first].tolist()
    assert len(rebuilt.coresets[0].coreset["sensitivities"]) == len(tree.selected[first])

    offered = []

    def every_third(ind, X, y, props):
        offered.append(sorted(ind.tolist()))
        return ind[y == 1]

    ids = [n.node_id for n in nodes]
    picked = feed.filter_out_samples(every_third, ids)
    stored_ids = [tree.selected[i].tolist() for i in ids[:3]]
    assert offered == stored_ids + [[31]]
    expected = [i for chunk in stored_ids for i in chunk if i % 3 == 0]
    assert sorted(picked.tolist()) == sorted(expected)
