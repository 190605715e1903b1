"""The estimator base classes of the package's transformers: scikit-learn's own, so that
parameter introspection, cloning, representation and the transformer conventions are the
ones every scikit-learn tool expects."""

from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["BaseEstimator", "TransformerMixin"]
