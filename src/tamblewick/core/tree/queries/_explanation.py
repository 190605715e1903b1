"""Explaining one sample through the models of a tree's nodes: from every head down into
the child whose model scores the sample best, to a leaf; the head whose path ends best
is selected.

Levels are counted from the top; the buffer head stands at (leaf level, -1).
"""

from __future__ import annotations

import math

import numpy as np

from tamblewick._argcheck import as_double, check_arg_type
from tamblewick.core.common import to_ndarray
from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.common import ScoringFailCodes
from tamblewick.core.tree.presentation import _node_text

INDENT = " " * 10

NOT_EXPLAINABLE = "Tree is not supporting explainability feature"
NO_SCORING_FUNCTION = "Model scoring function is not provided"
NOT_ONE_SAMPLE = "X is expected to contain only one sample"
NO_BUFFER_NODE = "Buffer present but buffer node could not be provided"


def explain(structure: TreeStructure, settings: TreeSettings, X, model_scoring_function):
    X = to_ndarray(X)
    _, (level, index), explanation = explain_heads(structure, settings, X,
                                                   model_scoring_function)
    leaf_metadata = structure.node(level, index, True).metadata
    return leaf_metadata, explanation, _node_text.node_id_text(False, level, index)


def explain_heads(structure: TreeStructure, settings: TreeSettings, X, model_scoring_function):
    if not settings.model_train_function:
        raise ValueError(NOT_EXPLAINABLE)
    if not model_scoring_function:
        raise ValueError(NO_SCORING_FUNCTION)
    # A bare value has no rows at all, so it is not one sample either.
    if X is None or np.ndim(X) == 0 or len(X) != 1:
        raise ValueError(NOT_ONE_SAMPLE)
    heads = structure.heads()
    head_levels, head_node_indices, head_scores, head_selected_leaves = [], [], [], []
    head_explanations = ["---------- Explanation Start ----------"]
    for level, index in heads:
        score, selected, block = explain_node(structure, level, index, X,
                                              model_scoring_function)
        head_levels.append(level)
        head_node_indices.append(_node_text.node_idx_text(index))
        head_scores.append(score)
        head_selected_leaves.append(selected)
        head_explanations.append(f"==> Explaining head [{level}.{head_node_indices[-1]}]:")
        head_explanations.append(block + "\n")
    # NumPy's arg-max: the first of equal scores, and a NaN above every number.
    best_head_idx = int(np.argmax(head_scores))
    selected = head_selected_leaves[best_head_idx]
    best_score = head_scores[best_head_idx]
    if not best_score > 0:
        best_score = 0
    head_explanations += [
        f"Selected head: [{head_levels[best_head_idx]}.{head_node_indices[best_head_idx]}]",
        f"Selected leaf: [{selected[0]}.{_node_text.node_idx_text(selected[1])}]",
        f"Best score: {best_score}",
        "---------- Explanation End ----------",
    ]
    return best_score, selected, "\n".join(head_explanations)


def explain_node(structure: TreeStructure, node_level: int, node_idx: int, X,
                 model_scoring_function, precomputed_score=None):
    check_arg_type("node_level", node_level, int)
    check_arg_type("node_idx", node_idx, int)
    position = (node_level, node_idx)
    idx_str = _node_text.node_idx_text(node_idx)
    chosen_line = f"{INDENT * node_level}chosen node [{node_level}.{idx_str}]: "
    if node_idx < 0:
        buffer_node = structure.buffer_node
        if buffer_node is None:
            raise ValueError(NO_BUFFER_NODE)
        score, detail = score_model(X, buffer_node, model_scoring_function)
        return score, position, chosen_line + score_str(score, detail) + " (buffer)"
    node = structure.node(node_level, node_idx, True)
    children = structure.children(node_level, node_idx, root_zero=True)
    if not children:
        # A leaf is scored afresh even when its father handed its score down, so that its
        # line carries the failure detail too.
        score, detail = score_model(X, node, model_scoring_function)
        return score, position, chosen_line + score_str(score, detail) + " (leaf)"
    if precomputed_score is not None:
        score, detail = precomputed_score, None
    else:
        score, detail = score_model(X, node, model_scoring_function)
    lines = [chosen_line + score_str(score, detail)]
    child_level = node_level + 1
    child_indexes, child_scores = [], []
    for position_in_group in range(len(children)):
        child_idx = position_in_group + node_idx * structure.leaf_factor
        child = structure.node(child_level, child_idx, True)
        child_score, child_detail = score_model(X, child, model_scoring_function)
        lines.append(f"{INDENT * child_level}evaluating node [{child_level}.{child_idx}]: "
                     + score_str(child_score, child_detail))
        child_indexes.append(child_idx)
        child_scores.append(child_score)
    chosen = int(np.argmax(child_scores))
    score, end_position, block = explain_node(structure, child_level, child_indexes[chosen], X,
                                              model_scoring_function,
                                              child_scores[chosen])
    lines.append(block)
    return score, end_position, "\n".join(lines)


def score_model(X, node, model_scoring_function):
    """(score, None) for a valid score, else (failure code, detail text)."""
    if node.model is None:
        return ScoringFailCodes.train_model_absent.code, node.model_err
    # Only errors: an interruption of a slow scoring function ends the explanation.
    try:
        score = model_scoring_function(X, node.model)
        if score < 0:
            return ScoringFailCodes.function_score_too_low.code, str(score)
        if score > 1:
            return ScoringFailCodes.function_score_too_high.code, str(score)
        return score, None
    except Exception as error:
        return ScoringFailCodes.function_call_failed.code, str(error)


def score_str(score, e_str=None) -> str:
    value = as_double(score)
    check_arg_type("e_str", e_str, str, allow_none=True)
    if value >= 0 or math.isnan(value):
        return f"score={value!r}"
    text = ScoringFailCodes.code_to_message[int(value)]
    return text if e_str is None else f"{text}: {e_str}"
