"""The front class of every tree service: it owns the coreset trees (one per data-tuning
combination), makes and feeds them; the operations on them come from one base class per
topic: builds, queries, updates and presentation, training, prediction, save and load."""

from __future__ import annotations

import copy as copy_module
import itertools
import os
from typing import Any, Dict, Optional, Union

import numpy as np

from tamblewick._argcheck import declared
from tamblewick._parameters import CHUNK_SAMPLE_RATIO, CHUNK_SIZE, CORESET_SIZE
from tamblewick.common import ThreadPoolManager, resolve_n_jobs
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.data import DataParams
from tamblewick.services._service_foundation import CoresetServiceBase, DataManagerT
from tamblewick.services.common import CoresetParams, DataTuningParams
from tamblewick.services.coreset_tree import _build_front
from tamblewick.services.coreset_tree._build_front import CoresetTreeBuildFront
from tamblewick.services.coreset_tree._persistence import CoresetTreePersistence
from tamblewick.services.coreset_tree._prediction import ModelPrediction
from tamblewick.services.coreset_tree._training import CoresetTreeTraining
from tamblewick.services.coreset_tree._tree_queries import CoresetTreeQueries
from tamblewick.services.coreset_tree._tree_updates import (
    CoresetTreeUpdates,
    missing_target_positions,
)
from tamblewick.utils import user_warning


def calc_blas_limits(n_jobs=None) -> int:
    """The BLAS thread count of one of the parallel tasks that `n_jobs` asks for (as
    every `n_jobs` of the package means it); the CPU count means no limit."""
    cpu = os.cpu_count() or 1
    return max(1, cpu // resolve_n_jobs(n_jobs))


def _one_goal(optimized_for) -> list:
    """The service's goal as a one-element list; two goals are refused by saying that a
    service serves one, rather than by a message that reads as if neither were valid."""
    if not isinstance(optimized_for, str):
        try:
            goals = set(optimized_for)
        except TypeError:
            goals = None
        if goals is not None and len(goals) > 1 and goals <= set(TreeOptimizedFor.valid_values):
            raise ValueError(
                f"optimized_for names the one goal of a service, got {sorted(goals)}: give "
                "\"training\" or \"cleaning\", and build a second service for the other "
                "goal.")
    return TreeOptimizedFor.check(optimized_for)


# The service constructors check the kinds of their arguments; the front, which also
# takes a chunk size per goal and any real share, checks the values.
_FRONT_CHECKS = {"chunk_size": CHUNK_SIZE.with_changes(kinds=()),
                 "chunk_sample_ratio": CHUNK_SAMPLE_RATIO.with_changes(kinds=(), options=(None,))}


def _counting_missing_targets(datasets, counter: list):
    """The datasets as they come, counting into `counter[0]` the rows whose target is
    missing."""
    for dataset in datasets:
        y = dataset[2]
        if y is not None:
            counter[0] += len(missing_target_positions(np.asarray(y)))
        yield dataset


def _tree_streams(stream, n_trees: int):
    """One stream per tree. A single tree takes the stream itself: a tee would keep a
    block of datasets alive behind its one reader, so that a build from a file held many
    chunks of rows at once. Several trees read the stream one after another, so the
    tee keeps for the later ones what the first has read."""
    if n_trees == 1:
        return [stream]
    return itertools.tee(stream, n_trees)


class CoresetTreeService(CoresetTreeBuildFront, CoresetTreeQueries, CoresetTreeUpdates,
                         CoresetTreeTraining, ModelPrediction, CoresetTreePersistence,
                         CoresetServiceBase):
    """Front class of the tree services: a tree of coresets per data-tuning combination."""

    user_set_model = False

    @declared(_FRONT_CHECKS)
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
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        # Refused here rather than once the first chunk reaches its leaf.
        sizes = data_tuning_params.coreset_size
        for size in sizes if isinstance(sizes, list) else [sizes]:
            CORESET_SIZE.check_value("coreset_size", size)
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
        self.optimized_for = _one_goal(optimized_for)
        self.chunk_size = chunk_size
        self.max_memory_gb = max_memory_gb
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.chunk_sample_ratio = 0.0 if chunk_sample_ratio is None else float(chunk_sample_ratio)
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
        # The jobs of this build only: a later call without n_jobs does not inherit them.
        workers = resolve_n_jobs(n_jobs)
        manager = self.data_manager
        previous_jobs = manager.n_jobs
        manager.n_jobs = workers
        pool = ThreadPoolManager()
        previous_workers = pool.max_workers
        if workers > 1:
            ThreadPoolManager(max_workers=workers)
        try:
            self._build_trees(datasets, partial, verbose, **build_params)
        finally:
            manager.n_jobs = previous_jobs
            if workers > 1:
                ThreadPoolManager(max_workers=previous_workers)

    def _build_trees(self, datasets, partial: bool, verbose, **build_params):
        if verbose is not None:
            self.data_manager.verbose = verbose
        sizes = (self.chunk_size.values() if isinstance(self.chunk_size, dict)
                 else [self.chunk_size])
        known = [size for size in sizes if isinstance(size, int) and size > 0]
        chunked = not build_params.get("chunk_by", self.chunk_by)
        self.data_manager.chunk_rows = max(known) if known and chunked else None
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


# The builds of the front return the service; their annotations name it, and the module
# that holds them is imported before this one defines it.
_build_front.CoresetTreeService = CoresetTreeService
