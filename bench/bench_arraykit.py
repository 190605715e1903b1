"""Array helpers on the tree's hot paths: distinct rows, selection by sample index and
index shifting after deletions, each against a plain NumPy formulation of the same result."""

import numpy as np

from harness import compare, print_header
from tamblewick.core.arraykit import argisin, delete_and_shift, isin_select, unique_2d_hash

ELEMENTS = [1_000_000, 10_000_000]


def numpy_distinct_counts(a):
    return np.sort(np.unique(a, axis=0, return_counts=True)[1])


def engine_distinct_counts(a):
    return np.sort(unique_2d_hash(a, return_counts=True)[1])


def hash_loop_distinct_counts(a):
    # A key per row from the interpreter's hash of its bytes: one host step per row.
    keys = np.asarray([hash(row.tobytes()) for row in a])
    return np.sort(np.unique(keys, return_counts=True)[1])


def numpy_isin_select(x, y, idxs, test_idxs):
    mask = np.isin(idxs, test_idxs)
    return [x[mask], y[mask]], idxs[mask]


def numpy_delete_and_shift(idxs, deleted):
    deleted = np.unique(deleted)
    kept = np.setdiff1d(idxs, deleted)
    return kept - np.searchsorted(deleted, kept)


def sorted_distinct(v):
    # Distinct values by one sort, without np.unique (whose cost varies between releases).
    v = np.sort(v)
    return v[np.concatenate(([True], v[1:] != v[:-1]))] if v.size else v


def numpy_sort_delete_and_shift(idxs, deleted):
    deleted = sorted_distinct(deleted)
    kept = sorted_distinct(idxs)
    kept = kept[~np.isin(kept, deleted, assume_unique=True)]
    return kept - np.searchsorted(deleted, kept)


def run(quick: bool = False):
    rng = np.random.default_rng(0)
    rows = []
    sizes = ELEMENTS[:1] if quick else ELEMENTS

    print_header("unique_2d_hash (int64 rows of 4 digits, <= 10^4 distinct): engine vs "
                 "np.unique(axis=0); diff = sorted counts")
    for n in sizes:
        a = rng.integers(0, 10, size=(n // 4, 4))
        rows.append(compare(f"{n} elements ({n // 4} rows)", lambda a=a: engine_distinct_counts(a),
                            lambda a=a: numpy_distinct_counts(a)))
    a = rng.integers(0, 10, size=(ELEMENTS[0] // 4, 4))
    rows.append(compare(f"{ELEMENTS[0]} elements, vs a per-row hash loop",
                        lambda: engine_distinct_counts(a), lambda: hash_loop_distinct_counts(a),
                        repeat=1))

    print_header("isin_select (shuffled sample indexes, half tested, X n x 4 float32 and y): "
                 "engine vs np.isin; diff = kept labels")
    for n in sizes:
        idxs = rng.permutation(n) + 1_000
        test_idxs = rng.choice(idxs, size=n // 2, replace=False)
        x = rng.normal(size=(n, 4)).astype(np.float32)
        y = rng.normal(size=n)
        rows.append(compare(
            f"{n} labels",
            lambda idxs=idxs, t=test_idxs, x=x, y=y: isin_select(x, y, idxs=idxs, test_idxs=t)[1],
            lambda idxs=idxs, t=test_idxs, x=x, y=y: numpy_isin_select(x, y, idxs, t)[1]))
        rows.append(compare(f"{n} labels, membership alone (argisin vs np.isin)",
                            lambda idxs=idxs, t=test_idxs: argisin(idxs, t),
                            lambda idxs=idxs, t=test_idxs: np.flatnonzero(np.isin(idxs, t))))

    print_header("delete_and_shift (sorted positions, 10% of the range deleted): engine vs "
                 "setdiff1d + searchsorted")
    for n in sizes:
        idxs = np.sort(rng.choice(2 * n, size=n, replace=False))
        deleted = rng.choice(2 * n, size=n // 5, replace=False)
        rows.append(compare(f"{n} positions",
                            lambda i=idxs, d=deleted: delete_and_shift(i, d),
                            lambda i=idxs, d=deleted: numpy_delete_and_shift(i, d)))
        rows.append(compare(f"{n} positions, vs sort-based distinct values",
                            lambda i=idxs, d=deleted: delete_and_shift(i, d),
                            lambda i=idxs, d=deleted: numpy_sort_delete_and_shift(i, d)))
    return rows
