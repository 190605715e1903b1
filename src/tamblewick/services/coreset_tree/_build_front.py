"""The build front of the model services: the supervised and unsupervised mixins that
fix the public build signatures of the tree services and check their arguments before
forwarding to `CoresetTreeService`."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Union

import pandas as pd

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.services.coreset_tree._base import (
    CoresetTreeService,
)
from tamblewick.services.coreset_tree._base import (
    check_build_options as _check_build_options,
)
from tamblewick.utils import telemetry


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
        return checked_result(super().build_from_file_insights(
            file_paths=file_path, reader_f=reader_f, target_file_path=target_file_path,
            reader_kwargs=reader_kwargs,
            reader_chunk_size_param_name=reader_chunk_size_param_name), dict)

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
        return checked_result(super().build_from_df_insights(
            datasets=datasets, target_datasets=target_datasets), dict)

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
        return checked_result(super().build_insights(X=X, y=y), dict)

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
