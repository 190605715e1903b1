"""Decision-tree services: the `enhancement` option of the training family, and the
training hook that boosts with leaf refinement and resampling rounds.

The booster libraries and the refinement modules are imported inside the hook when a
training needs them, so a service loads without them installed."""

from __future__ import annotations

import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator

from tamblewick._argcheck import as_double, check_arg_type
from tamblewick.services.coreset_tree._resampling import RefinementMixin, ResampleMixin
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
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)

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
            model.fit(X, y, sample_weight=weights, **model_fit_params)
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

    @telemetry
    def fit(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from: Any = None,
        seq_to: Any = None,
        enhancement: int = 0,
        model: Any = None,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ):
        """Fit a model on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Args:
            tree_idx: Index of the tree from which the coreset is taken. Index 0 is the tree
                built for the first `DataTuningParams` combination.
            level: Tree level from which the coreset is taken. Level 0 is the head of the
                tree, with about `coreset_size` samples; level 1 is the level below, with
                about twice as many samples, and so on. A level beyond the deepest level
                uses the deepest level.
            seq_from: First sequence value of the training set (a string or a date-time).
            seq_to: Last sequence value of the training set.
            enhancement: An enhancement of the default decision-tree training that can make
                the model stronger but lengthens training: 0 none, 1 leaf refinement of the
                boosted trees, 2 resampling rounds, 3 both.
            model: A model instance with the scikit-learn interface, or None for a new
                instance of the service's model class.
            preprocessing_stage: "user" for the data after the user's own preprocessing,
                "auto" for the data after automatic preprocessing (one-hot encoding,
                Booleans made numeric and so on). Default "user" when CatBoost is used and
                "auto" otherwise.
            sparse_threshold: With the stage "auto", the features become a sparse matrix
                when the data density after preprocessing is below this value, and an array
                otherwise.
            model_fit_params: Keyword arguments for the model's fit call.
            **model_params: The model's hyper-parameters.

        Returns:
            The fitted estimator.
        """
        sparse_threshold = as_double(sparse_threshold)
        _check_types(("tree_idx", tree_idx, int, False), ("level", level, int, False),
                     ("enhancement", enhancement, int, False),
                     ("model_fit_params", model_fit_params, dict, True))
        self._set_fit_params(enhancement=enhancement, tree_idx=tree_idx)
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        return super().fit(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to, model=model,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            model_fit_params=model_fit_params, **model_params)

    @telemetry
    def grid_search(
        self,
        param_grid: Union[Dict[str, List], List[Dict[str, List]]],
        tree_indices: Optional[List[int]] = None,
        level: Optional[int] = None,
        validation_method: str = "cross validation",
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        refit: bool = True,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        enhancement: int = 0,
        error_score: Union[str, float, int] = np.nan,
        validation_size: float = 0.2,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        n_jobs: int = None,
    ) -> Union[Tuple[Dict, int, pd.DataFrame, BaseEstimator], Tuple[Dict, int, pd.DataFrame]]:  # noqa: E501
        """A method for performing hyperparameter selection by grid search, using the
        coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Args:
            param_grid: A dictionary from hyper-parameter names to lists of settings to try,
                or a list of such dictionaries; every grid that a dictionary spans is
                explored.
            tree_indices: The trees to search; None means all trees.
            level: The tree level on which training and validation run; None selects the
                best level.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation". With cross validation, every hyper-parameter
                combination is trained and validated on a fold before the next fold is
                taken.
            model: A model instance with the usual scikit-learn interface, or None.
            model_fit_params: Keyword arguments for the model's fit call.
            scoring: A callable taking (model, X, y) that returns a scalar score, or the
                name of a scikit-learn scoring method; None uses the model's default scorer.
            refit: When true, the model is retrained on the whole coreset with the best
                hyper-parameters and returned as well.
            verbose: Verbosity: 1 prints the timings, 2 also the scores, 3 also the start
                times.
            preprocessing_stage: "user" for the data after the user's own preprocessing,
                "auto" for the data after automatic preprocessing. Default "user" when
                CatBoost is used and "auto" otherwise.
            sparse_threshold: With the stage "auto", the features become a sparse matrix
                when the data density after preprocessing is below this value.
            enhancement: 0 none, 1 leaf refinement of the boosted trees, 2 resampling
                rounds, 3 both.
            error_score: The score given to a failed training; "raise" raises the error
                instead, and a number issues a `FitFailedWarning`. The refit always raises.
            validation_size: The size of the hold-out validation set as a fraction of the
                training set.
            seq_train_from: First sequence value of the training set.
            seq_train_to: Last sequence value of the training set.
            seq_validate_from: First sequence value of the validation set.
            seq_validate_to: Last sequence value of the validation set.
            n_jobs: The number of parallel jobs; None means the number of processors.

        Returns:
            The best hyper-parameter setting, the index of the tree on which it was found,
            and a data frame with the score of every combination and fold (with each
            combination's mean over the folds for cross validation); with `refit`, the
            retrained model as well.
        """
        sparse_threshold = as_double(sparse_threshold)
        validation_size = as_double(validation_size)
        _check_types(("tree_indices", tree_indices, list, True), ("level", level, int, True),
                     ("validation_method", validation_method, str, False),
                     ("model_fit_params", model_fit_params, dict, True),
                     ("verbose", verbose, int, False), ("enhancement", enhancement, int, False),
                     ("n_jobs", n_jobs, int, True))
        # No single tree here: the front records each tree it trains on.
        self._set_fit_params(enhancement=enhancement)
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        return super().grid_search(
            param_grid=param_grid, tree_indices=tree_indices, level=level,
            validation_method=validation_method, model=model, model_fit_params=model_fit_params,
            scoring=scoring, refit=refit, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            error_score=error_score, validation_size=validation_size,
            seq_train_from=seq_train_from, seq_train_to=seq_train_to,
            seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to, n_jobs=n_jobs)

    @telemetry
    def cross_validate(
        self,
        tree_idx: int = 0,
        level: Optional[int] = None,
        model: Any = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        enhancement: int = 0,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Method for cross-validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Args:
            tree_idx: The tree that supplies the coreset. Index 0 is the tree built for the
                first `DataTuningParams` combination.
            level: The tree level on which training and validation run; None selects the
                best level.
            model: A model instance with the usual scikit-learn interface, or None.
            scoring: A callable taking (model, X, y) that returns a scalar score, or the
                name of a scikit-learn scoring method; None uses the model's default scorer.
            return_model: When true, the model trained on each fold is returned as well.
            verbose: Verbosity: 1 prints the timings, 2 also the scores, 3 also the start
                times.
            preprocessing_stage: "user" for the data after the user's own preprocessing,
                "auto" for the data after automatic preprocessing. Default "user" when
                CatBoost is used and "auto" otherwise.
            sparse_threshold: With the stage "auto", the features become a sparse matrix
                when the data density after preprocessing is below this value.
            enhancement: 0 none, 1 leaf refinement of the boosted trees, 2 resampling
                rounds, 3 both.
            model_fit_params: Keyword arguments for the model's fit call.
            **model_params: The model's hyper-parameters; defaults apply to those not given.

        Returns:
            A list of scores, one per fold; with `return_model`, also the list of trained
            models.
        """
        sparse_threshold = as_double(sparse_threshold)
        _check_types(("tree_idx", tree_idx, int, False), ("level", level, int, True),
                     ("verbose", verbose, int, False), ("enhancement", enhancement, int, False),
                     ("model_fit_params", model_fit_params, dict, True))
        # The refinement and resampling data come from the tree being validated.
        self._set_fit_params(enhancement=enhancement, tree_idx=tree_idx)
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        return super().cross_validate(
            tree_idx=tree_idx, level=level, model=model, scoring=scoring,
            return_model=return_model, verbose=verbose, preprocessing_stage=preprocessing_stage,
            sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
            **model_params)

    @telemetry
    def holdout_validate(
        self,
        tree_idx: int = 0,
        level: Optional[int] = None,
        validation_size: float = 0.2,
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        enhancement: int = 0,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """A method for hold-out validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Args:
            tree_idx: The tree that supplies the coreset. Index 0 is the tree built for the
                first `DataTuningParams` combination.
            level: The tree level on which training and validation run; None selects the
                best level.
            validation_size: The fraction of the dataset used for validation; the
                validation set is always the last part of the dataset.
            model: A model instance with the usual scikit-learn interface, or None.
            model_fit_params: Keyword arguments for the model's fit call.
            scoring: A callable taking (model, X, y) that returns a scalar score, or the
                name of a scikit-learn scoring method; None uses the model's default scorer.
            return_model: When true, the trained model is returned as well.
            verbose: Verbosity: 1 prints the timings, 2 also the scores, 3 also the start
                times.
            preprocessing_stage: "user" for the data after the user's own preprocessing,
                "auto" for the data after automatic preprocessing. Default "user" when
                CatBoost is used and "auto" otherwise.
            sparse_threshold: With the stage "auto", the features become a sparse matrix
                when the data density after preprocessing is below this value.
            enhancement: 0 none, 1 leaf refinement of the boosted trees, 2 resampling
                rounds, 3 both.
            **model_params: The model's hyper-parameters; defaults apply to those not given.

        Returns:
            The validation score; with `return_model`, also the trained model.
        """
        validation_size = as_double(validation_size)
        sparse_threshold = as_double(sparse_threshold)
        _check_types(("tree_idx", tree_idx, int, False), ("level", level, int, True),
                     ("model_fit_params", model_fit_params, dict, True),
                     ("verbose", verbose, int, False), ("enhancement", enhancement, int, False))
        self._set_fit_params(enhancement=enhancement, tree_idx=tree_idx)
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        return super().holdout_validate(
            tree_idx=tree_idx, level=level, validation_size=validation_size, model=model,
            model_fit_params=model_fit_params, scoring=scoring, return_model=return_model,
            verbose=verbose, preprocessing_stage=preprocessing_stage,
            sparse_threshold=sparse_threshold, **model_params)

    @telemetry
    def seq_dependent_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        model: Any = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        enhancement: int = 0,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Train and validate on the part of the coreset tree that the sequence bounds
        select: the model is trained on the training range and scored on the validation
        range.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Args:
            tree_idx: The tree that supplies the coreset. Index 0 is the tree built for the
                first `DataTuningParams` combination.
            level: The level where the search for the nodes that best match the sequence
                bounds starts; nodes nearer the leaves may be chosen.
            seq_train_from: First sequence value of the training set, on the sequence
                column that `DataParams` defines.
            seq_train_to: Last sequence value of the training set.
            seq_validate_from: First sequence value of the validation set.
            seq_validate_to: Last sequence value of the validation set.
            model: A model instance with the usual scikit-learn interface, or None.
            scoring: A callable taking (model, X, y) that returns a scalar score, or the
                name of a scikit-learn scoring method; None uses the model's default scorer.
            return_model: When true, the trained model is returned as well.
            verbose: Verbosity: the higher the value, the more is printed.
            preprocessing_stage: "user" for the data after the user's own preprocessing,
                "auto" for the data after automatic preprocessing. Default "user" when
                CatBoost is used and "auto" otherwise.
            sparse_threshold: With the stage "auto", the features become a sparse matrix
                when the data density after preprocessing is below this value.
            enhancement: 0 none, 1 leaf refinement of the boosted trees, 2 resampling
                rounds, 3 both.
            model_fit_params: Keyword arguments for the model's fit call.
            **model_params: The model's hyper-parameters; defaults apply to those not given.

        Returns:
            The validation score; with `return_model`, also the trained model.
        """
        sparse_threshold = as_double(sparse_threshold)
        _check_types(("tree_idx", tree_idx, int, False), ("level", level, int, True),
                     ("verbose", verbose, int, False), ("enhancement", enhancement, int, False),
                     ("model_fit_params", model_fit_params, dict, True))
        self._set_fit_params(enhancement=enhancement, tree_idx=tree_idx)
        preprocessing_stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        return super().seq_dependent_validate(
            tree_idx=tree_idx, level=level, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, model=model, model_fit_params=model_fit_params,
            scoring=scoring, return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            **model_params)
