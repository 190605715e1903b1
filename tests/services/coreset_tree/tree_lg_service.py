"""A logistic-regression tree service with the resampling, refinement and estimation
mixins, and rows of three numbers, a colour and a label for it; shared by the tests
here and importable by a fresh interpreter."""

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services.common import CoresetParamsLG, DataTuningParamsClassification
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin
from tamblewick.services.coreset_tree._estimation import EstimationMixin
from tamblewick.services.coreset_tree._resampling import RefinementMixin, ResampleMixin


class TreeLG(ResampleMixin, RefinementMixin, CoresetTreeServiceClassifierMixin,
             CoresetTreeServiceSupervisedMixin, EstimationMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]
    model_cls = LogisticRegression

    def __init__(self, *, build_w_estimation=False, **kwargs):
        # As the model services do: the node coresets keep estimation information.
        self.build_w_estimation = build_w_estimation
        if build_w_estimation:
            params = dict(kwargs.get("coreset_params") or {})
            params["enable_estimation"] = True
            kwargs["coreset_params"] = params
        super().__init__(**kwargs)


def rows(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    logit = 2 * frame["a"] - frame["b"] + (frame["colour"] == "red")
    frame["label"] = (logit + rng.logistic(size=n) > 0).astype(int)
    return frame


def make(n=3_500, save_all=False, verbose=0, **kwargs):
    """A service built on `n` rows in chunks of 1000: three leaves and a buffer of 500
    for the default size."""
    service = TreeLG(data_params={"target": {"name": "label"}}, chunk_size=1000,
                     data_tuning_params={"coreset_size": [100]}, **kwargs)
    service.save_all = save_all
    return service.build_from_df(rows(n, 0), verbose=verbose)
