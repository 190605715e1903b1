"""Leaf refinement of XGBoost boosters: after a boosting round, the round's leaves get one
regularised Newton step computed on a refinement sample. Boosters are edited through
their raw JSON model and reloaded."""

import json
from datetime import date, datetime, timedelta
from typing import List, Union

import numpy as np
from scipy.special import softmax

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.core.training.refinement._common import (
    class_columns,
    import_booster,
    leaf_sums,
    newton_step,
    older_than,
)

xgb = import_booster("xgboost")


class NpEncoder(json.JSONEncoder):
    """JSON encoder for NumPy values, which the json module cannot write by itself (it
    failed on float32 leaf values). This is the commonly suggested encoder that tries to
    cover every NumPy type; a more conservative one would handle float32 alone until a
    failure with another type shows up."""

    def default(self, obj):
        if isinstance(obj, np.bool_):
            return bool(obj)
        if isinstance(obj, (np.floating, np.complexfloating)):
            return float(obj)
        if isinstance(obj, np.integer):
            return int(obj)
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if isinstance(obj, np.bytes_):
            return str(obj)
        if isinstance(obj, (datetime, date)):
            return obj.isoformat()
        if isinstance(obj, timedelta):
            return str(obj)
        return super().default(obj)


def _model_document(booster) -> dict:
    return json.loads(booster.save_raw(raw_format="json"))


def _trees(document: dict) -> list:
    return document["learner"]["gradient_booster"]["model"]["trees"]


def _model_buffer(document: dict) -> bytearray:
    return bytearray(json.dumps(document, cls=NpEncoder).encode())


def _reload(booster, document: dict) -> None:
    """Replaces the booster's model by the edited document. Loading a model resets the
    training configuration to XGBoost's defaults (the L1 term to 0, for one), so the
    booster's own configuration is put back: the next refinement or boosting round must
    see the parameters the booster was trained with."""
    config = booster.save_config()
    booster.load_model(_model_buffer(document))
    booster.load_config(config)


def get_split_conditions(booster: xgb.Booster, tree_idx: int) -> List:
    check_arg_type("tree_idx", tree_idx, int)
    conditions = _trees(_model_document(booster))[tree_idx]["split_conditions"]
    return checked_result(conditions, list)


def set_split_conditions(
    split_conditions: List[float], booster: xgb.Booster, tree_idx: int, copy: bool = False
) -> xgb.Booster:
    check_arg_type("split_conditions", split_conditions, list)
    check_arg_type("tree_idx", tree_idx, int)
    document = _model_document(booster)
    if len(_trees(document)[tree_idx]["split_conditions"]) != len(split_conditions):
        raise ValueError(
            "Length of old split conditions must match the length of new split conditions"
        )
    _trees(document)[tree_idx]["split_conditions"] = split_conditions
    if copy:
        return xgb.Booster(model_file=_model_buffer(document))
    _reload(booster, document)
    return booster


def _round(booster, current_iteration) -> int:
    check_arg_type("current_iteration", current_iteration, int, allow_none=True)
    if current_iteration is None:
        return booster.num_boosted_rounds() - 1
    return current_iteration


def _training_params(booster):
    """Learning rate, L1 and L2 terms from the booster's training configuration, whose
    layout changed with XGBoost 2."""
    booster_config = json.loads(booster.save_config())["learner"]["gradient_booster"]
    if not older_than(xgb, "2.0.0"):
        params = booster_config["tree_train_param"]
    else:
        updater = booster_config["updater"]
        if "grow_colmaker" in updater:
            params = updater["grow_colmaker"]["train_param"]
        elif "grow_quantile_histmaker" in updater:
            params = updater["grow_quantile_histmaker"]["train_param"]
        else:
            raise ValueError("Can't find hyperparameters")
    return tuple(np.float32(params[key]) for key in ("learning_rate", "reg_alpha", "reg_lambda"))


def _base_score(document: dict) -> np.float32:
    """The stored base score, written as a number ("5E-1") or, since XGBoost 3, as a
    bracketed list with one value per target ("[5E-1]")."""
    text = document["learner"]["learner_model_param"]["base_score"]
    values = text.strip().lstrip("[").rstrip("]").split(",")
    if len(values) != 1:
        raise ValueError(f"expected one base score for a regression booster, got {text}")
    return np.float32(values[0])


def _round_leaves(subbooster, dmatrix) -> np.ndarray:
    """rows x trees of the round: the leaf node that each row reaches in each tree."""
    leaves = subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)
    return leaves[:, 0, :, 0].astype(np.int64)


def refine_iteration(
    booster: "xgb.Booster", dmatrix: "xgb.DMatrix", current_iteration: int = None
) -> None:
    current_iteration = _round(booster, current_iteration)
    if older_than(xgb, "1.6.0"):
        raise ValueError("Refinement not supported on versions older than 1.6.0")
    weights = dmatrix.get_weight()
    labels = dmatrix.get_label()
    if weights.size == 0:
        weights = np.ones_like(labels)
    lr, reg_alpha, reg_lambda = _training_params(booster)
    subbooster = booster[current_iteration]
    document = _model_document(subbooster)
    trees = _trees(document)
    if len(trees) != 1:
        raise ValueError(
            f"regression refinement expects one tree per boosting round, got {len(trees)}"
        )
    last_tree = trees[-1]
    leaves = _round_leaves(subbooster, dmatrix)[:, 0]
    if current_iteration == 0:
        residuals = labels - _base_score(document)
    else:
        residuals = labels - booster.predict(dmatrix, iteration_range=(0, current_iteration))
    conditions = last_tree["split_conditions"]
    # Squared error: the gradient of a row is -weight x residual, its hessian its weight.
    totals = leaf_sums(leaves, np.column_stack([-weights * residuals, weights]), len(conditions))
    values, defined = newton_step(totals.sums[:, 0], totals.sums[:, 1], reg_alpha, reg_lambda, lr)
    for leaf in np.flatnonzero((totals.rows > 0) & defined):
        conditions[leaf] = float(values[leaf])
    set_split_conditions(
        split_conditions=conditions, booster=booster, tree_idx=current_iteration, copy=False
    )


def _prior_probabilities(booster, dmatrix, trees, leaves) -> np.ndarray:
    """rows x trees: the probabilities the booster starts round 0 from. Its round-0 margin
    less the round's own leaf values is the prior margin (base score and any base margin
    of the matrix), which XGBoost estimates or stores per class."""
    margin = booster.predict(dmatrix, output_margin=True, iteration_range=(0, 1),
                             strict_shape=True)
    own = np.column_stack([
        np.asarray(tree["split_conditions"], dtype=np.float64)[leaves[:, i]]
        for i, tree in enumerate(trees)
    ])
    prior = margin - own
    if len(trees) == 1:
        return 1.0 / (1.0 + np.exp(-prior))
    return softmax(prior, axis=1)


def refine_iteration_clf(
    booster: xgb.Booster, dmatrix: xgb.DMatrix, current_iteration: int = None
):
    current_iteration = _round(booster, current_iteration)
    labels = dmatrix.get_label()
    lr, reg_alpha, reg_lambda = _training_params(booster)
    subbooster = booster[current_iteration]
    trees = _trees(_model_document(subbooster))
    n_trees = len(trees)
    leaves = _round_leaves(subbooster, dmatrix)
    y_ohe = class_columns(labels, n_trees)
    ct = 1 if n_trees == 1 else 2
    if current_iteration == 0:
        p = _prior_probabilities(booster, dmatrix, trees, leaves)
    elif n_trees > 1:
        margin = booster[:current_iteration].predict(dmatrix, output_margin=True,
                                                     strict_shape=True)
        p = softmax(margin, axis=1)
    else:
        p = booster[:current_iteration].predict(dmatrix, strict_shape=True)
    grad = p - y_ohe
    hess = ct * p * (1 - p)
    conditions_all = [tree["split_conditions"] for tree in trees]
    for i, conditions in enumerate(conditions_all):
        totals = leaf_sums(leaves[:, i], np.column_stack([grad[:, i], hess[:, i]]),
                           len(conditions))
        values, defined = newton_step(totals.sums[:, 0], totals.sums[:, 1], reg_alpha,
                                      reg_lambda, lr)
        for leaf in np.flatnonzero((totals.rows > 0) & defined):
            conditions[leaf] = float(values[leaf])
    document = _model_document(booster)
    for i, conditions in enumerate(conditions_all):
        _trees(document)[current_iteration * n_trees + i]["split_conditions"] = conditions
    _reload(booster, document)
    return None


class RefinementCallbackXGB(xgb.callback.TrainingCallback):
    def __init__(
        self,
        dmatrix,
        model_params,
        n_refinement_steps: Union[int, str] = "all",
        is_classification: bool = False,
    ):
        self.dmatrix = dmatrix
        self.model_params = model_params
        self.n_refinement_steps = n_refinement_steps
        self.is_classification = is_classification
        super().__init__()

    def after_iteration(self, model, epoch, evals_log):
        if self.n_refinement_steps == "all" or (
            epoch < self.n_refinement_steps and epoch < model.num_boosted_rounds()
        ):
            refine = refine_iteration_clf if self.is_classification else refine_iteration
            refine(model, self.dmatrix, current_iteration=epoch)
        # Reloading the model drops the training parameters; the next round needs them.
        # The objective is not among them: the reloaded model keeps its own, while an
        # estimator's parameters name the binary one for a multi-class classifier.
        model.set_param({k: v for k, v in self.model_params.items() if k != "objective"})
        return None
