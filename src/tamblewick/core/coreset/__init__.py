"""Coreset classes, offered under their own names."""

from .kmeans_sampler import CoresetKMeans
from .linreg_sampler import CoresetReg
from .logit_sampler import CoresetLG, CoresetLGBinary
from .pca_sampler import CoresetPCA
from .qda_sampler import CoresetQDA
from .svd_sampler import CoresetSVD

__all__ = ["CoresetKMeans", "CoresetLG", "CoresetLGBinary", "CoresetPCA", "CoresetQDA",
           "CoresetReg", "CoresetSVD"]
