"""Coreset queries of the tree: the coreset of a level or of a sequence range, and the
nodes of a generalised level (one level with the heads of the subtrees below it)."""

from __future__ import annotations

from typing import List, Optional

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.core.common import weight_processing
from tamblewick.core.tree import _data_access
from tamblewick.core.tree.changes import _sequence
from tamblewick.core.tree.presentation import _node_text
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


def _empty_coreset(tree) -> dict:
    print("Returning empty coreset")
    n_cols = len(tree.data_manager.features_cols)
    return {"ind": np.array([], dtype=np.int32), "X": np.zeros((0, n_cols)),
            "y": np.array([]), "w": np.array([]), "n_represents": tree._init_n_represents(),
            "props": np.array([])}


def get_coreset(tree, level: int = 0, verbose=False, inverse_class_weight=True,
                seq_from=None, seq_to=None, purpose: Optional[str] = None) -> dict:
    check_arg_type("level", level, int)
    check_arg_type("purpose", purpose, str, allow_none=True)
    _check_level_not_negative(level)
    threshold = data_mix_threshold()
    seq_from, seq_to = _sequence.transform_seq_params(tree.data_manager, seq_from, seq_to)
    max_level = tree.get_max_level()
    if level > max_level:
        user_warning(_MISSING_LEVEL + str(max_level))
        level = max_level
    due = {pos: n_rep for pos, n_rep in tree._get_tree_heads().items() if pos[0] >= level}
    perfectly_balanced = len(due) == 1
    if verbose:
        print(f"level={level} [heads only] due={verbose_due(tree, due)} "
              f"(perfectly_balanced={perfectly_balanced})")
    due = level_due(tree, level)
    if verbose:
        print(f"level={level} [heads + level nodes] due={verbose_due(tree, due)} "
              f"(perfectly_balanced={perfectly_balanced})")
    # A numeric bound of 0 is a bound too.
    if seq_from is not None or seq_to is not None:
        selected = _sequence.compute_seq_nodes(tree.structure, due, [seq_from, seq_to],
                                               [False, False], float(threshold), purpose,
                                               tree.settings.debug)
    else:
        selected = [tree._get_node(row, col, root_zero=True) for row, col in due]
    res = _pool_and_read(tree, selected)
    if res is None:
        return _empty_coreset(tree)
    if verbose:
        _verbose_node_report(tree, level, due, res["ind"])
    return _weighted(tree, res, inverse_class_weight, purpose)


def level_due(tree, level: int) -> dict:
    """The top-first positions of the nodes that together stand for the rows at `level`,
    valued by their n_represents: the heads at or below the level and the level's own
    nodes (the buffer's position too, when it holds samples)."""
    due = {pos: n_rep for pos, n_rep in tree._get_tree_heads().items() if pos[0] >= level}
    top_first = tree.tree[::-1]
    if level < len(top_first):
        for idx, node in enumerate(top_first[level]):
            if node is not None:
                due[(level, idx)] = node.n_represents
    positions = stand_ins(tree, list(due))
    return {pos: due[pos] if pos in due else tree._get_node(*pos, root_zero=True).n_represents
            for pos in positions}


def _lacks_sample(node) -> bool:
    return node is not None and node.lacks_sample()


def _ancestor_with_sample(tree, level: int, idx: int):
    position = tree.structure.father_position(level, idx)
    while position is not None:
        if not tree._get_node(*position, root_zero=True).is_empty():
            return position
        position = tree.structure.father_position(*position)
    return None


def stand_ins(tree, positions: list) -> list:
    """The positions with each node that lacks a sample replaced, together with the whole
    group under that ancestor, by its nearest ancestor that has one: the ancestor stands
    for every live row of its subtree, so no row is lost or counted twice. A node with no
    such ancestor stays (it holds nothing to draw; see `unsampled_rows`)."""
    top_first = tree.tree[::-1]
    chosen = set()
    for level, idx in positions:
        if idx >= 0 and _lacks_sample(top_first[level][idx]):
            found = _ancestor_with_sample(tree, level, idx)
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
            position = tree.structure.father_position(*position)
        if standing not in result:
            result.append(standing)
    return result


def unsampled_rows(tree) -> int:
    """The live rows that no level query can draw: those of the nodes that hold no sample
    and have no father to stand for them (until a build groups them under one)."""
    top_first = tree.tree[::-1] if tree.tree else []
    return int(sum(_total(node.n_represents) for level, nodes in enumerate(top_first)
                   for idx, node in enumerate(nodes)
                   if _lacks_sample(node)
                   and tree.structure.father_position(level, idx) is None))


def warn_unsampled(tree) -> None:
    """Warns, once for the call that left them, of the live rows no coreset can draw."""
    missing = unsampled_rows(tree)
    if missing:
        _sequence.warn_unsampled_rows(
            missing, "and the node has no father yet to stand for them, so no coreset "
                     "includes them until a partial_build completes the node's group.")


def nodes_coreset(tree, nodes: List, inverse_class_weight=True,
                  purpose: Optional[str] = None) -> Optional[dict]:
    """The coreset that the given nodes make together, as a level's coreset is made of
    its nodes; None when they hold no sample."""
    res = _pool_and_read(tree, nodes)
    return None if res is None else _weighted(tree, res, inverse_class_weight, purpose)


def _weighted(tree, res: dict, inverse_class_weight, purpose) -> dict:
    if purpose != "analytics":
        res["w"] = weight_processing(
            w=res["w"], sum_orig_weights=res.pop("_orig_weights"), y=res["y"],
            class_weight=(tree.coreset_params or {}).get("class_weight"),
            is_classification=tree.is_classification,
            inverse_class_weight=inverse_class_weight)
    res.pop("_orig_weights", None)
    return res


def _pool_and_read(tree, selected: List):
    """The samples of the chosen nodes in one read; None when they hold none. Only the
    index and weight arrays are pooled before the read."""
    inds, ws = [], []
    n_rep = orig_weights = tree._init_n_represents()
    for node in selected:
        inds.append(node.indexes)
        ws.append(node.weights)
        n_rep = tree._add_n_represents(n_rep, node.n_represents)
        orig_weights = tree._add_n_represents(orig_weights, node.sum_orig_weights)
    inds = [ind for ind in inds if len(ind)]
    if not inds:
        return None
    pool_ind = np.concatenate(inds)
    pool_w = np.concatenate([w for w in ws if len(w)])
    if tree._TW_DEBUG_MODE:
        positions = [{tree.structure.where_is_node(node.node_id, True): len(node.indexes)}
                     for node in selected]
        total = sum(len(node.indexes) for node in selected)
        print(f"Selected nodes are: {positions}, Total index sum: {total}")
    dataset, w = _data_access.get_by_index(tree.data_manager, pool_ind, pool_w, with_props=True)
    return {"ind": dataset.ind, "X": dataset.X, "y": dataset.y, "w": w, "n_represents": n_rep,
            "props": dataset.props, "_orig_weights": orig_weights}


def _node_sample_set(tree, level: int, idx: int) -> set:
    if idx >= 0:
        return set(tree._get_node(level, idx, root_zero=True).indexes.tolist())
    feed = tree.chunk_feed
    if feed is not None and feed.has_buffer():
        return set(np.asarray(feed.get_buffer().ind).tolist())
    if tree.buffer_node is not None:
        return set(tree.buffer_node.indexes.tolist())
    return set()


def _total(n_rep) -> float:
    return sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep


def _verbose_node_report(tree, level: int, due: dict, ind) -> None:
    print(f"------> final coreset size: {len(ind)}")
    c_final = set(np.asarray(ind).tolist())
    n_rep_sum = tree._init_n_represents()
    for n_rep in due.values():
        n_rep_sum = tree._add_n_represents(n_rep_sum, n_rep)
    for (access_level, access_idx), n_rep in due.items():
        if isinstance(n_rep, dict):
            n_rep = dict(sorted(n_rep.items()))
        node_pct = _total(n_rep) / _total(n_rep_sum) if _total(n_rep_sum) else 0.0
        c_node = _node_sample_set(tree, access_level, access_idx)
        c_intersect = c_final & c_node
        # No sample came back from the data manager: no share of it to report.
        pct_actual = len(c_intersect) / len(c_final) if c_final else 0.0
        print(f"------> level={level} ---node[{access_level},{access_idx}]: n_rep={n_rep} "
              f"node_pct={node_pct:.5f} node_pct_actual={pct_actual:.5f} "
              f"(len(c_intersect)={len(c_intersect)} len(c_node)={len(c_node)} "
              f"len(c_final)={len(c_final)})")


def verbose_due(tree, due: dict) -> str:
    check_arg_type("due", due, dict)
    per_class = tree.is_classification
    return str({pos: _node_text.n_represents_text(v, False, per_class) if isinstance(v, dict)
                else v for pos, v in due.items()})


def non_empty_nodes_indexes(nodes: list) -> np.ndarray:
    check_arg_type("nodes", nodes, list)
    # A slot reserved for a leaf still being built holds None: nothing there yet.
    marks = np.array([node is not None and not node.is_empty() for node in nodes], dtype=bool)
    return np.where(marks)[0].astype(np.int64)


def get_level_nodes(tree, level: int, include_orphans_heads, exclude_empty=True,
                    return_buffer=False):
    _check_level_not_negative(level)
    if not tree.tree:
        raise ValueError(f"The tree has no levels, so it has no level {level}.")
    top_first = tree.tree[::-1]
    levels, indexes, nodes = [], [], []
    if include_orphans_heads:
        heads = tree.structure.heads(with_buffer=False)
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
    positions = stand_ins(tree, list(zip(levels, indexes)))
    levels, indexes = [pos[0] for pos in positions], [pos[1] for pos in positions]
    nodes = [top_first[lvl][idx] for lvl, idx in positions]
    if exclude_empty:
        keep = non_empty_nodes_indexes(nodes).tolist()
        levels = [levels[k] for k in keep]
        indexes = [indexes[k] for k in keep]
        nodes = [nodes[k] for k in keep]
    if return_buffer:
        return levels, indexes, nodes, tree.buffer_node
    return levels, indexes, nodes


def generalised_level(tree, level: int):
    levels, indexes, nodes, buffer_node = get_level_nodes(
        tree, level=level, include_orphans_heads=True, return_buffer=True)
    return nodes, levels, indexes, buffer_node


def tree_sum_build_indexes(tree, level: int = 0) -> int:
    check_arg_type("level", level, int)
    nodes, _, _, buffer_node = generalised_level(tree, level)
    if buffer_node is not None:
        nodes = [*nodes, buffer_node]
    return int(sum(0 if node.build_indexes is None else len(node.build_indexes)
                   for node in nodes))
