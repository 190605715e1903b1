"""Coreset classes, offered under their own names.

Each class loads with its module on first use, so that importing one coreset module (or
the coreset base, as the tree does) does not load every other one.
"""

import importlib

_MODULE_OF = {
    "CoresetAnalytics": "analytics_sampler",
    "CoresetDTC": "clftree_sampler",
    "CoresetDTR": "regtree_sampler",
    "CoresetGMM": "gmm_sampler",
    "CoresetKMeans": "kmeans_sampler",
    "CoresetLG": "logit_sampler",
    "CoresetLGBinary": "logit_sampler",
    "CoresetNMF": "nmf_sampler",
    "CoresetPCA": "pca_sampler",
    "CoresetQDA": "qda_sampler",
    "CoresetReg": "linreg_sampler",
    "CoresetSVD": "svd_sampler",
    "CoresetUniform": "uniform_sampler",
    "CoresetUniformClassification": "uniform_sampler",
    "CoresetUniformRegression": "uniform_sampler",
}

__all__ = sorted(_MODULE_OF)


def __getattr__(name):
    module = _MODULE_OF.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    # Bound once, so later lookups skip this hook.
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_MODULE_OF))
