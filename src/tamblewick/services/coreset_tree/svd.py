"""The coreset tree service for SVD."""

from __future__ import annotations

from tamblewick.core.coreset import CoresetSVD
from tamblewick.core.sklearn_extra import WSVD
from tamblewick.services.common import CoresetParamsSVD, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceUnsupervisedMixin


class CoresetTreeServiceSVD(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for SVD: creates a coreset tree and works with it.

    The samples of a coreset carry weights, so a model trained on it must accept sample
    weights. scikit-learn's SVD estimators do not: use this service's own training
    methods, which pass the weights. The default model class is `WSVD`, which supports
    weights.
    """

    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _data_tuning_params_cls = DataTuningParams
