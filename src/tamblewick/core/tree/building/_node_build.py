"""Node coresets and nodes: the preprocessing of a node's rows, the sampling parameters
of each kind of node, the build and rebuild of the node's coreset, the mapping of the
selection back to positions in the rows given, and the assembly of a finished node from
its rows (a leaf's from its chunk).

Every build preprocesses the node's rows afresh. The processor is handed the row
positions as its sample indices, so that the positions it keeps (after dropping rows for
a missing target as well as for missing features) map the selection back exactly.
"""

from __future__ import annotations

import copy
import numbers
from math import ceil
from typing import Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick._parameters import CORESET_SIZE
from tamblewick.core.arraykit import argisin, pd_factorize
from tamblewick.core.common import default_coreset_size
from tamblewick.core.coreset.common import is_int, is_percent
from tamblewick.core.sklearn_extra._category_codes import group_sums
from tamblewick.core.tree import utils
from tamblewick.core.tree._node import Node, add_n_represents
from tamblewick.core.tree.building import _node_data, _workers
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.data.common import Dataset
from tamblewick.data.helpers import _update_n_represents
from tamblewick.utils import user_warning

# A node's coreset size is capped at this share of the samples it is built from.
MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE = 0.6

# Flags of the node's own coreset, which the tree sets for the node; the chunk's saved
# state describes the chunk's coreset and must not overwrite them.
_NODE_FLAGS = ("keep_selected_only", "safe_mode")

# The key of the capped-size warning among those a tree says once.
_SIZE_CAP = "coreset_size capped"


def compose_coreset_size(coreset_size, n_samples):
    size, warning = _capped_coreset_size(coreset_size, n_samples)
    if warning:
        user_warning(warning)
    return size


def _capped_coreset_size(coreset_size, n_samples):
    """(the node's coreset size, the warning text when the size was capped, else None)."""
    def warning_msg(size, max_val):
        return f"Provided coreset_size is too big: {size}. It will be capped to {max_val}"

    ratio = MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE
    if is_percent(coreset_size):
        warning = warning_msg(coreset_size, ratio) if coreset_size > ratio else None
        return _at_least_one(int(n_samples * min(coreset_size, ratio)), n_samples), warning
    if is_int(coreset_size, positive=True):
        max_val = _at_least_one(int(ratio * n_samples), n_samples)
        if coreset_size > max_val:
            return max_val, warning_msg(coreset_size, max_val)
        return coreset_size, None
    if coreset_size is None:
        return None, None
    CORESET_SIZE.refuse("coreset_size", coreset_size)


def leaf_coreset_size(ctx, n_samples, is_buffer: bool = False):
    """A leaf's coreset size, capped for a leaf of few rows. A chunk shorter than the
    tree's chunk size (the last one, or a small partial build) is capped without a word:
    the caller cannot act on it. Otherwise (full chunks, or chunks by a column, one a day
    say, where nearly every leaf may be capped) the first capped leaf is named once per
    tree, with the size the others keep."""
    settings = ctx.settings
    size, warning = _capped_coreset_size(settings.coreset_size, n_samples)
    if warning is None or _SIZE_CAP in settings.told:
        return size
    if settings.is_simple_chunk_size() and n_samples < settings.chunk_size:
        return size
    settings.told.add(_SIZE_CAP)
    if is_int(settings.coreset_size, positive=True):
        levels = ctx.structure.levels
        node = "the buffer node" if is_buffer else \
            f"leaf {len(levels[0]) + 1 if levels else 1}"
        warning += (f" on {node}, a chunk of {n_samples} rows, since a node's coreset takes "
                    f"at most {MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE:.0%} of its rows; the "
                    f"nodes of at least {_rows_for(settings.coreset_size)} rows keep "
                    f"coreset_size {settings.coreset_size}")
    user_warning(warning + " (said once per tree)")
    return size


# A node that can keep less than this share of the coreset size its data call for holds
# too few rows to stand for its chunk (a chunk of 5 keeps 3 rows where 100 are called for).
_LEAST_SHARE_OF_DEFAULT_SIZE = 0.25
_CHUNKS_TOO_SMALL = "chunks too small"


def warn_if_chunks_too_small(settings, data_manager, chunk_size, coreset_size) -> None:
    """Says, once per tree, that the given `chunk_size` leaves each node too few rows
    for a coreset of the data to mean anything, and what to choose instead: the coreset
    size derived from such a chunk (`coreset_size`, 60% of it) is below a quarter of
    what the data call for (the default size of a coreset of as many features and
    classes). A coreset size the user gave is named by the cap warning of the leaves."""
    if (_CHUNKS_TOO_SMALL in settings.told or settings.coreset_size is not None
            or coreset_size is None or not utils.is_simple_chunk_size(chunk_size)
            or chunk_size <= 0):
        return
    informative = getattr(data_manager, "n_features_informative", None)
    features = max(int(informative or data_manager.n_features_expected or 1), 1)
    needed = default_coreset_size(n_classes=data_manager.n_classes or 2, n_features=features,
                                  n_instances=2 ** 62)["coreset_size"]
    if coreset_size >= _LEAST_SHARE_OF_DEFAULT_SIZE * needed:
        return
    settings.told.add(_CHUNKS_TOO_SMALL)
    rows = getattr(data_manager, "build_rows", None) or data_manager.n_instances
    leaves = f"; the {rows:,} rows make {rows // chunk_size:,} leaves" if rows else ""
    user_warning(
        f"chunk_size={chunk_size} is too small for a coreset of these data to mean "
        f"anything: a node's coreset keeps at most {coreset_size} rows "
        f"({MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE:.0%} of a chunk), where a coreset of "
        f"{features} features calls for about {needed} (20 rows per feature and class, at "
        f"least 100){leaves}. Choose a chunk_size of at least {_rows_for(needed):,} rows, "
        "or leave chunk_size unset for the service to choose one (said once per tree)")


def _rows_for(coreset_size: int) -> int:
    """The fewest rows whose node keeps `coreset_size` whole."""
    rows = ceil(coreset_size / MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE)
    while int(MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE * rows) < coreset_size:
        rows += 1
    return rows


def _at_least_one(size: int, n_samples) -> int:
    # A node with rows always keeps one of them: a size of 0 is refused by the coreset,
    # and a node that selects nothing would hide its rows from every level above it.
    return max(size, 1) if n_samples > 0 else size


def per_class_sums(y, w=None) -> Dict[Any, Any]:
    """Per distinct value of `y`, ascending: its number of rows, or with `w` the sum of
    their weights."""
    y = np.asarray(y).ravel()
    if len(y) == 0:
        return {}
    codes, uniques = pd_factorize(y)
    sums = group_sums(codes, None if w is None else np.asarray(w, dtype=np.float64),
                      len(uniques))[:, 0]
    if w is None:
        sums = sums.astype(np.int64)
    return dict(zip(np.asarray(uniques).tolist(), sums.tolist()))


def node_processor_options(ctx, X) -> Dict[str, Any]:
    """The processor keywords from the data manager for a node's rows `X`."""
    return ctx.data_manager.processor_options(
        n_features=np.shape(X)[1],
        random_state=(ctx.settings.coreset_params or {}).get("random_state"))


def preprocess(ctx, X, y, w) -> Tuple[DataAutoProcessor, Any]:
    """A fresh processor over the node's rows, and the matrix it prepared for sampling."""
    return preprocess_with(ctx.settings, node_processor_options(ctx, X), X, y, w)


def preprocess_with(settings, options, X, y, w) -> Tuple[DataAutoProcessor, Any]:
    """`preprocess` with the data manager's keywords given (`options`)."""
    dap = DataAutoProcessor(
        X=X,
        y=y,
        # A cleaning tree ranks samples by their own importance, whatever they weigh.
        weight=None if settings.is_optimized_for_cleaning else w,
        ind=np.arange(np.shape(X)[0]),
        is_classification=settings.is_classification,
        **options,
    )
    return dap, dap.handle_missing_and_feature_encoding()


def sampling_state(new_state) -> Optional[dict]:
    """The sensitivity state the chunk layer saved for the node's chunk, without the
    flags of the chunk's own coreset."""
    state = None if new_state is None else new_state.coreset
    if not isinstance(state, dict):
        return state
    return {key: value for key, value in state.items() if key not in _NODE_FLAGS}


def sampling_params(settings, coreset_size, is_leaf: bool, is_buffer: bool) -> Dict[str, Any]:
    """The keywords of a node's sampling: the tree's sample parameters (never changed),
    without class weights for fathers, whose samples carry them already."""
    params = copy.deepcopy(settings.sample_params).to_dict()
    if not (is_leaf or is_buffer):
        params.pop("class_weight", None)
    params["coreset_size"] = coreset_size
    params["fair"] = settings.optimized_for if settings.fair is None else settings.fair
    return params


def scaled_buffer_size(ctx, coreset_size, n_rows: int, is_buffer: bool):
    """An incomplete last chunk gets a coreset in proportion to its rows, unless it is
    all the tree holds."""
    if (coreset_size
            and isinstance(coreset_size, numbers.Real)
            and ctx.settings.is_simple_chunk_size()
            and n_rows < ctx.settings.chunk_size
            and is_buffer
            and not ctx.structure.is_empty()):
        return int(ceil(coreset_size * n_rows / ctx.settings.chunk_size))
    return coreset_size


def represented_rows(settings, dap, X_processed, y_processed, n_represents):
    """The rows the node stands for: a given count less the rows preprocessing dropped,
    or, when none is given, the rows that preprocessing kept."""
    if n_represents:
        if dap.n_represents_diff:
            return _update_n_represents(n_represents, dap.n_represents_diff,
                                        settings.is_classification)
        return n_represents
    if settings.is_classification:
        return {} if y_processed is None else per_class_sums(y_processed)
    return X_processed.shape[0]


def match_represented_weights(settings, coreset, y_selected, children_nodes) -> None:
    """Rescales a father's weights so that they sum to what its children represent, per
    class in a classification tree. A father samples from its children's weighted
    samples, and a sampling whose weights do not sum to its input exactly would otherwise
    compound its excess level by level. Not with class weights: their factors are in the
    children's weights and not in what the children represent.

    A coreset that weighs its cluster centres beyond their draws on purpose (k-means)
    keeps its children's weight total instead: the leaves' extra weight is part of how
    their coreset estimates the cost, and scaling it away at every father would shrink
    the cost level by level. Its own extra is still removed, so nothing compounds."""
    current = getattr(coreset, "weights", None)
    scaled = represented_weights(settings, current, y_selected, children_nodes,
                                 getattr(coreset, "adds_center_weight", False))
    if scaled is not None:
        coreset.weights = scaled


def represented_weights(settings, current, y_selected, children_nodes,
                        adds_center_weight: bool = False):
    """`current` (a father's weights, of the samples whose targets are `y_selected`)
    rescaled as `match_represented_weights` says, in their own dtype where it is a float
    one; None where they stay as they are."""
    if not children_nodes or current is None or len(current) == 0:
        return None
    if getattr(settings.sample_params, "class_weight", None) is not None:
        return None
    target = settings.init_n_represents()
    for child in children_nodes:
        target = add_n_represents(target, child.sum_orig_weights)
    weights = np.asarray(current, dtype=np.float64)
    if settings.is_classification:
        if y_selected is None:
            return None
        codes, uniques = pd_factorize(np.asarray(y_selected).ravel())
        got = group_sums(codes, weights, len(uniques))[:, 0]
        want = np.array([float(target.get(u, np.nan)) for u in np.asarray(uniques).tolist()])
        scale = np.where((got > 0) & np.isfinite(want), want / np.where(got > 0, got, 1.0), 1.0)
        weights = weights * scale[codes]
    else:
        got = weights.sum()
        if not got > 0:
            return None
        if adds_center_weight:
            target = sum(float(np.sum(child.weights)) for child in children_nodes
                         if child.weights is not None)
        weights = weights * (float(target) / got)
    dtype = np.asarray(current).dtype
    return weights.astype(dtype, copy=False) if dtype.kind == "f" else weights


def carried_class_mass(settings, children_nodes) -> Optional[Dict[Any, float]]:
    """The sensitivity mass per class that a father's children found on the rows they
    stand for, summed; None (the father weighs its classes on its own rows) outside a
    classification tree sampling for training, with class weights (the children's
    samples carry the factors and their mass does not), or when a child has no mass
    (a node saved before nodes kept it).

    A father sees only its children's samples, where a rare class holds few rows: its
    mass measured there is smaller than on the data, by less rows spanning fewer
    dimensions, and the class's budget, rows and mass shrink again at every level."""
    if (not children_nodes or not settings.is_classification
            or settings.is_optimized_for_cleaning
            or getattr(settings.sample_params, "class_weight", None) is not None):
        return None
    total: Dict[Any, float] = {}
    for child in children_nodes:
        mass = getattr(child, "class_mass", None)
        if mass is None:
            return None
        for label, value in mass.items():
            total[label] = total.get(label, 0.0) + float(value)
    return total


def _with_mass(class_mass) -> Dict[str, Any]:
    # Only where there is one: coreset classes of their own take no class mass.
    return {} if class_mass is None else {"class_mass": class_mass}


def patch_empty_selection(coreset, X, w_processed, n_processed: int) -> None:
    """A node with rows never ends with an empty selection: its first kept row stands
    for all of them, with their total weight, so nodes above it are not under-weighted."""
    if np.shape(X)[0] == 0 or (coreset.idxs is not None and len(coreset.idxs) > 0):
        return
    total = float(n_processed) if w_processed is None else float(np.sum(w_processed))
    coreset.idxs = np.array([0], dtype=np.int64)
    coreset.w = np.array([total], dtype=np.float64)
    coreset.weights = np.array([total], dtype=np.float64)


def map_to_original_indexes(coreset, dset, original_X) -> np.ndarray:
    """The positions in `original_X` of the rows the coreset selected among the rows
    that `dset` (the processor) kept."""
    idxs = coreset.idxs
    if np.shape(original_X)[0] == 0:
        dtype = np.int64 if idxs is None else np.asarray(idxs).dtype
        return np.array([], dtype=dtype)
    kept = None
    if getattr(dset, "ind", None) is not None:
        kept = dset.get_processed_arrays()[2]
    if kept is None:
        # A processor that holds no sample indices lists only the rows it dropped for
        # missing features.
        if dset.removed_rows is None:
            return idxs
        mask = np.ones(np.shape(original_X)[0], dtype=bool)
        mask[np.asarray(dset.removed_rows, dtype=np.int64)] = False
        kept = np.flatnonzero(mask)
    return np.asarray(kept)[np.asarray(idxs, dtype=np.int64)]


def _draw_fathers_from_sample(coreset, on_data: bool) -> None:
    """A father's rows are its children's coresets, a sample already: it draws distinct
    rows, and a k-means father each cluster to a budget of its own (see the coreset
    base and CoresetKMeans.sample), so that neither duplicates nor chance counts per
    cluster compound level by level. Leaves and the buffer, which sample data, draw as
    a one-shot coreset does."""
    coreset.draws_from_sample = not on_data


def build_coreset(ctx, X, y, w=None, new_state=None, coreset_size=None, coreset=None,
                  keep_selected_only=False, is_buffer=False, is_leaf=False,
                  n_represents=None, children_nodes: Optional[list] = None,
                  class_mass=None) -> tuple:
    """The node's coreset built on its rows; a father's classes are budgeted by the
    mass its children carry (`class_mass`, else taken from `children_nodes`). On a
    thread that holds a build worker process, a new coreset is sampled there."""
    check_arg_type("children_nodes", children_nodes, list, allow_none=True)
    settings = ctx.settings
    if class_mass is None:
        class_mass = carried_class_mass(settings, children_nodes)
    given = coreset is not None
    if coreset is None:
        coreset = settings.new_coreset()
    _draw_fathers_from_sample(coreset, is_leaf or is_buffer)
    if keep_selected_only:
        coreset.keep_selected_only = True
    if is_buffer:
        coreset.safe_mode = True
    if coreset_size is None:
        coreset_size = settings.coreset_size
    coreset_size = scaled_buffer_size(ctx, coreset_size, np.shape(X)[0], is_buffer)
    state = sampling_state(new_state)
    options = node_processor_options(ctx, X)
    worker = _workers.current()
    # A coreset given is changed in place by its caller's contract; the children's
    # coresets of an estimation tree are not sent.
    if worker is not None and not given and not settings.build_w_estimation:
        try:
            return _workers.call(
                coreset_task, portable_settings(settings), options, coreset,
                _workers.held_or(worker, "X", X), _workers.held_or(worker, "y", y),
                _workers.held_or(worker, "w", w), state, coreset_size, class_mass,
                _children_figures(children_nodes), is_leaf, is_buffer, n_represents)
        except _workers.NotPortable:
            pass
    return sample_node(settings, options, coreset, X, y, w, state, coreset_size, class_mass,
                       children_nodes, is_leaf, is_buffer, n_represents)


def sample_node(settings, options, coreset, X, y, w, state, coreset_size, class_mass,
                children_nodes, is_leaf, is_buffer, n_represents=None) -> tuple:
    """The part of `build_coreset` that reads nothing but its arguments (a worker
    process can run it): (the coreset, the rows the node stands for, the removed
    features, the removed rows, the mapped positions)."""
    dap, X_processed = preprocess_with(settings, options, X, y, w)
    y_processed, w_processed, _ = dap.get_processed_arrays()
    n_represents = represented_rows(settings, dap, X_processed, y_processed, n_represents)
    children = ([child.coreset for child in children_nodes]
                if children_nodes and settings.build_w_estimation else None)
    coreset.build(X=X_processed, y=y_processed, w=w_processed, new_state=state,
                  from_coresets=children, **_with_mass(class_mass),
                  **sampling_params(settings, coreset_size, is_leaf, is_buffer))
    patch_empty_selection(coreset, X, w_processed, X_processed.shape[0])
    mapped = map_to_original_indexes(coreset, dap, X)
    match_represented_weights(settings, coreset, None if y is None else np.asarray(y)[mapped],
                              children_nodes)
    coreset.release_rows()
    return coreset, n_represents, dap.removed_features, dap.removed_rows, mapped


def coreset_task(held: dict, settings, options, coreset, X, y, w, state, coreset_size,
                 class_mass, children, is_leaf: bool, is_buffer: bool, n_represents=None):
    """`sample_node` as a worker process runs it; rows given as held stand-ins are those
    the worker kept of its last chunk."""
    X, y, w = (held[v.key] if isinstance(v, _workers.Held) else v for v in (X, y, w))
    return sample_node(settings, options, coreset, X, y, w, state, coreset_size, class_mass,
                       children, is_leaf, is_buffer, n_represents)


class _ChildFigures(NamedTuple):
    """What a father's sampling reads of a child: the weights it stands for and its
    coreset weights."""

    sum_orig_weights: Any
    weights: Any


def _children_figures(children_nodes) -> Optional[list]:
    if not children_nodes:
        return children_nodes
    return [_ChildFigures(c.sum_orig_weights, c.weights) for c in children_nodes]


def portable_settings(settings):
    """A copy of the tree's settings for a worker process: without the node-model
    function (the caller's, perhaps a lambda), which node sampling never calls."""
    view = copy.copy(settings)
    view.tree_params = copy.copy(settings.tree_params)
    view.tree_params.model_train_function = None
    view.tree_params.model_train_function_params = None
    view.told = set()
    return view


def rebuild_coreset(ctx, coreset, X, y, w=None, new_state=None, *, idxs_removed,
                    coreset_size=None, is_buffer=False, is_leaf=False,
                    n_represents=None, class_mass=None) -> tuple:
    settings = ctx.settings
    if coreset_size is None:
        coreset_size = settings.coreset_size
    state = sampling_state(new_state)
    if is_buffer:
        coreset.safe_mode = True
    _draw_fathers_from_sample(coreset, is_leaf or is_buffer)
    dap, X_processed = preprocess(ctx, X, y, w)
    if dap.n_represents_diff:
        n_represents = _update_n_represents(n_represents, dap.n_represents_diff,
                                            settings.is_classification)
    y_processed, w_processed, _ = dap.get_processed_arrays()
    coreset.rebuild(X=X_processed, y=y_processed, w=w_processed, new_state=state,
                    idxs_removed=idxs_removed, random_state=coreset.random_state,
                    **_with_mass(class_mass),
                    **sampling_params(settings, coreset_size, is_leaf, is_buffer))
    # A node resampled to nothing would hide its whole subtree from every coreset.
    patch_empty_selection(coreset, X, w_processed, X_processed.shape[0])
    mapped = map_to_original_indexes(coreset, dap, X)
    coreset.release_rows()
    return n_represents, mapped

# --- the assembly of a node ---------------------------------------------------------------


def _keep_selected_only(settings, is_leaf, chunk_node_id) -> bool:
    # A leaf of a chunk keeps only its selected samples; the buffer keeps all its rows,
    # which the next build feeds again.
    return bool(is_leaf and not settings.save_all and chunk_node_id != BUFFER_NODE_ID)


def _input_weight_sums(settings, y, w, n_represents):
    if w is None:
        return n_represents
    if settings.is_classification:
        return per_class_sums(y, w)
    return np.asarray(w).sum().item()


def assemble_node(ctx, ind, X, y, w=None, props=None, chunk_node=None, node_id=None,
                  chunk_node_id=None, is_leaf=False, is_buffer=False, n_represents=None,
                  coreset_size=None, children_nodes: Optional[list] = None):
    check_arg_type("children_nodes", children_nodes, list, allow_none=True)
    settings = ctx.settings
    keep_selected_only = _keep_selected_only(settings, is_leaf, chunk_node_id)
    if X is None or np.shape(X)[0] == 0:
        node = Node(indexes=np.array([], dtype=np.int64),
                    weights=np.array([], dtype=np.float64),
                    n_represents=settings.init_n_represents(),
                    sum_orig_weights=settings.init_n_represents(),
                    node_id=node_id, chunk_node_id=chunk_node_id,
                    coreset_size=coreset_size,
                    class_mass={} if settings.is_classification else None)
        return _node_data.compute_node_statistics(ctx.data_manager, node, X, props,
                                                  children_nodes, is_leaf)

    coreset, n_represents, removed_features, removed_rows, new_indexes = build_coreset(
        ctx, X, y, w, chunk_node, keep_selected_only=keep_selected_only, is_leaf=is_leaf,
        is_buffer=is_buffer, n_represents=n_represents, coreset_size=coreset_size,
        children_nodes=children_nodes)
    _, weights = coreset.get_index_weights()
    if settings.is_optimized_for_cleaning:
        weights = np.ones_like(weights)
    model, model_err = _node_data.train_node_model(ctx, X, y, weights, new_indexes)

    ind = np.asarray(ind)
    indexes = ind[new_indexes]
    build_indexes = indexes.copy() if keep_selected_only else ind
    dropped = ind[np.asarray(removed_rows, dtype=np.int64)]
    kept = argisin(build_indexes, dropped, assume_unique=False, invert=True)
    represented = {}
    if keep_selected_only:
        live = argisin(ind, dropped, assume_unique=False, invert=True)
        represented = dict(
            represented_indexes=_node_data.compact_indexes(ind[live]),
            represented_y=(_node_data.narrowed(_node_data.take_rows(y, live))
                           if settings.is_classification else None),
            represented_w=_node_data.take_rows(w, live))
    preprocessed_indexes_w = None
    if w is not None:
        w = np.asarray(w)
        preprocessed_indexes_w = (w[new_indexes] if keep_selected_only else w)[kept]
    node = Node(
        indexes=indexes,
        weights=weights,
        sum_orig_weights=_input_weight_sums(settings, y, w, n_represents),
        n_represents=n_represents,
        model=model,
        model_err=model_err,
        coreset=coreset,
        build_indexes=build_indexes,
        preprocessed_indexes=build_indexes[kept],
        preprocessed_indexes_w=preprocessed_indexes_w,
        node_id=node_id,
        chunk_node_id=chunk_node_id,
        coreset_size=coreset_size,
        weighted_leaf=bool(is_leaf) and w is not None,
        class_mass=getattr(coreset, "class_mass_", None),
        **represented,
    )
    ctx.removed_features[node.node_id] = removed_features
    _node_data.cache_add(ctx.cache, node.node_id, new_indexes, X, y, weights, ind, props)
    node = _node_data.compute_node_statistics(ctx.data_manager, node, X, props,
                                              children_nodes, is_leaf)
    if keep_selected_only and node.statistics is not None:
        node.represented_seq = _node_data.statistics_rows(
            ctx.data_manager, node.statistics, _node_data.take_rows(X, live),
            _node_data.take_rows(props, live))
    return node


def create_leaf_node(ctx, dataset, coreset=None, node_id=None, chunk_node_id=None,
                     random_sample_indexes=None):
    prepared_dataset = Dataset(*dataset)
    coreset_size = leaf_coreset_size(ctx, prepared_dataset.X.shape[0],
                                                 is_buffer=node_id == BUFFER_NODE_ID)
    node = assemble_node(
        ctx, ind=prepared_dataset.ind,
        X=prepared_dataset.X,
        y=prepared_dataset.y,
        w=prepared_dataset.sample_weight,
        props=prepared_dataset.props,
        chunk_node=coreset,
        node_id=node_id,
        chunk_node_id=chunk_node_id,
        is_leaf=True,
        is_buffer=node_id == BUFFER_NODE_ID,
        coreset_size=coreset_size,
    )
    node.random_sample_indexes = random_sample_indexes
    node.metadata = ctx.data_manager.get_node_metadata(prepared_dataset, node.indexes)
    return node
