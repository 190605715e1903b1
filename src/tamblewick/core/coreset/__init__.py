"""Coreset classes, offered under their own names."""

from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.clftree_sampler import CoresetDTC
from tamblewick.core.coreset.gmm_sampler import CoresetGMM
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG, CoresetLGBinary
from tamblewick.core.coreset.nmf_sampler import CoresetNMF
from tamblewick.core.coreset.pca_sampler import CoresetPCA
from tamblewick.core.coreset.qda_sampler import CoresetQDA
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.coreset.uniform_sampler import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)

# isort: split
# The regression-tree coreset builds on the classes above: it must load last.
from tamblewick.core.coreset.regtree_sampler import CoresetDTR

__all__ = [
    "CoresetAnalytics", "CoresetDTC", "CoresetDTR", "CoresetGMM", "CoresetKMeans", "CoresetLG",
    "CoresetLGBinary", "CoresetNMF", "CoresetPCA", "CoresetQDA", "CoresetReg", "CoresetSVD",
    "CoresetUniform", "CoresetUniformClassification", "CoresetUniformRegression",
]
