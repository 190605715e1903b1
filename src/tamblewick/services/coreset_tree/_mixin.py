"""The mixins from which the model-specific tree services are assembled.

A service lists some of these classes in front of `CoresetTreeService`; the standard
method resolution order decides whose method or class attribute it uses. The supervised
mixin fixes the public build signatures and forwards every call to the front class; the
classification mixin replaces the front class's queries and calls its protected
members. The resampling, refinement and estimation classes are declared here and gain
their methods with the boosted-tree training and the estimators.
"""

from __future__ import annotations

import json
import math
import os  # noqa: F401  (named by the annotation texts)
import time
import warnings
from concurrent import futures
from pathlib import Path  # noqa: F401  (named by the annotation texts)
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union  # noqa: F401,E501

import numpy as np  # noqa: F401  (named by the annotation texts)
import pandas as pd
from numpy.random import Generator  # noqa: F401  (named by the annotation texts)
from threadpoolctl import threadpool_limits

from tamblewick._argcheck import as_double, check_arg_type
from tamblewick.common import get_parallel_executor
from tamblewick.core.arraykit import argisin
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.regtree_sampler import fast_1dim_unique
from tamblewick.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from tamblewick.core.estimator._base import SensitivityEstimatorBase, _estimator_path
from tamblewick.core.tree import utils as tree_utils
from tamblewick.core.tree._queries import data_mix_threshold
from tamblewick.core.tree.common import nodes_below
from tamblewick.data.autoprep import preprocess_data_ohe
from tamblewick.services.common import PreprocessingParams
from tamblewick.services.coreset_tree._base import (  # noqa: F401
    CoresetTreeService,
    calc_blas_limits,
    public_coreset,
)
from tamblewick.services.coreset_tree._base import (
    check_build_options as _check_build_options,
)
from tamblewick.services.helpers import JSONEncoderExtra
from tamblewick.utils import colored, localtime, telemetry

_EXPECTED_RESULT = "Expected %s, got %.200s"


def _checked_dict(value):
    """`value` when it is exactly a dict or None; anything else is refused."""
    if value is None or type(value) is dict:
        return value
    raise TypeError(_EXPECTED_RESULT % ("dict", type(value).__name__))


def _check_file_options(reader_kwargs, reader_chunk_size_param_name, local_copy_dir,
                        n_jobs, verbose) -> None:
    check_arg_type("reader_kwargs", reader_kwargs, dict, allow_none=True)
    check_arg_type("reader_chunk_size_param_name", reader_chunk_size_param_name, str,
                   allow_none=True)
    check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
    _check_build_options(n_jobs, verbose)


def _check_databricks_options(catalog, schema, http_path, n_jobs, verbose) -> None:
    check_arg_type("catalog", catalog, str, allow_none=True)
    check_arg_type("schema", schema, str, allow_none=True)
    check_arg_type("http_path", http_path, str, allow_none=True)
    _check_build_options(n_jobs, verbose)


class CoresetTreeServiceUnsupervisedMixin:
    _is_supervised = False
    _is_classification = False


class CoresetTreeServiceSupervisedMixin:
    _is_supervised = True

    @telemetry
    def build_from_file(
        self,
        file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        *,
        reader_f: Callable = pd.read_csv,
        reader_kwargs: dict = None,
        reader_chunk_size_param_name: str = None,
        local_copy_dir: str = None,
        seq: Any = None,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Create a coreset tree based on data taken from local storage.

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            file_path: a file, a list of files, a directory or a list of directories,
                local or on AWS S3, Google Cloud Storage or Azure Storage.
            target_file_path: the same for the target, one column per file, when the
                target is held apart from the features.
            reader_f: a pandas-like read function (pandas `read_excel` for Excel files,
                for example).
            reader_kwargs: keyword arguments for `reader_f`.
            reader_chunk_size_param_name: the parameter of `reader_f` that reads a file
                in chunks, worked out when not given; the chunk size is decided from the
                data, and "ignore" switches chunked reading off.
            local_copy_dir: a local folder into which the files are copied, acting as a
                cache (files already there are not downloaded again).
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            n_jobs: number of parallel jobs of the build; None is the number of CPUs.
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self
        """
        _check_file_options(reader_kwargs, reader_chunk_size_param_name, local_copy_dir,
                            n_jobs, verbose)
        return super().build_from_file(
            file_path=file_path, target_file_path=target_file_path, reader_f=reader_f,
            reader_kwargs=reader_kwargs,
            reader_chunk_size_param_name=reader_chunk_size_param_name,
            local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def partial_build_from_file(
        self,
        file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        *,
        reader_f: Callable = pd.read_csv,
        reader_kwargs: dict = None,
        reader_chunk_size_param_name: str = None,
        local_copy_dir: str = None,
        seq: Any = None,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Add new samples to a coreset tree based on data taken from local storage.

        The parameters are those of `build_from_file`.

        Returns:
            self
        """
        _check_file_options(reader_kwargs, reader_chunk_size_param_name, local_copy_dir,
                            n_jobs, verbose)
        return super().partial_build_from_file(
            file_path=file_path, target_file_path=target_file_path, reader_f=reader_f,
            reader_kwargs=reader_kwargs,
            reader_chunk_size_param_name=reader_chunk_size_param_name,
            local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def build_from_df(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series] = None,  # noqa: E501
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Create a coreset tree from pandas DataFrame(s).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            datasets: a DataFrame or an iterator of DataFrames holding the features and
                possibly the targets and indices.
            target_datasets: the same, with one column, when features and target are
                split.
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            copy: False lets the build (and later `update_targets` or
                `update_features`) change the input data; True copies it first, at the
                cost of memory.
            n_jobs: number of parallel jobs of the build; None is the number of CPUs.
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self
        """
        _check_build_options(n_jobs, verbose)
        return super().build_from_df(
            datasets=datasets, target_datasets=target_datasets, seq=seq, copy=copy,
            n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def partial_build_from_df(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Add new samples to a coreset tree based on the pandas DataFrame iterator.

        The parameters are those of `build_from_df`.

        Returns:
            self
        """
        _check_build_options(n_jobs, verbose)
        return super().partial_build_from_df(
            datasets=datasets, target_datasets=target_datasets, seq=seq, copy=copy,
            n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def build(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]],
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Create a coreset tree from the parameters X, y, indices and props (properties).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            X: an array or an iterator of arrays of features.
            y: an array or an iterator of arrays of targets.
            sample_weight: an array or an iterator of arrays of instance weights.
            indices: an array or an iterator of arrays of indices of X.
            props: an array or an iterator of arrays of properties. They are not used to
                compute the coreset or to train the model, but `filter_out_samples` can
                act on them and `get_cleaning_samples`' `select_from_function` can use
                them.
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            copy: False lets the build (and later `update_targets` or
                `update_features`) change the input data; True copies it first.
            n_jobs: number of parallel jobs of the build; None is the number of CPUs.
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self
        """
        _check_build_options(n_jobs, verbose)
        return super().build(
            X=X, y=y, sample_weight=sample_weight, indices=indices, props=props, seq=seq,
            copy=copy, n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def partial_build(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]],
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Add new samples to a coreset tree from parameters X, y, indices and props (properties).

        The parameters are those of `build`.

        Returns:
            self
        """
        _check_build_options(n_jobs, verbose)
        return super().partial_build(
            X=X, y=y, sample_weight=sample_weight, indices=indices, props=props, seq=seq,
            copy=copy, n_jobs=n_jobs, verbose=verbose)

    @telemetry
    def build_from_file_insights(
        self,
        file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        reader_f=pd.read_csv,
        reader_kwargs=None,
        reader_chunk_size_param_name=None,
    ) -> Dict:
        """Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build_from_file`.

        Returns:
            Insights into the Coreset tree build function.
        """
        return _checked_dict(super().build_from_file_insights(
            file_paths=file_path, reader_f=reader_f, target_file_path=target_file_path,
            reader_kwargs=reader_kwargs,
            reader_chunk_size_param_name=reader_chunk_size_param_name))

    @telemetry
    def build_from_df_insights(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None,
    ) -> Dict:
        """Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build_from_df`.

        Returns:
            Insights into the Coreset tree build function.
        """
        return _checked_dict(super().build_from_df_insights(
            datasets=datasets, target_datasets=target_datasets))

    @telemetry
    def build_insights(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
    ) -> Dict:
        """Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build`.

        Returns:
            Insights into the Coreset tree build function.
        """
        return _checked_dict(super().build_insights(X=X, y=y))

    @telemetry
    def build_from_databricks(
        self,
        query: Union[str, List[str]],
        target_query: Union[str, List[str]] = None,
        *,
        catalog: str = None,
        schema: str = None,
        http_path: str = None,
        seq: Any = None,
        local_copy_dir: Path = None,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Create a coreset tree from a Databricks SQL query.

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot or target encoded and missing
        values handled automatically.

        Parameters:
            query: an SQL query or a list of SQL queries.
            target_query: the same for the target, when it is held apart from the
                features.
            catalog, schema, http_path: the catalog, the schema and the SQL warehouse or
                Spark cluster; taken from the configuration file when not passed.
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            local_copy_dir: the directory where a local copy of the query result is
                saved, or loaded from when it exists.
            n_jobs: number of parallel jobs of the build; None is the number of CPUs.
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self
        """
        _check_databricks_options(catalog, schema, http_path, n_jobs, verbose)
        return super().build_from_databricks(
            query=query, target_query=target_query, catalog=catalog, schema=schema,
            http_path=http_path, seq=seq, local_copy_dir=local_copy_dir, n_jobs=n_jobs,
            verbose=verbose)

    @telemetry
    def partial_build_from_databricks(
        self,
        query: Union[str, List[str]],
        target_query: Union[str, List[str]] = None,
        *,
        catalog: str = None,
        schema: str = None,
        http_path: str = None,
        seq: Any = None,
        local_copy_dir: Path = None,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> 'CoresetTreeService':  # noqa: UP037  (the quoted text is the annotation)
        """Add new samples to a coreset tree from a Databricks SQL query.

        The parameters are those of `build_from_databricks`.

        Returns:
            self
        """
        _check_databricks_options(catalog, schema, http_path, n_jobs, verbose)
        return super().partial_build_from_databricks(
            query=query, target_query=target_query, catalog=catalog, schema=schema,
            http_path=http_path, seq=seq, local_copy_dir=local_copy_dir, n_jobs=n_jobs,
            verbose=verbose)


def _check_cleaning_size(size, class_size) -> None:
    check_arg_type("size", size, int, allow_none=True)
    check_arg_type("class_size", class_size, dict, allow_none=True)


class CoresetTreeServiceClassifierMixin:
    _is_classification = True

    @telemetry
    def get_coreset(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from: Any = None,
        seq_to: Any = None,
        preprocessing_stage: Union[str, None] = "user",
        sparse_threshold: float = 0.01,
        as_df: bool = False,
        with_index: bool = False,
        inverse_class_weight: bool = True,
        save_path: Union[str, os.PathLike] = None,
    ) -> dict:
        """The coreset of a level of a tree.

        Applies to trees optimised for "training".

        Parameters:
            tree_idx: index of the tree; 0 is the tree of the first `DataTuningParams`
                combination.
            level: level counted from the head of the tree: 0 gives about
                `coreset_size` samples, 1 about twice as many, and so on; a level beyond
                the deepest uses the deepest.
            seq_from, seq_to: the sequence range to filter samples by (text or
                date-time).
            preprocessing_stage: "original" (the data as handed to the build; needs
                `save_orig` in the data parameters), "user" (after the user's own
                preprocessing) or "auto" (after automatic preprocessing: one-hot
                encoding, booleans to numbers, and so on).
            sparse_threshold: with "auto", X is returned sparse when the density after
                preprocessing is below this value.
            as_df: X as a pandas DataFrame.
            with_index: with "auto", include the index column.
            inverse_class_weight: True returns weights divided by the class weights
                (only when `class_weight` was given in the coreset parameters).
            save_path: where to save the coreset, a local path or a path on AWS S3,
                Google Cloud Storage or Azure Storage.

        Returns:
            A dictionary with "ind", "X", "y", "w", "n_represents", "features_out" (the
            output feature names with "auto", else None) and "props".
        """
        return _checked_dict(public_coreset(
            self, tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, save_path=save_path,
            inverse_class_weight=inverse_class_weight))

    @telemetry
    def get_cleaning_samples(
        self,
        size: int = None,
        class_size: Dict[Any, Union[int, str]] = None,
        ignore_indices: Iterable = None,
        select_from_indices: Iterable = None,
        select_from_function: Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]] = None,  # noqa: E501
        ignore_seen_samples: bool = True,
    ) -> Union[ValueError, dict]:
        """The samples most worth a look for data cleaning.

        Give `class_size` (recommended) or `size`. Applies to trees optimised for
        "cleaning". Example: `size` 100 with `class_size` {"class A": 10, "class B": 50,
        "class C": "all"} returns 10 samples of class A, 50 of class B, all 12 of class C
        and 28 of the remaining classes.

        Parameters:
            size: number of samples; with `class_size`, the rest is taken from classes
                not named there.
            class_size: per class, an int (at most that many), "all" (all samples of the
                class) or "any" (limits the result to the named classes).
            ignore_indices: sample indices never to return.
            select_from_indices: sample indices to choose from.
            select_from_function: a function of (indices, X, y, properties) that returns
                the indices to choose from.
            ignore_seen_samples: leave out samples already returned and mark the
                returned ones as seen.

        Returns:
            The cleaning samples: indices in descending order of importance, with "X",
            "y" and "importance".
        """
        _check_cleaning_size(size, class_size)
        self._requires_tree()
        return self._get_cleaning_samples(
            size=size, class_size=class_size, ignore_indices=ignore_indices,
            select_from_indices=select_from_indices,
            select_from_function=select_from_function,
            ignore_seen_samples=ignore_seen_samples)

    @telemetry
    def get_important_samples(
        self,
        size: int = None,
        class_size: Dict[Any, Union[int, str]] = None,
        ignore_indices: Iterable = None,
        select_from_indices: Iterable = None,
        select_from_function: Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]] = None,  # noqa: E501
        ignore_seen_samples: bool = True,
    ) -> Union[ValueError, dict]:
        _check_cleaning_size(size, class_size)
        warnings.warn(  # noqa: B028  (the warning names no stack level)
            "get_important_samples() is deprecated and will be removed in the future. "
            "Use get_cleaning_samples() instead.", DeprecationWarning)
        return self.get_cleaning_samples(
            size=size, class_size=class_size, ignore_indices=ignore_indices,
            select_from_indices=select_from_indices,
            select_from_function=select_from_function,
            ignore_seen_samples=ignore_seen_samples)

    @telemetry
    def get_hyperparameter_tuning_data(
        self,
        tree_idx: int = 0,
        level: int = None,
        validation_method: str = "cross validation",
        preprocessing_stage: Union[str, None] = "user",
        sparse_threshold: float = 0.01,
        validation_size: float = 0.2,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        inverse_class_weight: bool = True,
        as_df: bool = True,
    ) -> Dict[str, Union[np.ndarray, FoldIterator, Any]]:  # noqa: F821
        """Training and validation data for hyperparameter searches that accept a fold
        iterator.

        "X", "y" and "w" hold the training data of all folds followed by the validation
        data of all folds, so a search must not refit on them (refit afterwards on
        `get_coreset` with the same parameters). Applies to trees optimised for
        "training".

        Parameters:
            tree_idx: as in `get_coreset`.
            level: tree level of training and validation; None lets the best level be
                chosen.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation".
            preprocessing_stage, sparse_threshold, inverse_class_weight: as in
                `get_coreset`.
            validation_size: hold-out validation: size of the validation set as a
                fraction of the training set.
            seq_train_from, seq_train_to: sequence-dependent validation: the training
                range.
            seq_validate_from, seq_validate_to: the validation range.
            as_df: X as a pandas DataFrame.

        Returns:
            A dictionary with "ind", "X", "y", "w", "splitter" (a fold iterator) and
            "model_params".
        """
        sparse_threshold = as_double(sparse_threshold)
        validation_size = as_double(validation_size)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int, allow_none=True)
        check_arg_type("validation_method", validation_method, str)
        self._requires_tree()
        return _checked_dict(self._get_hyperparameter_tuning_data(
            tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            validation_size=validation_size, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df))


def _checked_int(value):
    """`value` when it is exactly an int or None; anything else is refused."""
    if value is None or type(value) is int:
        return value
    raise TypeError(_EXPECTED_RESULT % ("int", type(value).__name__))


def _node_at(tree, position):
    """The node at a (level, index) position, levels counted from the top."""
    level, index = position
    return tree.tree[::-1][level][index]


def _nodes_under(tree, positions, level_below) -> list:
    """The nodes on `level_below` (or on a position's own level, when that is deeper)
    under each training position, in order."""
    nodes = []
    for lvl_idx in positions:
        for position in nodes_below(lvl_idx, max(level_below, lvl_idx[0])):
            nodes.append(_node_at(tree, position))
    return nodes


def _leaf_sample(node) -> np.ndarray:
    """The rows kept as a sample of a node's chunk; all the chunk's rows when the build
    kept no sample for it."""
    sample = node.random_sample_indexes
    return np.asarray(node.build_indexes if sample is None else sample)


def _drawable_coreset(node, coreset_params):
    """The coreset to draw a node's rows from, its positions being positions in the
    node's `preprocessed_indexes`. A leaf that keeps only its selected rows still holds
    the sensitivities of its whole chunk, whose other rows are not stored: it is drawn
    from over its selected rows alone, with its own random source."""
    coreset = node.coreset
    sensitivities = getattr(coreset, "sensitivities", None)
    if not getattr(coreset, "keep_selected_only", False) or sensitivities is None or len(
            sensitivities) == len(node.preprocessed_indexes):
        return coreset
    selected = type(coreset).from_dict(coreset.to_dict(to_list=False), dict(coreset_params or {}))
    selected.random_state = coreset.random_state
    return selected


def _proportional_sizes(nodes, total) -> List[int]:
    """`total` spread over the nodes by the rows each stands for, each share rounded
    half to even."""
    n_repr_sum = sum((node.n_represents_total for node in nodes), 0)
    return [round(total * (node.n_represents_total / n_repr_sum)) for node in nodes]


def _positions_in(values, keys) -> np.ndarray:
    """The position in `keys` (distinct) of each entry of `values`, all of which occur."""
    keys = np.asarray(keys)
    order = np.argsort(keys, kind="stable")
    return order[np.searchsorted(keys, np.asarray(values), sorter=order)]


def _take_rows(X, positions):
    if isinstance(X, pd.DataFrame):
        return X.iloc[positions]
    return X[positions]


class ResampleMixin:
    """The training data of the resampling rounds of boosted-tree training: every round
    after the first trains on a fresh draw from the node coresets of a level deep
    enough for the fit and shallow enough for all rounds' rows to fit in memory."""

    @staticmethod
    def _n_resampling_rounds() -> int:
        return 10

    def _get_resampling_level(self, n_rounds: int, tree_idx: int, verbose: bool = False) -> int:
        check_arg_type("n_rounds", n_rounds, int)
        check_arg_type("tree_idx", tree_idx, int)
        n_features = self.data_manager.n_features
        n_features_expected = self.data_manager.n_features_expected
        max_in_mem_samples = tree_utils.evaluate_max_batch_size(n_features=n_features_expected)
        tree = self.trees[tree_idx]
        # The depth of the tree asked about, not of whichever tree the front reports.
        tree_leaf_level = tree.get_max_level()
        for level in range(tree_leaf_level):
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level=level)
            # The buffer is left out, so a level is not given up because of it alone.
            sum_build_indexes = np.sum([len(node.build_indexes) for node in nodes])
            n_samples_upper_bound = self._get_level_specific_n_samples_upper_bound(
                tree_idx, level)
            max_sampled_idxs = n_samples_upper_bound * (n_rounds - 1)
            max_tree_level_prefetch_samples = min(max_sampled_idxs, int(sum_build_indexes))
            len_buffer_build_indexes = 0 if buffer is None else len(buffer.build_indexes)
            too_big = max_tree_level_prefetch_samples > max_in_mem_samples
            if verbose:
                print(f"Resampling level calculation: [level {level} of {tree_leaf_level}], "
                      f"n_rounds={n_rounds!r}, n_samples_upper_bound={n_samples_upper_bound!r}, "
                      f"n_features={n_features!r}, n_features_expected={n_features_expected!r}, "
                      f"max_in_mem_samples={max_in_mem_samples!r}, "
                      f"max_sampled_idxs={max_sampled_idxs!r}, "
                      f"sum_build_indexes={sum_build_indexes!r} [buffer EXCLUDED], "
                      f"len_buffer_build_indexes={len_buffer_build_indexes!r} "
                      f"[buffer EXCLUDED], "
                      f"max_tree_level_prefetch_samples={max_tree_level_prefetch_samples!r}"
                      f"=min({max_sampled_idxs}, {sum_build_indexes}), "
                      f"max_tree_level_prefetch_samples > max_in_mem_samples={too_big!r}")
            if too_big:
                if level == 0:
                    raise ValueError("Training data for resampling cannot fit in coreset tree "
                                     f"root level={level!r}")
                if verbose:
                    print(f"Resampling level calculation: returning level {level - 1} "
                          "(tree traversal)")
                return _checked_int(level - 1)
        if verbose:
            print(f"Resampling level calculation: returning level {tree_leaf_level - 1} "
                  "(default maximum)")
        return _checked_int(tree_leaf_level - 1)

    def _get_resample_nodes(self, n_rounds: int, tree_idx: int, level: int):
        check_arg_type("n_rounds", n_rounds, int)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        tree = self.trees[tree_idx]
        resampling_level = self._get_resampling_level(tree_idx=tree_idx, n_rounds=n_rounds)
        # Never drawn from above the level the model trains on.
        resampling_level = max(resampling_level, level)
        if "training_nodes_levels_indexes" in self.fit_params:
            nodes = _nodes_under(tree, self.fit_params["training_nodes_levels_indexes"],
                                 resampling_level)
        else:
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(
                level=resampling_level)
            nodes = list(nodes)
            if buffer is not None:
                nodes.append(buffer)
        # One round draws as many samples as a coreset of the training level holds.
        n_samples_upper_bound = self._get_level_specific_n_samples_upper_bound(tree_idx, level)
        return nodes, _proportional_sizes(nodes, n_samples_upper_bound)

    def _get_resample_training_data(self, tree_idx: int, n_iter: int, level: int,
                                    model: Any = None, params: dict = None,
                                    preprocessing_info: dict = None,
                                    sparse_threshold: float = 0.01):
        sparse_threshold = as_double(sparse_threshold)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("n_iter", n_iter, int)
        check_arg_type("level", level, int)
        check_arg_type("params", params, dict, allow_none=True)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        self.__resample_called = True
        nodes, sizes = self._get_resample_nodes(tree_idx=tree_idx, n_rounds=n_iter, level=level)
        kept = [k for k, node in enumerate(nodes) if not node.is_empty()]
        nodes = [nodes[k] for k in kept]
        sizes = [sizes[k] for k in kept]
        # One draw per node gives every round at once.
        coreset_params = self.trees[tree_idx].coreset_params
        draws = [_drawable_coreset(node, coreset_params).sample(
                     coreset_size=(n_iter - 1, size), sample_all=self.sample_all)
                 for node, size in zip(nodes, sizes)]
        idx_parts, w_parts, iter_parts = [], [], []
        for i in range(n_iter - 1):
            for node, (positions, weights) in zip(nodes, draws):
                idx_parts.append(np.asarray(node.preprocessed_indexes)[positions[i]])
                w_parts.append(np.asarray(weights[i]))
                iter_parts.append(np.full(len(weights[i]), i, dtype=np.int64))
        idxs_all = np.concatenate(idx_parts)
        weights_all = np.concatenate(w_parts)
        iter_idxs = np.concatenate(iter_parts)

        # Every distinct row is read and encoded once, for all rounds.
        idxs_unique = fast_1dim_unique(idxs_all)
        dataset = self.data_manager.get_by_index(idxs_unique)
        encoded = self._prepare_encoded_data(
            dataset.X, dataset.y, weights=None, model=model, params=params,
            preprocessing_params=PreprocessingParams.from_dict(preprocessing_info),
            sparse_threshold=float(sparse_threshold))
        kept_rows, X_unq, y_unq, _ = encoded["data"]
        idxs_unq = np.asarray(dataset.ind)[kept_rows]
        # Draws of rows that were not read (removed) or that the encoding dropped go.
        present = argisin(idxs_all, idxs_unq, assume_unique=False)
        return {
            "idxs_unq": idxs_unq,
            "X_unq": X_unq,
            "y_unq": y_unq,
            "idxs_all": idxs_all[present],
            "weights_all": weights_all[present],
            "iter_idxs": iter_idxs[present],
        }

    def _get_resample_iteration_data(self, data: dict, iteration: int
                                     ) -> Union[np.ndarray, np.ndarray, np.ndarray]:
        check_arg_type("data", data, dict)
        check_arg_type("iteration", iteration, int)
        X_unq, y_unq, idxs_unq = data["X_unq"], data["y_unq"], data["idxs_unq"]
        idxs_all, weights_all, iter_idxs = data["idxs_all"], data["weights_all"], data["iter_idxs"]
        in_round = iter_idxs == iteration
        positions = _positions_in(idxs_all[in_round], idxs_unq)
        return (_take_rows(X_unq, positions), np.asarray(y_unq)[positions],
                weights_all[in_round])


class RefinementMixin:
    """The refinement set of boosted-tree training with leaf refinement: a memory-bounded
    random sample of input rows, encoded as the training coreset is."""

    @staticmethod
    def _n_refinement_rounds(coreset_size: int, n_instances: int) -> int:
        check_arg_type("coreset_size", coreset_size, int)
        check_arg_type("n_instances", n_instances, int)
        return _checked_int(max(10 - math.floor(100 * coreset_size / n_instances), 1))

    def _get_refinement_data(self, tree_idx: int, model=None, params: dict = None,
                             preprocessing_info: dict = None, sparse_threshold: float = 0.01):
        sparse_threshold = as_double(sparse_threshold)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("params", params, dict, allow_none=True)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        tree = self.trees[tree_idx]
        self.__refine_called = True
        leaf_level = tree.get_max_level()
        if "training_nodes_levels_indexes" in self.fit_params:
            nodes = _nodes_under(tree, self.fit_params["training_nodes_levels_indexes"],
                                 leaf_level)
        else:
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level=leaf_level)
            nodes = list(nodes)
            if buffer is not None:
                nodes.append(buffer)
        samples = [_leaf_sample(node) for node in nodes]
        ref_idxs = np.concatenate(samples)
        max_samples = tree_utils.evaluate_max_batch_size(
            n_features=self.data_manager.n_features_expected)
        if len(ref_idxs) > max_samples:
            sizes = _proportional_sizes(nodes, max_samples)
            # A seeded tree refines on the same rows every time.
            rng = np.random.default_rng((tree.coreset_params or {}).get("random_state"))
            # A share may exceed a node's sample (removed rows, a small buffer): the
            # node then gives all it has.
            ref_idxs = np.concatenate([
                rng.choice(sample, size=min(size, len(sample)), replace=False)
                for sample, size in zip(samples, sizes)])
        dataset = self.data_manager.get_by_index(ref_idxs)
        encoded = self._prepare_encoded_data(
            dataset.X, dataset.y, weights=None, params=params, model=model,
            preprocessing_params=PreprocessingParams.from_dict(preprocessing_info),
            sparse_threshold=sparse_threshold)
        _, X, y, weights = encoded["data"]
        return X, y, weights


def _elapsed(start: float) -> str:
    return str(colored(f"{time.time() - start:.3f} seconds", "yellow"))


def _progress(message: str, start: float = None) -> None:
    """One progress line: the local time, the message and, for a completed part, its
    duration."""
    line = f"{localtime()}{message}"
    if start is not None:
        line += _elapsed(start)
    print(line)


def _preprocessing_path(file) -> Path:
    """The preprocessing file beside an estimator saved to `file`."""
    return Path(f"{file}_preprocessing").with_suffix(".json")


class EstimationMixin:
    """Sensitivity estimators built from a coreset tree, in three timed parts: the
    estimation coreset of a level, the estimated sensitivities of samples of every leaf,
    and the estimators made from both; and their saved form."""

    _estimator_types: List[str] = []

    def _get_coreset_for_estimation(self, tree_idx: int, level: int = 0, seq_from=None,
                                    seq_to=None) -> Tuple[CoresetBase, Dict, List, List]:
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        data = self._get_tree_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            with_index=None, inverse_class_weight=None, preprocessing_stage="auto",
            sparse_threshold=0.01, as_df=False, return_preprocessing=True)
        preprocessing = data["preprocessing"]
        manager = self.data_manager
        preprocessing_dict = {
            "missing_values": preprocessing.missing_values_params,
            "ohe_used_categories": manager.expand_encoded_used_categories(
                preprocessing.ohe_used_categories, preprocessing.ohe_cat_features_idxs,
                include_mapping=False),
            "te_used_categories": manager.expand_encoded_used_categories(
                preprocessing.te_used_categories, preprocessing.te_cat_features_idxs,
                include_mapping=False),
        }
        ohe_used_cat_encoded = manager.expand_encoded_used_categories(
            preprocessing.ohe_used_categories, preprocessing.ohe_cat_features_idxs,
            include_mapping=False, keep_encoded=True)["order"]
        te_used_cat_encoded = manager.expand_encoded_used_categories(
            preprocessing.te_used_categories, preprocessing.te_cat_features_idxs,
            include_mapping=False, keep_encoded=True)["order"]
        tree = self._tree_at(tree_idx)
        if self.build_w_estimation:
            if seq_from is None and seq_to is None:
                nodes = tree.get_all_nodes_at_some_generalised_level(level)[0]
            else:
                nodes = self._estimation_seq_nodes(tree, level, seq_from, seq_to)
            coresets = [node.coreset for node in nodes]
            for node_coreset in coresets:
                if not node_coreset.enable_estimation:
                    raise ValueError("Not all selected coresets have enable estimation on. "
                                     "Rebuild the tree with 'enable_estimation' set to True")
            # The receiver merges by its own algorithm: it must be the tree's, so that
            # an algorithm without a union is refused rather than merged as another.
            options = {key: tree.coreset_params[key] for key in ("algorithm", "dtype")
                       if key in (tree.coreset_params or {})}
            coreset = self._coreset_cls(**options)
            coreset.union(list(coresets))
        else:
            X, y, w = data["X"], data["y"], data["w"]
            options = dict(tree.coreset_params)
            # Estimates need the information only a coreset with estimation keeps.
            options["enable_estimation"] = True
            coreset = self._coreset_cls(**options)
            coreset.compute_sensitivities(X=X, y=y, w=w)
        return coreset, preprocessing_dict, ohe_used_cat_encoded, te_used_cat_encoded

    @staticmethod
    def _estimation_seq_nodes(tree, level, seq_from, seq_to) -> list:
        """The nodes that cover the sequence range at `level`, chosen as the tree's own
        coreset query chooses them."""
        due = {pos: n_rep for pos, n_rep in tree._get_tree_heads().items() if pos[0] >= level}
        for idx, node in enumerate(tree.tree[::-1][level]):
            if node is not None:
                due[(level, idx)] = node.n_represents
        seq_from, seq_to = tree._transform_seq_params(seq_from, seq_to)
        return tree.compute_seq_nodes(due, [seq_from, seq_to], [False, False],
                                      float(data_mix_threshold()))

    def _estimate_leaf_sensitivities(self, tree_idx: int, coreset: CoresetBase,
                                     preprocessing_dict: Dict, ohe_used_cat_encoded,
                                     te_used_cat_encoded, n_jobs: Optional[int] = None
                                     ) -> Tuple[np.ndarray, np.ndarray]:
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("preprocessing_dict", preprocessing_dict, dict)
        check_arg_type("n_jobs", n_jobs, int, allow_none=True)
        if len(te_used_cat_encoded) > 0:
            raise NotImplementedError("TE/MIXED encoding support not implemented for estimation")
        tree = self.trees[tree_idx]
        leaf_nodes = list(tree.tree[0])
        if tree.buffer_node is not None:
            leaf_nodes.append(tree.buffer_node)
        async_tasks, executor = get_parallel_executor(n_jobs=n_jobs)
        all_sens = [] if executor is None else None
        all_y = []
        dtype = tree.coreset_params["dtype"]
        order = preprocessing_dict["ohe_used_categories"]["order"]
        n_features_ohe = (self.data_manager.n_features - len(order)
                          + sum(len(values) for values in order.values()))
        missing_values = preprocessing_dict["missing_values"]
        removed_columns = missing_values.get("removed_features", [])
        n_nodes = len(leaf_nodes)

        def _est_sens(X: np.ndarray, y: np.ndarray, node_idx: int, node_time: float,
                      b_idx: int = 1, num_b: int = 1) -> np.ndarray:
            node_time = as_double(node_time)
            check_arg_type("node_idx", node_idx, int)
            check_arg_type("b_idx", b_idx, int)
            check_arg_type("num_b", num_b, int)
            s = coreset.sensitivity(X, y, estimate=True)
            if b_idx == num_b:
                print(f"{localtime()} Completed node {node_idx} / {n_nodes} in "
                      f"{_elapsed(node_time)}")
            return s

        def _preprocess_and_estimate(X, y, node_idx: int, node_time: float, b_idx: int = 1,
                                     num_b: int = 1):
            node_time = as_double(node_time)
            check_arg_type("node_idx", node_idx, int)
            check_arg_type("b_idx", b_idx, int)
            check_arg_type("num_b", num_b, int)
            X = preprocess_data_ohe(
                X, ohe_used_categories=ohe_used_cat_encoded,
                te_used_categories=te_used_cat_encoded,
                missing_values=missing_values["features"],
                removed_columns=list(removed_columns), categories_as_str=False, copy=False)
            X = X.astype(dtype).to_numpy()
            assert X.shape[1] == n_features_ohe
            all_y.append(np.asarray(y))
            keywords = dict(X=X, y=y, node_time=node_time, node_idx=node_idx, b_idx=b_idx,
                            num_b=num_b)
            if executor is not None:
                task = executor.submit(_est_sens, **keywords)
                async_tasks.append(task)
                if num_b > 1:
                    # A cut node's batch is as large as the free memory: the next one is
                    # read only once this one is done with.
                    futures.wait([task])
            else:
                all_sens.append(_est_sens(**keywords))

        # The BLAS limit is process-wide: set once here, around every task of the call,
        # rather than by tasks that would undo each other's.
        limits = calc_blas_limits(n_jobs=n_jobs)
        with threadpool_limits(limits=None if limits == os.cpu_count() else limits,
                               user_api="blas"):
            for node_idx, node in enumerate(leaf_nodes, start=1):
                print(f"Starting node {node_idx} / {n_nodes}")
                is_buffer = node is tree.buffer_node
                node_idxs = np.asarray(node.build_indexes) if is_buffer else _leaf_sample(node)
                available_n_rows = tree_utils.evaluate_max_batch_size(
                    n_features=n_features_ohe, available=True, dtype=dtype)
                if len(node_idxs) < available_n_rows:
                    node_time = time.time()
                    if self.save_all:
                        stored = tree._get_by_nodes(nodes=[node])
                        # Rows are found by their index: removed rows are not stored,
                        # and indexes need not be consecutive.
                        wanted = node_idxs[np.isin(node_idxs, np.asarray(stored.ind))]
                        rows = _positions_in(wanted, stored.ind)
                        X, y = _take_rows(stored.X, rows), np.asarray(stored.y)[rows]
                    else:
                        dataset = tree._get_by_index(node_idxs)
                        X, y = dataset.X, dataset.y
                    _preprocess_and_estimate(X, y, node_idx, node_time)
                    continue
                running_tasks = [t for t in (async_tasks or []) if t.running()]
                while running_tasks:
                    done = next(futures.as_completed(running_tasks))
                    if done.exception() is not None:
                        done.result()
                    running_tasks = [t for t in async_tasks if t.running()]
                node_time = time.time()
                idxs_split = np.array_split(node_idxs, len(node_idxs) // available_n_rows + 1)
                for bi, idxs in enumerate(idxs_split, start=1):
                    dataset = tree._get_by_index(idxs)
                    _preprocess_and_estimate(dataset.X, dataset.y, node_idx, node_time,
                                             b_idx=bi, num_b=len(idxs_split))
            if executor is not None and async_tasks is not None:
                futures.wait(async_tasks, return_when=futures.FIRST_EXCEPTION)
                failed_tasks = [t for t in async_tasks if t.exception() is not None]
                if failed_tasks:
                    raise failed_tasks[0].exception()
                sensitivities = np.concatenate([t.result() for t in async_tasks])
            else:
                sensitivities = np.concatenate(all_sens)
        return sensitivities, np.concatenate(all_y)

    def _get_estimator_cls(self, tree_idx):
        algorithm = self.trees[tree_idx].coreset_params["algorithm"]
        if algorithm not in self._estimator_types:
            raise ValueError(f"estimator type must be one of {self._estimator_types}, "
                             f"found {algorithm}")
        if algorithm == "unified":
            return SensitivityEstimatorUnified
        if algorithm in ("lightweight", "lightweight_per_feature"):
            return SensitivityEstimatorLightweight
        raise ValueError(f"No estimator class for the coreset algorithm {algorithm}")

    def _create_estimator(self, tree_idx: int, estimator_params: Union[Dict, List[Dict]],
                          coreset: CoresetBase, sensitivities: np.ndarray, y: np.ndarray
                          ) -> Union[SensitivityEstimatorBase, List[SensitivityEstimatorBase]]:
        check_arg_type("tree_idx", tree_idx, int)
        single = isinstance(estimator_params, dict)
        if single:
            estimator_params = [estimator_params]
        estimators = []
        for entry in estimator_params:
            estimator_cls = self._get_estimator_cls(tree_idx)
            if estimator_cls is SensitivityEstimatorLightweight:
                # The lightweight estimator ignores targets and warns when given any.
                targets = None
            else:
                targets = y
            estimators.append(estimator_cls.from_coreset(
                coreset=coreset, sensitivities=sensitivities, y=targets, **entry))
        return estimators[0] if single else estimators

    @telemetry
    def get_estimators(
        self,
        estimators_params: List[Dict],
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        return_preprocessing: bool = False,
        n_jobs: Optional[int] = None,
    ) -> Union[List[SensitivityEstimatorBase], Tuple[List[SensitivityEstimatorBase], Dict]]:
        """Sensitivity estimators of new rows, one per entry of `estimators_params`, all
        built from one estimation coreset of the tree and one pass over its leaves.

        Parameters:
            estimators_params: one dictionary per estimator of the keywords of
                `get_estimator` from `percent` on (absent keys take their defaults).
            tree_idx: index of the tree.
            level: tree level of the estimation coreset, 0 the top.
            seq_from, seq_to: the sequence range of the estimation coreset.
            return_preprocessing: also return the preprocessing parameters that new rows
                must be encoded with.
            n_jobs: parallel jobs of the leaf estimation; None is the number of CPUs.

        Returns:
            The estimators, in the order of the entries, and with `return_preprocessing`
            the preprocessing parameters.
        """
        check_arg_type("estimators_params", estimators_params, list)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        check_arg_type("n_jobs", n_jobs, int, allow_none=True)
        _progress(" Estimator build started")
        _progress(" Estimator build part 1/3 started")
        start = time.time()
        coreset, preprocessing_dict, ohe_used_cat_encoded, te_used_cat_encoded = (
            self._get_coreset_for_estimation(tree_idx=tree_idx, level=level,
                                             seq_from=seq_from, seq_to=seq_to))
        _progress(" Estimator build part 1/3 completed in ", start)
        _progress(" Estimator build part 2/3 started")
        start = time.time()
        sensitivities, y = self._estimate_leaf_sensitivities(
            tree_idx=tree_idx, coreset=coreset, preprocessing_dict=preprocessing_dict,
            ohe_used_cat_encoded=ohe_used_cat_encoded,
            te_used_cat_encoded=te_used_cat_encoded, n_jobs=n_jobs)
        _progress(" Estimator build part 2/3 completed in ", start)
        _progress(" Estimator build part 3/3 started")
        start = time.time()
        estimators = self._create_estimator(tree_idx, estimators_params, coreset,
                                            sensitivities, y)
        _progress(" Estimator build part 3/3 completed in ", start)
        assert isinstance(estimators, list)
        if return_preprocessing:
            return estimators, preprocessing_dict
        return estimators

    @telemetry
    def get_estimator(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        percent: Union[float, dict] = 1,
        percent_step: float = 0.1,
        percent_n_steps: int = 5,
        sliding_window_size: Optional[int] = None,
        auto_adjust: bool = True,
        adjust_threshold: int = 1000000,
        adjustment_strength: float = 0.1,
        random_state: Optional[Union[int, Generator]] = None,
        return_preprocessing: bool = False,
        n_jobs: Optional[int] = None,
    ) -> Union[SensitivityEstimatorBase, Tuple[SensitivityEstimatorBase, Dict]]:
        """A sensitivity estimator of new rows, built from the tree.

        Parameters:
            tree_idx: index of the tree.
            level: tree level of the estimation coreset, 0 the top.
            seq_from, seq_to: the sequence range of the estimation coreset.
            percent: the share of rows to sample, or a share per class.
            percent_step, percent_n_steps: the steps of the sampling tables around
                `percent`.
            sliding_window_size: rows over which the sampling ratio is adjusted; None
                for no window.
            auto_adjust: adjust the sampling ratio to the rows seen.
            adjust_threshold: rows seen before the ratio is adjusted.
            adjustment_strength: how strongly the ratio is adjusted.
            random_state: seed or generator of the sampling.
            return_preprocessing: also return the preprocessing parameters that new rows
                must be encoded with.
            n_jobs: parallel jobs of the leaf estimation; None is the number of CPUs.

        Returns:
            The estimator, and with `return_preprocessing` the preprocessing parameters.
        """
        percent_step = as_double(percent_step)
        adjustment_strength = as_double(adjustment_strength)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        check_arg_type("percent_n_steps", percent_n_steps, int)
        check_arg_type("sliding_window_size", sliding_window_size, int, allow_none=True)
        check_arg_type("adjust_threshold", adjust_threshold, int)
        check_arg_type("n_jobs", n_jobs, int, allow_none=True)
        entry = {
            "percent": percent,
            "percent_step": percent_step,
            "percent_n_steps": percent_n_steps,
            "sliding_window_size": sliding_window_size,
            "auto_adjust": auto_adjust,
            "adjust_threshold": adjust_threshold,
            "adjustment_strength": adjustment_strength,
            "random_state": random_state,
        }
        estimators, preprocessing_dict = self.get_estimators(
            [entry], tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            n_jobs=n_jobs, return_preprocessing=True)
        assert len(estimators) == 1
        assert isinstance(preprocessing_dict, dict)
        if return_preprocessing:
            return estimators[0], preprocessing_dict
        return estimators[0]

    @telemetry
    def save_estimator(self, file, as_json: bool = False, return_filepaths: bool = False,
                       n_jobs: Optional[int] = None, **estimator_params):
        """Build an estimator (see `get_estimator`, whose keywords are accepted) and save
        it to `file`, with its preprocessing parameters in a JSON file beside it: the
        path of `file` with "_preprocessing" appended and the suffix ".json".

        Parameters:
            file: where the estimator is saved.
            as_json: the estimator as plain rather than compressed JSON.
            return_filepaths: also return the two file paths.
            n_jobs: parallel jobs of the leaf estimation; None is the number of CPUs.

        Returns:
            The estimator and its preprocessing parameters, and with `return_filepaths`
            the estimator file and the preprocessing file.
        """
        check_arg_type("n_jobs", n_jobs, int, allow_none=True)
        estimator_params.pop("return_preprocessing", None)
        estimator_params["tree_idx"] = estimator_params.get("tree_idx", 0)
        self.__last_saved_estimator_tree_idx = estimator_params["tree_idx"]
        estimator, preprocessing_dict = self.get_estimator(
            return_preprocessing=True, n_jobs=n_jobs, **estimator_params)
        print("Saving estimator and preprocessing parameters...")
        # Encoded first, so that values JSON cannot hold fail before any file exists.
        text = json.dumps(preprocessing_dict, cls=JSONEncoderExtra)
        preprocessing_file = _preprocessing_path(file)
        est_path = _estimator_path(file) + ("" if as_json else ".gz")
        if Path(est_path).resolve() == preprocessing_file.resolve():
            raise ValueError(f"The estimator and its preprocessing parameters would both be "
                             f"written to {preprocessing_file}; choose another file name")
        _, est_file = estimator.save(file, as_json=as_json, return_filepath=True)
        with open(preprocessing_file, "w") as f:
            f.write(text)
        print("Saved")
        if return_filepaths:
            return estimator, preprocessing_dict, est_file, preprocessing_file
        return estimator, preprocessing_dict

    @telemetry
    def load_estimator(self, file, preprocessing_file, tree_idx: int = None
                       ) -> Tuple[SensitivityEstimatorBase, Dict]:
        """An estimator saved with `save_estimator` and its preprocessing parameters.

        Parameters:
            file: the estimator file.
            preprocessing_file: the preprocessing file saved beside it.
            tree_idx: the tree whose coreset algorithm chooses the estimator class; None
                is the tree of the latest `save_estimator` of this service.

        Returns:
            The estimator and the preprocessing parameters.
        """
        check_arg_type("tree_idx", tree_idx, int, allow_none=True)
        if tree_idx is None:
            tree_idx = _checked_int(self.__last_saved_estimator_tree_idx)
        estimator = self._get_estimator_cls(tree_idx).load(file)
        with open(preprocessing_file) as f:
            preprocessing_dict = json.load(f)
        # JSON keys are text: the feature indexes come back as integers, in their order.
        for outer, inner in (("missing_values", "features"), ("ohe_used_categories", "order"),
                             ("te_used_categories", "order")):
            mapping = preprocessing_dict[outer][inner]
            for key in list(mapping):
                mapping[int(key)] = mapping.pop(key)
        return estimator, preprocessing_dict
