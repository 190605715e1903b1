"""Coreset classes, offered under their own names."""

from .analytics_sampler import CoresetAnalytics
from .clftree_sampler import CoresetDTC
from .gmm_sampler import CoresetGMM
from .kmeans_sampler import CoresetKMeans
from .linreg_sampler import CoresetReg
from .logit_sampler import CoresetLG, CoresetLGBinary
from .nmf_sampler import CoresetNMF
from .pca_sampler import CoresetPCA
from .qda_sampler import CoresetQDA
from .svd_sampler import CoresetSVD
from .uniform_sampler import CoresetUniform, CoresetUniformClassification, CoresetUniformRegression

# isort: split
# The regression-tree coreset builds on the classes above: it must load last.
from .regtree_sampler import CoresetDTR

__all__ = [
    "CoresetAnalytics", "CoresetDTC", "CoresetDTR", "CoresetGMM", "CoresetKMeans", "CoresetLG",
    "CoresetLGBinary", "CoresetNMF", "CoresetPCA", "CoresetQDA", "CoresetReg", "CoresetSVD",
    "CoresetUniform", "CoresetUniformClassification", "CoresetUniformRegression",
]
