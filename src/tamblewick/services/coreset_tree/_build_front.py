"""The build front of the tree services: the build operations that every tree service
exposes, each declared once with its signature, checks and help text, and the
supervision mixins; a supervised service narrows the two builds whose targets it cannot
do without."""

from __future__ import annotations

import contextlib
import copy as copy_module
import inspect
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Union

import numpy as np
import pandas as pd

from tamblewick._argcheck import checked_result, declared, with_required
from tamblewick._parameters import N_JOBS, VERBOSE
from tamblewick.common import resolve_n_jobs
from tamblewick.core.tree.utils import calc_chunks_params
from tamblewick.data._manager_intake import user_labels
from tamblewick.utils import telemetry

if TYPE_CHECKING:  # the builds' result; _base binds it here once it is defined, so that
    # typing.get_type_hints resolves the annotations at run time too
    from tamblewick.services.coreset_tree._base import CoresetTreeService


@contextlib.contextmanager
def _rows_of_the_call(service, data) -> Iterator[None]:
    """The number of rows that a build brings, while it runs, when the data in hand tell
    it (a frame or an array, or a list of them), so that the progress lines can give
    the number of chunks; a stream of unknown length leaves it unknown."""
    data_manager = getattr(service, "data_manager", None)
    if data_manager is None:  # nothing prints progress
        yield
        return
    parts = data if isinstance(data, list) else [data]
    rows = None
    if all(isinstance(part, (pd.DataFrame, np.ndarray)) and np.ndim(part) == 2
           for part in parts):
        rows = sum(len(part) for part in parts)
    data_manager.build_rows = rows
    try:
        yield
    finally:
        data_manager.build_rows = None


_BUILD_ONCE_MESSAGE = "build() can be called only once; use partial_build() to add data"


class CoresetTreeBuildFront:
    """The build and insight operations of the tree services' front class: they check
    the call, then hand the data to the service foundation's intake roads, which feed
    the front class's trees."""

    def _check_first_build(self, partial: bool) -> bool:
        if not partial and self.trees:
            raise ValueError(_BUILD_ONCE_MESSAGE)
        return partial and bool(self.trees)

    # The checks of the build family, one table per road: the data arguments, `seq`,
    # `copy` and `reader_f` are handed on as given.
    _BUILD_CHECKS = {"n_jobs": N_JOBS, "verbose": VERBOSE}
    _FILE_CHECKS = {"reader_kwargs": (dict, None), "reader_chunk_size_param_name": (str, None),
                    "local_copy_dir": (str, None), **_BUILD_CHECKS}
    _DATABRICKS_CHECKS = {"catalog": (str, None), "schema": (str, None),
                          "http_path": (str, None), **_BUILD_CHECKS}

    @telemetry
    @declared(_BUILD_CHECKS)
    def build(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> CoresetTreeService:
        """Create a coreset tree from the parameters X, y, indices and props (properties).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            X: an array or an iterator of arrays of features.
            y: an array or an iterator of arrays of targets; required by the supervised
                services.
            sample_weight: an array or an iterator of arrays of instance weights.
            indices: an array or an iterator of arrays of indices of X.
            props: an array or an iterator of arrays of properties. They are not used to
                compute the coreset or to train the model, but `filter_out_samples` can
                act on them and `get_cleaning_samples`' `select_from_function` can use
                them.
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            copy: False lets the build (and later `update_targets` or
                `update_features`) change the input data; True copies it first, at the
                cost of memory.
            n_jobs: the number of parallel jobs of the build: None or -1 is the number
                of CPUs, a positive count that many parallel jobs, both within the
                process's thread limit (set_max_threads, the OpenMP limit and the usable
                cores).
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build`), or data that cannot be
                read.
        """
        return self._build_rows(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_BUILD_CHECKS)
    def partial_build(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> CoresetTreeService:
        """Add new samples to a coreset tree from parameters X, y, indices and props (properties).

        Before any build it builds the tree. The parameters are those of `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: data that cannot be read or that does not match the tree's.
        """
        return self._build_rows(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                n_jobs=n_jobs, verbose=verbose, partial=True)

    def _build_rows(self, X, y, sample_weight, indices, props, *, seq, copy, n_jobs,
                    verbose, partial):
        resolve_n_jobs(n_jobs)  # refused before the data are looked at
        partial = self._check_first_build(partial)
        if isinstance(y, (pd.Series, pd.Categorical)):
            # A pandas target of one dataset is taken as the array of its labels.
            y = user_labels(y)
        with _rows_of_the_call(self, X):
            self._build(self._convert_build_params(X, y, indices, sample_weight, props),
                        copy=copy, sequence=seq, n_jobs=n_jobs, verbose=verbose,
                        partial=partial)
        return self

    @telemetry
    @declared(_BUILD_CHECKS)
    def build_from_df(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series] = None,  # noqa: E501
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> CoresetTreeService:
        """Create a coreset tree from pandas DataFrame(s).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            datasets: a DataFrame or an iterator of DataFrames holding the features and
                possibly the targets and indices.
            target_datasets: the same, with one column, when features and target are
                split.
            seq, copy, n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_df`), or frames that
                cannot be read.
        """
        return self._build_frames(datasets, target_datasets, seq=seq, copy=copy,
                                  n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_BUILD_CHECKS)
    def partial_build_from_df(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None,
        *,
        seq: Any = None,
        copy: bool = False,
        n_jobs: int = None,
        verbose: int = 1,
    ) -> CoresetTreeService:
        """Add new samples to a coreset tree based on the pandas DataFrame iterator.

        Before any build it builds the tree. The parameters are those of
        `build_from_df`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: frames that cannot be read or that do not match the tree's.
        """
        return self._build_frames(datasets, target_datasets, seq=seq, copy=copy,
                                  n_jobs=n_jobs, verbose=verbose, partial=True)

    def _build_frames(self, datasets, target_datasets, *, seq, copy, n_jobs, verbose,
                      partial):
        resolve_n_jobs(n_jobs)
        partial = self._check_first_build(partial)
        with _rows_of_the_call(self, datasets):
            self._build_from_df(datasets, target_datasets, copy=copy, seq=seq,
                                n_jobs=n_jobs, verbose=verbose, partial=partial)
        return self

    @telemetry
    @declared(_FILE_CHECKS)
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
    ) -> CoresetTreeService:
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
            seq, n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_file`), or files that
                cannot be read.
        """
        return self._build_files(file_path, target_file_path, reader_f=reader_f,
                                 reader_kwargs=reader_kwargs,
                                 reader_chunk_size_param_name=reader_chunk_size_param_name,
                                 local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                 verbose=verbose, partial=False)

    @telemetry
    @declared(_FILE_CHECKS)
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
    ) -> CoresetTreeService:
        """Add new samples to a coreset tree based on data taken from local storage.

        Before any build it builds the tree. The parameters are those of
        `build_from_file`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: files that cannot be read or that do not match the tree's.
        """
        return self._build_files(file_path, target_file_path, reader_f=reader_f,
                                 reader_kwargs=reader_kwargs,
                                 reader_chunk_size_param_name=reader_chunk_size_param_name,
                                 local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                 verbose=verbose, partial=True)

    def _build_files(self, file_path, target_file_path, *, reader_chunk_size_param_name,
                     partial, **options):
        resolve_n_jobs(options.get("n_jobs"))
        partial = self._check_first_build(partial)
        if reader_chunk_size_param_name is not None:
            options["reader_chunk_size_param_name"] = reader_chunk_size_param_name
        self._build_from_file(file_path, target_file_path, partial=partial, **options)
        return self

    @telemetry
    @declared(_DATABRICKS_CHECKS)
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
    ) -> CoresetTreeService:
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
            seq: as in `build`.
            local_copy_dir: the directory where a local copy of the query result is
                saved, or loaded from when it exists.
            n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_databricks`).
        """
        return self._build_queries(query, target_query, catalog=catalog, schema=schema,
                                   http_path=http_path, seq=seq, local_copy_dir=local_copy_dir,
                                   n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_DATABRICKS_CHECKS)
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
    ) -> CoresetTreeService:
        """Add new samples to a coreset tree from a Databricks SQL query.

        Before any build it builds the tree. The parameters are those of
        `build_from_databricks`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
        """
        return self._build_queries(query, target_query, catalog=catalog, schema=schema,
                                   http_path=http_path, seq=seq, local_copy_dir=local_copy_dir,
                                   n_jobs=n_jobs, verbose=verbose, partial=True)

    def _build_queries(self, query, target_query, *, partial, **options):
        resolve_n_jobs(options.get("n_jobs"))
        partial = self._check_first_build(partial)
        self._build_from_databricks(query, target_query, partial=partial, **options)
        return self

    # --- insights ---------------------------------------------------------------------

    @telemetry
    def build_insights(
        self,
        X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
    ) -> Dict:
        """Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build`. Nothing is built: the
        service and its data stay as they are.

        Returns:
            Insights into the Coreset tree build function: "n_instances",
            "n_features", "n_classes", "chunk_size", "chunk_size_source",
            "coreset_size" and "n_chunks".
        """
        return self._insights(lambda probe: probe._build(
            probe._convert_build_params(X, y, None), partial=False))

    @telemetry
    def build_from_df_insights(
        self,
        datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None,
    ) -> Dict:
        """Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build_from_df`. Nothing is
        built.

        Returns:
            Insights into the Coreset tree build function (the keys of
            `build_insights`).
        """
        return self._insights(lambda probe: probe._build_from_df(
            datasets, target_datasets, partial=False))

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

        The data is given in the same format as for `build_from_file`. Nothing is
        built.

        Returns:
            Insights into the Coreset tree build function (the keys of
            `build_insights`).
        """
        return self._file_insights(file_path, target_file_path, reader_f, reader_kwargs,
                                   reader_chunk_size_param_name)

    def _file_insights(self, paths, target_paths, reader_f, reader_kwargs,
                       reader_chunk_size_param_name) -> dict:
        extra = {}
        if reader_chunk_size_param_name is not None:
            extra["reader_chunk_size_param_name"] = reader_chunk_size_param_name
        return self._insights(lambda probe: probe._build_from_file(
            paths, target_paths, reader_f=reader_f, reader_kwargs=reader_kwargs,
            partial=False, **extra))

    def _insights(self, road) -> dict:
        """What a build of the data would find and choose, read by a service of the same
        parameters that builds nothing, so this service and its data stay untouched."""
        settings = dict(
            data_params=copy_module.deepcopy(self.data_manager.data_params),
            n_instances=self.params["n_instances"], max_memory_gb=self.max_memory_gb,
            n_classes=self.params["n_classes"], optimized_for=self.optimized_for,
            chunk_size=self.chunk_size, chunk_by=self.chunk_by,
            data_tuning_params=copy_module.deepcopy(self.params["data_tuning_params"]),
            coreset_params=copy_module.deepcopy(self.coreset_params),
            working_directory=self.working_directory)
        # Services without classes (regression, PCA) refuse an n_classes keyword.
        accepted = inspect.signature(type(self).__init__).parameters
        if not any(p.kind is p.VAR_KEYWORD for p in accepted.values()):
            settings = {k: v for k, v in settings.items() if k in accepted}
        probe = type(self)(**settings)
        probe._insight_counts = {"n_instances": 0}
        try:
            road(probe)
            return checked_result(probe._chunk_insights(), dict)
        finally:
            probe._cleanup()

    def _count_for_insights(self, datasets) -> None:
        counts = self._insight_counts
        classes = set()
        for dataset in datasets:
            counts["n_instances"] += len(dataset.ind)
            counts["n_features"] = np.shape(dataset.X)[1]
            if dataset.y is not None and self.is_classification:
                classes.update(np.unique(np.asarray(dataset.y)).tolist())
        counts["n_classes"] = len(classes) if classes else None

    def _chunk_insights(self) -> dict:
        counts = self._insight_counts
        tuning = self.params["data_tuning_params"]
        coreset_size = tuning.coreset_size[0]
        class_size = getattr(tuning, "class_size", [None])[0]
        chunk_size = self.chunk_size.get(self.optimized_for[0]) if isinstance(
            self.chunk_size, dict) else self.chunk_size
        chunk_size, sizes, how = calc_chunks_params(
            chunk_size=chunk_size, coreset_size=coreset_size,
            n_instances=self.params["n_instances"] or counts["n_instances"],
            buffer_size=counts["n_instances"], n_features=counts.get("n_features"),
            n_classes=counts.get("n_classes") or self.params["n_classes"],
            max_memory_gb=self.max_memory_gb, class_size_exists=class_size is not None)
        n_chunks = (int(np.ceil(counts["n_instances"] / chunk_size))
                    if chunk_size and chunk_size > 0 else 1)
        return {**counts, "chunk_size": chunk_size, "chunk_size_source": how["source"],
                "coreset_size": sizes, "n_chunks": n_chunks}


class CoresetTreeServiceUnsupervisedMixin:
    _is_supervised = False
    _is_classification = False

    # The unsupervised services keep the file-insights signature they have always had
    # (paths as `file_paths`, the reader second), so callers' keywords keep working.
    @telemetry
    def build_from_file_insights(
        self,
        file_paths: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        reader_f=pd.read_csv,
        target_file_path=None,
        reader_kwargs=None,
        reader_chunk_size_param_name=None,
    ) -> Dict:
        return self._file_insights(file_paths, target_file_path, reader_f, reader_kwargs,
                                   reader_chunk_size_param_name)

    build_from_file_insights.__doc__ = CoresetTreeBuildFront.build_from_file_insights.__doc__


class CoresetTreeServiceSupervisedMixin:
    _is_supervised = True

    # The front's own operations, with `y` required: a supervised tree without targets
    # could only fail later, inside the coreset.
    build = with_required(CoresetTreeBuildFront.build, "y")
    partial_build = with_required(CoresetTreeBuildFront.partial_build, "y")
