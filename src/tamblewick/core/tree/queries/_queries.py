"""Coreset queries of the tree: the coreset of a level or of a sequence range, and the
nodes of a generalised level (one level with the heads of the subtrees below it).

The nodes of a sequence range are chosen by the sequence selection of the tree's
changes; the tree hands the chosen nodes to `coreset_of`."""

from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.core.common import weight_processing
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.changes import _sequence
from tamblewick.core.tree.presentation import _node_text
from tamblewick.core.tree.queries._state import QueryState
from tamblewick.utils import user_warning

DATA_MIX_THRESHOLD_DEFAULT = 0.75

_TOO_BIG_LEVEL = ("The provided level value is too big. Please select for the `level` "
                  "parameter a value value between 0 and ")
_MISSING_LEVEL = ("The requested level does not exist. get_coreset returned samples for the "
                  "maximal available level ")


def _check_level_not_negative(level: int) -> None:
    # A negative level would reach the levels from the end and take samples twice.
    if level < 0:
        raise ValueError(f"level must be 0 or greater, got {level}")


def data_mix_threshold() -> float:
    text = TamblewickConfiguration().get_param_str("data_mix_threshold")
    if not text:
        return DATA_MIX_THRESHOLD_DEFAULT
    return float(text)


def _empty_coreset(state: QueryState) -> dict:
    print("Returning empty coreset")
    n_cols = len(state.data_manager.features_cols)
    return {"ind": np.array([], dtype=np.int32), "X": np.zeros((0, n_cols)),
            "y": np.array([]), "w": np.array([]),
            "n_represents": state.settings.init_n_represents(), "props": np.array([])}


def check_coreset_query(level: int, purpose: Optional[str]) -> float:
    """Checks the arguments of a coreset query and returns the share of a node's rows
    that must lie inside a sequence range for the node to be taken whole."""
    check_arg_type("level", level, int)
    check_arg_type("purpose", purpose, str, allow_none=True)
    _check_level_not_negative(level)
    return float(data_mix_threshold())


def coreset_due(state: QueryState, level: int, verbose=False) -> Tuple[int, dict]:
    """The level a coreset query reads (a level below the leaves gives the leaves, with
    a warning) and the positions it draws from, valued by their n_represents (see
    `level_due`)."""
    structure = state.structure
    max_level = structure.max_level()
    if level > max_level:
        user_warning(_MISSING_LEVEL + str(max_level))
        level = max_level
    due = {pos: n_rep for pos, n_rep in structure.heads().items() if pos[0] >= level}
    perfectly_balanced = len(due) == 1
    if verbose:
        print(f"level={level} [heads only] due={verbose_due(state.settings, due)} "
              f"(perfectly_balanced={perfectly_balanced})")
    due = level_due(structure, level)
    if verbose:
        print(f"level={level} [heads + level nodes] due={verbose_due(state.settings, due)} "
              f"(perfectly_balanced={perfectly_balanced})")
    return level, due


def due_nodes(structure: TreeStructure, due: dict) -> list:
    """The nodes at the top-first positions of `due`."""
    return [structure.node(row, col, root_zero=True) for row, col in due]


def coreset_of(state: QueryState, selected: List, level: int, due: dict, verbose=False,
               inverse_class_weight=True, purpose: Optional[str] = None) -> dict:
    """The coreset the chosen nodes of a level query make together; the empty coreset
    when they hold no sample."""
    res = _pool_and_read(state, selected)
    if res is None:
        return _empty_coreset(state)
    if verbose:
        _verbose_node_report(state, level, due, res["ind"])
    return _weighted(state.settings, res, inverse_class_weight, purpose)


def level_due(structure: TreeStructure, level: int) -> dict:
    """The top-first positions of the nodes that together stand for the rows at `level`,
    valued by their n_represents: the heads at or below the level and the level's own
    nodes (the buffer's position too, when it holds samples)."""
    due = {pos: n_rep for pos, n_rep in structure.heads().items() if pos[0] >= level}
    top_first = structure.levels[::-1]
    if level < len(top_first):
        for idx, node in enumerate(top_first[level]):
            if node is not None:
                due[(level, idx)] = node.n_represents
    positions = stand_ins(structure, list(due))
    return {pos: due[pos] if pos in due else structure.node(*pos, root_zero=True).n_represents
            for pos in positions}


def _lacks_sample(node) -> bool:
    return node is not None and node.lacks_sample()


def _ancestor_with_sample(structure: TreeStructure, level: int, idx: int):
    position = structure.father_position(level, idx)
    while position is not None:
        if not structure.node(*position, root_zero=True).is_empty():
            return position
        position = structure.father_position(*position)
    return None


def stand_ins(structure: TreeStructure, positions: list) -> list:
    """The positions with each node that lacks a sample replaced, together with the whole
    group under that ancestor, by its nearest ancestor that has one: the ancestor stands
    for every live row of its subtree, so no row is lost or counted twice. A node with no
    such ancestor stays (it holds nothing to draw; see `unsampled_rows`)."""
    top_first = structure.levels[::-1]
    chosen = set()
    for level, idx in positions:
        if idx >= 0 and _lacks_sample(top_first[level][idx]):
            found = _ancestor_with_sample(structure, level, idx)
            if found is not None:
                chosen.add(found)
    if not chosen:
        return list(positions)
    result = []
    for level, idx in positions:
        standing, position = (level, idx), (level, idx)
        while position is not None:
            if position in chosen:
                standing = position   # the highest chosen ancestor covers the lower ones
            position = structure.father_position(*position)
        if standing not in result:
            result.append(standing)
    return result


def unsampled_rows(structure: TreeStructure) -> int:
    """The live rows that no level query can draw: those of the nodes that hold no sample
    and have no father to stand for them (until a build groups them under one)."""
    top_first = structure.levels[::-1] if structure.levels else []
    return int(sum(_total(node.n_represents) for level, nodes in enumerate(top_first)
                   for idx, node in enumerate(nodes)
                   if _lacks_sample(node)
                   and structure.father_position(level, idx) is None))


def warn_unsampled(structure: TreeStructure) -> None:
    """Warns, once for the call that left them, of the live rows no coreset can draw."""
    missing = unsampled_rows(structure)
    if missing:
        _sequence.warn_unsampled_rows(
            missing, "and the node has no father yet to stand for them, so no coreset "
                     "includes them until a partial_build completes the node's group.")


def nodes_coreset(state: QueryState, nodes: List, inverse_class_weight=True,
                  purpose: Optional[str] = None) -> Optional[dict]:
    """The coreset that the given nodes make together, as a level's coreset is made of
    its nodes; None when they hold no sample."""
    res = _pool_and_read(state, nodes)
    return None if res is None else _weighted(state.settings, res, inverse_class_weight,
                                              purpose)


def _weighted(settings: TreeSettings, res: dict, inverse_class_weight, purpose) -> dict:
    if purpose != "analytics":
        res["w"] = weight_processing(
            w=res["w"], sum_orig_weights=res.pop("_orig_weights"), y=res["y"],
            class_weight=(settings.coreset_params or {}).get("class_weight"),
            is_classification=settings.is_classification,
            inverse_class_weight=inverse_class_weight)
    res.pop("_orig_weights", None)
    return res


def _pool_and_read(state: QueryState, selected: List):
    """The samples of the chosen nodes in one read; None when they hold none. Only the
    index and weight arrays are pooled before the read."""
    inds, ws = [], []
    n_rep = orig_weights = state.settings.init_n_represents()
    for node in selected:
        inds.append(node.indexes)
        ws.append(node.weights)
        n_rep = add_n_represents(n_rep, node.n_represents)
        orig_weights = add_n_represents(orig_weights, node.sum_orig_weights)
    inds = [ind for ind in inds if len(ind)]
    if not inds:
        return None
    pool_ind = np.concatenate(inds)
    pool_w = np.concatenate([w for w in ws if len(w)])
    if state.settings.debug:
        positions = [{state.structure.where_is_node(node.node_id, True): len(node.indexes)}
                     for node in selected]
        total = sum(len(node.indexes) for node in selected)
        print(f"Selected nodes are: {positions}, Total index sum: {total}")
    dataset, w = _data_access.get_by_index(state.data_manager, pool_ind, pool_w,
                                           with_props=True)
    return {"ind": dataset.ind, "X": dataset.X, "y": dataset.y, "w": w, "n_represents": n_rep,
            "props": dataset.props, "_orig_weights": orig_weights}


def _node_sample_set(state: QueryState, level: int, idx: int) -> set:
    if idx >= 0:
        return set(state.structure.node(level, idx, root_zero=True).indexes.tolist())
    feed = state.chunk_feed
    if feed is not None and feed.has_buffer():
        return set(np.asarray(feed.get_buffer().ind).tolist())
    if state.structure.buffer_node is not None:
        return set(state.structure.buffer_node.indexes.tolist())
    return set()


def _total(n_rep) -> float:
    return sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep


def _verbose_node_report(state: QueryState, level: int, due: dict, ind) -> None:
    print(f"------> final coreset size: {len(ind)}")
    c_final = set(np.asarray(ind).tolist())
    n_rep_sum = state.settings.init_n_represents()
    for n_rep in due.values():
        n_rep_sum = add_n_represents(n_rep_sum, n_rep)
    for (access_level, access_idx), n_rep in due.items():
        if isinstance(n_rep, dict):
            n_rep = dict(sorted(n_rep.items()))
        node_pct = _total(n_rep) / _total(n_rep_sum) if _total(n_rep_sum) else 0.0
        c_node = _node_sample_set(state, access_level, access_idx)
        c_intersect = c_final & c_node
        # No sample came back from the data manager: no share of it to report.
        pct_actual = len(c_intersect) / len(c_final) if c_final else 0.0
        print(f"------> level={level} ---node[{access_level},{access_idx}]: n_rep={n_rep} "
              f"node_pct={node_pct:.5f} node_pct_actual={pct_actual:.5f} "
              f"(len(c_intersect)={len(c_intersect)} len(c_node)={len(c_node)} "
              f"len(c_final)={len(c_final)})")


def verbose_due(settings: TreeSettings, due: dict) -> str:
    check_arg_type("due", due, dict)
    per_class = settings.is_classification
    return str({pos: _node_text.n_represents_text(v, False, per_class) if isinstance(v, dict)
                else v for pos, v in due.items()})


def non_empty_nodes_indexes(nodes: list) -> np.ndarray:
    check_arg_type("nodes", nodes, list)
    # A slot reserved for a leaf still being built holds None: nothing there yet.
    marks = np.array([node is not None and not node.is_empty() for node in nodes], dtype=bool)
    return np.where(marks)[0].astype(np.int64)


def get_level_nodes(structure: TreeStructure, level: int, include_orphans_heads, exclude_empty=True,
                    return_buffer=False):
    _check_level_not_negative(level)
    if not structure.levels:
        raise ValueError(f"The tree has no levels, so it has no level {level}.")
    top_first = structure.levels[::-1]
    levels, indexes, nodes = [], [], []
    if include_orphans_heads:
        heads = structure.heads(with_buffer=False)
        for head_level, head_idx in heads:
            if head_level > level:
                levels.append(head_level)
                indexes.append(head_idx)
                nodes.append(top_first[head_level][head_idx])
    if level >= len(top_first):
        raise ValueError(f"{_TOO_BIG_LEVEL}{len(top_first) - 1}.")
    for idx, node in enumerate(top_first[level]):
        levels.append(level)
        indexes.append(idx)
        nodes.append(node)
    positions = stand_ins(structure, list(zip(levels, indexes)))
    levels, indexes = [pos[0] for pos in positions], [pos[1] for pos in positions]
    nodes = [top_first[lvl][idx] for lvl, idx in positions]
    if exclude_empty:
        keep = non_empty_nodes_indexes(nodes).tolist()
        levels = [levels[k] for k in keep]
        indexes = [indexes[k] for k in keep]
        nodes = [nodes[k] for k in keep]
    if return_buffer:
        return levels, indexes, nodes, structure.buffer_node
    return levels, indexes, nodes


def generalised_level(structure: TreeStructure, level: int):
    levels, indexes, nodes, buffer_node = get_level_nodes(
        structure, level=level, include_orphans_heads=True, return_buffer=True)
    return nodes, levels, indexes, buffer_node


def tree_sum_build_indexes(structure: TreeStructure, level: int = 0) -> int:
    check_arg_type("level", level, int)
    nodes, _, _, buffer_node = generalised_level(structure, level)
    if buffer_node is not None:
        nodes = [*nodes, buffer_node]
    return int(sum(0 if node.build_indexes is None else len(node.build_indexes)
                   for node in nodes))
