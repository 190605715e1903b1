from .wkmeans_plusplus import kmeans_plusplus_w
from .wsvd import WSVD

__all__ = ["kmeans_plusplus_w", "WSVD"]
