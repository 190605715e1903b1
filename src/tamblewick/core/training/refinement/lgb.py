"""Leaf refinement of LightGBM boosters: after a boosting iteration, the iteration's leaves
get one regularised Newton step computed on a refinement sample, written leaf by leaf."""

import ctypes
from typing import Union

import numpy as np
from scipy.special import expit, softmax

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.core.training.refinement._common import (
    class_columns,
    import_booster,
    leaf_sums,
    newton_step,
    older_than,
)

lgb = import_booster("lightgbm")


def lgb_set_leaf_output(self, tree_id: int, leaf_id: int, value: float) -> "lgb.Booster":
    value = float(value)
    check_arg_type("tree_id", tree_id, int)
    check_arg_type("leaf_id", leaf_id, int)
    basic = lgb.basic
    basic._safe_call(
        basic._LIB.LGBM_BoosterSetLeafValue(
            self.handle, ctypes.c_int(tree_id), ctypes.c_int(leaf_id), ctypes.c_double(value)
        )
    )
    return self


def _iteration(booster, current_iteration) -> int:
    check_arg_type("current_iteration", current_iteration, int, allow_none=True)
    if current_iteration is None:
        current_iteration = booster.current_iteration() - 1
        checked_result(current_iteration, int, allow_none=False)
    return current_iteration


def _training_params(booster):
    """Learning rate, L2 and L1 terms, read as stored: a booster trained with an alias
    of one of them fails here, before any leaf changes."""
    return tuple(booster.params[key] for key in ("learning_rate", "reg_lambda", "reg_alpha"))


def _init_scores(booster, tree_info) -> np.ndarray:
    """Per tree of iteration 0, the starting score that LightGBM folded into its leaves
    (boost_from_average). The dump keeps it as the root's value: the root's own step is
    zero, its gradients being taken at their average (with bagging, close to zero)."""
    if str(booster.params.get("boost_from_average", True)).lower() in ("false", "0"):
        return np.zeros(len(tree_info))
    roots = [tree["tree_structure"] for tree in tree_info]
    return np.array([root.get("internal_value", root.get("leaf_value", 0.0)) for root in roots],
                    dtype=np.float64)


def _leaf_setter(booster):
    if older_than(lgb, "4.0.0"):
        return lambda **leaf: lgb_set_leaf_output(booster, **leaf)
    return booster.set_leaf_output


def _write_leaves(booster, tree_id: int, values: np.ndarray, leaves: np.ndarray) -> None:
    set_leaf = _leaf_setter(booster)
    for leaf in leaves:
        set_leaf(tree_id=tree_id, leaf_id=int(leaf), value=float(values[leaf]))


def _predict(booster, X, **kwargs) -> np.ndarray:
    """The booster's prediction on the booster's own thread count: without it LightGBM
    predicts on every core and leaves the process's OpenMP set so, and the training that
    goes on after a refinement then runs, oversubscribed, on more threads than asked."""
    threads = booster.params.get("num_threads")
    if threads is not None:
        kwargs["num_threads"] = threads
    return booster.predict(X, **kwargs)


def _as_columns(predictions, n_rows: int) -> np.ndarray:
    return np.asarray(predictions).reshape(n_rows, -1)


def refine_iteration(
    booster: "lgb.Booster", X, y, weights=None, current_iteration: int = None
) -> None:
    current_iteration = _iteration(booster, current_iteration)
    tree_info = booster.dump_model(start_iteration=current_iteration, num_iteration=1)[
        "tree_info"
    ]
    num_leaves = tree_info[0]["num_leaves"]
    lr, reg_lambda, reg_alpha = _training_params(booster)
    leaves = _predict(booster, X, start_iteration=current_iteration, num_iteration=1,
                      pred_leaf=True)
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    if current_iteration == 0:
        start = _init_scores(booster, tree_info)[0]
        targets = y - start
    else:
        start = 0.0
        targets = y - _predict(booster, X, start_iteration=0, num_iteration=current_iteration)
    w = np.ones_like(targets) if weights is None else np.asarray(weights, dtype=np.float64)
    # Squared error: the gradient of a row is -weight x residual, its hessian its weight.
    totals = leaf_sums(_as_columns(leaves, len(y))[:, 0], np.column_stack([-w * targets, w]),
                       num_leaves)
    steps, defined = newton_step(totals.sums[:, 0], totals.sums[:, 1], reg_alpha, reg_lambda, lr)
    # A leaf reached only by rows with non-finite residuals gets no step.
    steps[totals.usable == 0] = 0.0
    defined |= totals.usable == 0
    _write_leaves(booster, current_iteration, start + steps,
                  np.flatnonzero((totals.rows > 0) & defined))


def refine_iteration_clf(booster: "lgb.Booster", X, y, weights=None, current_iteration: int = None):
    # Every row counts once: the classification step takes no weights.
    current_iteration = _iteration(booster, current_iteration)
    tree_info = booster.dump_model(start_iteration=current_iteration, num_iteration=1)[
        "tree_info"
    ]
    num_leaves_all = [tree["num_leaves"] for tree in tree_info]
    num_trees = len(tree_info)
    lr, reg_lambda, reg_alpha = _training_params(booster)
    y_ohe = class_columns(y, num_trees)
    n_rows = len(y_ohe)
    leaf_preds = _as_columns(
        _predict(booster, X, start_iteration=current_iteration, num_iteration=1, pred_leaf=True),
        n_rows,
    )
    if current_iteration == 0:
        start = _init_scores(booster, tree_info)
        prior = expit(start) if num_trees == 1 else softmax(start)
        p = np.broadcast_to(prior, y_ohe.shape)
    else:
        start = np.zeros(num_trees)
        p = _as_columns(
            _predict(booster, X, start_iteration=0, num_iteration=current_iteration), n_rows
        )
    ct = 1 if num_trees == 1 else 2
    grad = p - y_ohe
    hess = ct * p * (1 - p)
    for t in range(num_trees):
        totals = leaf_sums(leaf_preds[:, t], np.column_stack([grad[:, t], hess[:, t]]),
                           num_leaves_all[t])
        steps, defined = newton_step(totals.sums[:, 0], totals.sums[:, 1], reg_alpha,
                                     reg_lambda, lr)
        _write_leaves(booster, current_iteration * num_trees + t, start[t] + steps,
                      np.flatnonzero((totals.rows > 0) & defined))
    return None


class RefinementCallbackLGB:
    def __init__(
        self,
        X,
        y,
        sample_weight=None,
        n_refinement_steps: Union[int, str] = "all",
        is_classification: bool = False,
    ):
        self.X = X
        self.y = y
        self.weights = sample_weight
        self.n_refinement_steps = n_refinement_steps
        self.is_classification = is_classification

    def __call__(self, env):
        booster = env.model
        epoch = env.iteration
        if (
            self.n_refinement_steps == "all" or epoch < self.n_refinement_steps
        ) and epoch < env.model.current_iteration():
            refine = refine_iteration_clf if self.is_classification else refine_iteration
            refine(booster, X=self.X, y=self.y, weights=self.weights, current_iteration=epoch)
        return None
