"""The classification queries of the tree services: coresets and cleaning samples
keyed by class label."""

from __future__ import annotations

import os
import warnings
from typing import Any, Callable, Dict, Iterable, Union

import numpy as np

from tamblewick._argcheck import REAL, checked_result, declared
from tamblewick._parameters import CLASS_SIZE, CLEANING_SIZE, VALIDATION_SIZE
from tamblewick.services._parameter_help import with_parameter_help
from tamblewick.services.common import FoldIterator
from tamblewick.services.coreset_tree import _front_help
from tamblewick.services.coreset_tree._tree_queries import CORESET_CHECKS
from tamblewick.services.coreset_tree._validation import VALIDATION_METHOD
from tamblewick.utils import telemetry, user_stacklevel

_CLEANING_CHECKS = {"size": CLEANING_SIZE, "class_size": CLASS_SIZE}
_TUNING_CHECKS = {"sparse_threshold": (REAL,), "validation_size": VALIDATION_SIZE,
                  "tree_idx": (int,), "level": (int, None),
                  "validation_method": VALIDATION_METHOD}


class CoresetTreeServiceClassifierMixin:
    _is_classification = True

    @telemetry
    @declared(CORESET_CHECKS)
    def get_coreset(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from: Any = None,
        seq_to: Any = None,
        preprocessing_stage: Union[str, None] = "user",
        sparse_threshold: float = 0.01,
        as_df: bool = False,
        with_index: bool = False,
        inverse_class_weight: bool = True,
        save_path: Union[str, os.PathLike] = None,
    ) -> dict:
        return checked_result(self._public_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, save_path=save_path,
            inverse_class_weight=inverse_class_weight), dict)

    get_coreset.__doc__ = with_parameter_help(_front_help.GET_CORESET, """
            inverse_class_weight: True returns weights divided by the class weights
                (only when `class_weight` was given in the coreset parameters).""",
                                              before="save_path")

    @telemetry
    @declared(_CLEANING_CHECKS)
    def get_cleaning_samples(
        self,
        size: int = None,
        class_size: Dict[Any, Union[int, str]] = None,
        ignore_indices: Iterable = None,
        select_from_indices: Iterable = None,
        select_from_function: Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]] = None,  # noqa: E501
        ignore_seen_samples: bool = True,
    ) -> Union[ValueError, dict]:
        """The samples most worth a look for data cleaning.

        Give `class_size` (recommended) or `size`. Applies to trees optimised for
        "cleaning". Example: `size` 100 with `class_size` {"class A": 10, "class B": 50,
        "class C": "all"} returns 10 samples of class A, 50 of class B, all 12 of class C
        and 28 of the remaining classes.

        Parameters:
            size: number of samples; with `class_size`, the rest is taken from classes
                not named there.
            class_size: per class, an int (at most that many), "all" (all samples of the
                class) or "any" (limits the result to the named classes).
            ignore_indices: sample indices never to return.
            select_from_indices: sample indices to choose from.
            select_from_function: a function of (indices, X, y, properties) that returns
                the indices to choose from.
            ignore_seen_samples: leave out samples already returned and mark the
                returned ones as seen.

        Returns:
            The cleaning samples: indices in descending order of importance, with "X",
            "y" and "importance".

        Raises:
            TypeError: `size` not an int or `class_size` not a dict.
            ValueError: no tree built yet, or neither `size` nor `class_size` given.
        """
        self._requires_tree()
        return self._get_cleaning_samples(
            size=size, class_size=class_size, ignore_indices=ignore_indices,
            select_from_indices=select_from_indices,
            select_from_function=select_from_function,
            ignore_seen_samples=ignore_seen_samples)

    @telemetry
    @declared(_CLEANING_CHECKS)
    def get_important_samples(
        self,
        size: int = None,
        class_size: Dict[Any, Union[int, str]] = None,
        ignore_indices: Iterable = None,
        select_from_indices: Iterable = None,
        select_from_function: Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]] = None,  # noqa: E501
        ignore_seen_samples: bool = True,
    ) -> Union[ValueError, dict]:
        """Deprecated: `get_cleaning_samples` under its former name, with the same
        parameters and result; warns with DeprecationWarning."""
        warnings.warn(
            "get_important_samples() is deprecated and will be removed in the future. "
            "Use get_cleaning_samples() instead.", DeprecationWarning,
            stacklevel=user_stacklevel())
        return self.get_cleaning_samples(
            size=size, class_size=class_size, ignore_indices=ignore_indices,
            select_from_indices=select_from_indices,
            select_from_function=select_from_function,
            ignore_seen_samples=ignore_seen_samples)

    @telemetry
    @declared(_TUNING_CHECKS)
    def get_hyperparameter_tuning_data(
        self,
        tree_idx: int = 0,
        level: int = None,
        validation_method: str = "cross validation",
        preprocessing_stage: Union[str, None] = "user",
        sparse_threshold: float = 0.01,
        validation_size: float = 0.2,
        seq_train_from: Any = None,
        seq_train_to: Any = None,
        seq_validate_from: Any = None,
        seq_validate_to: Any = None,
        inverse_class_weight: bool = True,
        as_df: bool = True,
    ) -> Dict[str, Union[np.ndarray, FoldIterator, Any]]:
        """Training and validation data for hyperparameter searches that accept a fold
        iterator.

        "X", "y" and "w" hold the training data of all folds followed by the validation
        data of all folds, so a search must not refit on them (refit afterwards on
        `get_coreset` with the same parameters). Applies to trees optimised for
        "training".

        Parameters:
            tree_idx: as in `get_coreset`.
            level: tree level of training and validation; None lets the best level be
                chosen.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation".
            preprocessing_stage, sparse_threshold, inverse_class_weight: as in
                `get_coreset`.
            validation_size: hold-out validation: size of the validation set as a
                fraction of the training set.
            seq_train_from, seq_train_to: sequence-dependent validation: the training
                range.
            seq_validate_from, seq_validate_to: the validation range.
            as_df: X as a pandas DataFrame.

        Returns:
            A dictionary with "ind", "X", "y", "w", "splitter" (a fold iterator) and
            "model_params".

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, a tree optimised for cleaning, an unknown
                `validation_method`, or a `validation_size` outside (0, 1).
        """
        self._requires_tree()
        return checked_result(self._get_hyperparameter_tuning_data(
            tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            validation_size=validation_size, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df), dict)
