import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, TransformerMixin

from tamblewick.core.sklearn_extra import WeightedColumnTransformer, WeightedOHE


class Recorder(TransformerMixin, BaseEstimator):
    """Doubles its columns and records the sample weights its fit was given."""

    seen = {}

    def __init__(self, tag="t"):
        self.tag = tag

    def fit(self, X, y=None, sample_weight=None):
        Recorder.seen[self.tag] = sample_weight
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, y, sample_weight).transform(X)

    def transform(self, X):
        return 2.0 * np.asarray(X, dtype=float)


X = np.array([[1, 10, 100, 1000], [2, 20, 200, 2000]], dtype=object)


def test_weights_reach_only_the_named_entries_and_blocks_keep_list_order():
    Recorder.seen = {}
    w = np.array([0.5, 2.0])
    ct = WeightedColumnTransformer(
        transformers=[("first", Recorder("first"), [2]), ("second", Recorder("second"), [0]),
                      ("empty", Recorder("empty"), [])],
        apply_sample_weight=["second"], remainder="passthrough", sparse_threshold=0.01)
    out = ct.fit_transform(X, np.array([0, 1]), sample_weight=w)
    np.testing.assert_array_equal(out, [[200, 2, 10, 1000], [400, 4, 20, 2000]])
    assert out.dtype == np.float64
    assert Recorder.seen["first"] is None and Recorder.seen["second"] is w
    assert "empty" not in Recorder.seen  # no columns: not fitted
    assert [t[0] for t in ct.transformers] == ["first", "second", "empty"]
    assert isinstance(ct.named_transformers_.second, Recorder)
    np.testing.assert_array_equal(ct.transform(X), out)


def test_sparse_threshold_chooses_the_output_form():
    cats = np.array([[c] for c in "abcdefghij"] * 3, dtype=object)
    entry = [("cat_ohe", WeightedOHE(), [0])]
    dense = WeightedColumnTransformer(transformers=entry, remainder="passthrough",
                                      sparse_threshold=0.05).fit_transform(cats)
    sparse = WeightedColumnTransformer(transformers=entry, remainder="passthrough",
                                       sparse_threshold=0.5).fit_transform(cats)
    assert isinstance(dense, np.ndarray) and sp.issparse(sparse)  # density 0.1
    np.testing.assert_array_equal(sparse.toarray(), dense)
