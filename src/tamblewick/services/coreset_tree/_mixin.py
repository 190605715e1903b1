"""The mixins from which the model-specific tree services are assembled.

A service lists some of these classes in front of `CoresetTreeService`; the standard
method resolution order decides whose method or class attribute it uses. The supervised
mixin fixes the public build signatures and forwards every call to the front class; the
classification mixin replaces the front class's queries and calls its protected
members. The resampling, refinement and estimation classes are declared here and gain
their methods with the boosted-tree training and the estimators.
"""

from __future__ import annotations

import os  # noqa: F401  (named by the annotation texts)
import warnings
from pathlib import Path  # noqa: F401  (named by the annotation texts)
from typing import Any, Callable, Dict, Iterable, Iterator, List, Union  # noqa: F401

import numpy as np  # noqa: F401  (named by the annotation texts)
import pandas as pd

from tamblewick._argcheck import check_arg_type
from tamblewick.data.autoprep import _to_double
from tamblewick.services.coreset_tree._base import CoresetTreeService  # noqa: F401
from tamblewick.utils import telemetry

_EXPECTED_RESULT = "Expected %s, got %.200s"


def _checked_dict(value):
    """`value` when it is exactly a dict or None; anything else is refused."""
    if value is None or type(value) is dict:
        return value
    raise TypeError(_EXPECTED_RESULT % ("dict", type(value).__name__))


def _check_build_options(n_jobs, verbose) -> None:
    check_arg_type("n_jobs", n_jobs, int, allow_none=True)
    check_arg_type("verbose", verbose, int)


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
        sparse_threshold = _to_double(sparse_threshold)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        self._requires_tree()
        result = self._get_tree_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, inverse_class_weight=inverse_class_weight)
        if save_path:
            # The file holds the coreset returned, whatever its form; the front turns a
            # result without frames into its frame form.
            self._save_coreset(save_path, tree_idx=tree_idx, level=level,
                               preprocessing_stage=preprocessing_stage,
                               with_index=with_index, coreset_data=result)
        return _checked_dict(result)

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
        sparse_threshold = _to_double(sparse_threshold)
        validation_size = _to_double(validation_size)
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


class ResampleMixin:
    pass


class RefinementMixin:
    pass


class EstimationMixin:
    _estimator_types: List[str] = []
