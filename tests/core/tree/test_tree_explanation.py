"""Explaining one sample through the models held in a tree's nodes."""

import numpy as np
import pandas as pd
import pytest

from tamblewick.core.tree.common import ScoringFailCodes
from tamblewick.core.tree.tree import CoresetTree

MESSAGES = ScoringFailCodes.code_to_message
ABSENT = ScoringFailCodes.train_model_absent.code
TOO_LOW = ScoringFailCodes.function_score_too_low.code
TOO_HIGH = ScoringFailCodes.function_score_too_high.code
FAILED = ScoringFailCodes.function_call_failed.code

EXAMPLE_EXPLANATION = """\
---------- Explanation Start ----------
==> Explaining head [0.0]:
chosen node [0.0]: score=0.55
          evaluating node [1.0]: score=0.8
          evaluating node [1.1]: score=0.3
          chosen node [1.0]: score=0.8 (leaf)

==> Explaining head [1.2]:
          chosen node [1.2]: score=0.6 (leaf)

==> Explaining head [1.buffer]:
          chosen node [1.buffer]: score=0.7 (buffer)

Selected head: [0.0]
Selected leaf: [1.0]
Best score: 0.8
---------- Explanation End ----------"""

EXAMPLE_SCORES = {"top": 0.55, "leaf0": 0.8, "leaf1": 0.3, "leaf2": 0.6, "buffer": 0.7}


class Scorer:
    """Scores each model by its name from a table, recording the calls; a table value
    that is an exception is raised."""

    def __init__(self, scores):
        self.scores, self.calls = scores, []

    def __call__(self, X, model):
        self.calls.append(model)
        score = self.scores[model]
        if isinstance(score, BaseException):
            raise score
        return score


def test_worked_example(hand):
    tree = hand.example_tree(failed_leaf=False)
    scorer = Scorer(EXAMPLE_SCORES)
    metadata, explanation, leaf_id = tree.explain(pd.DataFrame([[1.0, 2.0]]), scorer)
    assert explanation == EXAMPLE_EXPLANATION and len(explanation.split("\n")) == 17
    assert (metadata, leaf_id) == ({"node": "leaf0"}, "1.0")
    # The chosen leaf is scored again below its father; nothing else twice.
    assert scorer.calls == ["top", "leaf0", "leaf1", "leaf0", "leaf2", "buffer"]
    assert tree._explain(np.ones((1, 2)), scorer)[:2] == (0.8, (1, 0))


def test_buffer_head_selected(hand):
    tree = hand.example_tree(failed_leaf=False)
    metadata, explanation, leaf_id = tree.explain([[1, 2]], Scorer({**EXAMPLE_SCORES,
                                                                    "buffer": 0.9}))
    assert (metadata, leaf_id) == ({"node": "buffer"}, "1.buffer")
    assert explanation.split("\n")[-5:-1] == [
        "", "Selected head: [1.buffer]", "Selected leaf: [1.buffer]", "Best score: 0.9"]


@pytest.mark.parametrize("train, scoring, X, message", [
    (False, None, np.ones((2, 2)), "Tree is not supporting explainability feature"),
    (True, None, np.ones((2, 2)), "Model scoring function is not provided"),
    (True, lambda X, m: 1, np.ones((2, 2)), "X is expected to contain only one sample"),
    (True, lambda X, m: 1, [1.0, 2.0, 3.0], "X is expected to contain only one sample"),
    (True, lambda X, m: 1, 5.0, "X is expected to contain only one sample"),
    (True, lambda X, m: 1, np.ones((0, 2)), "X is expected to contain only one sample"),
])
def test_explain_checks_in_order(hand, train, scoring, X, message):
    kwargs = {"model_train_function": (lambda X, y, w: None)} if train else {}
    tree = hand.make_tree(3, **kwargs)
    with pytest.raises(ValueError) as info:
        tree.explain(X, scoring)
    assert str(info.value) == message
    with pytest.raises(ValueError, match="X is expected"):
        hand.make_tree(3, model_train_function=lambda X, y, w: None)._explain(None, scoring or max)


def _scored_tree(hand, models):
    """A regression tree of three leaves (1.0 and 1.1 under 0.0, orphan 1.2) whose nodes
    hold the models given (None for a failed training)."""
    tree = hand.make_tree(3, model_train_function=lambda X, y, w: None)
    nodes = [tree.tree[1][0], *tree.tree[0]]
    for node, model in zip(nodes, models):
        node.model, node.metadata = model, model
    return tree


@pytest.mark.parametrize("scores, best, text, leaf_id", [
    # A NaN is valid and wins every arg-max it enters; the best score is then 0.
    ({"t": 0.5, "a": float("nan"), "b": 0.9, "o": 0.7}, 0, "0", "1.0"),
    # Equal best scores: the head visited first.
    ({"t": 0.5, "a": 0.2, "b": 0.6, "o": 0.6}, 0.6, "0.6", "1.1"),
    # An integer score prints as a double in the lines, as itself after "Best score: ".
    ({"t": 0.5, "a": 0.2, "b": 0.6, "o": 1}, 1, "1", "1.2"),
    # Every path ends in a failure: the first arg-max over the codes, best score 0.
    ({"t": 0.5, "a": -1, "b": ValueError("no"), "o": 2}, 0, "0", "1.0"),
    ({"t": 0.5, "a": 0, "b": 0, "o": 0}, 0, "0", "1.0"),
])
def test_selection_and_best_score(hand, scores, best, text, leaf_id):
    tree = _scored_tree(hand, ["t", "a", "b", "o"])
    result, _, explanation = tree._explain(np.ones((1, 1)), Scorer(scores))
    assert result == best and type(result) is type(best)
    assert explanation.split("\n")[-2] == "Best score: " + text
    assert tree.explain(np.ones((1, 1)), Scorer(scores))[2] == leaf_id
    if scores["o"] == 1:
        assert " " * 10 + "chosen node [1.2]: score=1.0 (leaf)" in explanation.split("\n")


def test_failures_are_listed_and_lose(hand):
    tree = _scored_tree(hand, ["t", None, "b", "o"])
    tree.tree[0][0].model_err = "training failed"
    scorer = Scorer({"t": 0.5, "b": None, "o": "high"})
    _, position, explanation = tree._explain(np.ones((1, 1)), scorer)
    lines = explanation.split("\n")
    assert lines[3] == " " * 10 + f"evaluating node [1.0]: {MESSAGES[ABSENT]}: training failed"
    assert lines[4].startswith(" " * 10 + f"evaluating node [1.1]: {MESSAGES[FAILED]}: ")
    assert lines[5].startswith(" " * 10 + "chosen node [1.0]: " + MESSAGES[ABSENT])
    assert lines[8].startswith(" " * 10 + "chosen node [1.2]: " + MESSAGES[FAILED])
    assert position == (1, 0)  # the code of a missing model is the highest


def test_an_interruption_ends_the_explanation(hand):
    tree = _scored_tree(hand, ["t", "a", "b", "o"])
    with pytest.raises(KeyboardInterrupt):
        tree.explain(np.ones((1, 1)), Scorer({"t": 0.5, "a": KeyboardInterrupt(), "b": 0.1}))


def test_descent_through_inner_nodes(hand):
    tree = hand.make_tree(4, model_train_function=lambda X, y, w: None)
    names = {}
    for level, nodes in enumerate(tree.tree[::-1]):
        for index, node in enumerate(nodes):
            node.model = names[(level, index)] = f"{level}.{index}"
    scorer = Scorer({"0.0": 0.1, "1.0": 0.2, "1.1": 0.4, "2.0": 0.9, "2.1": 0.3,
                     "2.2": 0.5, "2.3": 0.6})
    score, position, text = tree._explain_node(1, 1, np.ones((1, 1)), scorer)
    assert (score, position) == (0.6, (2, 3))
    assert text.split("\n") == [
        " " * 10 + "chosen node [1.1]: score=0.4",
        " " * 20 + "evaluating node [2.2]: score=0.5",
        " " * 20 + "evaluating node [2.3]: score=0.6",
        " " * 20 + "chosen node [2.3]: score=0.6 (leaf)",
    ]
    # A handed-down score stands for an inner node, not for a leaf.
    scorer.calls.clear()
    _, _, text = tree._explain_node(0, 0, np.ones((1, 1)), scorer, precomputed_score=0.25)
    assert text.split("\n")[0] == "chosen node [0.0]: score=0.25" and "0.0" not in scorer.calls
    _, _, text = tree._explain_node(2, 1, np.ones((1, 1)), scorer, precomputed_score=0.99)
    assert text == " " * 20 + "chosen node [2.1]: score=0.3 (leaf)"
    # The whole tree: 2 children on each of 2 inner levels, the head and the leaf again.
    scorer.calls.clear()
    tree._explain(np.ones((1, 1)), scorer)
    assert len(scorer.calls) == 2 * 2 + 2


def test_explain_node_errors(hand):
    tree = hand.make_tree(3, model_train_function=lambda X, y, w: None)
    with pytest.raises(ValueError, match="^Buffer present but buffer node could not be provided$"):
        tree._explain_node(1, -1, np.ones((1, 1)), max)
    for args, name in (((1.0, 0), "node_level"), ((True, 0), "node_level"),
                       ((0, np.int64(0)), "node_idx"), ((None, None), "node_level")):
        with pytest.raises(TypeError, match=f"'{name}'"):
            tree._explain_node(*args, np.ones((1, 1)), max)


@pytest.mark.parametrize("result, expected", [
    (0, (0, None)),
    (1, (1, None)),
    (0.5, (0.5, None)),
    (-0.01, (TOO_LOW, "-0.01")),
    (1.5, (TOO_HIGH, "1.5")),
    (None, FAILED),
    ("0.5", FAILED),
    (np.array([0.1, 0.2]), FAILED),
    (ZeroDivisionError("division by zero"), (FAILED, "division by zero")),
])
def test_score_model(hand, result, expected):
    node = hand.node([1], model="m")
    pair = CoresetTree._score_model(None, node, Scorer({"m": result}))
    if isinstance(expected, tuple):
        assert pair == expected
    else:
        assert pair[0] == expected and isinstance(pair[1], str)


def test_score_model_without_a_model(hand):
    node = hand.node([1], model_err="boom")
    assert CoresetTree._score_model(None, node, Scorer({})) == (ABSENT, "boom")
    assert CoresetTree._score_model(None, hand.node([1]), Scorer({})) == (ABSENT, None)


@pytest.mark.parametrize("score, e_str, text", [
    (1, None, "score=1.0"),
    (0, "ignored", "score=0.0"),
    (0.8, None, "score=0.8"),
    (float("nan"), None, "score=nan"),
    (np.float32(0.7), None, "score=" + repr(float(np.float32(0.7)))),
    (FAILED, "it broke", MESSAGES[FAILED] + ": it broke"),
    (TOO_HIGH, "1.5", MESSAGES[TOO_HIGH] + ": 1.5"),
    (float(ABSENT), None, MESSAGES[ABSENT]),
])
def test_score_str(score, e_str, text):
    assert CoresetTree._score_str(score, e_str) == text


def test_score_str_refuses_what_is_not_a_number():
    for score, e_str in (("0.5", None), (None, None), (0.5, 3)):
        with pytest.raises(TypeError):
            CoresetTree._score_str(score, e_str)


def test_fail_codes():
    codes = [ABSENT, TOO_LOW, TOO_HIGH, FAILED]
    assert len(set(codes)) == 4 and all(type(c) is int and c < 0 for c in codes)
    assert set(MESSAGES) == set(codes)
