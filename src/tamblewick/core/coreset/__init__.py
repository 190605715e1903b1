"""Coreset classes, offered under their own names."""

from .linreg_sampler import CoresetReg
from .pca_sampler import CoresetPCA
from .qda_sampler import CoresetQDA
from .svd_sampler import CoresetSVD

__all__ = ["CoresetPCA", "CoresetQDA", "CoresetReg", "CoresetSVD"]
