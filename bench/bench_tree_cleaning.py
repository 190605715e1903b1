"""Cleaning samples of a coreset tree on two well separated classes with 2% flipped labels:
the share of flipped rows among the first 1%, 2% and 5% of the rows that
`get_cleaning_samples` returns, against a uniform draw of the same size and against the
cleaning selection of one coreset over all rows; and the query's time against one
coreset build over all rows."""

import pathlib
import tempfile

import numpy as np

from harness import best_time
from tamblewick.core import CoresetDTC
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding

N_FEATURES = 10
SHARES = (0.01, 0.02, 0.05)


def noisy_classes(n, rng):
    y = rng.integers(0, 2, n)
    X = rng.normal(size=(n, N_FEATURES)) + (2 * y[:, None] - 1) * 3.0
    flipped = rng.choice(n, n // 50, replace=False)
    y[flipped] = 1 - y[flipped]
    return Dataset(np.arange(n), X, y), flipped


def make_tree(path, chunk_size, coreset_size):
    dm = DataManagerHDF5(working_directory=path, verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)], target=TargetField("y"),
        cat_encoding_method=CategoricalEncoding.NOTHING)
    return CoresetTree(coreset_cls=CoresetDTC, data_manager=dm, chunk_size=chunk_size,
                       coreset_params={"algorithm": "unified"}, optimized_for="cleaning",
                       sample_params=CoresetSampleParamsClassification(
                           coreset_size=coreset_size))


def run(quick: bool = False) -> None:
    rng = np.random.default_rng(0)
    repeat = 3 if quick else 5
    cases = [(20_000, 2_500)] if quick else [(20_000, 2_500), (100_000, 12_500)]
    for n, chunk_size in cases:
        coreset_size = chunk_size // 10
        print(f"\n== cleaning samples: {n} rows x {N_FEATURES} features, 2% flipped labels, "
              f"chunks of {chunk_size}, node coresets of {coreset_size} ==")
        data, flipped = noisy_classes(n, rng)
        with tempfile.TemporaryDirectory() as tmp:
            tree = make_tree(pathlib.Path(tmp), chunk_size, coreset_size)
            t_build, _ = best_time(lambda: tree.build([data]), 1)

            def one_coreset():
                coreset = CoresetDTC(algorithm="unified", solver="cleaning")
                coreset.build(data.X, data.y, coreset_size=int(n * max(SHARES)),
                              deterministic_size=1.0)
                return coreset

            t_flat, flat = best_time(one_coreset, repeat)
            for share in SHARES:
                size = int(n * share)

                def query():
                    return tree.get_cleaning_samples(size=size, ignore_seen_samples=False)

                t_query, result = best_time(query, repeat)
                flat_idx, _ = flat.get_cleaning_samples(size=size)
                uniform = rng.choice(n, size, replace=False)
                print(f"first {share:4.0%} ({size:5d} rows)  flipped: tree "
                      f"{np.isin(result['idx'], flipped).mean():6.1%}  uniform "
                      f"{np.isin(uniform, flipped).mean():6.1%}  one coreset "
                      f"{np.isin(flat_idx, flipped).mean():6.1%}  |  query "
                      f"{t_query:7.4f}s  one coreset build {t_flat:7.4f}s  "
                      f"ratio x{t_query / t_flat:5.2f}", flush=True)
            print(f"(the tree's build took {t_build:.2f}s)")


if __name__ == "__main__":
    run()
