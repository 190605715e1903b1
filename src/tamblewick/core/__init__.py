"""Algorithms and the coreset tree."""


def __getattr__(name):
    # Loaded on first use, so that importing the tree does not load every coreset module.
    if name == "CoresetDTC":
        from tamblewick.core.coreset import CoresetDTC

        return CoresetDTC
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
