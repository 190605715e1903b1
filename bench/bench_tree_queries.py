"""Coreset queries of a built tree: the time of `get_coreset` at the top level and at the
leaf level of a tree over 10^6 rows (CoresetReg, real HDF5 manager), against the data
manager's own `get_by_index` over the same indexes alone. "x" is the query's time over
the read's: what the tree adds (pooling the nodes' index and weight arrays, restoring the
caller's order, weight processing)."""

from __future__ import annotations

import tempfile
import warnings

import numpy as np

from bench_tree_build import datasets, make_tree, manager
from harness import best_time, print_header
from tamblewick.core.coreset.linreg_sampler import CoresetReg

N_FEATURES = 10


def run(quick: bool = False) -> None:
    n = 10 ** 5 if quick else 10 ** 6
    chunk_size = 2 ** 13 if quick else 2 ** 15
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + rng.normal(size=n)
    with warnings.catch_warnings(), tempfile.TemporaryDirectory() as tmp:
        warnings.simplefilter("ignore")
        dm = manager(f"{tmp}/dm", N_FEATURES)
        tree = make_tree(dm, CoresetReg, chunk_size, coreset_size=2000)
        tree.build(datasets(X, y, parts=8))
        print_header(f"get_coreset on a tree of {n} rows, {len(tree.tree[0])} leaves, "
                     f"{len(tree.tree)} levels",
                     ["level", "rows", "get_coreset_s", "get_by_index_s", "x"])
        for level in (0, tree.get_max_level()):
            t_query, res = best_time(lambda level=level: tree.get_coreset(level=level))
            ind = res["ind"]
            t_read, _ = best_time(lambda ind=ind: dm.get_by_index(ind, with_props=True))
            print(f"{level:5d}  {len(ind):7d}  {t_query:13.4f}  {t_read:14.4f}  "
                  f"{t_query / t_read:5.2f}", flush=True)


if __name__ == "__main__":
    run()
