"""The coreset tree and the chunk layer that feeds it."""

from tamblewick.core.tree.common import TreeOptimizedFor

__all__ = ["TreeOptimizedFor"]
