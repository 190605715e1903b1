"""The front class of every tree service: it owns the coreset trees (one per data-tuning
combination), builds and extends them, answers the coreset queries, forwards the
updates and the presentation to every tree, fits and predicts, saves and loads."""

from __future__ import annotations

import copy as copy_module
import itertools
import os
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.base import BaseEstimator

from tamblewick._argcheck import REAL, check_arg_type, declared
from tamblewick.core.arraykit import to_plain
from tamblewick.core.tree._help import filled_help
from tamblewick.core.tree._queries import data_mix_threshold
from tamblewick.core.tree.common import BUFFER_NODE_ID, TrainingNodePosition, TreeOptimizedFor
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.data import DataParams
from tamblewick.data.helpers import _get_inf_nan_indexes
from tamblewick.services._service_foundation import CoresetServiceBase, DataManagerT
from tamblewick.services.common import CoresetParams, DataTuningParams, PreprocessingParams
from tamblewick.services.coreset_tree import _encoding, _tree_store, _validation
from tamblewick.services.coreset_tree._build_front import CoresetTreeBuildFront
from tamblewick.services.helpers import model_class_reference, resolve_model_class
from tamblewick.utils import telemetry, user_warning

_NO_TREE_MESSAGE = "The coreset tree has not been built yet. Call build() first."
PREPROCESSING_STAGES = ("original", "user", "auto")
_EMPTY_RANGE_WARNING = (
    "No chunk of the tree lies inside the sequence range from {seq_from} to {seq_to}, so "
    "the coreset is empty: a chunk is taken only when all its rows lie inside the range "
    "(or the share `data_mix_threshold` of the configuration). Chunk by the sequence "
    "column (\"chunk_by\": True in the data parameters' `seq_column`, with a "
    "`granularity` no coarser than the ranges you ask for) so that the chunks follow the "
    "sequence.")
# At most this many sample indices are named in an error.
_NAMED_AT_MOST = 10


def check_preprocessing_stage(stage) -> None:
    """A stage must be one of the three that exist: any other text would silently give
    the rows of the "user" stage."""
    if stage is not None and not (isinstance(stage, str) and stage in PREPROCESSING_STAGES):
        raise ValueError("`preprocessing_stage` must be one of "
                         f"{', '.join(map(repr, PREPROCESSING_STAGES))} or None; got {stage!r}")


def calc_blas_limits(n_jobs=None) -> int:
    """The BLAS thread count of one of `n_jobs` parallel tasks; the CPU count means no
    limit."""
    cpu = os.cpu_count() or 1
    if n_jobs is None or n_jobs == -1:
        return 1
    if n_jobs in (0, 1):
        return cpu
    return max(1, cpu // n_jobs)


def _checked_ratio(ratio) -> float:
    if ratio is None:
        return 0.0
    if isinstance(ratio, bool) or not isinstance(ratio, (int, float, np.integer, np.floating)) \
            or not 0 <= ratio <= 1:
        raise ValueError(f"chunk_sample_ratio must be a number between 0 and 1, got {ratio!r}")
    return float(ratio)


def _checked_chunk_size(chunk_size):
    """A chunk size is None (worked out from the data), 0 (a leaf per dataset), -1 (one
    node over all rows) or a positive number of rows, also per goal in a mapping: any
    other negative number would build nothing and say nothing."""
    sizes = chunk_size.items() if isinstance(chunk_size, dict) else [(None, chunk_size)]
    for goal, size in sizes:
        if isinstance(size, (int, np.integer)) and not isinstance(size, bool) and size < -1:
            where = "" if goal is None else f" for {goal!r}"
            raise ValueError(f"`chunk_size`{where} must be a positive number of rows, 0 (a "
                             f"leaf per dataset), -1 (one node over all rows) or None; "
                             f"got {size}")
    return chunk_size


def _missing_target_positions(y: np.ndarray) -> list:
    """The ascending positions of the targets that the build counts as missing: NaN, an
    infinity or None (and pandas' missing markers in an object array)."""
    positions = {int(p) for p in _get_inf_nan_indexes(y)}
    if y.dtype.kind == "O":
        positions.update(np.flatnonzero(pd.isna(y)).tolist())
    return sorted(positions)


def _check_new_targets(service, indices, y) -> None:
    """New targets are refused where the tree would store a wrong one: a missing target
    (a classifier's integer labels would hold it as a huge negative number, and the
    build leaves such rows out), or a text label where the labels are numbers."""
    y = np.asarray(y)
    if y.ndim != 1 or len(y) != len(indices):
        return  # the tree names the mismatch
    ids = np.asarray(indices)
    missing = _missing_target_positions(y)
    if missing:
        named = ids[missing[:_NAMED_AT_MOST]].tolist()
        more = f" and {len(missing) - len(named)} more" if len(missing) > len(named) else ""
        raise ValueError(f"update_targets got no target for the samples {named}{more}: a "
                         "target may not be missing (None, NaN or an infinity); remove the "
                         "samples instead")
    internal = service.data_manager.data_params_internal
    classes = list(internal.classes_seen_ or [])
    if not service.is_classification or internal.y_mixed_types or not classes:
        return
    for position, label in enumerate(y.tolist()):
        if isinstance(label, (str, bytes)):
            raise ValueError(f"update_targets got the label {label!r} for sample "
                             f"{ids[position].item()!r}: the service's labels are numbers "
                             f"(classes {classes})")


def _counting_missing_targets(datasets, counter: list):
    """The datasets as they come, counting into `counter[0]` the rows whose target is
    missing."""
    for dataset in datasets:
        y = dataset[2]
        if y is not None:
            counter[0] += len(_missing_target_positions(np.asarray(y)))
        yield dataset


def _tree_streams(stream, n_trees: int):
    """One stream per tree. A single tree takes the stream itself: a tee would keep a
    block of datasets alive behind its one reader, so that a build from a file held many
    chunks of rows at once. Several trees read the stream one after another, so the
    tee keeps for the later ones what the first has read."""
    if n_trees == 1:
        return [stream]
    return itertools.tee(stream, n_trees)


def _not_yet(name: str):
    raise NotImplementedError(f"{name} is not available yet")


# The checks of the coreset queries: reals are converted, the indices taken as they are.
CORESET_CHECKS = {"tree_idx": (int,), "level": (int,), "sparse_threshold": (REAL,)}


def public_coreset(service, *, tree_idx, level, seq_from, seq_to, preprocessing_stage,
                   sparse_threshold, as_df, with_index, save_path, **query) -> dict:
    """The query behind the public `get_coreset` of every service, its arguments
    checked by the caller's table; `query` adds the classification services' keywords."""
    service._requires_tree()
    result = service._get_tree_coreset(
        tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
        preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
        as_df=as_df, with_index=with_index, **query)
    if save_path:
        # The file holds the coreset returned, whatever its form; a result without
        # frames is turned into its frame form.
        service._save_coreset(save_path, tree_idx=tree_idx, level=level,
                              preprocessing_stage=preprocessing_stage,
                              with_index=with_index, coreset_data=result)
    return result


class CoresetTreeService(CoresetTreeBuildFront, CoresetServiceBase):
    """Front class of the tree services: a tree of coresets per data-tuning combination."""

    user_set_model = False

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        n_instances: int = None,
        max_memory_gb: int = None,
        n_classes: int = None,
        optimized_for: Union[str, list] = TreeOptimizedFor.training,
        chunk_size: Union[int, dict] = None,
        chunk_by=None,
        data_tuning_params: Union[DataTuningParams, dict] = None,
        coreset_params: Union[CoresetParams, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        node_train_function=None,
        node_train_function_params: dict = None,
        node_metadata_func=None,
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        _checked_chunk_size(chunk_size)
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        goals = self._goal_records(coreset_params)
        super().__init__(
            data_manager=data_manager, data_params=data_params,
            data_tuning_params=data_tuning_params, coreset_params=goals["training"],
            working_directory=working_directory, cache_dir=cache_dir, chunk_by=chunk_by)
        self.coreset_params = goals
        self.params["coreset_params"] = goals
        self.params.update(
            n_instances=n_instances, max_memory_gb=max_memory_gb, n_classes=n_classes,
            optimized_for=optimized_for, chunk_size=chunk_size,
            node_train_function_params=node_train_function_params,
            chunk_sample_ratio=chunk_sample_ratio)
        if model_cls is not None:
            self.model_cls = model_cls
        self.optimized_for = TreeOptimizedFor.check(optimized_for)
        self.chunk_size = chunk_size
        self.max_memory_gb = max_memory_gb
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.chunk_sample_ratio = _checked_ratio(chunk_sample_ratio)
        self.save_all = False
        self.data_manager.node_metadata_func = node_metadata_func
        self.data_manager.n_instances = n_instances
        self.data_manager.n_classes = n_classes
        self.trees = []
        self.fit_params = {}
        self.preprocessing_info = None

    def _encoder_random_state(self) -> Optional[int]:
        """The seed of the encodings fitted on coresets (for a fit, a coreset query):
        the training coresets' seed, as the trees' own preprocessing takes theirs."""
        return getattr((self.coreset_params or {}).get("training"), "random_state", None)

    def _goal_records(self, coreset_params) -> Dict[str, CoresetParams]:
        """One coreset-parameter record per optimisation goal; a load hands back the
        mapping keyed by goal that a save wrote."""
        if isinstance(coreset_params, dict) and set(coreset_params) <= {"training", "cleaning"} \
                and coreset_params:
            records = {goal: self._as_record(value) for goal, value in coreset_params.items()}
            records.setdefault("training", self.coreset_params_cls())
            records.setdefault("cleaning", copy_module.deepcopy(records["training"]))
            return records
        record = self._as_record(coreset_params)
        return {"training": record, "cleaning": copy_module.deepcopy(record)}

    def _as_record(self, value) -> CoresetParams:
        if value is None:
            return self.coreset_params_cls()
        if isinstance(value, dict):
            return self.coreset_params_cls(**value)
        return value

    @property
    def sample_all(self):
        """The classes all of whose samples are kept, as the data-tuning parameters say
        (None when there are none)."""
        # Read from the data-tuning record, so that the saved constructor keywords hold
        # nothing the constructor does not take.
        return getattr(self.params["data_tuning_params"], "sample_all", None)

    @property
    def tree(self) -> Optional[CoresetTree]:
        """The first coreset tree (that of data-tuning combination 0), or None before
        a build."""
        return self.trees[0] if self.trees else None

    # --- building ---------------------------------------------------------------------

    def _new_trees(self, chunk_by):
        """The trees of a first build; `chunk_by` is the build's resolved chunk key (the
        service's own, or the sequence column's)."""
        trees = []
        # Rows split by a key make one chunk per key value, whatever its size.
        chunk_size = 0 if chunk_by else self.chunk_size
        for goal in self.optimized_for:
            size = chunk_size.get(goal) if isinstance(chunk_size, dict) else chunk_size
            for sample_params in self.params["data_tuning_params"].create_sample_params():
                trees.append(CoresetTree(
                    coreset_cls=self.coreset_cls, sample_params=sample_params,
                    chunk_size=size, coreset_params=self.coreset_params[goal].to_dict(),
                    data_manager=self.data_manager, optimized_for=goal,
                    model_train_function=self.node_train_function,
                    model_train_function_params=self.node_train_function_params,
                    max_memory_gb=self.max_memory_gb, save_all=self.save_all,
                    # A parent then joins its children's estimation state, so that an
                    # estimator taken from a high level speaks for all the rows below.
                    build_w_estimation=(goal == TreeOptimizedFor.training
                                        and getattr(self, "build_w_estimation", False)),
                    ))
        for tree in trees:
            tree.chunk_sample_ratio = self.chunk_sample_ratio
        return trees

    def _build_internal(self, datasets, partial: bool = False, n_jobs=None, verbose=None,
                        **build_params):
        if getattr(self, "_insight_counts", None) is not None:
            self._count_for_insights(datasets)
            return
        if n_jobs is not None:
            self.data_manager.n_jobs = n_jobs
        if verbose is not None:
            self.data_manager.verbose = verbose
        untargeted = [0]
        datasets = _counting_missing_targets(iter(datasets), untargeted) \
            if self.is_supervised else iter(datasets)
        # The first dataset is drawn before any tree changes, so input that fails at once
        # leaves the trees as they were.
        stream = itertools.chain([next(datasets)], datasets)
        if partial and self.trees:
            # Each tree feeds its buffer's rows in again ahead of the new ones.
            for tree, tree_stream in zip(self.trees, _tree_streams(stream, len(self.trees))):
                tree.partial_build(tree_stream)
            self.data_manager.commit()
        else:
            trees = self._new_trees(build_params.get("chunk_by", self.chunk_by))
            for tree, tree_stream in zip(trees, _tree_streams(stream, len(trees))):
                tree.build(tree_stream)
            self.data_manager.commit()
            self.trees = trees
        if untargeted[0]:
            # Each chunk leaves such rows out on its own; the caller hears it once.
            user_warning(f"{untargeted[0]} rows have no target (a missing or infinite "
                         "value) and were left out of the build")

    # --- queries ----------------------------------------------------------------------

    def _requires_tree(self) -> None:
        if not self.trees or all(tree.is_empty() for tree in self.trees):
            raise ValueError(_NO_TREE_MESSAGE)

    def _tree_at(self, tree_idx: int) -> CoresetTree:
        """The tree of `tree_idx`; a negative index is refused rather than counted from
        the end, so that -1 never stands for the last tree."""
        check_arg_type("tree_idx", tree_idx, int)
        n_trees = len(self.trees)
        if not 0 <= tree_idx < n_trees:
            allowed = ("0, the service's only tree" if n_trees == 1 else
                       f"from 0 to {n_trees - 1}, one of the service's {n_trees} trees")
            raise ValueError(f"`tree_idx` must be {allowed}; got {tree_idx}")
        return self.trees[tree_idx]

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=None, purpose=None, **params):
        self._requires_tree()
        tree = self._tree_at(tree_idx)
        result = tree.get_coreset(
            level, inverse_class_weight=True if inverse_class_weight is None
            else inverse_class_weight, seq_from=seq_from, seq_to=seq_to, purpose=purpose)
        if (seq_from is not None or seq_to is not None) and not len(result["ind"]):
            # Only whole nodes are taken for a range: say why nothing came back.
            user_warning(_EMPTY_RANGE_WARNING.format(seq_from=seq_from, seq_to=seq_to))
        return result

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False):
        check_preprocessing_stage(preprocessing_stage)
        result = self._get_coreset_internal(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            inverse_class_weight=inverse_class_weight)
        preprocessing = PreprocessingParams()
        columns = self.data_manager.features_cols
        if preprocessing_stage == "original":
            result["X"] = self.data_manager.get_orig_by_index(result["ind"])
        elif preprocessing_stage == "auto":
            processed, preprocessing, columns = self._apply_auto_processing(
                ind=result["ind"], X=result["X"], w=result["w"], y=result.get("y"),
                sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=False, allow_drop_rows=True)
            # Rows without a target or with missing values may have gone: every per-row
            # entry follows the rows kept.
            kept = processed["positions"]
            result["ind"] = processed["ind_processed"]
            result["X"] = processed["X_processed"]
            result["w"] = processed["w_processed"]
            if "y" in result:
                result["y"] = processed["y_processed"]
            if result.get("props") is not None and len(result["props"]):
                result["props"] = np.asarray(result["props"])[kept]
        result["features_out"] = list(columns) if preprocessing_stage == "auto" else None
        if as_df:
            X = result["X"]
            if sparse.issparse(X):
                frame = pd.DataFrame.sparse.from_spmatrix(X, columns=list(columns))
            else:
                frame = pd.DataFrame(X, columns=list(columns))
            if with_index and preprocessing_stage == "auto":
                frame.insert(0, self.data_manager.index_col, np.asarray(result["ind"]))
            result["X"] = frame
        if return_preprocessing:
            result["preprocessing"] = preprocessing
        return result

    def _save_coreset(self, save_path, *, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None) -> None:
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(
                tree_idx=tree_idx, level=level, preprocessing_stage=preprocessing_stage,
                with_index=with_index, as_df=True)
        X = coreset_data["X"]
        frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
            np.asarray(X), columns=self.data_manager.features_cols)
        frame.insert(0, self.data_manager.index_col, np.asarray(coreset_data["ind"]))
        if coreset_data.get("y") is not None:
            frame[self.data_manager.target_col or "y"] = np.asarray(coreset_data["y"])
        frame["w"] = np.asarray(coreset_data["w"])
        self.storage_router.dump_bytes(frame.to_csv(index=False).encode(), str(save_path))

    @telemetry
    @declared(CORESET_CHECKS)
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None,
                    preprocessing_stage: Union[str, None] = "user",
                    sparse_threshold: float = 0.01, as_df: bool = False,
                    with_index: bool = False,
                    save_path: Union[str, os.PathLike] = None) -> dict:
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
            save_path: where to save the coreset, a local path or a path on AWS S3,
                Google Cloud Storage or Azure Storage.

        Returns:
            A dictionary with "ind", "X", "y" (supervised services), "w",
            "n_represents", "features_out" (the output feature names with "auto", else
            None) and "props".

        Raises:
            TypeError: `tree_idx` or `level` not an int, or `sparse_threshold` not a
                number.
            ValueError: no tree built yet, or a `tree_idx` or `preprocessing_stage` that
                does not exist.
        """
        return public_coreset(
            self, tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, save_path=save_path)

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        return self._cleaning_tree().get_cleaning_samples(
            size=size, class_size=class_size, classes=classes, sample_all=sample_all,
            ignore_indices=ignore_indices, select_from_indices=select_from_indices,
            select_from_function=select_from_function, ignore_seen_samples=ignore_seen_samples)

    def _cleaning_tree(self):
        for tree in self.trees:
            if tree.is_optimized_for_cleaning:
                return tree
        return self.trees[0]

    def _get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                        validation_method="cross validation",
                                        preprocessing_stage="user", sparse_threshold=0.01,
                                        validation_size=0.2, seq_train_from=None,
                                        seq_train_to=None, seq_validate_from=None,
                                        seq_validate_to=None, inverse_class_weight=True,
                                        as_df=True) -> dict:
        """The splits of a validation as rows (training rows of all folds, then their
        validation rows) with a fold iterator over them, for outside searches."""
        return _validation.hyperparameter_tuning_data(
            self, tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            validation_size=validation_size, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df)

    def get_max_level(self) -> int:
        """The number of the leaf level, counted from the head of the tree (0): the
        deepest level `get_coreset` and `fit` can draw from. The tree is the one the last
        fit trained on, else tree 0."""
        return self.trees[self.fit_params.get("tree_idx", 0)].get_max_level()

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level) -> int:
        nodes, _, _, buffer_node = self.trees[tree_idx].get_all_nodes_at_some_generalised_level(
            level)
        total = sum(len(node.indexes) for node in nodes if node is not None)
        return total + (0 if buffer_node is None else len(buffer_node.indexes))

    def _get_tree_heads(self) -> dict:
        return self.trees[self.fit_params.get("tree_idx", 0)]._get_tree_heads()

    # --- updates and presentation: forwarded to every tree -----------------------------

    def _each_tree(self, name: str, *args, **kwargs):
        self._requires_tree()
        return [getattr(tree, name)(*args, **kwargs) for tree in self.trees]

    @filled_help
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Remove samples from every tree and from the stored data, and repair the trees.

        The rows are marked removed in the data manager's file, not erased from it: see
        the user guide's page on removing rows for a save that holds no removed row.

        Parameters:
            indices: the indices of the samples to remove.
            {force levels}
            force_do_nothing: only mark the nodes concerned as dirty, to be repaired
                later by `update_dirty`.

        Raises:
            ValueError: no tree built yet, or an index the trees hold no live sample for.
            {force level errors}
        """
        self._each_tree("remove_samples", indices, force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_targets(self, indices, y, force_resample_all=None,
                       force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the targets of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            y: their new targets, in the order of `indices`; none may be missing.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: a service without a target, no tree built yet, a missing target
                (None, NaN or an infinity), or a text label for a classifier whose
                labels are numbers.
            {force level errors}
        """
        if not self.is_supervised:
            raise ValueError(f"{type(self).__name__} has no target: update_targets applies "
                             "to the services built with one")
        self._requires_tree()
        _check_new_targets(self, indices, y)
        self._each_tree("update_targets", indices, y, force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the features of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            X: their new features, one row per index; an infinite value is a missing
                value, as at the build.
            feature_names: the names of the columns of `X` when it holds only some of
                the features (the others keep their stored values); None when it holds
                them all.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet, or some columns given for samples that are
                not stored.
            {force level errors}
        """
        all_names = list(self.data_manager.features_cols)
        X = _encoding.infinities_as_missing(np.asarray(X))
        if feature_names is not None and list(feature_names) != all_names:
            # A partial set of columns: the stored rows, in the caller's order, with the
            # named columns overwritten.
            indices = np.asarray(indices)
            stored = self.data_manager.get_by_index(indices)
            missing = np.setdiff1d(indices, np.asarray(stored.ind))
            if len(missing):
                raise ValueError("update_features with some of the columns needs the stored "
                                 f"rows; these samples are not stored: {missing.tolist()}")
            order = np.argsort(stored.ind, kind="stable")
            positions = order[np.searchsorted(stored.ind, indices, sorter=order)]
            X_full = np.array(stored.X, dtype=np.float64)[positions]
            for j, name in enumerate(feature_names):
                X_full[:, all_names.index(name)] = X[:, j]
            X = X_full
        self._each_tree("update_features", indices, X, all_names,
                        force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def filter_out_samples(self, filter_function, force_resample_all=None,
                           force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove the stored samples that `filter_function` chooses, from every tree,
        and repair the trees.

        Parameters:
            filter_function: a function of (indices, X, y, props) of the stored samples
                that returns the indices to remove, or a mask of them.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet.
            {force level errors}
        """
        self._each_tree("filter_out_samples", filter_function,
                        force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_dirty(self, force_resample_all=None, force_sensitivity_recalc=None):
        """Repair what earlier updates left dirty (those called with
        `force_do_nothing`), in every tree.

        Parameters:
            {force levels}

        Raises:
            ValueError: no tree built yet.
            {force level errors}
        """
        self._each_tree("update_dirty", force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc)

    def is_dirty(self) -> bool:
        """Whether any tree holds nodes that updates left to repair (see
        `update_dirty`).

        Raises:
            ValueError: no tree built yet.
        """
        return any(self._each_tree("is_dirty"))

    def set_seen_indication(self, seen_flag=True, indices=None):
        """Mark samples as seen (or, with a false `seen_flag`, as unseen) in every
        tree, for the cleaning queries' `ignore_seen_samples`.

        Parameters:
            seen_flag: True marks the samples seen, False unseen.
            indices: the samples to mark; None marks every sample.

        Raises:
            ValueError: no tree built yet.
        """
        self._each_tree("set_seen_indication", seen_flag, indices)

    def explain(self, X, model_scoring_function):
        """Explain the model's answer for one unlabeled example through each tree: the
        path of nodes whose models (`node_train_function`) score it.

        Parameters:
            X: the example, one row of features.
            model_scoring_function: a function of (X, a node's model) that returns a
                score, 0 or more; the path follows the best-scoring nodes.

        Returns:
            Per tree: the chosen leaf's metadata, the explanation text and the leaf's
            name.

        Raises:
            ValueError: no tree built yet, trees built without node models, no
                scoring function, or more than one row.
        """
        return self._each_tree("explain", X, model_scoring_function)

    def print(self) -> None:
        """Print every tree as text to standard output.

        Raises:
            ValueError: no tree built yet.
        """
        self._each_tree("print")

    def plot(self, path=None, name: str = None):
        """Draw every tree, and save each drawing as a PNG file under `path`.

        Parameters:
            path: a local or cloud folder for the files, made when it does not exist;
                None draws without saving.
            name: the first tree's file name (".png" added; the next trees' get "_1",
                "_2" and so on); None names each after the time and the tree.

        Returns:
            The file paths, tree by tree (None for each without `path`).

        Raises:
            ValueError: no tree built yet.
        """
        self._requires_tree()
        if path is not None:
            # A folder that does not exist yet is made, as `save` makes its own.
            self.storage_router.mkdir(str(path), parents=True, exist_ok=True)
        # One name would make every tree overwrite the first one's file.
        return [tree.plot(path, name if name is None or i == 0 else f"{name}_{i}")
                for i, tree in enumerate(self.trees)]

    def _print_model_warning(self, model, model_type: str = "Classifier") -> None:
        user_warning(f"The model {type(model).__name__} is not a {model_type}; this service "
                     f"trains {model_type} models")

    def _apply_auto_processing(self, *, ind, X, w, sparse_threshold=0.01,
                               calc_replacements=False, allow_drop_rows=True, y=None):
        """Rows of the tree encoded by a preprocessing fitted on them.

        Returns three items: a mapping of the processed rows ("X_processed",
        "ind_processed", "y_processed", "w_processed" and "positions", the kept rows'
        positions in the input), the fitted `PreprocessingParams`, and the names of the
        encoded columns. Without `allow_drop_rows` missing cells are filled instead of
        their rows dropped, so the rows come out in full and in order (a row without a
        target still goes)."""
        positions = np.arange(np.shape(X)[0])
        dap, X_processed = _encoding.fit_processor(
            self.data_manager, X, y, w, ind=positions, sparse_threshold=sparse_threshold,
            calc_replacements=calc_replacements, is_classification=self.is_classification,
            allow_drop_rows=allow_drop_rows, random_state=self._encoder_random_state())
        y_processed, w_processed, kept = dap.get_processed_arrays()
        kept = np.asarray(kept, dtype=np.int64)
        preprocessing = dap.get_auto_preprocessing_params_values()
        names = _encoding.features_out(self.data_manager, dap, preprocessing)
        processed = {"X_processed": X_processed, "ind_processed": np.asarray(ind)[kept],
                     "y_processed": y_processed, "w_processed": w_processed,
                     "positions": kept}
        return processed, preprocessing, names

    # --- fit and predict --------------------------------------------------------------

    def _training_positions(self, tree_idx, level, seq_from=None, seq_to=None) -> list:
        """The positions of the nodes a coreset of `level` (or of the sequence range at
        that level) is drawn from, as a fit records them: the tree heads at or below the
        level and the level's own nodes, buffer node left out. Each position carries
        the tree's leaf factor and level sizes, so the nodes under it can be named."""
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        tree = self._tree_at(tree_idx)
        level = min(level, tree.get_max_level())
        due = tree._level_due(level)
        top_first = tree.tree[::-1]
        if seq_from is not None or seq_to is not None:
            seq_from, seq_to = tree._transform_seq_params(seq_from, seq_to)
            nodes = tree._compute_seq_nodes(due, [seq_from, seq_to], [False, False],
                                            float(data_mix_threshold()))["nodes"]
            positions = [tuple(tree._where_is_node(node.node_id, root_zero=True))
                         for node in nodes if node.node_id != BUFFER_NODE_ID]
        else:
            positions = list(due)
        sizes = tuple(len(nodes) for nodes in top_first)
        return [TrainingNodePosition(lvl, idx, tree.leaf_factor, sizes)
                for lvl, idx in positions if idx >= 0]

    # The checks of the training family: reals are converted, the rest taken by exact type.
    _FIT_CHECKS = {"tree_idx": (int,), "level": (int,), "sparse_threshold": (REAL,),
                   "model_fit_params": (dict, None)}
    _VALIDATION_CHECKS = {"tree_idx": (int,), "level": (int, None), "verbose": (int,),
                          "sparse_threshold": (REAL,), "model_fit_params": (dict, None)}
    _HOLDOUT_CHECKS = {**_VALIDATION_CHECKS, "validation_size": (REAL,)}
    _GRID_CHECKS = {"tree_indices": (list, None), "level": (int, None),
                    "validation_method": (str,), "model_fit_params": (dict, None),
                    "verbose": (int,), "sparse_threshold": (REAL,),
                    "validation_size": (REAL,), "n_jobs": (int, None)}

    @telemetry
    @declared(_FIT_CHECKS)
    def fit(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from: Any = None,
        seq_to: Any = None,
        model: Any = None,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ):
        """Fit a model on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The fitted model becomes the service's model, used
        by `predict` and `predict_proba`.

        Parameters:
            tree_idx: index of the tree from which the coreset is taken; 0 is the tree
                built for the first `DataTuningParams` combination.
            level: tree level from which the coreset is taken: 0 is the head of the
                tree, with about `coreset_size` samples, 1 the level below, with about
                twice as many, and so on; a level beyond the deepest uses the deepest.
            seq_from, seq_to: first and last sequence value of the training set (text
                or date-time).
            model: a model instance with the scikit-learn interface, or None for a new
                instance of the service's model class.
            preprocessing_stage: "user" for the data after the user's own
                preprocessing, "auto" for the data after automatic preprocessing
                (one-hot encoding, booleans made numeric and so on); None is "user" for
                CatBoost and "auto" otherwise.
            sparse_threshold: with "auto", the features become a sparse matrix when the
                density after preprocessing is below this value.
            model_fit_params: keyword arguments for the model's fit call.
            **model_params: the model's hyper-parameters.

        Returns:
            The fitted model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, or an unknown `preprocessing_stage`.
        """
        self._requires_tree()
        # Recorded before training: boosted-tree rounds draw from under these nodes.
        self.fit_params["training_nodes_levels_indexes"] = self._training_positions(
            tree_idx, level, seq_from, seq_to)
        return self._fit(tree_idx=tree_idx, model=model, model_params=model_params or None,
                         coreset_params=self.coreset_params["training"],
                         sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                         level=level, seq_from=seq_from, seq_to=seq_to,
                         preprocessing_stage=preprocessing_stage)

    # --- validation and grid search: the folds, splits and scores are in _validation ---

    @telemetry
    @declared(_VALIDATION_CHECKS)
    def cross_validate(
        self,
        tree_idx: int = 0,
        level: Optional[int] = None,
        model: Any = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Method for cross-validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The nodes of the level are cut into five folds;
        each fold's model trains on the other folds' coresets and is scored on the rows
        its own nodes keep for validation (`chunk_sample_ratio`).

        Parameters:
            tree_idx: the tree that supplies the coreset; 0 is the tree built for the
                first `DataTuningParams` combination.
            level: the tree level on which training and validation run; None selects
                the best level.
            model: a model instance with the scikit-learn interface, or None.
            scoring: a callable taking (model, X, y) that returns a score, or the name
                of a scikit-learn scorer; None uses the model's default scorer.
            return_model: also return the model trained on each fold.
            verbose: 1 prints the timings, 2 also the scores, 3 also the start times.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            A list of scores, one per fold; with `return_model`, also the list of
            trained models.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, a tree optimised for cleaning, or a tree
                that keeps no rows for validation.
        """
        return _validation.cross_validate(
            self, tree_idx=tree_idx, level=level, model=model, scoring=scoring,
            return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            model_fit_params=model_fit_params, **model_params)

    @telemetry
    @declared(_HOLDOUT_CHECKS)
    def holdout_validate(
        self,
        tree_idx: int = 0,
        level: Optional[int] = None,
        validation_size: float = 0.2,
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """A method for hold-out validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The model trains on the coresets of the level's
        nodes but the last `validation_size` share of them, and is scored on the rows
        those last nodes keep for validation: the validation set is always the last
        part of the data.

        Parameters:
            tree_idx, level, model, scoring, return_model, verbose: as in
                `cross_validate`.
            validation_size: the share of the level's nodes used for validation,
                between 0 and 1.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or a `validation_size` outside (0, 1).
        """
        return _validation.holdout_validate(
            self, tree_idx=tree_idx, level=level, validation_size=validation_size,
            model=model, model_fit_params=model_fit_params, scoring=scoring,
            return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            **model_params)

    @telemetry
    @declared(_VALIDATION_CHECKS)
    def seq_dependent_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Train and validate on the part of the coreset tree that the sequence bounds
        select: the model is trained on the training range and scored on the rows kept
        under the validation range.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            tree_idx, model, scoring, return_model, verbose: as in `cross_validate`.
            level: the level where the search for the nodes that best match the
                sequence bounds starts (None: the head of the tree); nodes nearer the
                leaves may be chosen.
            seq_train_from, seq_train_to: first and last sequence value of the training
                set, on the sequence column of the data parameters.
            seq_validate_from, seq_validate_to: the same for the validation set.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or bounds that select no nodes.
        """
        return _validation.seq_dependent_validate(
            self, tree_idx=tree_idx, level=level, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, model=model, model_fit_params=model_fit_params,
            scoring=scoring, return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            **model_params)

    @telemetry
    @declared(_GRID_CHECKS)
    def grid_search(
        self,
        param_grid: Union[Dict[str, List], List[Dict[str, List]]],
        tree_indices: Optional[List[int]] = None,
        level: Optional[int] = None,
        validation_method: str = "cross validation",
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        refit: bool = True,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        error_score: Union[str, float, int] = np.nan,
        validation_size: float = 0.2,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        n_jobs: int = None,
    ) -> Union[Tuple[Dict, int, pd.DataFrame, BaseEstimator], Tuple[Dict, int, pd.DataFrame]]:  # noqa: E501
        """A method for performing hyperparameter selection by grid search, using the
        coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            param_grid: hyper-parameter names to lists of settings to try, or a list of
                such dictionaries; every grid that a dictionary spans is explored.
            tree_indices: the trees to search; None means all trees optimised for
                training.
            level: as in `cross_validate`.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation". Every combination is trained and validated
                on a fold before the next fold is taken.
            model, scoring, verbose: as in `cross_validate`.
            model_fit_params, preprocessing_stage, sparse_threshold: as in `fit`.
            refit: retrain the model on the whole coreset with the best
                hyper-parameters; it becomes the service's model and is returned too.
            error_score: the score of a failed training; "raise" raises the error
                instead, and a number issues a `FitFailedWarning`. The refit always
                raises.
            validation_size: as in `holdout_validate`.
            seq_train_from, seq_train_to, seq_validate_from, seq_validate_to: as in
                `seq_dependent_validate`.
            n_jobs: the number of parallel trainings; None means the number of
                processors.

        Returns:
            The best hyper-parameters, the index of the tree on which they were found,
            and a DataFrame with the score of every combination and fold (with each
            combination's mean over the folds for cross validation); with `refit`, the
            retrained model as well.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, an unknown `validation_method`, an empty
                `param_grid`, or an `error_score` that is neither "raise" nor a number.
        """
        return _validation.grid_search(
            self, param_grid, tree_indices=tree_indices, level=level,
            validation_method=validation_method, model=model,
            model_fit_params=model_fit_params, scoring=scoring, refit=refit, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            error_score=error_score, validation_size=validation_size,
            seq_train_from=seq_train_from, seq_train_to=seq_train_to,
            seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to,
            n_jobs=n_jobs)

    def _encode_new_rows(self, X):
        """User rows as the model was trained on them: a frame's text columns as the
        codes of the stored tables, a missing cell as missing (the fit's replacement
        fills it). A category never seen gets a code of its own, which the replayed
        encoding treats as an unknown category; a model trained on the codes
        themselves has no such treatment, so there it is refused."""
        if not isinstance(X, pd.DataFrame):
            return np.asarray(X, dtype=np.float64)
        manager = self.data_manager
        internal = manager.data_params_internal
        names = list(manager.features_cols)
        frame = X[names]
        out = np.empty(frame.shape, dtype=np.float64)
        tables = internal.categories_ or {}
        unseen_allowed = (self.preprocessing_info or {}).get("_stage") == "auto"
        for j, name in enumerate(names):
            column = frame.iloc[:, j]
            if j in set(internal.categorical_features_ or []):
                table = tables[str(name)]
                codes = {value: float(code) for code, value in enumerate(table)}
                mapped = pd.Series([codes.get(to_plain(v), np.nan) for v in column],
                                   index=column.index, dtype=np.float64)
                unseen = mapped.isna() & ~column.isna()
                if unseen.any():
                    if not unseen_allowed:
                        raise ValueError(
                            f"Column {name!r} holds the category {column[unseen].iloc[0]!r} "
                            "that the service has never seen")
                    mapped[unseen] = len(table)
                out[:, j] = mapped.to_numpy(dtype=np.float64)
            else:
                out[:, j] = column.astype("float64").to_numpy()
        return out

    def _get_default_preprocessing_stage(self, stage, model):
        check_preprocessing_stage(stage)
        if stage:
            return stage
        candidate = model if model is not None else self.model_cls
        name = getattr(candidate if isinstance(candidate, type) else type(candidate),
                       "__module__", "") or ""
        return "user" if name.startswith("catboost") else "auto"

    def _prepare_encoded_data(self, X, y, weights=None, params=None, *, model=None,
                              calc_replacements=False, model_params=None,
                              preprocessing_params=None, sparse_threshold=0.01, **kwargs):
        model_params = model_params or {}
        if preprocessing_params is not None:
            if weights is not None:
                raise ValueError("A saved preprocessing is replayed on rows without weights")
            if getattr(preprocessing_params, "_stage", "auto") != "auto":
                # The model was trained on the rows as stored: nothing to replay.
                return {"data": (np.arange(np.shape(X)[0]), X, y, None),
                        "preprocessing_info": preprocessing_params.to_dict(),
                        "model_params": model_params}
            kept, X, y = _encoding.replay_auto(
                self.data_manager, X, preprocessing_params, y=y,
                sparse_threshold=sparse_threshold, is_classification=self.is_classification)
            classes = getattr(preprocessing_params, "_classes", None)
            if classes is not None and y is not None:
                y = _encoding.label_positions(y, classes)
            return {"data": (kept, X, y, None),
                    "preprocessing_info": preprocessing_params.to_dict(),
                    "model_params": model_params}
        stage = self._get_default_preprocessing_stage(
            (params or {}).get("preprocessing_stage"), model)
        if stage != "auto":
            # Named, not super(): the plain services share this method.
            encoded = CoresetServiceBase._prepare_encoded_data(self, X, y, weights, params)
        else:
            encoded = _encoding.fit_auto(
                self.data_manager, X, y, weights,
                sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=True, is_classification=self.is_classification,
                random_state=self._encoder_random_state())
        encoded["preprocessing_info"]["_stage"] = stage
        if self.is_classification and _encoding.needs_label_positions(
                model if model is not None else self.model_cls):
            kept, X_out, y_out, w_out = encoded["data"]
            classes = list(self.data_manager.data_params_internal.classes_seen_ or [])
            encoded["data"] = (kept, X_out, _encoding.label_positions(y_out, classes), w_out)
            encoded["preprocessing_info"][_encoding.CLASSES_KEY] = classes
        encoded["model_params"] = model_params
        return encoded

    def _rows_for_model(self, X):
        """The rows to predict, checked, with the columns the fit removed blanked."""
        self._require_model()
        names = list(self.data_manager.features_cols)
        X = _encoding.checked_new_rows(X, names)
        info = self.preprocessing_info or {}
        if info.get("_stage") == "auto":
            X = _encoding.blank_removed_features(X, info, names)
        return X

    def _encode_for_model(self, X):
        X = self._rows_for_model(X)
        X = self._encode_new_rows(X)
        info = self.preprocessing_info or {}
        if info.get("_stage") != "auto":
            return X
        # Every row gets an answer: missing cells take the fit's replacements, no row is
        # dropped.
        return _encoding.replay_auto(self.data_manager, X, PreprocessingParams.from_dict(info),
                                     is_classification=self.is_classification,
                                     allow_drop_rows=False)[1]

    def predict(self, X):
        """Predict with the service's model (trained by `fit` or a grid search's refit)
        on new rows, encoded as its training data was.

        Parameters:
            X: the rows, an array or a DataFrame with the features' columns.

        Returns:
            The model's predictions, as the class labels of the data for classifiers.

        Raises:
            ValueError: no model fitted yet, rows of the wrong width, or a category the
                service has never seen (for a model trained on its codes).
        """
        predictions = self._predict(self._encode_for_model(X))
        classes = (self.preprocessing_info or {}).get(_encoding.CLASSES_KEY)
        return predictions if classes is None else _encoding.labels_at(predictions, classes)

    def predict_proba(self, X):
        """The class probabilities that the service's model gives for new rows,
        encoded as its training data was.

        Parameters:
            X: as in `predict`.

        Returns:
            An array of one row per input row and one column per class.

        Raises:
            ValueError: as in `predict`.
        """
        return self._predict_proba(self._encode_for_model(X))

    # --- save and load ----------------------------------------------------------------

    def save(self, dir_path=None, name: str = None, override: bool = False) -> str:
        """Save the service: its parameters, data, trees and model, in a new folder.

        Parameters:
            dir_path: the folder to save under, local or on AWS S3, Google Cloud Storage
                or Azure Storage; None is the working directory.
            name: the name of the new folder; None is the service class's name in lower
                case. Without `override` the UTC time is appended to it.
            override: save under `name` exactly, replacing a folder of that name once
                the new save is complete.

        Returns:
            The path of the saved folder, for `load`.

        Raises:
            ValueError: a `name` that is not one plain path component.
            AssertionError: a `dir_path` that is a file, or a folder that exists
                already without `override`.
        """
        service_params = {"tree_params": [tree.get_params() for tree in self.trees]}
        if self.preprocessing_info is not None:
            service_params["preprocessing_info"] = self.preprocessing_info
        if isinstance(self.model_cls, type):
            # A caller's model class comes back by its importable name.
            service_params["model_cls"] = model_class_reference(self.model_cls)
        return self._save(
            dir_path, name, override, service_params=service_params, is_tree=True,
            write_more=lambda save_dir: _tree_store.save_trees(self.storage_router, save_dir,
                                                               self.trees))

    @classmethod
    def load(cls, dir_path, name: str = None, *, data_manager: DataManagerT = None,
             working_directory=None):
        """A service saved by `save`, with its trees, data and model.

        Parameters:
            dir_path: the folder `save` returned, or the folder holding it with `name`.
            name: the name of the saved folder within `dir_path`.
            data_manager: a data manager to load the data into; None makes one of the
                saved kind.
            working_directory: a local directory for intermediate data.

        Returns:
            The loaded service.

        Raises:
            FileNotFoundError: no complete save in that folder.
            ValueError: saved files that are missing or do not match their signatures,
                or a save of another kind of service.
        """
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    def _post_load(self, load_dir) -> None:
        self.preprocessing_info = self.service_params.get("preprocessing_info")
        if self.service_params.get("model_cls"):
            self.model_cls = resolve_model_class(self.service_params["model_cls"])
        sample_params = self.service_params.get("tree_params") or []
        # The trees were made goal by goal, one per data-tuning combination.
        per_goal = max(1, len(sample_params) // len(self.optimized_for))
        seq_chunk_by = (self.data_manager.data_params.seq_column or {}).get("chunk_by")
        if self.chunk_by or seq_chunk_by is True or (
                isinstance(seq_chunk_by, str) and seq_chunk_by == "every_build"):
            chunk_size = 0  # later builds go on chunking by the key
        else:
            chunk_size = None if isinstance(self.chunk_size, dict) else self.chunk_size
        trees = []
        for i, saved in enumerate(sample_params):
            data = _tree_store.read_tree_data(self.storage_router, str(load_dir), i)
            goal = self.optimized_for[min(i // per_goal, len(self.optimized_for) - 1)]
            trees.append(CoresetTree(
                coreset_cls=self.coreset_cls, sample_params=saved, tree_data=data,
                coreset_params=self.coreset_params[goal].to_dict(),
                data_manager=self.data_manager, optimized_for=goal,
                chunk_size=chunk_size,
                max_memory_gb=self.max_memory_gb, save_all=self.save_all,
                is_multitree=True))
            # Partial builds after the load keep rows for validation as before.
            trees[-1].chunk_sample_ratio = self.chunk_sample_ratio
        self.trees = trees
