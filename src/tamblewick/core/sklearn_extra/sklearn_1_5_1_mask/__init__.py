"""Estimator base classes of the package's scikit-learn estimators."""
