"""The public side of every data manager: it checks and shapes what callers pass and
forwards each operation to the hook a concrete manager provides."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import functools
import pathlib
import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, TypeVar

import numpy as np
import pandas as pd

from tamblewick._preprocessing_records import CATEGORICAL_INFREQUENT, CategoricalEncoding
from tamblewick.common import ThreadPoolManager
from tamblewick.core.arraykit import argisin, to_plain
from tamblewick.core.common import informative_width
from tamblewick.core.sklearn_extra._category_codes import group_sums
from tamblewick.data._file_identity import watch_of
from tamblewick.data._manager_intake import ManagerIntake, sequence_values
from tamblewick.data._time_columns import time_values
from tamblewick.data.common import (
    DataParams,
    DataParamsInternal,
    Dataset,
    DMSchemaBase,
    SeqIndexField,
    TableSchema,
    take_rows,
)
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.data.utils import serialize_function

DataManagerT = TypeVar("DataManagerT", bound="DataManagerBase")

# Tells a leaf's call of `get_node_metadata` (no children) from a father's with None.
_NO_CHILDREN = object()

# The column of the target in a samples frame when the data parameters name no target.
_UNNAMED_TARGET = "y"

LOST_FILE_ERROR = (
    "The data manager's file {path} is gone, and with it the rows stored so far: nothing "
    "more is read or written. Something removed the file while the manager was using it "
    "(a cleaner of temporary files, or a tidy-up of the cache directory); build the "
    "service again from its data"
)

# Options of each categorical-encoding method; the mixed limits are read by every method
# that encodes.
_DEFAULT_ENCODING_OPTIONS = {
    CategoricalEncoding.OHE: {"handle_unknown": "infrequent_if_exist"},
    CategoricalEncoding.TE: {"cv": None},
    CategoricalEncoding.MIXED: {"favor_ohe_num_cats_thresh": 10, "favor_ohe_vol_pct_thresh": 0.8},
}


def _locked(operation):
    """Runs a public operation under the data-manager lock, so that threads sharing a
    manager never interleave their reads and writes of its file."""

    @functools.wraps(operation)
    def run(self, *args, **kwargs):
        with self._lock:
            return operation(self, *args, **kwargs)

    return run


def rows_of(dataset, indices) -> Dataset:
    """The rows of `dataset` whose sample index is among `indices` (all with None)."""
    dataset = Dataset(*dataset)
    if indices is None:
        return dataset
    # Positions in ascending order pick the same rows as a mask would, and the engine
    # finds them without sorting both arrays (a leaf's save picks a few thousand of a
    # chunk's rows).
    positions = argisin(dataset.ind, np.asarray(indices).ravel(), assume_unique=False)
    return Dataset(*(take_rows(field, positions) for field in dataset))


# The replacement marker the processor reads as "the most common value".
TAKE_MOST_COMMON = "take_most_common"

# Preprocessing's own thresholds, for data parameters that leave them unset: the
# processor takes numbers only.
DROP_ROWS_BELOW = 0.0
DROP_COLS_ABOVE = 1.0


def _unset_as(value, default):
    return default if value is None else value


class DataManagerBase(ManagerIntake):
    schema_cls = DMSchemaBase
    default_index_column_cls = SeqIndexField
    # Extension of the file a new schema's `db_file` gets, for managers that keep one.
    db_file_suffix = ".h5"
    # Whether the stored target of a text or mixed-type target is its codes (a numeric
    # store) rather than the labels themselves.
    stores_label_codes = False
    # The path of the manager's file once it has existed (class default: none yet).
    _file_seen = None

    def __init__(
        self,
        schema: Optional[DMSchemaBase] = None,
        *,
        working_directory=None,
        n_jobs: Optional[int] = None,
        verbose: int = 1,
        n_instances: Optional[int] = None,
        n_classes: Optional[int] = None,
        data_params: Optional[DataParams] = None,
        node_metadata_func: Optional[Callable] = None,
    ):
        self.schema = schema if schema is not None else self.schema_cls()
        self.working_directory = pathlib.Path(
            working_directory if working_directory is not None else pathlib.Path.cwd()
        )
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.n_instances = n_instances
        self.n_classes = n_classes
        self.node_metadata_func = node_metadata_func
        self._storage_router = None
        # The wide categorical columns already warned about: each is named once per manager.
        self._wide_columns_told: Set[str] = set()
        # A manager prepares its schema once, before its first write; a loaded one
        # works on a file that has it already.
        self._schema_prepared = False
        if data_params is not None:
            self.data_params = data_params
        elif self.schema.data_params is None:
            self.data_params = DataParams()
        else:
            self.data_params = self.schema.data_params
        if hasattr(self.schema, "db_file") and not self.schema.db_file:
            self.schema.db_file = str(
                self.working_directory / f"{uuid.uuid4().hex}{self.db_file_suffix}"
            )

    def set_working_directory(self, working_directory) -> None:
        """Moves the manager to `working_directory`. A file the manager has not written
        yet moves with it, so that it is made where the manager now works."""
        new = pathlib.Path(working_directory)
        db_file = getattr(self.schema, "db_file", None)
        if db_file:
            path = pathlib.Path(db_file)
            if path.parent == self.working_directory and not self._file_present(path):
                self.schema.db_file = str(new / path.name)
        self.working_directory = new

    def _file_present(self, path) -> bool:
        """Whether the manager's file `path` exists. Once it has existed, its absence is an
        error: the rows it held are gone, and a new, empty file would pass for them. So is
        a file there that is not the one the library left (ValueError)."""
        path = str(path)
        if watch_of(path).verify() is not None:
            self._file_seen = path
            return True
        if self._file_seen == path:
            raise FileNotFoundError(LOST_FILE_ERROR.format(path=path))
        return False

    # --- attributes -------------------------------------------------------------------

    @property
    def _lock(self):
        # The thread pool's data-manager lock (re-entrant): tasks that already hold it
        # around their own reads call the operations without waiting for themselves.
        return ThreadPoolManager().dm_lock

    @property
    def storage_router(self):
        # The router is one object per process, but constructing it resets its table of
        # backends, so a manager takes it once and keeps it.
        if self._storage_router is None:
            self._storage_router = StorageManager()
        return self._storage_router

    @property
    def dataset_schema(self) -> TableSchema:
        return self.schema.dataset_schema

    @property
    def data_params(self) -> DataParams:
        return self.schema.data_params

    @data_params.setter
    def data_params(self, value: Optional[DataParams]) -> None:
        value = value if value is not None else DataParams()
        if value.index is None:
            value.index = self.default_index_column_cls()
        self.schema.data_params = value

    @property
    def data_params_internal(self) -> DataParamsInternal:
        if self.schema.data_params_internal is None:
            self.schema.data_params_internal = DataParamsInternal()
        return self.schema.data_params_internal

    @data_params_internal.setter
    def data_params_internal(self, value: DataParamsInternal) -> None:
        self.schema.data_params_internal = value

    @property
    def index_col(self) -> str:
        return self.data_params.index.name

    @property
    def features_cols(self) -> List[Any]:
        features = self.data_params.features
        if features:
            return [f.name for f in features]
        n = self.data_params_internal.n_features
        return list(range(n)) if n else []

    @property
    def target_col(self) -> Optional[str]:
        target = self.data_params.target
        return target.name if target is not None else None

    @property
    def properties_cols(self) -> List[Any]:
        return [p.name for p in (self.data_params.properties or [])]

    @property
    def n_features(self) -> Optional[int]:
        """The number of raw features, as learned from the data; None before any."""
        return self.data_params_internal.n_features

    @n_features.setter
    def n_features(self, value: Optional[int]) -> None:
        self.data_params_internal.n_features = value

    @property
    def n_features_expected(self) -> Optional[int]:
        """The number of features after encoding; None before any data."""
        return self.data_params_internal.n_features_expected

    @property
    def n_features_informative(self) -> Optional[int]:
        """The features counted by what they can tell a model, which sizes a default
        coreset: one per number column, and for a text column of V values ceil(sqrt(V))
        (`informative_width`), however many columns its encoding makes; None before any
        data."""
        internal = self.data_params_internal
        if internal.n_features is None:
            return None
        tables = internal.categories_ or {}
        return (internal.n_features - len(internal.categorical_features_ or [])
                + sum(informative_width(len(t)) for t in tables.values()))

    # --- public operations ------------------------------------------------------------

    def read_data(self, chunk_size: Optional[int] = None, condition=None):
        with self._lock:
            stream = self._read_data(chunk_size, condition)
        return _locked_steps(self._lock, stream)

    @_locked
    def get_by_index(self, indices, as_df: bool = False, with_props: bool = False,
                     with_removed: bool = False):
        return self._get_by_index(indices, as_df=as_df, with_props=with_props,
                                  with_removed=with_removed)

    @_locked
    def get_by_nodes(self, nodes, as_df: bool = False, with_props: bool = False,
                     with_removed: bool = False):
        hook = getattr(self, "_get_by_nodes", None)
        if hook is None:
            raise NotImplementedError(f"{type(self).__name__} cannot read samples by node")
        result = hook(nodes, as_df=as_df, with_props=with_props, with_removed=with_removed)
        # Stored mixed-type targets are codes; rebuilds and filters must see the targets
        # that reads by index give.
        if not self.data_params_internal.y_mixed_types:
            return result
        if isinstance(result, pd.DataFrame):
            column = self.target_col if self.target_col is not None else _UNNAMED_TARGET
            if column in result.columns:
                result[column] = self.decode_categorical_y(result[column].to_numpy())
            return result
        if result.y is None:
            return result
        return result._replace(y=self.decode_categorical_y(result.y))

    def save_selected_samples_async(self, dataset, indices, node_id=None,
                                    is_buffer: bool = False) -> None:
        # A manager may still be writing the rows when this returns; every read made
        # after it sees them all the same (fathers read their children right after).
        if indices is not None:
            # The rows are picked before the lock: it serialises the writes to the file,
            # and pool workers saving their chunks should wait for one another only
            # while they write.
            dataset = rows_of(dataset, indices)
        with self._lock:
            if not self._schema_prepared:
                self._prepare_schema()
                self._schema_prepared = True
            self._save_selected_samples(dataset, None, async_mode=True, node_id=node_id,
                                        is_buffer=is_buffer)

    @contextlib.contextmanager
    def batched_writes(self):
        """A block of node writes (`save_selected_samples_async`) that may share what the
        manager keeps open for writing; every other operation, and the block's end, sees
        them all. A manager with nothing to share runs the writes as they come."""
        yield self

    @_locked
    def get_removed(self):
        return self._get_removed()

    @_locked
    def remove(self, indices) -> None:
        self._remove(indices)

    @_locked
    def restore_removed(self, indices) -> None:
        """Takes back the removal of the samples, so that a repair that failed after
        removing them leaves the stored rows as they were."""
        self._restore_removed(indices)

    @_locked
    def replace(self, indices, X=None, y=None) -> None:
        # The stored form of a mixed-type target is its codes; callers pass the targets.
        if y is not None and self.data_params_internal.y_mixed_types and self.stores_label_codes:
            y = self._encode_categorical_y(y)
        self._replace(indices, X=X, y=y)

    @_locked
    def remove_nodes(self, node_ids) -> None:
        self._remove_nodes(list(node_ids))

    @_locked
    def clear_buffer(self) -> None:
        self._clear_buffer()

    @_locked
    def delete_rows(self, indices) -> None:
        """Deletes the stored rows (and original rows) of the sample indices, for a
        manager that stores every row once by its index rather than in node tables:
        the indices are free for new rows. Removal marks stay."""
        self._delete_rows(indices)

    @_locked
    def get_orig_by_index(self, indices, with_index: bool = False):
        return self._get_orig_by_index(indices, with_index=with_index)

    @_locked
    def commit(self) -> None:
        hook = getattr(self, "_commit", None)
        if hook is not None:
            hook()

    @_locked
    def save(self, save_dir) -> Dict[str, Any]:
        self._save(save_dir)
        results = dataclasses.asdict(self.schema)
        self._get_params(results)
        return results

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        manager = cls._load(schema, working_directory, load_dir)
        manager._schema_prepared = True
        return manager

    @_locked
    def close(self) -> None:
        self._close()

    # --- hooks ------------------------------------------------------------------------

    def _read_data(self, chunk_size, condition=None):
        raise NotImplementedError

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        raise NotImplementedError

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None,
                               is_buffer=False):
        raise NotImplementedError

    def _get_removed(self):
        raise NotImplementedError

    def _remove(self, indices):
        raise NotImplementedError

    def _restore_removed(self, indices):
        raise NotImplementedError

    def _replace(self, indices, X=None, y=None):
        raise NotImplementedError

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    def _clear_buffer(self):
        raise NotImplementedError

    def _delete_rows(self, indices):
        raise NotImplementedError

    def _get_orig_by_index(self, indices, with_index=False):
        raise NotImplementedError

    def _save(self, save_dir):
        raise NotImplementedError

    def _get_params(self, results: Dict[str, Any]) -> None:
        pass

    def _save_seq_granularity(self, results: Dict[str, Any]) -> None:
        """Puts a callable granularity of the sequence column into the saved parameters
        `results` in its serialised form, which a load turns back into the function."""
        seq_column = self.data_params.seq_column if self.data_params is not None else None
        if not seq_column:
            return
        granularity = seq_column.get("granularity")
        if not callable(granularity):
            return
        serialized = (self.data_params_internal.seq_granularity_serialized_
                      or serialize_function(func=granularity))
        results["data_params"]["seq_column"]["granularity"] = serialized
        results["data_params_internal"]["seq_granularity_"] = serialized
        results["data_params_internal"]["seq_granularity_serialized_"] = serialized

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        raise NotImplementedError

    def _close(self) -> None:
        pass

    def _prepare_schema(self) -> None:
        pass

    # --- conversions ------------------------------------------------------------------

    def _row_layout(self, n_features: int) -> List[Any]:
        names = self.features_cols
        return names if len(names) == n_features else list(range(n_features))

    def dataset_to_df(self, ind=None, X=None, y=None, props=None) -> pd.DataFrame:
        """One row per sample: the index column, the features, the target, the
        properties, in that order."""
        X = np.asarray(X)
        if X.ndim == 1:
            X = X.reshape(len(X), -1)
        df = pd.DataFrame(X, columns=self._row_layout(X.shape[1]))
        df.insert(0, self.index_col, np.asarray(ind))
        if y is not None:
            df[self.target_col if self.target_col is not None else _UNNAMED_TARGET] = (
                np.asarray(y))
        if props is not None:
            props = np.asarray(props)
            if props.ndim == 1:
                # An empty record has one-dimensional empty properties: no rows, and the
                # property columns without values.
                props = (props.reshape(len(props), -1) if len(props)
                         else props.reshape(0, len(self.properties_cols)))
            names = self.properties_cols or [f"prop_{i}" for i in range(props.shape[1])]
            for i, name in enumerate(names):
                df[name] = props[:, i]
        return df

    _dataset_to_df = dataset_to_df

    def preprocess(self, frames):
        """Rows of a samples table, the index column an ordinary column, as `Dataset`
        records, one per frame, as the frames are drawn."""
        for frame in frames:
            yield self.df_to_dataset(frame)

    def df_to_dataset(self, df: pd.DataFrame) -> Dataset:
        """The inverse of `dataset_to_df`; a frame indexed by the index column is
        accepted too."""
        if self.index_col in df.columns:
            ind = df[self.index_col].to_numpy()
            rest = df.drop(columns=[self.index_col])
        else:
            ind = df.index.to_numpy()
            rest = df
        y = None
        target = self.target_col
        if target is None and _UNNAMED_TARGET in rest.columns \
                and _UNNAMED_TARGET not in self.features_cols:
            # Rows built from arrays keep their target under the name `dataset_to_df`
            # gives it when the data parameters name none.
            target = _UNNAMED_TARGET
        if target is not None and target in rest.columns:
            y = rest[target].to_numpy()
            rest = rest.drop(columns=[target])
        props = None
        prop_names = [p for p in self.properties_cols if p in rest.columns]
        if prop_names:
            props = rest[prop_names].to_numpy()
            rest = rest.drop(columns=prop_names)
        names = self.features_cols
        if names and all(n in rest.columns for n in names):
            rest = rest[names]
        return Dataset(ind, rest.to_numpy(), y, None, props)

    def cat_encoding_config_clear(self) -> Dict[str, Any]:
        """The categorical-encoding configuration for one preprocessing run, without any
        fitted state: the method of the data parameters (one-hot when unset) and the
        default options of every method. A new copy each call, since a run may fill in
        its own fitted state."""
        method = self.data_params.cat_encoding_method or CategoricalEncoding.OHE
        config = {CategoricalEncoding.ENCODING_METHOD_KEY: method}
        config.update(_DEFAULT_ENCODING_OPTIONS)
        return copy.deepcopy(config)

    def expand_encoded_used_categories(self, used_categories, feature_idxs,
                                       include_mapping: bool = False,
                                       keep_encoded: bool = False) -> Dict[str, Any]:
        """The used categories of one encoding as plain JSON values: "order" maps each
        feature index to its categories, as the user's values or, with `keep_encoded`,
        as the stored integer codes; the infrequent marker stays last as it is. With
        `include_mapping`, "mapping" gives each feature's {code: user value}."""
        tables = self.data_params_internal.categories_ or {}
        names = self.features_cols
        order: Dict[int, list] = {}
        mapping: Dict[int, Dict[int, Any]] = {}
        for idx, used in zip(list(feature_idxs or []), list(used_categories or [])):
            idx = int(idx)
            table = tables.get(str(names[idx]), []) if idx < len(names) else []
            values, codes = [], {}
            for category in list(used):
                if isinstance(category, str) and category == CATEGORICAL_INFREQUENT:
                    values.append(CATEGORICAL_INFREQUENT)
                    continue
                code = int(float(category))
                user = to_plain(table[code]) if 0 <= code < len(table) else code
                codes[code] = user
                values.append(code if keep_encoded else user)
            order[idx] = values
            mapping[idx] = codes
        result: Dict[str, Any] = {"order": order}
        if include_mapping:
            result["mapping"] = mapping
        return result

    def decode_missing_values(self, missing_values: Optional[dict]) -> Optional[dict]:
        """The missing-value parameters with each categorical feature's replacement given
        as the user's value instead of its stored code: new rows arrive as the user's
        values, so a code would fill a missing cell with a category that does not exist."""
        if not missing_values or not missing_values.get("features"):
            return missing_values
        internal = self.data_params_internal
        tables = internal.categories_ or {}
        categorical = set(internal.categorical_features_ or [])
        names = self.features_cols
        features = dict(missing_values["features"])
        for idx, value in features.items():
            position = int(idx)
            table = (tables.get(str(names[position]))
                     if position in categorical and position < len(names) else None)
            if table is not None:
                features[idx] = to_plain(_decoded(np.asarray([value]), table)[0])
        return {**missing_values, "features": features}

    def array_encoding_config(self) -> Dict[str, Any]:
        """Keyword arguments of the array-feature encoder: none, so its defaults."""
        return {}

    def processor_options(self, n_features: Optional[int] = None,
                          random_state: Optional[int] = None) -> Dict[str, Any]:
        """The keyword arguments of `DataAutoProcessor` that come from this manager; a
        caller adds only its own (the rows, weights, indices, properties, class weights
        and the classification flag). `n_features`, the width of the rows to process,
        sizes the default replacements while the manager knows no width of its own.
        `random_state`, the seed of the coresets the rows are prepared for, seeds every
        draw of the encoders (the target encoder's folds); None leaves them unseeded.

        The categorical-encoding configuration is asked for first: it is a fresh one per
        preprocessing run, taken before anything else is read from the manager."""
        cat_encoding_config = self.cat_encoding_config_clear()
        target_encoding = cat_encoding_config.get(CategoricalEncoding.TE)
        if target_encoding is not None:
            target_encoding["random_state"] = encoder_seed(random_state)
        internal = self.data_params_internal
        data_params = self.data_params
        return {
            "categorical_features": internal.categorical_features_,
            "array_features": internal.array_features_,
            "feature_names": [f.name for f in (data_params.features or [])],
            "cat_encoding_config": cat_encoding_config,
            "array_encoding_config": self.array_encoding_config(),
            "missing_replacement": _missing_replacements(internal, n_features),
            "drop_rows_below": _unset_as(data_params.drop_rows_below, DROP_ROWS_BELOW),
            "drop_cols_above": _unset_as(data_params.drop_cols_above, DROP_COLS_ABOVE),
        }

    def _encode_categorical_y(self, y):
        """Integer codes for a target that mixes value types (text and numbers, say),
        which no HDF5 array can hold as such. Codes already given out keep their value,
        so targets written at different times stay comparable."""
        internal = self.data_params_internal
        known = list(internal.y_mixed_categories_ or [])
        values = np.asarray(y, dtype=object).ravel()
        codes, uniques = pd.factorize(
            np.concatenate([np.asarray(known, dtype=object), values]), use_na_sentinel=False
        )
        internal.y_mixed_categories_ = [to_plain(v) for v in uniques]
        return codes[len(known):].astype(np.int64)

    def decode_categorical_y(self, y):
        categories = self.data_params_internal.y_mixed_categories_
        if categories is None:
            return y
        table = np.empty(len(categories), dtype=object)
        table[:] = categories
        return table[np.asarray(y, dtype=np.int64)]

    def convert_encoded_data_to_user(self, X) -> np.ndarray:
        """Stored features (codes for text and category columns, 0 and 1 for boolean
        ones, numbers on their column's scale for dates and durations) in the user's
        values, one row per given row; a missing cell stays NaN (NaT for a date or a
        duration).

        Without such columns the rows are numbers already and come back as float64;
        otherwise as an object matrix holding each column's own values."""
        X = np.asarray(X)
        internal = self.data_params_internal
        categorical = internal.categorical_features_ or []
        boolean = internal.bool_features_ or []
        times = internal.time_features_ or {}
        if not categorical and not boolean and not times:
            return X.astype(np.float64) if X.dtype.kind in "biuf" else X
        names = self._row_layout(X.shape[1])
        tables = internal.categories_ or {}
        out = X.astype(object)
        for j, name in enumerate(names):
            if str(name) in times:
                out[:, j] = time_values(X[:, j], times[str(name)],
                                        (internal.time_scales_ or {}).get(str(name)))
        for j in categorical:
            table = tables.get(str(names[j]))
            if table is not None:
                out[:, j] = _decoded(X[:, j], table)
        for j in boolean:
            out[:, j] = _decoded(X[:, j], [False, True])
        return out

    @staticmethod
    def _np_column_stack(arrays: Sequence[Any]) -> np.ndarray:
        parts = [np.asarray(a) for a in arrays if a is not None]
        parts = [p.reshape(len(p), -1) if p.ndim == 1 else p for p in parts]
        return np.column_stack(parts)

    def orig_to_df(self, array) -> pd.DataFrame:
        array = np.asarray(array)
        columns = self.schema.data_schema.columns
        names = [c.name for c in columns] if columns else None
        if names is not None and len(names) != array.shape[1]:
            names = None
        return pd.DataFrame(array, columns=names).infer_objects()

    # --- node descriptions ------------------------------------------------------------

    def get_node_metadata(self, data, indexes, children_metadata=_NO_CHILDREN):
        """What the user's `node_metadata_func` says of a node: `data` holds the node's
        sample indexes, features and targets first (a `Dataset` or a triple), `indexes`
        its coreset's sample indexes; a father passes its children's metadata too. None
        without a function."""
        if self.node_metadata_func is None:
            return None
        if children_metadata is _NO_CHILDREN:
            children_metadata = None
        ind, X, y = data[0], data[1], data[2]
        return self.node_metadata_func((ind, X, y), indexes, children_metadata)

    def get_node_statistics(self, X, props) -> Optional[pd.DataFrame]:
        """Rows per sequence value ("seq", sorted, and "count") of a node's rows, from
        the feature or property column that `seq_column` names, mapped through its
        granularity; None when the data have no sequence column."""
        seq = self.get_sequence_values(X, props)
        if seq is None:
            return None
        # Rows without a sequence value get code -1 and are counted under no value.
        codes, uniques = pd.factorize(seq, sort=True)
        counts = group_sums(codes, None, len(uniques))[:, 0].astype(np.int64)
        return pd.DataFrame({"seq": uniques, "count": counts})

    def get_sequence_values(self, X, props):
        """The sequence value of each of the rows, as the node statistics count them (the
        granularity applied); None when the data have no sequence column."""
        seq_column = self.data_params.seq_column
        if not seq_column:
            return None
        return sequence_values(self._seq_column_values(seq_column.get("name"), X, props),
                               seq_column.get("granularity"),
                               seq_column.get("datetime_format")
                               or self.data_params_internal.seq_datetime_format)

    def _seq_column_values(self, name, X, props) -> np.ndarray:
        for names, rows, is_feature in ((self.features_cols, X, True),
                                        (self.properties_cols, props, False)):
            if name in names:
                if rows is None or np.size(rows) == 0:
                    return np.array([])
                rows = np.asarray(rows)
                position = names.index(name)
                values = rows.reshape(len(rows), -1)[:, position]
                times = self.data_params_internal.time_features_ or {}
                if is_feature and str(name) in times:
                    # A date feature is stored as a number; the sequence is its dates.
                    return time_values(values, times[str(name)],
                                       (self.data_params_internal.time_scales_ or {}).get(
                                           str(name)))
                if is_feature and position in (self.data_params_internal.categorical_features_
                                              or []):
                    # A text or date feature is stored as codes; the sequence is its values.
                    table = (self.data_params_internal.categories_ or {}).get(str(name))
                    if table is not None:
                        values = _decoded(values, table)
                return values
        raise ValueError(f"The sequence column {name!r} is neither a feature nor a property")


# The encoders draw from a stream of the coreset's seed that is not the coreset's own, so
# that their draws never repeat the sampling's.
_ENCODER_STREAM = 1


def encoder_seed(random_state: Optional[int]) -> Optional[int]:
    """The encoders' seed for a coreset seed: the same for every preprocessing run of
    that seed (whichever thread runs it), None for None."""
    if random_state is None:
        return None
    return int(np.random.SeedSequence([int(random_state), _ENCODER_STREAM])
               .generate_state(1, np.uint64)[0] >> 1)


def _missing_replacements(internal: DataParamsInternal,
                          n_features: Optional[int] = None) -> Optional[List[Any]]:
    """What fills a missing cell of each feature: the recorded replacements, else the
    mean of a numeric column and the most common value of a categorical one. Without a
    list the processor could not fill the cells of data with missing values at all."""
    recorded = internal.aggregated_missing_replacements
    n_features = internal.n_features or n_features
    if recorded is not None or not n_features:
        return recorded
    categorical = set(internal.categorical_features_ or [])
    return [TAKE_MOST_COMMON if i in categorical else None for i in range(n_features)]


def _decoded(codes, table) -> np.ndarray:
    """The values of `table` that `codes` name; NaN stays NaN, and a number that names no
    entry stays as it is."""
    column = np.asarray(codes)
    out = column.astype(object)
    values = np.asarray(column, dtype=np.float64)
    valid = np.isfinite(values) & (values >= 0) & (values < len(table))
    valid &= values == np.floor(values, where=valid, out=np.zeros_like(values))
    lookup = np.empty(len(table), dtype=object)
    lookup[:] = table
    out[valid] = lookup[values[valid].astype(np.int64)]
    return out


def _locked_steps(lock, stream):
    """`stream` with every step taken under `lock`; the lock is free between steps."""
    while True:
        with lock:
            try:
                item = next(stream)
            except StopIteration:
                return
        yield item
