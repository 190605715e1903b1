"""Decision-tree services: the `enhancement` option of the training family, and the
training hook that boosts with leaf refinement and resampling rounds.

The booster libraries and the refinement modules are imported inside the hook when a
training needs them, so a service loads without them installed."""

from __future__ import annotations

import functools
import inspect
import warnings
from typing import Dict, Tuple

import numpy as np
import pandas as pd

from tamblewick._argcheck import as_double, check_arg_type, check_params
from tamblewick.services._parameter_help import with_parameter_help
from tamblewick.services._service_training import (
    fit_weighted,
    prepare_training,
    training_weights,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._resampling import RefinementMixin, ResampleMixin
from tamblewick.services.coreset_tree._training import refuse_data_as_tree_idx
from tamblewick.services.helpers import get_model_name
from tamblewick.utils import telemetry

__all__ = ["DTMixin", "N_ESTIMATORS_DEFAULT"]

N_ESTIMATORS_DEFAULT = 100

# enhancement -> (resample, refine)
_ENHANCEMENTS = ((0, (False, False)), (1, (False, True)), (2, (True, False)), (3, (True, True)))

_LIBRARIES = {
    "XGBRegressor": "xgb",
    "XGBClassifier": "xgb",
    "LGBMRegressor": "lgb",
    "LGBMClassifier": "lgb",
    "DecisionTreeRegressor": "sklearn",
}
_CLASSIFIER_BOOSTERS = ("XGBClassifier", "LGBMClassifier")
_MULTICLASS_LGB = "Refinement for multi-class LGBMClassifier is not supported."


def _check_types(*checks) -> None:
    """(name, value, expected type, None allowed) in parameter order; the first failure
    is reported."""
    for name, value, expected, none_ok in checks:
        check_arg_type(name, value, expected, allow_none=none_ok)


def _represented_instances(tree) -> int:
    """The instances the tree was built from: what the nodes of its top level and its
    buffer represent. The rows those nodes were sampled from (their build indexes) are
    only the children's samples above the leaves, a small share of the instances."""
    nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(0)
    if buffer_node is not None:
        nodes = [*nodes, buffer_node]
    return int(sum(node.n_represents_total for node in nodes))


def _refinement_rounds(service, tree) -> int:
    n_instances = _represented_instances(tree)
    with warnings.catch_warnings():
        # The cap only sizes this count; the build has already told the user about it.
        warnings.filterwarnings("ignore", message="Provided coreset_size is too big")
        coreset_size = tree._compose_coreset_size(tree.coreset_size, n_instances)
    return service._n_refinement_rounds(coreset_size, n_instances)


def _fit_resampling_rounds(service, model, model_lib, X, y, weights, *, params,
                           preprocessing_info, sparse_threshold, tree_idx, refinement,
                           n_refinement_rounds, is_clf_booster, is_binary_booster, X_ref,
                           y_ref, dmatrix_ref):
    """Boosts one round per fit, the first on the coreset and each further one on a
    fresh sample of the tree, refining the first rounds when `refinement` is given;
    the remaining rounds are boosted in one fit on the last sample."""

    def f_fit(model, X, y, w, init_model=None):
        if model_lib == "xgb":
            return model.fit(X, y, sample_weight=w, xgb_model=init_model)
        if model_lib == "lgb":
            return model.fit(X, y, sample_weight=w, init_model=init_model)
        raise ValueError("Unknown model library")

    n_estimators_given = model.n_estimators
    n_estimators = N_ESTIMATORS_DEFAULT if n_estimators_given is None else n_estimators_given
    model.set_params(n_estimators=1)
    finished = False
    try:
        rounds = min(service._n_resampling_rounds(), n_estimators)
        level = int(params["level"]) if params is not None and "level" in params else 0
        resample_data = service._get_resample_training_data(
            tree_idx=tree_idx, n_iter=rounds, level=level, model=model, params=params,
            preprocessing_info=preprocessing_info, sparse_threshold=sparse_threshold)
        X_fit, y_fit, w_fit = X, y, weights
        for i in range(rounds):
            if i > 0:
                X_fit, y_fit, w_fit = service._get_resample_iteration_data(resample_data, i - 1)
                w_fit = training_weights(model, w_fit)
            assert model_lib in ("xgb", "lgb"), "Unknown model library"
            model = f_fit(model, X_fit, y_fit, w_fit, init_model=None if i == 0 else model)
            if refinement is None or i >= n_refinement_rounds:
                continue
            if model_lib == "lgb" and is_clf_booster and not is_binary_booster:
                raise ValueError(_MULTICLASS_LGB)
            refine = refinement.refine_iteration_clf if is_clf_booster \
                else refinement.refine_iteration
            if model_lib == "xgb":
                refine(model.get_booster(), dmatrix_ref, current_iteration=i)
            else:  # LightGBM refines the booster's newest iteration
                refine(model.booster_, X_ref, y_ref)
        if n_estimators - rounds > 0:
            model.set_params(n_estimators=n_estimators - rounds)
            f_fit(model, X_fit, y_fit, w_fit, init_model=model)
        finished = True
    finally:
        # A failed training hands the model back with the caller's number of rounds,
        # not with the one of the round that failed.
        model.set_params(n_estimators=n_estimators if finished else n_estimators_given)
    return model


_ENHANCEMENT_HELP = """
            enhancement: an enhancement of the default decision-tree training that can
                make the model stronger but lengthens training: 0 none, 1 leaf
                refinement of the boosted trees, 2 resampling rounds, 3 both; any other
                value raises ValueError."""


def _with_enhancement(operation, after: str = "sparse_threshold", per_tree: bool = True,
                      moved_last: Tuple[str, ...] = (), help_before: str = None):
    """The front's `operation` with the `enhancement` parameter placed after `after`
    (and the parameters `moved_last` after it): the call is checked by the operation's
    own table, records the enhancement's flags (with the tree it trains on when
    `per_tree`) and the preprocessing stage the model calls for, and goes on to the
    next class's operation of the same name."""
    sig = inspect.signature(operation)
    params = [p for p in sig.parameters.values() if p.name not in moved_last]
    at = [p.name for p in params].index(after) + 1
    added = [inspect.Parameter("enhancement", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                               default=0, annotation="int"),
             *(sig.parameters[name] for name in moved_last)]
    params[at:at] = added
    widened = sig.replace(parameters=params)
    constraints = {**operation.parameter_constraints, "enhancement": (int,)}
    name = operation.__name__
    catch_all = next((p.name for p in params if p.kind is p.VAR_KEYWORD), None)

    @functools.wraps(operation)
    def enhanced(self, *args, **kwargs):
        if per_tree:
            refuse_data_as_tree_idx(name, args[0] if args else kwargs.get("tree_idx"))
        bound = widened.bind(self, *args, **kwargs)
        bound.apply_defaults()
        arguments = check_params(constraints, bound.arguments)
        del arguments["self"]
        enhancement = arguments.pop("enhancement")
        # Handed on in the operation's own order, its keyword catch-all last.
        extra = arguments.pop(catch_all, {}) if catch_all else {}
        arguments = {key: arguments[key] for key in sig.parameters if key in arguments}
        if per_tree:
            self._set_fit_params(enhancement=enhancement, tree_idx=arguments["tree_idx"])
        else:
            # No single tree here: the front records each tree it trains on.
            self._set_fit_params(enhancement=enhancement)
        arguments["preprocessing_stage"] = self._get_default_preprocessing_stage(
            arguments["preprocessing_stage"], arguments["model"])
        return getattr(super(DTMixin, self), name)(**arguments, **extra)

    enhanced.__signature__ = widened
    enhanced.__doc__ = with_parameter_help(operation.__doc__, _ENHANCEMENT_HELP,
                                           before=help_before)
    return telemetry(enhanced)


class DTMixin(ResampleMixin, RefinementMixin):
    """Decision-tree training for a tree service: `enhancement` on the training family
    (0 plain, 1 leaf refinement, 2 resampling rounds, 3 both) and the training hook that
    carries it out for XGBoost, LightGBM and scikit-learn regression trees."""

    def _fit_internal(
        self,
        X,
        y,
        weights,
        model=None,
        params: Dict = None,
        preprocessing_info: Dict = None,
        sparse_threshold: float = 0.01,
        model_fit_params: Dict = None,
        **model_params,
    ):
        sparse_threshold = as_double(sparse_threshold)
        _check_types(("params", params, dict, True),
                     ("preprocessing_info", preprocessing_info, dict, True),
                     ("model_fit_params", model_fit_params, dict, True))
        model_fit_params = model_fit_params or {}

        model_cls_name = get_model_name(model if model is not None else self.model_cls)
        if model_cls_name in ("XGBRegressor", "XGBClassifier") and \
                model_params.get("tree_method") is None:
            model_params["tree_method"] = "hist"
        if model is None and model_cls_name.startswith("LGBM") and not {
                "verbose", "verbosity"} & set(model_params) and not self._model_verbose():
            # LightGBM's own lines would flood a quiet call, a grid search's above all.
            model_params["verbosity"] = -1
        # A clone of the user's model (theirs stays as given); a booster sees the
        # coreset's weights over their mean, on the coreset and on every resampling
        # round, and the limits nobody set are given for the sample, once, from the
        # coreset (see `prepare_training`).
        model, weights = prepare_training(model, self.model_cls, model_params, X, y, weights,
                                          self.is_classification)

        assert all(key in self.fit_params for key in ("refine", "resample", "tree_idx"))
        refine = self.fit_params.get("refine", False)
        resample = self.fit_params.get("resample", False)
        tree_idx = self.fit_params.get("tree_idx")
        tree = self.trees[tree_idx]

        model_lib = _LIBRARIES.get(model_cls_name, "other")
        is_clf_booster = model_cls_name in _CLASSIFIER_BOOSTERS
        refinement = None  # the refinement module of the model's library
        if model_lib == "xgb":
            import xgboost as xgb

            from tamblewick.core.training.refinement._common import older_than

            if refine and not older_than(xgb, "1.6.0"):
                from tamblewick.core.training.refinement import xgb as refinement
            else:
                refine = False
        elif model_lib == "lgb":
            import lightgbm as lgb

            from tamblewick.core.training.refinement._common import older_than

            if older_than(lgb, "3.0.0"):
                refine = resample = False
            elif refine:
                from tamblewick.core.training.refinement import lgb as refinement
        elif model_lib == "sklearn":
            resample = False
        else:
            refine = resample = False

        X_ref = y_ref = w_ref = dmatrix_ref = None
        n_refinement_rounds = 0
        is_binary_booster = False
        if refine:
            X_ref, y_ref, w_ref = self._get_refinement_data(
                tree_idx, model, params, preprocessing_info=preprocessing_info,
                sparse_threshold=sparse_threshold)
            n_refinement_rounds = _refinement_rounds(self, tree)
            if is_clf_booster:
                # Read from the training coreset: the refinement sample of a binary model
                # may hold a single class.
                is_binary_booster = np.unique(y).size == 2
            if model_lib == "xgb":
                enable_categorical = isinstance(X_ref, pd.DataFrame) and \
                    X_ref.select_dtypes(include="category").shape[1] > 0
                dmatrix_ref = xgb.DMatrix(data=X_ref, label=y_ref, weight=w_ref,
                                          enable_categorical=enable_categorical)

        if resample:
            return _fit_resampling_rounds(
                self, model, model_lib, X, y, weights, params=params,
                preprocessing_info=preprocessing_info, sparse_threshold=sparse_threshold,
                tree_idx=tree_idx, refinement=refinement,
                n_refinement_rounds=n_refinement_rounds, is_clf_booster=is_clf_booster,
                is_binary_booster=is_binary_booster, X_ref=X_ref, y_ref=y_ref,
                dmatrix_ref=dmatrix_ref)
        if not refine:
            fit_weighted(model, X, y, weights, **model_fit_params)
        elif model_lib == "xgb":
            # The booster's own parameters only: the estimator's (n_estimators, missing,
            # enable_categorical, ...) mean nothing to a booster, which warns about each
            # of them in every round.
            model_params = model.get_xgb_params()
            cb = refinement.RefinementCallbackXGB(
                dmatrix=dmatrix_ref, model_params=model_params,
                n_refinement_steps=n_refinement_rounds, is_classification=is_clf_booster)
            if model.callbacks is None:
                model.set_params(callbacks=[cb])
            else:
                model.callbacks.append(cb)
            try:
                model.fit(X=X, y=y, sample_weight=weights, **model_fit_params)
            finally:
                # Also after a failure: a callback left behind would refine the next fit
                # of this model on this training's sample.
                model.callbacks.pop()
                if not model.callbacks:
                    model.callbacks = None
        elif model_lib == "lgb":
            if is_clf_booster and not is_binary_booster:
                raise ValueError(_MULTICLASS_LGB)
            cb = refinement.RefinementCallbackLGB(
                X=X_ref, y=y_ref, n_refinement_steps=n_refinement_rounds,
                is_classification=is_clf_booster)
            model.fit(X=X, y=y, sample_weight=weights, callbacks=[cb], **model_fit_params)
        elif model_lib == "sklearn":
            from tamblewick.core.training.refinement.sklearn import refine_tree

            model.fit(X=X, y=y, sample_weight=weights, **model_fit_params)
            model = refine_tree(model, X_ref, y_ref, w_ref)
        return model

    def _model_verbose(self) -> int:
        """The verbosity of the call that trains: a validation's or grid search's own,
        else the service's (that of its builds)."""
        verbose = getattr(self, "_training_verbose", None)
        return getattr(self.data_manager, "verbose", 1) if verbose is None else verbose

    def _set_fit_params(self, **kwargs) -> None:
        if not hasattr(self, "fit_params"):
            self.fit_params = {}
        enhancement = kwargs.get("enhancement", 0)
        for value, flags in _ENHANCEMENTS:
            if enhancement == value:
                resample, refine = flags
                break
        else:
            raise ValueError(
                f"`enhancement` must be a value from [0, 1, 2, 3], found {enhancement}")
        self.fit_params.update(
            {"resample": resample, "refine": refine, "tree_idx": kwargs.get("tree_idx", 0)})

    # The front's training family with `enhancement` added: the signatures, checks and
    # help texts are the front's, widened by the one option these services add.
    fit = _with_enhancement(CoresetTreeService.fit, after="seq_to", help_before="model")
    grid_search = _with_enhancement(CoresetTreeService.grid_search, per_tree=False)
    cross_validate = _with_enhancement(CoresetTreeService.cross_validate)
    holdout_validate = _with_enhancement(CoresetTreeService.holdout_validate)
    seq_dependent_validate = _with_enhancement(CoresetTreeService.seq_dependent_validate,
                                               moved_last=("model_fit_params",))
