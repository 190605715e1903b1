"""Weighted label histograms of a coreset sample, and projection onto k-means centres.

The caller brings the models: `algorithm` builds a coreset model that selects a weighted
sample (`idxs`, `weights`) and labels rows with its `predict`; `kmeans` is a fitted
k-means model. Nothing is checked here: failures come from NumPy or from the models.
"""

import numpy as np


def weighted_histogram(X, algorithm, **kwargs):
    """Sum of the sample weights per predicted label (entry k for label k, up to the
    largest label that occurs)."""
    X = np.array(X)
    model = algorithm(**dict(kwargs))
    model.fit(X)
    idxs = model.idxs
    weights = model.weights
    # Only the sampled rows are labelled, never the whole data.
    labels = model.predict(X[idxs])
    return np.bincount(labels, weights=weights)


def per_feature_weighted_histograms(X, algorithm, **kwargs):
    """One `weighted_histogram` per column, each from a model of its own."""
    X = np.array(X)
    histograms = []
    for column in X.T:
        histograms.append(weighted_histogram(column[:, np.newaxis], algorithm, **kwargs))
    return np.array(histograms)


def proj(P, kmeans):
    """Every row of P replaced by the centre of its cluster (rows with a label outside
    the clusters stay zero)."""
    labels = kmeans.predict(P)
    result = np.zeros_like(P)
    for i in range(kmeans.n_clusters):
        result[np.where(labels == i)[0]] = kmeans.cluster_centers_[i]
    return result
