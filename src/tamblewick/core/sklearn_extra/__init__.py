from .wkmeans_plusplus import kmeans_plusplus_w

__all__ = ["kmeans_plusplus_w"]
