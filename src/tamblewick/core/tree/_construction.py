"""Value helpers of the tree's construction and nodes, and the cleaning set-up."""

from __future__ import annotations

import numpy as np

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.logit_sampler import CoresetLG


def _empty_indexes() -> np.ndarray:
    return np.array([], dtype=np.int64)


def _pairs_to_dict(value):
    return dict(value) if isinstance(value, list) else value


def _zeroed(n_rep):
    # Per-class counts keep their classes, in the very mapping the node shares.
    if isinstance(n_rep, dict):
        for key in n_rep:
            n_rep[key] = 0
        return n_rep
    return 0


def _as_int(value):
    # Integers (and None) as given; anything else through the host's conversion, so that
    # "512" reads 512 and 99.9 reads 99.
    if value is None or type(value) is int:
        return value
    return int(value)


def adjust_for_cleaning(coreset_cls, sample_params, coreset_params) -> None:
    # Cleaning ranks every selected sample equally; the unified sensitivity of the
    # classification coresets has a solver of its own for it. Both records are the
    # caller's and change in place. Without coreset parameters there is no algorithm
    # to read, so nothing is added.
    sample_params.deterministic_size = 1.0
    if ((coreset_cls == CoresetLG or coreset_cls == CoresetDTC)
        and coreset_params is not None
        and coreset_params.get("algorithm", "") == "unified"):
        coreset_params["solver"] = "cleaning"
