"""The processor's missing-value handling and feature encoding, then its processed arrays,
against scikit-learn's OneHotEncoder and TargetEncoder in a ColumnTransformer on the same
columns: a one-hot column of 5 codes, a target-encoded column of 500 codes and two
numeric columns, with a binary target. The encoders alone are timed as well.

The target-encoded columns differ in value (each side draws its own folds), so only the
one-hot block and the passed-through columns are compared."""

import warnings

import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.preprocessing import OneHotEncoder
from sklearn.preprocessing import TargetEncoder as SklearnTargetEncoder

from harness import best_time, compare, print_header
from tamblewick.core.sklearn_extra import TargetEncoder, WeightedOHE
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services.common import CategoricalEncoding as CE

SIZES = [100_000, 1_000_000]
CONFIG = {
    CE.ENCODING_METHOD_KEY: CE.MIXED,
    CE.OHE: {"handle_unknown": "infrequent_if_exist"},
    CE.TE: {"cv": 5, "random_state": 0},
    CE.MIXED: {"favor_ohe_num_cats_thresh": 10, "favor_ohe_vol_pct_thresh": 0.8},
}


def make_data(n, rng):
    # Category codes as the data manager hands them over: numbers in a numeric matrix.
    X = np.empty((n, 4))
    X[:, 0] = rng.integers(1, 6, size=n).astype(float)
    X[:, 1] = rng.integers(1, 501, size=n).astype(float)
    X[:, 2] = rng.normal(size=n)
    X[:, 3] = rng.normal(size=n)
    y = (rng.random(n) < 0.3).astype(int)
    return X, y


def processor_road(X, y):
    p = DataAutoProcessor(X, y=y, categorical_features=[0, 1], missing_replacement=[None] * 4,
                          cat_encoding_config={k: dict(v) if isinstance(v, dict) else v
                                               for k, v in CONFIG.items()})
    encoded = p.handle_missing_and_feature_encoding(0.01)
    p.get_processed_arrays()
    return encoded


def sklearn_road(X, y):
    ct = ColumnTransformer(
        [("ohe", OneHotEncoder(handle_unknown="infrequent_if_exist"), [0]),
         ("te", SklearnTargetEncoder(cv=5), [1])],
        remainder="passthrough", sparse_threshold=0.01)
    return ct.fit_transform(X, y)


def comparable(out):
    """One-hot block and numeric columns (the target-encoded column left out)."""
    dense = out.toarray() if hasattr(out, "toarray") else np.asarray(out, dtype=float)
    return np.delete(dense, 5, axis=1)


def run(quick: bool = False):
    print_header("automatic preprocessing vs scikit-learn encoders, 4 columns, binary y")
    warnings.simplefilter("ignore", FutureWarning)  # scikit-learn's TargetEncoder options
    rng = np.random.default_rng(0)
    rows = []
    for n in SIZES[:1] if quick else SIZES:
        X, y = make_data(n, rng)
        rows.append(compare(f"encode + processed arrays, {n} rows",
                            lambda: comparable(processor_road(X, y)),
                            lambda: comparable(sklearn_road(X, y)), repeat=2))
        col0, col1 = X[:, [0]], X[:, [1]]
        w = np.ones(n)
        rows.append(compare(
            f"one-hot fit, weighted, {n} rows",
            lambda: WeightedOHE(min_frequency=0.01).fit(col0, sample_weight=w).categories_[0],
            lambda: OneHotEncoder(min_frequency=0.01).fit(col0).categories_[0]))
        t_ours, _ = best_time(lambda: TargetEncoder(cv=5, random_state=0)
                              .fit_transform(col1, y, sample_weight=w), 2)
        t_ref, _ = best_time(lambda: SklearnTargetEncoder(cv=5).fit_transform(col1, y), 2)
        print(f"{'target cross-fit, weighted, ' + str(n) + ' rows':<40} engine {t_ours:9.4f}s"
              f"  sklearn {t_ref:9.4f}s  speedup x{t_ref / t_ours:6.2f}", flush=True)
        rows.append({"case": f"target cross-fit, {n} rows", "engine_s": t_ours,
                     "numpy_s": t_ref, "speedup": t_ref / t_ours})
    return rows
