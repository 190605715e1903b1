"""Sequence work of the tree, for data with a sequence column: checks that nodes hold
their data in sequence order (each node's largest sequence value may not pass its right
neighbour's smallest), the choice of the nodes that cover a sequence range, and the
parsing of the range's bounds."""

from __future__ import annotations

from datetime import date, datetime
from typing import List

import numpy as np
import pandas as pd

from tamblewick.utils import user_warning

_DATETIME_BOUNDS = ("When `seq_column` is datetime, `seq_from` and `seq_to` must both be "
                    "either datetime or string in the provided datetime format.")
_BOUNDS_ORDER = "`seq_to` value must be greater than or equal to `seq_from`."
# The selection record's count of the live rows in the range that no node could stand
# for (their node holds no sample); compute_seq_nodes warns of them and drops the key.
UNSAMPLED = "unsampled"


def _sequence_bounds(node):
    seq = node.statistics["seq"]
    return seq.min(), seq.max()


def _comparable(left, right):
    """Two sequence values that can be compared: nodes saved by earlier builds hold the
    period starts of a zoned column without the zone, as times of that zone."""
    if isinstance(left, pd.Timestamp) and isinstance(right, pd.Timestamp):
        if left.tzinfo is None and right.tzinfo is not None:
            left = left.tz_localize(right.tzinfo)
        elif right.tzinfo is None and left.tzinfo is not None:
            right = right.tz_localize(left.tzinfo)
    return left, right


def check_data_is_sequential(structure, nodes: List, root_zero: bool = False) -> bool:
    """True when every neighbouring pair of `nodes` is in order; ValueError naming the
    first pair that is not."""
    for left, right in zip(nodes, nodes[1:]):
        left_max, right_min = _comparable(_sequence_bounds(left)[1],
                                          _sequence_bounds(right)[0])
        if left_max > right_min:
            left_level, left_idx = structure.where_is_node(left.node_id, root_zero)
            right_level, right_idx = structure.where_is_node(right.node_id, root_zero)
            if root_zero:
                raise ValueError(
                    f"Provided data is not sequential between head node {left_idx} on level "
                    f"{left_level} and head node {right_idx} on level {right_level}")
            raise ValueError(
                f"Provided data is not sequential for father node {left_idx} on {left_level} "
                "level(s) above the leaf level Coresets.")
    return True


def check_tree_is_sequential(structure) -> None:
    heads = structure.heads()
    nodes = [structure.node(level, index, root_zero=True) for level, index in heads]
    check_data_is_sequential(structure, nodes, root_zero=True)


def warn_unsampled_rows(missing: int, why: str) -> None:
    user_warning(
        f"{missing} live rows of the tree have no stored sample left: every stored row of "
        f"their node was removed, {why} Building the tree again, or building it with "
        "save_all=True, avoids this.")


def compute_seq_nodes(tree, nodes, seq_params, seq_operators, data_mix_threshold,
                      purpose=None) -> list:
    nodes = list(nodes)
    record = select_seq_nodes(tree, nodes, seq_params, seq_operators, data_mix_threshold)
    missing = record.pop(UNSAMPLED, 0) + _unsampled_outside(tree, nodes, seq_params,
                                                            seq_operators)
    if missing:
        warn_unsampled_rows(missing, "and no node that stands for them fits the requested "
                                     "range, so this coreset does not include them.")
    total, leftout = record["total"], record["leftout"]
    if purpose is not None and (total != record["selected"] or leftout != 0):
        # Nothing chosen while in-range rows were left out: no share to speak of.
        extra_pct = record["extra"] / total * 100 if total else 0.0
        leftout_pct = leftout / total * 100 if total else 0.0
        user_warning(
            f"Performing {purpose} on a Coreset representing {total} data instances. "
            f"{extra_pct:.2f}% of the included data falls outside of the defined sequences. "
            f"{leftout_pct:.2f}% of the data was excluded since it was part of chunks "
            "including other data. Use `chunk_by=True` for the `seq_column` or adjust the "
            "`seq_column` granularity or adjust the `data_mix_threshold` parameter in the "
            "config file to control this behavior.")
    if tree._TW_DEBUG_MODE:
        print("FINISHED, returning selected nodes")
    return record["nodes"]


def _unsampled_outside(tree, positions, seq_params, seq_operators) -> int:
    """The live rows in the range of the nodes that hold no sample and have no father,
    below the level of `positions` and not among them: no level's positions name such a
    node (it has nothing to draw), yet its rows in the range are missing all the same."""
    positions = [p for p in positions if isinstance(p, tuple)]
    if not positions or not tree.tree:
        return 0
    top = min(level for level, _ in positions)
    missing = 0
    for level, nodes in enumerate(tree.tree[::-1]):
        for idx, node in enumerate(nodes):
            if (level > top and (level, idx) not in positions and node is not None
                    and node.lacks_sample()
                    and tree.structure.father_position(level, idx) is None):
                share = _in_range_share(node, (level, idx), seq_params[0], seq_operators[0],
                                        seq_params[1], seq_operators[1])
                missing += int(node.n_represents_total * share)
    return missing


def _in_range_share(node, position, seq_from, seq_from_strict, seq_to, seq_to_strict):
    stats = node.statistics
    if stats is None:
        # Nodes keep sequence statistics only when the data has a sequence column.
        raise ValueError(
            f"Node {position} has no sequence statistics to select by: seq_from and "
            "seq_to select by the sequence column, and this tree was built without one. "
            "Declare it as seq_column in data_params (for example data_params="
            "{'seq_column': {'name': 'date'}}) and build again.")
    whole = stats["count"].sum()
    if whole == 0:
        return 0.0
    seq = stats["seq"]
    seq_from, seq_to = _in_zone_of(seq, seq_from), _in_zone_of(seq, seq_to)
    keep = np.ones(len(seq), dtype=bool)
    if seq_from is not None:
        keep &= ((seq > seq_from) if seq_from_strict else (seq >= seq_from)).to_numpy()
    if seq_to is not None:
        keep &= ((seq < seq_to) if seq_to_strict else (seq <= seq_to)).to_numpy()
    return float(stats["count"].to_numpy()[keep].sum()) / float(whole)


def _in_zone_of(seq: pd.Series, bound):
    """A date bound comparable with the dates `seq`: a bound without time zone is read
    in the zone of zoned dates, and a zoned bound is taken, as UTC, for dates without
    one. Other bounds and sequences pass unchanged."""
    if bound is None or not pd.api.types.is_datetime64_any_dtype(seq.dtype):
        return bound
    if not isinstance(bound, (str, date, np.datetime64)):
        return bound
    try:
        stamp = pd.Timestamp(bound)
    except ValueError:
        return bound
    zone = seq.dt.tz
    if zone is not None:
        return (stamp.tz_localize(zone, ambiguous=True, nonexistent="shift_forward")
                if stamp.tzinfo is None else stamp)
    return stamp if stamp.tzinfo is None else stamp.tz_convert("UTC").tz_localize(None)


def _seq_text(value):
    # Dates show as calendar dates; other sequence values as written.
    return value.date() if hasattr(value, "date") and callable(value.date) else value


def _debug_line(node, level, idx, share, seq_from, seq_to) -> str:
    seq = node.statistics["seq"]
    head = (f"Node ({level}, {idx}) ({_seq_text(seq.min())} - {_seq_text(seq.max())}) ")
    bounds = f"(range: {seq_from} - {seq_to})"
    if share == 1:
        return f"SELECTED -> {head}contains all samples within the given time range {bounds}"
    if share == 0:
        return (f"NOT SELECTED -> {head}contains no samples within the given time range "
                f"{bounds} so we're not checking its children.")
    return (f"NOT SELECTED -> {head}contains {share * 100:.2f}% of samples within the given "
            f"time range {bounds}")


def new_selection() -> dict:
    return {"nodes": [], "total": 0, "selected": 0, "leftout": 0, "extra": 0}


def select_seq_nodes(tree, nodes, seq_params, seq_operators, data_mix_threshold,
                     result=None) -> dict:
    """Depth-first choice of whole nodes for a sequence range: a node wholly inside is
    taken, one wholly outside dropped with its subtree, a mixed one replaced by its
    children, and a mixed node without children taken when its in-range share reaches
    `data_mix_threshold`."""
    if len(seq_params) != 2 or len(seq_operators) != 2:
        raise ValueError("seq_params and seq_operators must each hold exactly two items")
    seq_from, seq_to = seq_params
    from_strict, to_strict = seq_operators
    nodes = [tree._get_node(entry[0], entry[1], root_zero=True) if isinstance(entry, tuple)
             else entry for entry in nodes]
    record = new_selection() if result is None else result

    def share_of(node, position):
        return _in_range_share(node, position, seq_from, from_strict, seq_to, to_strict)

    for node in nodes:
        level, idx = tree.structure.where_is_node(node.node_id, root_zero=True)
        share = share_of(node, (level, idx))
        n = node.n_represents_total
        if tree._TW_DEBUG_MODE:
            print(_debug_line(node, level, idx, share, seq_from, seq_to))
        if share > 0 and node.lacks_sample():
            # Its stored rows were all removed and no father above it could stand for
            # its rows in the range: no coreset can draw them.
            record[UNSAMPLED] = record.get(UNSAMPLED, 0) + int(n * share)
            continue
        if share == 1:
            record["nodes"].append(node)
            record["selected"] += n
            record["total"] += n
        elif share == 0:
            continue
        else:
            children = [] if level == -1 else tree.structure.children(level, idx, root_zero=True)
            # A mixed node is always split into its children, also when one of them holds
            # no sample: taking the node whole would bring rows from outside the range,
            # while the rows in the range of a child without a sample are counted as
            # unsampled (and warned of) on the way down.
            if children:
                select_seq_nodes(tree, children, seq_params, seq_operators,
                                 data_mix_threshold, record)
            elif share >= data_mix_threshold:
                record["nodes"].append(node)
                record["total"] += n
                record["selected"] += int(n * share)
                record["extra"] += int(n * (1 - share))
            else:
                record["leftout"] += int(n * share)
    return record


def _parse_bound(value, fmt):
    return datetime.strptime(value, fmt) if value else None


def transform_seq_params(tree, seq_from, seq_to):
    fmt = tree.data_manager.data_params_internal.seq_datetime_format
    if fmt:
        try:
            seq_from = _parse_bound(seq_from, fmt)
            seq_to = _parse_bound(seq_to, fmt)
        except TypeError:
            # Bounds that are date-times already (or absent) need no parsing.
            if not all(b is None or isinstance(b, datetime) for b in (seq_from, seq_to)):
                raise ValueError() from None
        except ValueError:
            raise ValueError(_DATETIME_BOUNDS) from None
    if seq_from is not None and seq_to is not None and seq_from > seq_to:
        raise ValueError(_BOUNDS_ORDER)
    return seq_from, seq_to
