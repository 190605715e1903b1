"""The work behind the tree services' builds and insights: the trees made for a first
build or a load, the datasets fed to them, and what a build would choose for the data,
each a function of the state it reads."""

from __future__ import annotations

import contextlib
import copy as copy_module
import inspect
import itertools
from typing import Dict, Iterator, List

import numpy as np
import pandas as pd

from tamblewick._argcheck import checked_result
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.tree.utils import calc_chunks_params
from tamblewick.services._intake import missing_target_positions

BUILD_ONCE_MESSAGE = "build() can be called only once; use partial_build() to add data"


def one_goal(optimized_for) -> list:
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


def goal_records(coreset_params, record_cls) -> Dict[str, object]:
    """One coreset-parameter record per optimisation goal, of `record_cls` where a
    dictionary or nothing is given; a load hands back the mapping keyed by goal that a
    save wrote."""
    def as_record(value):
        if value is None:
            return record_cls()
        if isinstance(value, dict):
            return record_cls(**value)
        return value

    if isinstance(coreset_params, dict) and set(coreset_params) <= {"training", "cleaning"} \
            and coreset_params:
        records = {goal: as_record(value) for goal, value in coreset_params.items()}
        records.setdefault("training", record_cls())
        records.setdefault("cleaning", copy_module.deepcopy(records["training"]))
        return records
    record = as_record(coreset_params)
    return {"training": record, "cleaning": copy_module.deepcopy(record)}


@contextlib.contextmanager
def rows_of_the_call(data_manager, data) -> Iterator[None]:
    """The number of rows that a build brings, while it runs, when the data in hand tell
    it (a frame or an array, or a list of them), so that the progress lines can give
    the number of chunks; a stream of unknown length (files and queries among them, as
    `data` None) leaves it unknown, and the lines give the rows of each chunk instead."""
    if data_manager is None:  # nothing prints progress
        yield
        return
    parts = data if isinstance(data, list) else [data]
    rows = None
    if all(isinstance(part, (pd.DataFrame, np.ndarray)) and np.ndim(part) == 2
           for part in parts):
        rows = sum(len(part) for part in parts)
    data_manager.build_rows = rows
    data_manager.progress_rows = rows is None
    try:
        yield
    finally:
        data_manager.build_rows = None
        data_manager.progress_rows = False


def new_tree(settings: dict, *, goal: str, sample_params, chunk_size,
             **options) -> CoresetTree:
    """One tree of the service for `goal`; `settings` are the service's tree settings
    (its coreset class and parameters per goal, data manager, memory, `save_all` and
    validation share), `options` the tree's further keywords."""
    tree = CoresetTree(
        coreset_cls=settings["coreset_cls"], sample_params=sample_params,
        chunk_size=chunk_size, coreset_params=settings["coreset_params"][goal].to_dict(),
        data_manager=settings["data_manager"], optimized_for=goal,
        max_memory_gb=settings["max_memory_gb"], save_all=settings["save_all"], **options)
    tree.chunk_sample_ratio = settings["chunk_sample_ratio"]
    return tree


def first_build_trees(settings: dict, *, goals, chunk_size, chunk_by, data_tuning_params,
                      node_train_function, node_train_function_params,
                      build_w_estimation: bool) -> List[CoresetTree]:
    """The trees of a first build, one per goal and data-tuning combination; `chunk_by`
    is the build's resolved chunk key (the service's own, or the sequence column's)."""
    # Rows split by a key make one chunk per key value, whatever its size.
    chunk_size = 0 if chunk_by else chunk_size
    trees = []
    for goal in goals:
        size = chunk_size.get(goal) if isinstance(chunk_size, dict) else chunk_size
        for sample_params in data_tuning_params.create_sample_params():
            # A parent then joins its children's estimation state, so that an
            # estimator taken from a high level speaks for all the rows below.
            trees.append(new_tree(
                settings, goal=goal, sample_params=sample_params, chunk_size=size,
                model_train_function=node_train_function,
                model_train_function_params=node_train_function_params,
                build_w_estimation=goal == TreeOptimizedFor.training and build_w_estimation))
    return trees


def loaded_trees(settings: dict, saved_params: list, tree_data: list, *, goals, chunk_size,
                 chunk_by, seq_chunk_by) -> List[CoresetTree]:
    """The trees of a saved service, from each tree's saved parameters and data."""
    # The trees were made goal by goal, one per data-tuning combination.
    per_goal = max(1, len(saved_params) // len(goals))
    if chunk_by or seq_chunk_by is True or (
            isinstance(seq_chunk_by, str) and seq_chunk_by == "every_build"):
        chunk_size = 0  # later builds go on chunking by the key
    elif isinstance(chunk_size, dict):
        chunk_size = None
    # Partial builds after the load keep rows for validation as before.
    return [new_tree(settings, goal=goals[min(i // per_goal, len(goals) - 1)],
                     sample_params=saved, chunk_size=chunk_size, tree_data=data)
            for i, (saved, data) in enumerate(zip(saved_params, tree_data))]


def counting_missing_targets(datasets, counter: list):
    """The datasets as they come, counting into `counter[0]` the rows whose target is
    missing."""
    for dataset in datasets:
        y = dataset[2]
        if y is not None:
            counter[0] += len(missing_target_positions(np.asarray(y)))
        yield dataset


def tree_streams(stream, n_trees: int):
    """One stream per tree. A single tree takes the stream itself: a tee would keep a
    block of datasets alive behind its one reader, so that a build from a file held many
    chunks of rows at once. Several trees read the stream one after another, so the
    tee keeps for the later ones what the first has read."""
    if n_trees == 1:
        return [stream]
    return itertools.tee(stream, n_trees)


def probed_insights(service_cls, settings: dict, road) -> dict:
    """What a build of the data would find and choose, read by a service of `settings`
    that builds nothing: `road(probe)` hands it the data."""
    # Services without classes (regression, PCA) refuse an n_classes keyword.
    accepted = inspect.signature(service_cls.__init__).parameters
    if not any(p.kind is p.VAR_KEYWORD for p in accepted.values()):
        settings = {k: v for k, v in settings.items() if k in accepted}
    probe = service_cls(**settings)
    probe._insight_counts = {"n_instances": 0}
    try:
        road(probe)
        return checked_result(probe._chunk_insights(), dict)
    finally:
        probe._cleanup()


def count_for_insights(counts: dict, datasets, classification: bool) -> None:
    """Adds the rows, the features and the classes of `datasets` to `counts`."""
    classes = set()
    for dataset in datasets:
        counts["n_instances"] += len(dataset.ind)
        counts["n_features"] = np.shape(dataset.X)[1]
        if dataset.y is not None and classification:
            classes.update(np.unique(np.asarray(dataset.y)).tolist())
    counts["n_classes"] = len(classes) if classes else None


def chunk_insights(counts: dict, *, data_tuning_params, chunk_size, n_instances, n_classes,
                   max_memory_gb) -> dict:
    """The chunking a build would choose for the data counted in `counts`; `chunk_size`
    is the service's size for its goal."""
    coreset_size = data_tuning_params.coreset_size[0]
    class_size = getattr(data_tuning_params, "class_size", [None])[0]
    chunk_size, sizes, how = calc_chunks_params(
        chunk_size=chunk_size, coreset_size=coreset_size,
        n_instances=n_instances or counts["n_instances"],
        buffer_size=counts["n_instances"], n_features=counts.get("n_features"),
        n_classes=counts.get("n_classes") or n_classes,
        max_memory_gb=max_memory_gb, class_size_exists=class_size is not None)
    n_chunks = (int(np.ceil(counts["n_instances"] / chunk_size))
                if chunk_size and chunk_size > 0 else 1)
    return {**counts, "chunk_size": chunk_size, "chunk_size_source": how["source"],
            "coreset_size": sizes, "n_chunks": n_chunks}
