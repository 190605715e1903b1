"""The weighted array encoder against scikit-learn's MultiLabelBinarizer on one column of
integer-label lists: fit (learning the labels) and transform (the dense 0/1 block)."""

import numpy as np
from sklearn.preprocessing import MultiLabelBinarizer

from harness import compare, print_header
from tamblewick.core.sklearn_extra.multilabel_encoding import WeightedArrayEncoder

SIZES = [100_000, 1_000_000]
N_LABELS = 32


def make_column(n, rng):
    """n cells of 3 to 7 (about five) labels each, as lists of ints like a frame holds."""
    lengths = rng.integers(3, 8, size=n)
    flat = rng.integers(0, N_LABELS, size=int(lengths.sum())).tolist()
    X = np.empty((n, 1), dtype=object)
    start = 0
    for i, k in enumerate(lengths.tolist()):
        X[i, 0] = flat[start : start + k]
        start += k
    return X


def run(quick: bool = False):
    print_header("array encoder vs MultiLabelBinarizer, one column of ~5 integer labels")
    rng = np.random.default_rng(0)
    rows = []
    for n in SIZES[:1] if quick else SIZES:
        X = make_column(n, rng)
        col = X[:, 0]
        rows.append(compare(
            f"fit, {n} rows",
            lambda: np.asarray(WeightedArrayEncoder().fit(X).feature_classes_[0]),
            lambda: MultiLabelBinarizer().fit(col).classes_,
        ))
        rows.append(compare(
            f"fit with max_categories, {n} rows",
            lambda: np.asarray(WeightedArrayEncoder(max_categories=N_LABELS).fit(X)
                               .feature_classes_[0]),
            lambda: MultiLabelBinarizer().fit(col).classes_,
        ))
        enc = WeightedArrayEncoder().fit(X)
        mlb = MultiLabelBinarizer(classes=enc.feature_classes_[0]).fit(col)
        rows.append(compare(f"transform, {n} rows", lambda: enc.transform(X),
                            lambda: mlb.transform(col)))
    return rows
