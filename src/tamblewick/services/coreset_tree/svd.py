"""The coreset tree service for SVD."""

from __future__ import annotations

from tamblewick.core.coreset import CoresetSVD
from tamblewick.core.sklearn_extra import WSVD
from tamblewick.services.common import CoresetParamsSVD, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceUnsupervisedMixin


class CoresetTreeServiceSVD(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for SVD: creates a coreset tree and works with it.

    `optimized_for` names the main usage of the service: "training", "cleaning" or both
    as a list. The service decides whether to build a real coreset tree or a single
    coreset over the whole dataset from the number of instances, the memory limit and
    the number of features (deduced from the data), and deduces `chunk_size` and the
    coreset size from them. Explicitly given values override this (less recommended).

    The samples of a coreset carry weights, so a model trained on it must accept sample
    weights. scikit-learn's SVD estimators do not: use this service's own training
    methods, which pass the weights. The default model class is `WSVD`, which supports
    weights.

    Parameters:
        data_manager: data-manager class that stores the data locally; by default only
            the sampled data is stored, in HDF5 files.
        data_params: data preprocessing information.
        data_tuning_params: data tuning information.
        n_instances: total number of instances that will be processed (an estimate is
            allowed).
        max_memory_gb: the most memory in GB to use; without it the server's total
            memory; only 80% of either is considered.
        optimized_for: "training", "cleaning" or the list of both.
        chunk_size: instances per tree node; overrides `optimized_for`, `n_instances` and
            `max_memory_gb`; 0 makes nodes follow the input chunks; -1 forces one coreset
            over the entire dataset if it fits into memory.
        chunk_by: split key for the data: a function, a label or a list of labels; when
            given, `chunk_size` is ignored.
        coreset_params: coreset-algorithm parameters.
        working_directory: local directory for intermediate data.
        cache_dir: for internal use when a saved service is loaded.
        node_train_function: function that trains a model at tree-node level.
        node_train_function_params: keyword arguments for `node_train_function`.
        node_metadata_func: function that stores user metadata on each node.
        chunk_sample_ratio: share, from 0 to 1, of each chunk saved on top of the coreset
            for the validation methods.
        model_cls: model class trained on the coreset when no model instance is given;
            the default is `WSVD`.
    """

    _coreset_cls = CoresetSVD
    _coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _data_tuning_params_cls = DataTuningParams
