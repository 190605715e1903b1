"""The front class of the plain coreset services: one coreset of the whole data, no tree.

A build draws every dataset of the build roads, joins them, prepares the rows as a tree
service prepares a chunk (missing values replaced, text columns encoded), builds one
coreset of the service's coreset class and stores the selected rows in the data
manager. Fitting and predicting encode the rows as the tree services do. The coreset is
saved beside "service_params.json" as the JSON of its `to_dict`, never pickled.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Union

import numpy as np
import pandas as pd

from tamblewick._argcheck import declared
from tamblewick.data import DataParams, Dataset, concat_arrays
from tamblewick.data import helpers as data_helpers
from tamblewick.services._service_foundation import CoresetServiceBase, DataManagerT
from tamblewick.services._service_store import saved_class_entry
from tamblewick.services.common import CoresetParams, DataTuningParams
from tamblewick.services.coreset_tree import _encoding
from tamblewick.services.coreset_tree._prediction import ModelPrediction
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json

CORESET_FILE = "coreset.json"
# The data manager's node under which the coreset's rows are stored.
_CORESET_NODE = "coreset"


def _services_with_a_coreset_class(cls) -> list:
    """The names of the classes below `cls` that build coresets, each once."""
    names = []
    for sub in cls.__subclasses__():
        if getattr(sub, "coreset_cls", None) is not None and not isinstance(
                sub.coreset_cls, property) and sub.__name__ not in names:
            names.append(sub.__name__)
        names += [name for name in _services_with_a_coreset_class(sub) if name not in names]
    return names


# The coreset a model trains on, and the rows it predicts, are encoded exactly as the
# tree services encode theirs: both kinds of service take `ModelPrediction`.
class CoresetService(ModelPrediction, CoresetServiceBase):
    """One coreset of the whole dataset, for a model family given by the subclass's
    `coreset_cls`, `coreset_params_cls` and `model_cls`.
    """

    _data_tuning_params_cls = DataTuningParams

    def _encoder_random_state(self):
        return getattr(self.coreset_params, "random_state", None)

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        coreset_size: Union[int, float, dict] = None,
        coreset_params: Union[CoresetParams, dict] = None,
        sample_all: Optional[list] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        data_tuning_params: Union[DataTuningParams, dict] = None,
    ):
        if self.coreset_cls is None:
            # A common base of services, such as the classification one, builds nothing.
            family = ", ".join(_services_with_a_coreset_class(type(self)))
            raise TypeError(f"{type(self).__name__} has no coreset class of its own"
                            + (f"; use one of {family}" if family else ""))
        # A load passes back the record that a save wrote; a caller gives the size.
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls(coreset_size=[coreset_size])
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            data_tuning_params=data_tuning_params,
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
        )
        self.params["sample_all"] = None if sample_all is None else list(sample_all)
        self.coreset = None
        self._coreset_ind = None
        self._coreset_data = None
        self.preprocessing_info = None

    @property
    def coreset_size(self):
        """The coreset size the service was made with."""
        return self.params["data_tuning_params"].coreset_size[0]

    # --- build ------------------------------------------------------------------------

    def build(self, X, y=None, sample_weight=None, indices=None, props=None, *,
              copy: bool = False):
        """Build the coreset from arrays: one dataset, or lists of them.

        Parameters:
            X: the features, an array or a list of arrays.
            y: the targets, the same way (supervised services).
            sample_weight: the instance weights, the same way.
            indices: the indices of the rows, the same way.
            props: the properties of the rows, kept with them but not used.
            copy: copy the data before processing, so that the caller's arrays stay
                untouched.

        Returns:
            self

        Raises:
            ValueError: no coreset size, or data that cannot be read.
        """
        self._build(self._convert_build_params(X, y, indices, sample_weight, props), copy=copy)
        return self

    def build_from_df(self, datasets, target_datasets=None, *, copy: bool = False):
        """Build the coreset from a DataFrame, or a list or iterator of them.

        Parameters:
            datasets: the frames of features, and of targets and indices when the data
                parameters name them.
            target_datasets: frames of one target column, when the targets are apart.
            copy: as in `build`.

        Returns:
            self

        Raises:
            ValueError: as in `build`.
        """
        return self._build_from_df(datasets, target_datasets, copy=copy)

    @declared({"reader_kwargs": (dict, None), "reader_chunk_size_param_name": (str, None)})
    def build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                        reader_kwargs: dict = None, reader_chunk_size_param_name: str = None):
        """Build the coreset from files or directories of files, read by `reader_f`.

        Parameters:
            file_path: a file, a directory or a list of them, local or in cloud storage.
            target_file_path: the same for the targets, one column per file.
            reader_f: a pandas-like read function.
            reader_kwargs: keyword arguments for `reader_f`.
            reader_chunk_size_param_name: the parameter of `reader_f` that reads in
                chunks, worked out when not given; "ignore" reads files whole.

        Returns:
            self

        Raises:
            TypeError: `reader_kwargs` not a dict or `reader_chunk_size_param_name` not
                a text.
            ValueError: as in `build`.
        """
        params = {}
        if reader_chunk_size_param_name is not None:
            params["reader_chunk_size_param_name"] = reader_chunk_size_param_name
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs, **params)

    def _build_internal(self, datasets, **build_params):
        if self.coreset_size is None:
            raise ValueError("`coreset_size` must be given to build a coreset")
        # Every dataset is drawn (and checked) before anything is kept, so that a build
        # that fails leaves the service as it was.
        data = Dataset(*concat_arrays(list(datasets)))
        X = np.asarray(data.X, dtype=np.float64)
        y = None if data.y is None else np.asarray(data.y)
        # The coreset is computed on the rows as a tree service computes a chunk's: a
        # row without a target goes, missing values are replaced, text is encoded. The
        # rows are kept as given, for the fit to encode them afresh.
        dap, X_processed = _encoding.fit_processor(
            self.data_manager, X, y, data.sample_weight, ind=np.arange(X.shape[0]),
            sparse_threshold=0.0, calc_replacements=False,
            is_classification=self.is_classification,
            random_state=self._encoder_random_state())
        y_processed, w_processed, kept = dap.get_processed_arrays()
        kept = np.asarray(kept, dtype=np.int64)
        coreset = self.coreset_cls(**self.coreset_params.to_dict())
        build_kwargs: Dict[str, Any] = {"coreset_size": self.coreset_size}
        if isinstance(self.coreset_size, dict):
            build_kwargs = {"class_size": self.coreset_size}
        if self.sample_all is not None:
            build_kwargs["sample_all"] = self.sample_all
        idxs, weights = coreset.build(np.asarray(X_processed, dtype=np.float64), y_processed,
                                      w_processed, **build_kwargs)
        rows = kept[np.asarray(idxs, dtype=np.int64)]
        selected = np.asarray(data.ind)[rows]
        self.data_manager.save_selected_samples_async(
            data, selected, node_id=_CORESET_NODE, is_buffer=False)
        self.data_manager.commit()
        self.coreset = coreset
        self._coreset_ind = selected
        self._coreset_data = (X[rows], None if y is None else y[rows])

    # --- coreset ----------------------------------------------------------------------

    def _require_coreset(self):
        if self.coreset is None:
            raise ValueError("The service has no coreset: build it first")
        return self.coreset

    def get_coreset(self):
        """The coreset: (positions of its rows in the data it was built on, their
        weights).

        Raises:
            ValueError: no coreset built yet.
        """
        return self._require_coreset().get_index_weights()

    def _get_coreset_internal(self, purpose=None, inverse_class_weight=None, **params):
        coreset = self._require_coreset()
        if self._coreset_data is None:
            self._coreset_data = self._stored_rows()
        X, y = self._coreset_data
        _, weights = coreset.get_index_weights()
        weights = np.asarray(weights, dtype=np.float64)
        class_weight = self.coreset_params.to_dict().get("class_weight")
        if inverse_class_weight and class_weight and y is not None:
            weights = weights / np.array([class_weight.get(label, 1.0) for label in y.tolist()])
        return {"ind": self._coreset_ind, "X": X, "y": y, "w": weights}

    def _stored_rows(self):
        """The coreset's rows as the data manager keeps them, in the coreset's order."""
        stored = self.data_manager.get_by_index(self._coreset_ind)
        order = np.argsort(stored.ind, kind="stable")
        positions = order[np.searchsorted(stored.ind, self._coreset_ind, sorter=order)]
        y = None if stored.y is None else np.asarray(stored.y)[positions]
        return np.asarray(stored.X, dtype=np.float64)[positions], y

    # --- fit and predict --------------------------------------------------------------

    def fit(self, model=None, **model_params):
        """Train `model` (or a new `model_cls(**model_params)`) on the coreset; it
        becomes the service's model, for `predict` and `predict_proba`.

        The model you pass is left as given: the service fits a clone of it. A booster
        gets the coreset's weights over their mean, so that its limits in weight units
        bind as on a sample of as many rows; every other model gets them as
        `get_coreset` gives them (summing to the rows they stand for), so the `C` of
        logistic regression you set means what it means on all the data. The limits
        that you leave unset are set for the sample, as the tree services' `fit` says.

        Parameters:
            model: a model instance with the scikit-learn interface, or None.
            **model_params: the model's hyper-parameters.

        Returns:
            The fitted model.

        Raises:
            ValueError: no coreset built yet.
        """
        return self._fit(0, model=model, model_params=model_params or None)

    # --- save and load ----------------------------------------------------------------

    def save(self, dir_path=None, name: str = None, override: bool = False) -> str:
        """Save the service into a new directory under `dir_path` (see the tree
        services' `save` for the parameters); returns its path."""
        def write_coreset(save_dir: str) -> None:
            state = {
                "coreset_cls": type(self.coreset).__name__,
                "ind": self._coreset_ind,
                "state": self.coreset.to_dict(),
            }
            router = self.storage_router
            router.dump_bytes(data_helpers.jsonobj_to_bytes(state, cls=JSONEncoderKeyed),
                              router.joinpath(save_dir, CORESET_FILE))

        service_params = {"tree_params": [], **saved_class_entry(type(self))}
        if self.preprocessing_info is not None:
            # How the model's training rows were encoded, for predictions after a load.
            service_params["preprocessing_info"] = self.preprocessing_info
        return self._save(dir_path, name, override, service_params=service_params,
                          write_more=write_coreset if self.coreset is not None else None)

    @classmethod
    def load(cls, dir_path, name: str = None, *, data_manager: DataManagerT = None,
             working_directory=None):
        """The service saved under `dir_path` (the newest save of `name`), with its
        coreset and model.

        Raises:
            FileNotFoundError: no complete save there.
            ValueError: a save of another coreset class, or saved files that do not
                match their signatures.
        """
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    def _post_load(self, load_dir) -> None:
        self.preprocessing_info = self.service_params.get("preprocessing_info")
        router = self.storage_router
        path = router.joinpath(str(load_dir), CORESET_FILE)
        if not router.exists(path):
            return
        saved = load_keyed_json(router.read_bytes(path))
        if saved.get("coreset_cls") != self.coreset_cls.__name__:
            raise ValueError(
                f"The saved coreset is a {saved.get('coreset_cls')}, this service builds "
                f"{self.coreset_cls.__name__} coresets")
        self.coreset = self.coreset_cls.from_dict(saved["state"], self.coreset_params.to_dict())
        self._coreset_ind = np.asarray(saved["ind"])
        self._coreset_data = None
