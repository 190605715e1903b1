"""The coreset classes, under their own names."""

from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans  # noqa: F401
