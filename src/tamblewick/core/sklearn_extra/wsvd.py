"""Truncated SVD of weighted rows: the model trained on a coreset, whose rows carry
weights that scikit-learn's SVD estimators cannot take."""

import numpy as np

from tamblewick.core.coreset.common import w_dot_X


class WSVD:
    # A plain class whose whole state is `k` and `model`, so that a saved service can
    # keep it as arrays.

    def __init__(self, k=2):
        self.k = k

    def fit(self, X, y=None, sample_weight=None):
        """Keeps the first `k` right singular vectors of the weighted rows (not centred;
        NumPy's signs) as `model`, one component per row."""
        weighted = w_dot_X(X, w=sample_weight)
        _, _, vt = np.linalg.svd(weighted, full_matrices=False)
        self.model = vt[0 : self.k, :]
        return self

    def predict(self, X):
        """Coordinates of the rows of X in the kept components."""
        return X.dot(self.model.T)

    def cost(self, X, y=None):
        """Frobenius norm of X minus its reconstruction through the kept components."""
        if isinstance(X, dict):
            X = X["X"]
        projected = self.predict(X)
        return np.linalg.norm(X - projected.dot(self.model))

    def score(self, X, y=None):
        return -self.cost(X, y)
