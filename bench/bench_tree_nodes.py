"""Rows per second of the tree's leaf creation (`_create_leaf_node`) on chunks of 10^4 rows,
against the coreset's own `build` on the same processed rows from the same saved state.
The difference is the tree's overhead: the second preprocessing of the chunk, the mapping
of the selection, the index arrays, the statistics and the node-data cache."""

import pathlib
import tempfile

import numpy as np

from harness import best_time
from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree import _node_context
from tamblewick.core.tree.building import _node_build
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding

N_FEATURES = 20
CHUNK_SIZE = 10_000
CORESET_SIZE = 500


def make_tree(path, coreset_cls, seq):
    dm = DataManagerHDF5(working_directory=path, verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)],
        target=TargetField("y", "int64"), properties=[FieldRecord("day")],
        cat_encoding_method=CategoricalEncoding.NOTHING,
        seq_column={"name": "day"} if seq else None)
    params_cls = (CoresetSampleParamsClassification
                  if coreset_cls._coreset_type == "classification" else CoresetSampleParams)
    tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=CHUNK_SIZE,
                       sample_params=params_cls(coreset_size=CORESET_SIZE))
    tree.update_build_params = lambda: None
    return tree


def chunk_of(tree, rng):
    ind = np.arange(CHUNK_SIZE, dtype=np.int64)
    data = Dataset(ind=ind, X=rng.normal(size=(CHUNK_SIZE, N_FEATURES)).astype(np.float32),
                   y=rng.integers(0, 2, size=CHUNK_SIZE).astype(np.int64),
                   props=(ind // 100)[:, None])
    feed = tree._init_chunks_layer()
    (chunk,) = feed.process([data], create_buffer=False,
                            is_classification=tree.is_classification)
    return chunk


def run(quick: bool = False) -> None:
    rng = np.random.default_rng(0)
    repeat = 3 if quick else 7
    print(f"\n== tree leaf creation: chunks of {CHUNK_SIZE} rows x {N_FEATURES} features, "
          f"coreset size {CORESET_SIZE} ==")
    with tempfile.TemporaryDirectory() as tmp:
        for coreset_cls in (CoresetSVD, CoresetReg, CoresetDTC):
            for seq in (False, True):
                tree = make_tree(pathlib.Path(tmp), coreset_cls, seq)
                chunk = chunk_of(tree, rng)
                state = _node_build.sampling_state(chunk.coresets[0])
                dap, X_processed = _node_build.preprocess(
                    _node_context.of(tree), chunk.dset.X, chunk.dset.y, chunk.dset.sample_weight)
                y_processed, w_processed, _ = dap.get_processed_arrays()

                def leaf():
                    tree._clear_node_data_cache()
                    return tree._create_leaf_node(chunk.dset, chunk.coresets[0],
                                                  chunk_node_id=chunk.node_id)

                def own_build():
                    coreset = tree._init_coreset()
                    coreset.build(X=X_processed, y=y_processed, w=w_processed,
                                  new_state=state, coreset_size=CORESET_SIZE)
                    return coreset

                t_leaf, _ = best_time(leaf, repeat)
                t_build, _ = best_time(own_build, repeat)
                label = f"{coreset_cls.__name__}{', statistics' if seq else ''}"
                print(f"{label:<26} leaf {CHUNK_SIZE / t_leaf:12,.0f} rows/s  "
                      f"build {CHUNK_SIZE / t_build:12,.0f} rows/s  "
                      f"overhead x{t_leaf / t_build:5.2f}", flush=True)


if __name__ == "__main__":
    run()
