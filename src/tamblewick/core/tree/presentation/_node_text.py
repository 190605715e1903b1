"""The texts that name and describe a tree's nodes in its printout and its plot."""

from __future__ import annotations

import numpy as np

from tamblewick._argcheck import check_arg_type

# Indentation of one level in the printed tree.
PRINT_INDENT = 10


def node_idx_text(node_idx: int) -> str:
    check_arg_type("node_idx", node_idx, int)
    return str(node_idx) if node_idx >= 0 else "buffer"


def node_id_text(is_head, level: int, node_idx: int) -> str:
    check_arg_type("level", level, int)
    check_arg_type("node_idx", node_idx, int)
    text = f"{level}.{node_idx_text(node_idx)}"
    return text + ".head" if is_head else text


def print_line(settings, is_head, level: int, node, node_id_str: str) -> str:
    """The node's line of the printed tree; `settings` tell whether counts are per class
    and whether nodes carry models."""
    check_arg_type("level", level, int)
    check_arg_type("node_id_str", node_id_str, str)
    indent = " " * (PRINT_INDENT * level)
    spaces_str = indent + "(head)\n" + indent if is_head else indent
    indexes = node.indexes
    min_max_idx_str = ""
    if indexes.dtype.type in (np.float64, np.int64) and indexes.size > 0:
        min_max_idx_str = f" [min_idx={indexes.min()}, max_idx={indexes.max()}]"
    node_str = (f" --- c_size={indexes.shape[0]}{min_max_idx_str}, n_represents="
                f"{n_represents_text(node.n_represents, False, settings.is_classification)}")
    model_str = ""
    if settings.model_train_function:
        model_str = ", model=" + ("OK" if node.model is not None else f"ABSENT ({node.model_err})")
    return spaces_str + node_id_str + node_str + model_str


def n_represents_text(n_represents, multiline, is_classification: bool) -> str:
    if not is_classification:
        return str(n_represents)
    text = f"{sum(n_represents.values())}="
    if multiline:
        text += "\n"
    text += "("
    labels = sorted(n_represents)
    for i, label in enumerate(labels):
        if i > 0:
            text += "\n" if multiline else ","
        text += f"{label}={n_represents[label]}"
        if multiline and i < len(labels) - 1:
            text += ","
    return text + ")"
