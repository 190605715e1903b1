"""The training operations of the tree services: `fit` on a coreset of the tree, and the
validations and the grid search, which train models on folds of its nodes (the folds,
splits and scores are in `_validation`); each declared with its checks and help text."""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator

from tamblewick._argcheck import REAL, check_arg_type, declared, type_name
from tamblewick._parameters import N_JOBS, VALIDATION_SIZE
from tamblewick.core.tree._queries import data_mix_threshold
from tamblewick.core.tree.common import BUFFER_NODE_ID, TrainingNodePosition
from tamblewick.services.coreset_tree import _validation
from tamblewick.utils import telemetry, user_warning


def refuse_data_as_tree_idx(operation: str, tree_idx) -> None:
    """Data given where a training operation takes `tree_idx` (fit(X, y), as a model is
    fitted) is refused by saying that the service trains on its own tree's coresets."""
    if isinstance(tree_idx, (list, tuple)) or getattr(tree_idx, "ndim", 0):
        raise TypeError(
            f"{operation}() trains on the coresets of the service's tree and takes no "
            f"data: its first argument is `tree_idx`, an int, and got {type_name(tree_idx)}. "
            f"Build the tree from the data first (build(X, y), build_from_df, ...), then "
            f"call {operation}().")


def _trains_on_the_tree(operation):
    """`operation` (whose first argument is `tree_idx`) refusing data in its place."""
    @functools.wraps(operation)
    def guarded(self, *args, **kwargs):
        refuse_data_as_tree_idx(operation.__name__, args[0] if args else kwargs.get("tree_idx"))
        return operation(self, *args, **kwargs)

    return guarded

class CoresetTreeTraining:
    """The training operations of the tree services' front class."""

    def _print_model_warning(self, model, model_type: str = "Classifier") -> None:
        user_warning(f"The model {type(model).__name__} is not a {model_type}; this service "
                     f"trains {model_type} models")

    def _training_positions(self, tree_idx, level, seq_from=None, seq_to=None) -> list:
        """The positions of the nodes a coreset of `level` (or of the sequence range at
        that level) is drawn from, as a fit records them: the tree heads at or below the
        level and the level's own nodes, buffer node left out. Each position carries
        the tree's leaf factor and level sizes, so the nodes under it can be named."""
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        tree = self._tree_at(tree_idx)
        level = min(level, tree.get_max_level())
        due = tree._level_due(level)
        top_first = tree.tree[::-1]
        if seq_from is not None or seq_to is not None:
            seq_from, seq_to = tree._transform_seq_params(seq_from, seq_to)
            nodes = tree._compute_seq_nodes(due, [seq_from, seq_to], [False, False],
                                            float(data_mix_threshold()))["nodes"]
            positions = [tuple(tree._where_is_node(node.node_id, root_zero=True))
                         for node in nodes if node.node_id != BUFFER_NODE_ID]
        else:
            positions = list(due)
        sizes = tuple(len(nodes) for nodes in top_first)
        return [TrainingNodePosition(lvl, idx, tree.leaf_factor, sizes)
                for lvl, idx in positions if idx >= 0]

    # The checks of the training family: reals are converted, the rest taken by exact type.
    _FIT_CHECKS = {"tree_idx": (int,), "level": (int,), "sparse_threshold": (REAL,),
                   "model_fit_params": (dict, None)}
    _VALIDATION_CHECKS = {"tree_idx": (int,), "level": (int, None), "verbose": (int,),
                          "sparse_threshold": (REAL,), "model_fit_params": (dict, None)}
    _HOLDOUT_CHECKS = {**_VALIDATION_CHECKS, "validation_size": VALIDATION_SIZE}
    _GRID_CHECKS = {"tree_indices": (list, None), "level": (int, None),
                    "validation_method": _validation.VALIDATION_METHOD,
                    "model_fit_params": (dict, None),
                    "verbose": (int,), "sparse_threshold": (REAL,),
                    "validation_size": VALIDATION_SIZE, "n_jobs": N_JOBS}

    @telemetry
    @_trains_on_the_tree
    @declared(_FIT_CHECKS)
    def fit(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from: Any = None,
        seq_to: Any = None,
        model: Any = None,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        model_fit_params: Optional[dict] = None,
        **model_params,
    ):
        """Fit a model on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The fitted model becomes the service's model, used
        by `predict` and `predict_proba`.

        The model gets the coreset's weights as `sample_weight`. On the decision-tree
        and logistic-regression services they are first divided by their mean, so they
        average 1 over the coreset's rows: their ratios are kept, and the model's limits
        in weight units (XGBoost's `min_child_weight` and `reg_lambda`, the `C` of
        logistic regression) bind as for a sample of as many rows, instead of as for
        all the rows the coreset stands for, where they would let the model overfit its
        few rows. The linear-regression, PCA and SVD services hand the weights as they
        are, which their fits estimate the full data's sums with. `get_coreset` always
        gives the weights as they are, summing to the rows they stand for.

        Parameters:
            tree_idx: index of the tree from which the coreset is taken; 0 is the tree
                built for the first `DataTuningParams` combination.
            level: tree level from which the coreset is taken: 0 is the head of the
                tree, with about `coreset_size` samples, 1 the level below, with about
                twice as many, and so on; a level beyond the deepest uses the deepest.
            seq_from, seq_to: first and last sequence value of the training set (text
                or date-time).
            model: a model instance with the scikit-learn interface, or None for a new
                instance of the service's model class.
            preprocessing_stage: "user" for the data after the user's own
                preprocessing, "auto" for the data after automatic preprocessing
                (one-hot encoding, booleans made numeric and so on); None is "user" for
                CatBoost and "auto" otherwise.
            sparse_threshold: with "auto", the features become a sparse matrix when the
                density after preprocessing is below this value.
            model_fit_params: keyword arguments for the model's fit call.
            **model_params: the model's hyper-parameters.

        Returns:
            The fitted model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, or an unknown `preprocessing_stage`.
        """
        self._requires_tree()
        # Recorded before training: boosted-tree rounds draw from under these nodes.
        self.fit_params["training_nodes_levels_indexes"] = self._training_positions(
            tree_idx, level, seq_from, seq_to)
        return self._fit(tree_idx=tree_idx, model=model, model_params=model_params or None,
                         coreset_params=self.coreset_params["training"],
                         sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                         level=level, seq_from=seq_from, seq_to=seq_to,
                         preprocessing_stage=preprocessing_stage)

    @telemetry
    @_trains_on_the_tree
    @declared(_VALIDATION_CHECKS)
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
        model_fit_params: Optional[dict] = None,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Method for cross-validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The nodes of the level are cut into five folds;
        each fold's model trains on the other folds' coresets and is scored on the rows
        its own nodes keep for validation (`chunk_sample_ratio`).

        Parameters:
            tree_idx: the tree that supplies the coreset; 0 is the tree built for the
                first `DataTuningParams` combination.
            level: the tree level on which training and validation run; None selects
                the best level.
            model: a model instance with the scikit-learn interface, or None.
            scoring: a callable taking (model, X, y) that returns a score, or the name
                of a scikit-learn scorer; None uses the model's default scorer.
            return_model: also return the model trained on each fold.
            verbose: 1 prints the timings, 2 also the scores, 3 also the start times.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            A list of scores, one per fold; with `return_model`, also the list of
            trained models.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, a tree optimised for cleaning, or a tree
                that keeps no rows for validation.
        """
        return _validation.cross_validate(
            self, tree_idx=tree_idx, level=level, model=model, scoring=scoring,
            return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            model_fit_params=model_fit_params, **model_params)

    @telemetry
    @_trains_on_the_tree
    @declared(_HOLDOUT_CHECKS)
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
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """A method for hold-out validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The model trains on the coresets of the level's
        nodes but the last `validation_size` share of them, and is scored on the rows
        those last nodes keep for validation: the validation set is always the last
        part of the data.

        Parameters:
            tree_idx, level, model, scoring, return_model, verbose: as in
                `cross_validate`.
            validation_size: the share of the level's nodes used for validation,
                between 0 and 1.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or a `validation_size` outside (0, 1).
        """
        return _validation.holdout_validate(
            self, tree_idx=tree_idx, level=level, validation_size=validation_size,
            model=model, model_fit_params=model_fit_params, scoring=scoring,
            return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            **model_params)

    @telemetry
    @_trains_on_the_tree
    @declared(_VALIDATION_CHECKS)
    def seq_dependent_validate(
        self,
        tree_idx: int = 0,
        level: int = None,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False,
        verbose: int = 0,
        preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01,
        **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        """Train and validate on the part of the coreset tree that the sequence bounds
        select: the model is trained on the training range and scored on the rows kept
        under the validation range.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            tree_idx, model, scoring, return_model, verbose: as in `cross_validate`.
            level: the level where the search for the nodes that best match the
                sequence bounds starts (None: the head of the tree); nodes nearer the
                leaves may be chosen.
            seq_train_from, seq_train_to: first and last sequence value of the training
                set, on the sequence column of the data parameters.
            seq_validate_from, seq_validate_to: the same for the validation set.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or bounds that select no nodes.
        """
        return _validation.seq_dependent_validate(
            self, tree_idx=tree_idx, level=level, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, model=model, model_fit_params=model_fit_params,
            scoring=scoring, return_model=return_model, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            **model_params)

    @telemetry
    @declared(_GRID_CHECKS)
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
        error_score: Union[str, float, int] = np.nan,
        validation_size: float = 0.2,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        n_jobs: int = None,
    ) -> Union[Tuple[Dict, int, pd.DataFrame, BaseEstimator], Tuple[Dict, int, pd.DataFrame]]:
        """A method for performing hyperparameter selection by grid search, using the
        coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            param_grid: hyper-parameter names to lists of settings to try, or a list of
                such dictionaries; every grid that a dictionary spans is explored.
            tree_indices: the trees to search; None means all trees optimised for
                training.
            level: as in `cross_validate`.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation". Every combination is trained and validated
                on a fold before the next fold is taken.
            model, scoring, verbose: as in `cross_validate`.
            model_fit_params, preprocessing_stage, sparse_threshold: as in `fit`.
            refit: retrain the model on the whole coreset with the best
                hyper-parameters; it becomes the service's model and is returned too.
            error_score: the score of a failed training; "raise" raises the error
                instead, and a number issues a `FitFailedWarning`. The refit always
                raises.
            validation_size: as in `holdout_validate`.
            seq_train_from, seq_train_to, seq_validate_from, seq_validate_to: as in
                `seq_dependent_validate`.
            n_jobs: the number of parallel trainings of the grid search: None or -1 is
                the number of CPUs, a positive count that many parallel jobs, both
                within the process's thread limit (set_max_threads, the OpenMP limit and
                the usable cores).

        Returns:
            The best hyper-parameters, the index of the tree on which they were found,
            and a DataFrame with the score of every combination and fold (with each
            combination's mean over the folds for cross validation); with `refit`, the
            retrained model as well.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, an unknown `validation_method`, an empty
                `param_grid`, or an `error_score` that is neither "raise" nor a number.
        """
        return _validation.grid_search(
            self, param_grid, tree_indices=tree_indices, level=level,
            validation_method=validation_method, model=model,
            model_fit_params=model_fit_params, scoring=scoring, refit=refit, verbose=verbose,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            error_score=error_score, validation_size=validation_size,
            seq_train_from=seq_train_from, seq_train_to=seq_train_to,
            seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to,
            n_jobs=n_jobs)
