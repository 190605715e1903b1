"""The coreset tree: its parameters, navigation, the walk over its heads, data access and
its saved form (its nodes live in `_node`).

A tree keeps its nodes in a list of levels: `tree[0]` holds the leaves (one per chunk,
in chunk order) and each following list the fathers of complete groups of `leaf_factor`
nodes of the level below; the last list is the top. The node of the incomplete last
chunk, the buffer node, stands in no level.
"""

from __future__ import annotations

import functools
from typing import Any, Dict, List, Optional, Set, Tuple, Type
from uuid import uuid4

import numpy as np

from tamblewick.common import resolve_n_jobs
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.tree import _construction, _data_access, _heads, _node_context, _readers
from tamblewick.core.tree._help import filled_help
from tamblewick.core.tree._node import Node, NRepresents, add_n_represents, divide_n_represents
from tamblewick.core.tree._settings import Forwarded, TreeSettings
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.building import (
    _build_driver,
    _growth,
    _leaf_rebuild,
    _node_build,
    _node_data,
    _state,
)
from tamblewick.core.tree.building._node_build import MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE
from tamblewick.core.tree.building._state import BuildRun
from tamblewick.core.tree.changes import _dirty, _node_removal, _removal, _sequence, _updates
from tamblewick.core.tree.changes._state import ChangeState
from tamblewick.core.tree.chunk_feed import ChunkLayer
from tamblewick.core.tree.common import BUFFER_NODE_ID, TreeOptimizedFor, TreeParams
from tamblewick.core.tree.presentation import _node_text, _rendering, _saved_form
from tamblewick.core.tree.queries import _cleaning, _explanation, _queries, _validation
from tamblewick.core.tree.queries._queries import DATA_MIX_THRESHOLD_DEFAULT
from tamblewick.core.tree.queries._state import QueryState
from tamblewick.core.types import CoresetSampleParams
from tamblewick.data.common import Dataset
from tamblewick.data.manager import DataManagerT

__all__ = [
    "DATA_MIX_THRESHOLD_DEFAULT",
    "MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE",
    "TreeOptimizedFor",
    "Node",
    "CoresetTree",
]


Position = Tuple[int, int]


class CoresetTree:
    """A tree of coresets over the samples of a data manager.

    The leaves are coresets of consecutive chunks of the data, in chunk order; every
    complete group of `leaf_factor` nodes of a level gets a father, a coreset of its
    children's selected samples, so each level above the leaves summarises the data at a
    coarser grain and the top node the whole of it. The rows of a last, incomplete chunk
    form the buffer node, which stands in no level. Built by `build` and `partial_build`,
    queried by `get_coreset` and `get_cleaning_samples`, repaired after `remove_samples`,
    `update_targets`, `update_features` and `filter_out_samples`, saved by `get_tree_data`
    and restored through the constructor's `tree_data`.
    """

    tree_params_cls = TreeParams

    # --- construction -----------------------------------------------------------------

    def __init__(
        self,
        *,
        coreset_cls: Type[CoresetBase],
        sample_params: Optional[CoresetSampleParams] = None,
        chunk_size: Optional[int] = None,
        coreset_params: Optional[dict] = None,
        data_manager: Optional[DataManagerT] = None,
        leaf_factor: int = 2,
        tree_data: Optional[dict] = None,
        num_cores: int = 1,
        model_train_function=None,
        model_train_function_params: Optional[dict] = None,
        optimized_for: str = TreeOptimizedFor.training,
        max_memory_gb: Optional[int] = None,
        is_mutable_coreset_size: Optional[bool] = None,
        save_all: Optional[bool] = None,
        is_multitree: bool = False,
        build_w_estimation: bool = False,
        _TW_DEBUG_MODE: bool = False,
    ):
        """A new, empty tree, or one restored from its saved dictionary.

        Parameters (keyword only):
            coreset_cls: the coreset class every node samples with.
            sample_params: the sample parameters (coreset size, class sizes, fairness); the
                class's default record when None.
            chunk_size: rows per chunk, one leaf each; worked out from the data when None.
            coreset_params: keyword arguments of `coreset_cls`; its defaults when None.
            data_manager: the data manager that stores the samples and reads them back.
            leaf_factor: children per father, at least 2.
            tree_data: a dictionary written by `get_tree_data`, to restore the tree from.
            num_cores: cores the tree may use.
            model_train_function, model_train_function_params: a function that trains a
                model on each node's coreset, `(X, y, w, **params)`, and its keywords.
            optimized_for: "training" or "cleaning".
            max_memory_gb: memory the build may count on; the machine's when None.
            is_mutable_coreset_size: whether the build may settle the coreset size; true
                when no size is given.
            save_all: whether leaves keep all the rows of their chunks rather than their
                selected samples only; False when None.
            is_multitree: whether the tree is one of several built over the same data.
            build_w_estimation: whether the tree is built for estimating new rows.

        Raises:
            TypeError: `chunk_size`, `leaf_factor`, `num_cores` or `max_memory_gb` not an
                int, `coreset_params` or `model_train_function_params` not a dict,
                `optimized_for` not text (exact types: a boolean is not an int).
            ValueError: `leaf_factor` below 2, or class sizes for a coreset class that is
                not a classification one.
        """
        self.settings = _construction.tree_settings(
            self.tree_params_cls, coreset_cls, sample_params, chunk_size, coreset_params,
            leaf_factor, num_cores, model_train_function, model_train_function_params,
            optimized_for, max_memory_gb, is_mutable_coreset_size, save_all, is_multitree,
            build_w_estimation, _TW_DEBUG_MODE)
        self.structure = TreeStructure(leaf_factor)
        self.data_manager = data_manager
        self._calculated_coreset_size = None
        self._nodes_cache = {}
        self.seen_cleaning_samples = np.array([])
        if tree_data:
            self.tree, self.buffer_node, self.seen_cleaning_samples = (
                _construction.load_tree_data(self.settings, tree_data))
        self.tree_id = uuid4().hex
        # Whatever deletes this tree's stored rows later spares those other trees read.
        _readers.register(self)
        # The chunk layer of the latest build run, with what the runs keep between steps.
        self.build_run = BuildRun()
        # The share of every chunk its leaf keeps for validation; the service sets it.
        self.chunk_sample_ratio = 0.0
        self._removed_features = {}
        self.size = 0
        self._is_multi_coreset_size = _construction.multi_coreset_size(self.settings)

    def get_params(self) -> Dict[str, Any]:
        """The tree's parameters, as its saved form keeps them.

        Returns:
            A dictionary: "sample_params" (the sample parameters as a dictionary), then the
            tree parameters (`chunk_size`, `num_cores`, `leaf_factor`, the model-training
            function and its keywords, `optimized_for`, `max_memory_gb`,
            `is_mutable_coreset_size`, `save_all`).
        """
        return {"sample_params": self.sample_params.to_dict(), **self.tree_params.to_dict()}

    def _init_chunks_layer(self) -> ChunkLayer:
        """A new chunk layer configured from the tree as it stands; not stored."""
        return _build_driver.new_chunk_feed(self.settings, self.data_manager, parent=self,
                                            resize=self._size_chunk_layer)

    def _reset_tree(self) -> None:
        self.structure.levels = [[]]

    # --- parameters and properties ----------------------------------------------------

    # The nodes live in the structure record, the sampling settings in the settings
    # record; the tree's attributes of the same names read and write them there.
    tree = Forwarded("structure", "levels")
    chunk_feed = Forwarded("build_run")
    buffer_node = Forwarded("structure", "buffer_node")
    coreset_cls = Forwarded("settings")
    coreset_params = Forwarded("settings")
    sample_params = Forwarded("settings")
    tree_params = Forwarded("settings")
    is_multitree = Forwarded("settings")
    build_w_estimation = Forwarded("settings")
    _TW_DEBUG_MODE = Forwarded("settings", "debug")
    is_mutable_coreset_size = Forwarded("settings", record_cls=TreeSettings)
    optimized_for = Forwarded("settings", record_cls=TreeSettings)
    save_all = Forwarded("settings", record_cls=TreeSettings)
    max_memory_gb = Forwarded("settings", record_cls=TreeSettings)
    chunk_size = Forwarded("settings", record_cls=TreeSettings)
    model_train_function = Forwarded("settings", record_cls=TreeSettings)
    model_train_function_params = Forwarded("settings", record_cls=TreeSettings)
    num_cores = Forwarded("settings", record_cls=TreeSettings)
    leaf_factor = Forwarded("settings", record_cls=TreeSettings)
    coreset_size = Forwarded("settings", record_cls=TreeSettings)
    class_size = Forwarded("settings", record_cls=TreeSettings)
    is_optimized_for_cleaning = Forwarded("settings", record_cls=TreeSettings)
    is_optimized_for_training = Forwarded("settings", record_cls=TreeSettings)
    fair = Forwarded("settings", record_cls=TreeSettings)
    is_classification = Forwarded("settings", record_cls=TreeSettings)

    def is_simple_chunk_size(self):
        """Whether the chunk size is a plain count of rows (not unset, and not a size per
        sequence value)."""
        return self.settings.is_simple_chunk_size()

    @property
    def n_features(self):
        """The data manager's number of features."""
        return self.data_manager.n_features

    @property
    def n_instances(self):
        """The data manager's number of samples."""
        return self.data_manager.n_instances

    @property
    def n_classes(self):
        """The data manager's number of classes."""
        return self.data_manager.n_classes

    @property
    def buffer(self) -> Optional[Dataset]:
        """The live rows of the incomplete last chunk, as a `Dataset`, or None: those the
        chunk layer holds, or, for a loaded tree, those stored for the buffer node."""
        return _data_access.buffer_rows(self.chunk_feed, self.buffer_node, self.data_manager)

    def get_buffer_size(self) -> int:
        """The number of rows the chunk layer holds for the incomplete last chunk."""
        return self.chunk_feed.get_buffer_size()

    def is_empty(self) -> bool:
        """Whether the tree has no leaves; a buffer node alone does not count."""
        return self.structure.is_empty()

    # --- n_represents arithmetic ------------------------------------------------------

    def _init_n_represents(self) -> NRepresents:
        return self.settings.init_n_represents()

    _add_n_represents = staticmethod(add_n_represents)
    _divide_n_represents = staticmethod(divide_n_represents)

    # --- navigation -------------------------------------------------------------------

    def get_max_level(self) -> int:
        """The number of the leaf level, counted from the top (0 the top); 0 for an empty tree."""
        return self.structure.max_level()

    def _get_node(self, level: int, index: int, root_zero: bool) -> Optional[Node]:
        """The node at (level, index); the buffer node for any negative index."""
        return self.structure.node(level, index, root_zero)

    @staticmethod
    def _is_buffer_node(node_id) -> bool:
        return node_id == BUFFER_NODE_ID

    def _where_is_node(self, node_id, root_zero: bool = False) -> Position:
        """The position of the node with `node_id`; StopIteration when there is none."""
        return self.structure.where_is_node(node_id, root_zero)

    def get_children(self, level: int, node_idx: int, root_zero: bool = False,
                     as_idx: bool = False) -> list:
        """The children of a node.

        Parameters:
            level, node_idx: the node's position; `level` counted from the leaves, or from
                the top with `root_zero`.
            root_zero: count levels from the top.
            as_idx: give the `leaf_factor` child positions, whether or not the level holds
                them, instead of the nodes.

        Returns:
            A list of nodes (a slot of a leaf still being built is left out), or of
            (level, index) positions; empty for a leaf.

        Raises:
            IndexError: the child level would be negative.
        """
        return self.structure.children(level, node_idx, root_zero, as_idx)

    def _get_parent(self, level_idx: int, node_idx: int, as_idx: bool = False):
        """The father of (level_idx, node_idx), levels counted from the leaves; None when
        the node is on the top level or its group is not complete yet."""
        return self.structure.parent(level_idx, node_idx, as_idx)

    @filled_help
    def get_leaves(self, with_buffer: bool = False, include_empty: bool = False) -> List[Node]:
        """The leaves of the tree, in chunk order.

        Parameters:
            {with_buffer}
            {include_empty}

        Returns:
            A list of nodes.
        """
        return self.structure.leaves(with_buffer, include_empty)

    # --- tree heads ---------------------------------------------------------------------

    def _get_tree_heads(self, with_buffer: bool = True, get_empty: bool = False) -> dict:
        """The heads of the tree, keyed by their top-first position, valued by their
        n_represents: the main head, the orphan heads level by level, the buffer."""
        return self.structure.heads(with_buffer, get_empty)

    def _traverse_tree(self, level: int = 0, node_idx: int = 0, is_orphan_head: bool = False,
                       print_lines: Optional[list] = None, graph=None,
                       father_graph_node_str: Optional[str] = None,
                       get_empty: bool = False) -> Tuple[Set[Position], dict]:
        """Walks the subtree under (level, node_idx), counted from the top, depth-first
        and pre-order; returns the positions visited and the start node's entry when it
        is a head (the top node, or an orphan head)."""
        drawing = _rendering.Drawing(self.settings, self.chunk_feed, print_lines, graph)
        return _heads.traverse_tree(self.structure, level, node_idx, is_orphan_head, drawing,
                                    father_graph_node_str, get_empty)

    def _traverse_orphans(self, heads: dict, print_lines: Optional[list] = None, graph=None,
                          get_empty: bool = False) -> None:
        """Adds to `heads` the orphan heads, level by level from the top: the nodes past
        the main tree that lie under no orphan head of a higher level."""
        drawing = _rendering.Drawing(self.settings, self.chunk_feed, print_lines, graph)
        _heads.traverse_orphans(self.structure, heads, drawing, get_empty)

    def _traverse_buffer(self, heads: dict, print_lines: Optional[list] = None,
                         graph=None) -> None:
        """Adds the buffer node, when it holds samples, as the last head."""
        drawing = _rendering.Drawing(self.settings, self.chunk_feed, print_lines, graph)
        _heads.traverse_buffer(self.structure, heads, drawing)

    # --- node texts ---------------------------------------------------------------------

    @staticmethod
    def _node_idx_str(node_idx: int) -> str:
        return _node_text.node_idx_text(node_idx)

    @staticmethod
    def _node_id_str(is_head, level: int, node_idx: int) -> str:
        return _node_text.node_id_text(is_head, level, node_idx)

    def _generate_print_line(self, is_head, level: int, node: Node, node_id_str: str) -> str:
        """The node's line of the printed tree; a head's mark stands on a line above."""
        return _node_text.print_line(self.settings, is_head, level, node, node_id_str)

    def _to_n_represents_str(self, n_represents, multiline) -> str:
        """A count as text; per-class counts as the total, "=" and the classes in order,
        on one line or one class a line."""
        return _node_text.n_represents_text(n_represents, multiline, self.is_classification)

    # --- text, plot and explanation -----------------------------------------------------

    def print(self) -> None:
        """Writes the tree's text (`to_string`) to standard output."""
        print(self.to_string())

    def to_string(self) -> str:
        """The tree as text: a header, the main tree, the orphan subtrees and the buffer node,
        one line per node, between rules as wide as the header.

        Returns:
            The text.
        """
        return _rendering.tree_text(self.structure, self.settings, self.chunk_feed)

    def _tree_desc_header(self) -> str:
        return _rendering.tree_description(self.settings)

    @filled_help
    def plot(self, path=None, name: Optional[str] = None):
        """Draws the tree and, given a directory, saves the drawing there as a PNG image.

        Parameters:
            {plot path}
            {plot name}

        Returns:
            The saved file's path (a `pathlib.Path` for a local one), or None without
            `path`.

        Raises:
            ImportError: the plotting extra (networkx, pydot, matplotlib) is not installed.
            FileNotFoundError: `path` is not a directory, or Graphviz's `dot` is missing.
            TypeError: `name` is not text.
        """
        return _rendering.plot(self.structure, self.settings, path, name)

    @filled_help
    def safe_plot(self, path=None, name: Optional[str] = None):
        """`plot`, with a missing directory or Graphviz reported on standard error instead of
        raised.

        Parameters:
            {plot path}
            {plot name}

        Returns:
            As `plot`; None when the drawing could not be made or saved.
        """
        return _rendering.safe_plot(self.structure, self.settings, path, name)

    def _graph_strs(self, node: Node, node_id_str: str) -> Tuple[str, str]:
        return _rendering.graph_strs(self.settings, node, node_id_str)

    @staticmethod
    def _add_plot_standard_node(graph, node: str, is_head=False) -> None:
        _rendering.add_standard_node(graph, node, is_head)

    @staticmethod
    def _add_plot_standard_edge(graph, node_from: str, node_to: str) -> None:
        _rendering.add_standard_edge(graph, node_from, node_to)

    @staticmethod
    def _add_plot_hidden_nodes(graph, node_to: str, node_id: str, level: int) -> None:
        _rendering.add_hidden_nodes(graph, node_to, node_id, level)

    @staticmethod
    def _add_plot_buffer_node(graph, node_buffer: str) -> None:
        _rendering.add_buffer_node(graph, node_buffer)

    @staticmethod
    def _add_plot_leaf(graph, node_from: str, leaf_to: str) -> None:
        _rendering.add_leaf(graph, node_from, leaf_to)

    def explain(self, X, model_scoring_function):
        """The leaf that best explains one unlabelled sample, found by scoring each node's
        model down the tree from every head.

        Parameters:
            X: the sample, an array-like of shape (1, n_features) (exactly one row).
            model_scoring_function: `f(X, model)` giving a score in [0, 1] for a node's
                model; the path follows the best-scoring child at every level.

        Returns:
            (metadata of the chosen leaf, the explanation text of the path, the leaf's node
            identifier text).

        Raises:
            ValueError: the tree has no model-training function, no scoring function is
                given, or `X` is not exactly one sample.
        """
        return _explanation.explain(self.structure, self.settings, X, model_scoring_function)

    def _explain(self, X, model_scoring_function):
        return _explanation.explain_heads(self.structure, self.settings, X,
                                          model_scoring_function)

    def _explain_node(self, node_level: int, node_idx: int, X, model_scoring_function,
                      precomputed_score=None):
        """(score, position, text) at the end of the best-scoring path below the node."""
        return _explanation.explain_node(self.structure, node_level, node_idx, X,
                                         model_scoring_function, precomputed_score)

    @staticmethod
    def _score_model(X, node: Node, model_scoring_function):
        return _explanation.score_model(X, node, model_scoring_function)

    @staticmethod
    def _score_str(score, e_str: Optional[str] = None) -> str:
        return _explanation.score_str(score, e_str)

    # --- data access --------------------------------------------------------------------

    def get_by_index(self, ind, *arrays, with_props: bool = False, with_removed: bool = False):
        """The stored rows of some sample indices, in the caller's order.

        Parameters:
            ind: the sample indices; indices the data manager lacks are left out, repeated
                ones repeated.
            *arrays: arrays aligned with `ind`, cut to the same entries.
            with_props: include the rows' properties.
            with_removed: include removed samples.

        Returns:
            The rows as a `Dataset`; with `arrays`, a tuple of the dataset and the cut
            arrays.
        """
        return _data_access.get_by_index(self.data_manager, ind, *arrays, with_props=with_props,
                                         with_removed=with_removed)

    def _get_by_index(self, ind, *arrays, with_props: bool = False,
                      with_removed: bool = False):
        """The rows of the sample indices `ind` in the caller's order (indices the data
        manager lacks left out, repeats repeated); with extra arrays, a tuple of the
        dataset and the arrays cut to the same entries."""
        return _data_access.get_by_index(self.data_manager, ind, *arrays, with_props=with_props,
                                         with_removed=with_removed)

    def _get_by_nodes(self, nodes: List[Node], with_props: bool = False) -> Dataset:
        """The rows stored for the chunks of `nodes`, as the data manager gives them; from
        the nodes' build indexes when it cannot read by node."""
        return _data_access.get_by_nodes(self.data_manager, nodes, with_props)

    @filled_help
    def get_tree_sum_build_indexes(self, level: int = 0) -> int:
        """The number of rows the nodes of a level were built from.

        Parameters:
            {top level}

        Returns:
            The sum of the build-index counts of the level's nodes, the heads of
            orphan subtrees below it and the buffer node.

        Raises:
            TypeError: `level` is not an int.
            {level range error}
        """
        return _queries.tree_sum_build_indexes(self.structure, level)

    # --- build ------------------------------------------------------------------------

    @filled_help
    def build(self, datasets=None, *, n_jobs: Optional[int] = None) -> None:
        """Builds the tree anew: chunks the datasets, makes a leaf of every complete chunk, the
        fathers of every complete group and the buffer node of the rest.

        Parameters:
            {datasets}
            {build n_jobs}

        Raises:
            TypeError: `n_jobs` is no int (text, a float).
            ValueError: `n_jobs` is not a positive count, -1 or None; a dataset whose
                width differs from the first one's, a sample
                index given twice, or given datasets that hold a sample index of the
                tree's former rows (stored, buffered or removed), which the data manager
                would read in place of the new row. A failed build leaves the tree as it
                was.
        """
        _build_driver.build_together([self], [datasets], partial=False,
                                     n_jobs=resolve_n_jobs(n_jobs))

    @filled_help
    def partial_build(self, datasets=None, *, n_jobs: Optional[int] = None) -> None:
        """Adds data to a built tree: the rows of the former buffer node come first, so a build
        in parts stands for the same rows as one build of all of them.

        Parameters:
            {datasets}
            {build n_jobs}

        Raises:
            TypeError: `n_jobs` is no int (text, a float).
            ValueError: `n_jobs` is not a positive count, -1 or None; a dataset whose
                width is not the tree's, or a sample index the tree
                has seen already. A failed partial build leaves the tree and its stored rows
                as they were.
        """
        _build_driver.build_together([self], [datasets], partial=True,
                                     n_jobs=resolve_n_jobs(n_jobs))

    def _build(self, datasets=None) -> None:
        _build_driver.run(_state.of(self), datasets)

    def _read_data(self):
        return _build_driver.read_data(self.settings, self.data_manager)

    def update_build_params(self) -> None:
        """Works out the chunk size and, while the size may change, the coreset size from
        what is known of the data so far; sizes already set stay."""
        self._size_chunk_layer(self.chunk_feed)

    def _size_chunk_layer(self, layer: ChunkLayer) -> None:
        # The sizing step of a given layer: the one a build runs, or one made by hand with
        # the tree as its parent, which is not the tree's `chunk_feed`.
        _build_driver.update_build_params(self.settings, self.data_manager, layer)

    def _update_chunks_params(self, chunk_size, coreset_size) -> None:
        _build_driver.update_chunks_params(self.settings, self.chunk_feed, chunk_size, coreset_size)

    def finish_build(self, tree_build_params: Optional[dict] = None,
                     missing_removed_stats: str = "0%", missing_cols_stats: str = "") -> None:
        """Records a finished build run in the telemetry and, for data with a sequence column,
        checks that the heads stand in sequence order.

        Parameters:
            tree_build_params: further build parameters to record.
            missing_removed_stats, missing_cols_stats: texts on rows and columns removed for
                missing values, to record.

        Raises:
            TypeError: `tree_build_params` is not a dict or None, or a stats argument is not
                text.
            ValueError: the data is not in sequence order.
        """
        _build_driver.finish_build(_state.of(self), tree_build_params, missing_removed_stats,
                                   missing_cols_stats)

    def _run_build_telemetry(self) -> None:
        _build_driver.run_build_telemetry(self.structure, _state.of(self).draw)

    def _print_removed_features(self) -> None:
        _build_driver.print_removed_features(self._removed_features)

    @filled_help
    def add_leaf(self, chunk_node, coreset=None, random_sample_indexes=None,
                 leaf_index=None) -> Node:
        """Makes the leaf of a complete chunk, stores it and places it; in serial mode the
        fathers of any group it completes are built at once, with the data manager's
        `n_jobs` above 1 the leaf goes to slot `leaf_index` and its fathers are queued on
        the thread pool.

        Parameters:
            chunk_node: the chunk layer's node of the chunk.
            {chunk coreset}
            {chunk validation rows}
            leaf_index: the leaf's position (parallel mode).

        Returns:
            The new leaf.
        """
        return _build_driver.add_leaf(_state.of(self), chunk_node, coreset, random_sample_indexes,
                                      leaf_index, n_jobs=self.data_manager.n_jobs)

    @filled_help
    def add_buffer_node(self, chunk_node, coreset=None, random_sample_indexes=None) -> None:
        """Replaces the buffer node with one made from the buffer chunk node.

        Parameters:
            chunk_node: the chunk layer's buffer chunk node; None clears the buffer node.
            {chunk coreset}
            {chunk validation rows}
        """
        _build_driver.add_buffer_node(_state.of(self), chunk_node, coreset, random_sample_indexes)

    def _update_tree(self, add_empty: bool = False) -> None:
        _growth.update_tree(_node_context.of(self), add_empty)

    def _create_father_node(self, father_level: int, fs_idx: int) -> Node:
        """The father over the `leaf_factor` nodes of level `father_level` - 1 from
        `fs_idx` on; not yet placed."""
        return _growth.create_father_node(_node_context.of(self), father_level, fs_idx)

    def _all_my_sons(self, level: int, fs_idx: int):
        return _growth.all_my_sons(self.structure, self.settings, level, fs_idx)

    def _check_data_is_sequential(self, nodes: List[Node], root_zero: bool = False) -> bool:
        return _sequence.check_data_is_sequential(self.structure, nodes, root_zero)

    def _check_tree_is_sequential(self) -> None:
        _sequence.check_tree_is_sequential(self.structure)

    def get_coreset(self, level: int = 0, verbose=False, inverse_class_weight=True,
                    seq_from=None, seq_to=None, purpose: Optional[str] = None) -> dict:
        """The coreset of a level of the tree, or of a sequence range.

        Parameters:
            level: the level, counted from the top (0 the top, `coreset_size` samples for
                each head; each level below about `leaf_factor` times as many); a level below the
                leaves gives the leaves, with a warning. The heads of orphan subtrees and
                the buffer node are always included.
            verbose: print which nodes were taken.
            inverse_class_weight: weigh classification samples by the inverse of their class
                share.
            seq_from, seq_to: bounds of the sequence range; nodes are chosen by their share
                of rows inside it (the configuration's `data_mix_threshold`).
            purpose: what the coreset is for ("fit", "analytics", ...), named in the warning
                about rows taken from outside the range and rows left out; "analytics"
                leaves the weights at 1.

        Returns:
            A dictionary: "ind", "X", "y", "w", "n_represents", "props" (and
                "_orig_weights");
            empty arrays for an empty tree.

        Raises:
            TypeError: `level` is not an int or `purpose` not text.
            ValueError: a negative `level`, bounds that cannot be read or are out of order,
                or a bad `data_mix_threshold` in the configuration.
        """
        state = self._query_state()
        threshold = _queries.check_coreset_query(level, purpose)
        seq_from, seq_to = self._transform_seq_params(seq_from, seq_to)
        level, due = _queries.coreset_due(state, level, verbose)
        # A numeric bound of 0 is a bound too.
        if seq_from is not None or seq_to is not None:
            selected = self.compute_seq_nodes(due, [seq_from, seq_to], [False, False],
                                              threshold, purpose)
        else:
            selected = _queries.due_nodes(self.structure, due)
        return _queries.coreset_of(state, selected, level, due, verbose, inverse_class_weight,
                                   purpose)

    def _query_state(self) -> QueryState:
        """What the queries read of the tree as it stands."""
        return QueryState(self.structure, self.settings, self.data_manager, self.chunk_feed)

    def _verbose_due(self, due: dict) -> str:
        return _queries.verbose_due(self.settings, due)

    def compute_seq_nodes(self, nodes, seq_params, seq_operators, data_mix_threshold,
                          purpose=None) -> List[Node]:
        """The nodes whose rows fall inside a sequence range enough to be taken.

        Parameters:
            nodes: the candidates, a mapping of top-first (level, index) positions.
            seq_params: the two bounds [from, to], either None.
            seq_operators: two flags, true for a strict bound.
            data_mix_threshold: the least share of a node's rows that must lie inside the
                range for it to be taken whole; below it its children are considered.
            purpose: when given, a warning reports the rows taken from outside the range and
                those left out.

        Returns:
            The chosen nodes.

        Raises:
            ValueError: `seq_params` or `seq_operators` do not hold two items, or a node has
                no sequence statistics.
        """
        return _sequence.compute_seq_nodes(self.structure, nodes, seq_params, seq_operators,
                                           data_mix_threshold, purpose, self.settings.debug)

    def _compute_seq_nodes(self, nodes, seq_params, seq_operators, data_mix_threshold,
                           result=None) -> dict:
        return _sequence.select_seq_nodes(self.structure, nodes, seq_params, seq_operators,
                                          data_mix_threshold, result, self.settings.debug)

    def _transform_seq_params(self, seq_from, seq_to) -> tuple:
        return _sequence.transform_seq_params(self.data_manager, seq_from, seq_to)

    @filled_help
    def get_all_nodes_at_some_generalised_level(self, level: int):
        """The nodes that together stand for the whole data at a level.

        Parameters:
            {top level}

        Returns:
            (nodes, their levels, their indexes, the buffer node or None): the non-empty
            nodes of the level and the heads of orphan subtrees below it; the buffer node
            apart.

        Raises:
            {level range error}
        """
        return _queries.generalised_level(self.structure, level)

    def _level_due(self, level: int) -> dict:
        """The top-first positions of the nodes a coreset of `level` is drawn from, valued
        by their n_represents (a node left with live rows and no sample is replaced, with
        its group, by its nearest ancestor that has one)."""
        return _queries.level_due(self.structure, level)

    @staticmethod
    def _non_empty_nodes_indexes(nodes: list) -> np.ndarray:
        return _queries.non_empty_nodes_indexes(nodes)

    def _get_level_nodes(self, level: int, include_orphans_heads, exclude_empty=True,
                         return_buffer=False):
        return _queries.get_level_nodes(self.structure, level, include_orphans_heads,
                                        exclude_empty, return_buffer)

    def get_node_corresponding_leaves(self, level: int, index: int) -> List[Node]:
        """The leaves under a node.

        Parameters:
            level, index: the node's position, the level counted from the top.

        Returns:
            The list of leaves under it, in chunk order.
        """
        return _validation.node_leaves(self.structure, level, index)

    @staticmethod
    def _total_chunk_data_size(leaves: List[Node]) -> int:
        return _validation.total_chunk_data_size(leaves)

    @filled_help
    def get_random_sample_percentage(self, n_features_out, validation_nodes_levels: list,
                                     validation_nodes_indexes: list) -> float:
        """The share of the validation rows under some nodes that fits in memory.

        Parameters:
            {n_features_out}
            validation_nodes_levels, validation_nodes_indexes: the nodes' positions, levels
                counted from the top (-1 the buffer node).

        Returns:
            The share, at most 1.0 (1.0 when they keep no validation rows).
        """
        return _validation.random_sample_percentage(self._query_state(), n_features_out,
                                                    validation_nodes_levels,
                                                    validation_nodes_indexes)

    def _get_random_sample(self, leaves: List[Node], leaf_sample_percentage) -> Dataset:
        return _validation.random_sample(self._query_state(), leaves, leaf_sample_percentage)

    @filled_help
    def get_chunk_data_for_nodes(self, init_level: int, init_index: int, n_features_out=None,
                                 random_sample_percentage=None) -> Dataset:
        """The validation rows kept under a node.

        Parameters:
            init_level, init_index: the node's position, the level counted from the top; -1
                names the buffer node.
            {n_features_out}
            random_sample_percentage: the share of the rows to draw; as much as fits in
                memory when None (a seeded tree draws the same rows every time).

        Returns:
            The rows as a `Dataset`.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: a level that is not the tree's, the buffer node without validation
                rows, or a share not strictly between 0 and 1.
        """
        return _validation.chunk_data_for_nodes(self._query_state(), init_level, init_index,
                                                n_features_out, random_sample_percentage)

    # --- leaf rebuild -------------------------------------------------------------------

    def rebuild_leaf(self, chunk_node, coreset, actual_min_level_to_do_replacement,
                     actual_min_level_to_do_full_replacement) -> None:
        """Recomputes the leaf (or the buffer node) built from a chunk that the chunk layer has
        rebuilt.

        Parameters:
            chunk_node: the rebuilt chunk node.
            coreset: its new coreset.
            actual_min_level_to_do_replacement, actual_min_level_to_do_full_replacement: the
                update levels, counted from the leaves, from which nodes are resampled
                around the changed rows or afresh.

        Raises:
            ValueError: no leaf of the tree (or no buffer node) came from the chunk.
        """
        resample = functools.partial(_updates.process_samples_on_node, self._changes())
        _leaf_rebuild.rebuild_leaf(self.structure, self.settings, self.data_manager, resample,
                                   chunk_node, coreset,
                                   actual_min_level_to_do_replacement,
                                   actual_min_level_to_do_full_replacement)

    # --- node removal -------------------------------------------------------------------

    def remove_nodes(self, node_idxs: list) -> None:
        """Empties nodes and repairs the tree: their fathers are recomputed, what no longer
        earns its place is pruned, empty levels go and the rest is grouped again.

        The stored rows of a removed leaf or buffer node are deleted from the data
        manager, so a corrected chunk can be fed again under the same sample indices with
        `partial_build`; samples removed earlier with `remove_samples` stay removed, and
        `partial_build` refuses their indices. A removed father's rows live on in its
        children and stay, and so do the rows another tree over the same data manager
        (another tree of a service) still reads.

        Parameters:
            node_idxs: a list of (level, index) positions, levels counted from the leaves;
                index -1 names the buffer node. Every position is checked before the first
                node is emptied.

        Raises:
            TypeError: `node_idxs` is not a list, or a position not a tuple.
            IndexError: a position that names no node (a negative level, or the buffer node
                of a tree without one).
            A failure while the fathers are rebuilt leaves the tree and its stored rows as
            they were.
        """
        _node_removal.remove_nodes(self._changes(), node_idxs)
        _queries.warn_unsampled(self.structure)

    def resolve_tree(self) -> None:
        """Recomputes the dirty fathers, prunes what no longer earns its place, drops empty
        levels and groups the remaining nodes again."""
        _node_removal.resolve_tree(self._changes())

    def _mark_parents_dirty_recursive(self, node_idx: tuple) -> None:
        _node_removal.mark_parents_dirty_recursive(self.structure, node_idx)

    def _recompute_parents_after_node_removal(self) -> None:
        _node_removal.recompute_parents_after_node_removal(self._changes())

    def _analyze_full_children(self, level_idx: int, node_idx: int, root_zero=False):
        return _node_removal.analyze_full_children(self.structure, level_idx, node_idx,
                                                   root_zero)

    def _get_nodes_to_prune_after_removal(self, heads_idxs: list, level_idx: int) -> list:
        return _node_removal.nodes_to_prune_after_removal(self.structure, heads_idxs, level_idx)

    def _prune_nodes(self, node_idxs: list) -> None:
        _node_removal.prune_nodes(self.structure, node_idxs)

    def _remove_empty_levels(self) -> None:
        _node_removal.remove_empty_levels(self.structure)

    # --- node coresets ------------------------------------------------------------------

    @staticmethod
    def _compose_coreset_size(coreset_size, n_samples):
        """The sample count of a node of `n_samples` rows for the configured size (a
        count or a fraction of the rows), capped at a share of the rows; None for None."""
        return _node_build.compose_coreset_size(coreset_size, n_samples)

    def _create_leaf_node(self, dataset, coreset=None, node_id=None, chunk_node_id=None,
                          random_sample_indexes=None) -> Node:
        """A leaf (or, for the buffer's id, the buffer node) built from a chunk's rows and
        the chunk's saved sensitivities; not yet placed in the tree."""
        return _node_build.create_leaf_node(_node_context.of(self), dataset, coreset, node_id,
                                            chunk_node_id, random_sample_indexes)

    def _coreset_it(self, ind, X, y, w=None, props=None, chunk_node=None, node_id=None,
                    chunk_node_id=None, is_leaf=False, is_buffer=False, n_represents=None,
                    coreset_size=None, children_nodes: Optional[List[Node]] = None) -> Node:
        """A finished node over the rows given: its coreset, weights, index arrays,
        represented counts, model and statistics; its selected samples enter the
        node-data cache."""
        return _node_build.assemble_node(_node_context.of(self), ind, X, y, w, props, chunk_node,
                                         node_id, chunk_node_id, is_leaf, is_buffer, n_represents,
                                         coreset_size, children_nodes)

    def _init_coreset(self) -> CoresetBase:
        # A tree left at its default coreset parameters builds with the class defaults,
        # as its chunk layer does.
        return self.settings.new_coreset()

    def _build_coreset(self, X, y, w=None, new_state=None, coreset_size=None, coreset=None,
                       keep_selected_only=False, is_buffer=False, is_leaf=False,
                       n_represents=None, children_nodes: Optional[List[Node]] = None):
        """Samples a node's coreset from its rows preprocessed afresh; returns (coreset,
        n_represents, removed features, removed rows, selected positions in X)."""
        return _node_build.build_coreset(_node_context.of(self), X, y, w, new_state,
                                         coreset_size, coreset, keep_selected_only, is_buffer,
                                         is_leaf, n_represents, children_nodes)

    def _rebuild_coreset(self, coreset, X, y, w=None, new_state=None, *, idxs_removed,
                         coreset_size=None, is_buffer=False, is_leaf=False,
                         n_represents=None):
        """Resamples a node's existing coreset over its current rows; returns
        (n_represents, selected positions in X)."""
        return _node_build.rebuild_coreset(_node_context.of(self), coreset, X, y, w, new_state,
                                           idxs_removed=idxs_removed, coreset_size=coreset_size,
                                           is_buffer=is_buffer, is_leaf=is_leaf,
                                           n_represents=n_represents)

    @staticmethod
    def _map_to_original_indexes(coreset, dset, original_X) -> np.ndarray:
        """The positions in `original_X` of the rows selected among those that the
        processor `dset` kept."""
        return _node_build.map_to_original_indexes(coreset, dset, original_X)

    def _compute_node_statistics(self, node: Node, X, props, children_nodes, is_leaf) -> Node:
        """Sets the node's per-sequence-value table: the data manager's for a leaf, the
        children's summed for a father."""
        return _node_data.compute_node_statistics(self.data_manager, node, X, props,
                                                  children_nodes, is_leaf)

    def _train_node_model(self, X_full, y_full, w_coreset, coreset_indices_mask):
        """(model, error text) of the tree's training function on the coreset rows;
        (None, None) without a function."""
        return _node_data.train_node_model(_node_context.of(self), X_full, y_full, w_coreset,
                                           coreset_indices_mask)

    # --- node-data cache ----------------------------------------------------------------

    def _add_node_data_to_cache(self, node_id, ind, X, y, w, indices, props) -> None:
        """Keeps the selected samples of a node (the rows at positions `ind`) until its
        father takes them."""
        _node_data.cache_add(self._nodes_cache, node_id, ind, X, y, w, indices, props)

    def _get_node_data_from_cache(self, node_id, remove: bool = True):
        return _node_data.cache_get(self._nodes_cache, node_id, remove)

    def _remove_node_data_from_cache(self, node_id) -> None:
        self._nodes_cache.pop(node_id, None)

    def _clear_node_data_cache(self) -> None:
        self._nodes_cache.clear()

    # --- cleaning samples ---------------------------------------------------------------

    def get_cleaning_samples(self, size: Optional[int] = None, class_size: Optional[dict] = None,
                             classes: Optional[list] = None, sample_all: Optional[list] = None,
                             ignore_indices=None, select_from_indices=None,
                             select_from_function=None, ignore_seen_samples=True,
                             max_tree_level: int = 4) -> dict:
        """The samples most worth a look for data cleaning, gathered from the top level down to
        `max_tree_level` and ranked by one coreset over the candidates.

        Parameters:
            size: the number of samples to return.
            class_size: samples per class (classification), a dictionary; `size` then counts
                what is wanted beyond them.
            classes: the classes to take samples from; all when None.
            sample_all: classes whose every candidate is returned.
            ignore_indices: sample indices to leave out.
            select_from_indices: sample indices to choose from only.
            select_from_function: `f(ind, X, y, props)` choosing the rows to choose from.
            ignore_seen_samples: leave out samples returned before, and record these as
                seen.
            max_tree_level: the deepest level, counted from the top, to gather from.

        Returns:
            A dictionary: "idx", the sample indices ordered by importance; "X", "y" and
            "props", their features, targets and properties; "importance", the cleaning
            value
            (higher is more important), scaled per class so that the largest is 1.

        Raises:
            TypeError: `size` or `max_tree_level` not an int, `class_size` not a dict,
                `classes` or `sample_all` not a list.
            ValueError: the tree holds no samples to choose from.
        """
        result, self.seen_cleaning_samples = _cleaning.get_cleaning_samples(
            _node_context.of(self), self.chunk_feed, self.seen_cleaning_samples, size,
            class_size, classes, sample_all, ignore_indices, select_from_indices,
            select_from_function, ignore_seen_samples, max_tree_level)
        return result

    def set_seen_indication(self, seen_flag=True, indices=None) -> None:
        """Marks samples as seen (or unseen) for the cleaning query.

        Parameters:
            seen_flag: true to mark seen, false to mark unseen.
            indices: the sample indices; None for every sample of the tree (with a false
                `seen_flag`, the record is cleared).

        Raises:
            ValueError: a negative index.
        """
        self.seen_cleaning_samples = _cleaning.set_seen_indication(
            self.structure, self.chunk_feed, self.seen_cleaning_samples, seen_flag, indices)

    # --- saved form ---------------------------------------------------------------------

    @filled_help
    def get_tree_data(self, level=None, allow_pickle: bool = True) -> Optional[dict]:
        """The whole tree as its saved dictionary.

        Parameters:
            level: has no effect; every level is written.
            {allow_pickle}

        Returns:
            A dictionary with "data" (the levels' node entries), "meta", "buffer_node",
            "models" and "seen_cleaning_samples", which the constructor's `tree_data` takes
            back; None for a tree without leaves and buffer node.
        """
        return _saved_form.tree_data(self.structure, self.seen_cleaning_samples, allow_pickle)

    def _load_tree_data(self, data: dict) -> None:
        """Restores the levels, the buffer node and the seen cleaning samples from a
        saved tree dictionary."""
        self.tree, self.buffer_node, self.seen_cleaning_samples = (
            _construction.load_tree_data(self.settings, data))

    # --- repair of a built tree ---------------------------------------------------------

    def _changes(self) -> ChangeState:
        """What a repair works on, as the tree stands."""
        return ChangeState(_node_context.of(self), self.chunk_feed)

    def _process_samples_on_node(self, level_index, node_index, node,
                                 actual_min_level_to_do_replacement,
                                 actual_min_level_to_do_full_replacement, force_do_nothing,
                                 is_buffer_node=False, chunk_node=None, dset=None) -> bool:
        """Recomputes one dirty node from its current rows, resampled around the rows
        that left it or afresh by its level; False when the node is left alone."""
        return _updates.process_samples_on_node(
            self._changes(), level_index, node_index, node, actual_min_level_to_do_replacement,
            actual_min_level_to_do_full_replacement, force_do_nothing, is_buffer_node,
            chunk_node, dset)

    def _process_node_resampling(self, node, new_indexes, new_weights, build_indexes=None,
                                 X=None, y=None, children=None, is_root=False) -> None:
        """Writes a resampled coreset into its node: samples, weights, model, metadata;
        the node is clean afterwards."""
        _updates.process_node_resampling(self._changes(), node, new_indexes, new_weights,
                                         build_indexes, X, y, children, is_root)

    def _update(self, force_resample_all, force_sensitivity_recalc,
                force_do_nothing=False) -> None:
        """Recomputes the dirty nodes from the leaves upwards under the two force levels."""
        _updates.update(self._changes(), force_resample_all, force_sensitivity_recalc,
                        force_do_nothing)

    def _get_actual_levels_for_update(self, force_sensitivity_recalc, force_resample_all):
        """(replacement level, full-replacement level) counted from the leaves."""
        return _updates.actual_levels_for_update(self.structure, self.settings,
                                                 force_sensitivity_recalc, force_resample_all)

    def _process_samples_on_tree(self, actual_min_level_to_do_replacement,
                                 actual_min_level_to_do_full_replacement,
                                 force_do_nothing) -> None:
        _updates.process_samples_on_tree(self._changes(), actual_min_level_to_do_replacement,
                                         actual_min_level_to_do_full_replacement,
                                         force_do_nothing)

    def _mark_samples_on_tree(self, indices, is_removing=False, force_resample_all=None,
                              force_sensitivity_recalc=None) -> None:
        """Marks dirty the nodes built from `indices`; a removal takes them out of the
        nodes' samples at once."""
        _dirty.mark_samples_on_tree(self._changes(), indices, is_removing, force_resample_all,
                                    force_sensitivity_recalc)

    def _mark_samples_on_node(self, node, level_index, node_index, indices, is_removing,
                              is_buffer) -> None:
        _dirty.mark_samples_on_node(self._changes(), node, level_index, node_index, indices,
                                    is_removing, is_buffer)

    def is_dirty(self) -> bool:
        """Whether some node awaits recomputation after samples changed (the buffer node
        only while the chunk layer holds its rows)."""
        return _dirty.is_dirty(self.structure, self.chunk_feed)

    @filled_help
    def get_dirty_leaves(self, with_buffer=False, include_empty=False) -> List[Node]:
        """The leaves that await recomputation.

        Parameters:
            {with_buffer}
            {include_empty}

        Returns:
            A list of nodes.
        """
        return _dirty.get_dirty_leaves(self.structure, with_buffer, include_empty)

    @filled_help
    def update_dirty(self, force_resample_all, force_sensitivity_recalc) -> None:
        """Recomputes what earlier updates left dirty; a failed recomputation leaves the
        tree as it was.

        Parameters:
            {force levels}

        Raises:
            {force level errors}
        """
        _dirty.update_dirty(self._changes(), force_resample_all, force_sensitivity_recalc)

    @filled_help
    def remove_samples(self, indices, force_resample_all, force_sensitivity_recalc,
                       force_do_nothing) -> None:
        """Removes samples from the stored data and repairs the tree.

        Parameters:
            indices: the sample indices to remove.
            {force levels}
            {force do nothing}

        Raises:
            {no live sample error}
            {force level errors}
        """
        _removal.remove_samples(self._changes(), indices, force_resample_all,
                                force_sensitivity_recalc, force_do_nothing)
        _queries.warn_unsampled(self.structure)

    @filled_help
    def update_targets(self, indices, y, force_resample_all, force_sensitivity_recalc,
                       force_do_nothing) -> None:
        """Replaces the targets of samples and repairs the tree.

        Parameters:
            {sample indices}
            y: their new targets, one per index.
            {force levels}
            {force do nothing}

        Raises:
            ValueError: not one target per index.
            {no live sample error}
            {force level errors}
        """
        _removal.update_targets(self._changes(), indices, y, force_resample_all,
                                force_sensitivity_recalc, force_do_nothing)
        _queries.warn_unsampled(self.structure)

    @filled_help
    def update_features(self, indices, X, feature_names, force_resample_all,
                        force_sensitivity_recalc, force_do_nothing) -> None:
        """Replaces the features of samples and repairs the tree.

        Parameters:
            {sample indices}
            X: their new features, one row per index.
            feature_names: the names of the columns of `X`; every feature is named.
            {force levels}
            {force do nothing}

        Raises:
            ValueError: not one row per index, or features that cannot be read.
            {no live sample error}
            {force level errors}
        """
        _removal.update_features(self._changes(), indices, X, feature_names,
                                 force_resample_all, force_sensitivity_recalc, force_do_nothing)
        _queries.warn_unsampled(self.structure)

    @filled_help
    def filter_out_samples(self, filter_function, force_resample_all, force_sensitivity_recalc,
                           force_do_nothing) -> None:
        """Removes the stored samples that a filter chooses and repairs the tree.

        Parameters:
            filter_function: `f(ind, X, y, props)`, called chunk by chunk (the buffer too),
                giving the sample indices to remove, or a boolean mask as long as the
                rows it was given (True removes the row).
            {force levels}
            {force do nothing}

        Raises:
            TypeError: filter_function returned neither indices nor a mask.
            ValueError: a mask of another length than the rows.
            {force level errors}
        """
        _removal.filter_out_samples(self._changes(), filter_function, force_resample_all,
                                    force_sensitivity_recalc, force_do_nothing)
        _queries.warn_unsampled(self.structure)

    def _remove(self, indexes) -> None:
        self.data_manager.remove(indexes)

    def _replace(self, indices, X=None, y=None) -> None:
        _removal.replace(self.data_manager, self.chunk_feed, indices, X, y)

    def _samples_removed_telemetry_send(self, indices) -> None:
        _removal.samples_removed_telemetry_send(self.structure, self.chunk_feed, indices)

    def _remove_random_sample_indices(self, indices) -> None:
        """Takes removed samples out of the random samples of the leaves and buffer."""
        _removal.remove_random_sample_indices(self.structure, indices)
