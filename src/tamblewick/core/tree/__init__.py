"""The coreset tree and the chunk layer that feeds it."""


def __getattr__(name):
    # Loaded on first use, so that the chunk layer's import of the shared names does not
    # load the whole tree.
    if name == "TreeOptimizedFor":
        from tamblewick.core.tree.tree import TreeOptimizedFor

        return TreeOptimizedFor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
