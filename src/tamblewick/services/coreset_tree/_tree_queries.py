"""The coreset queries of the tree services: the tree a query reads, the coreset of a
level or a sequence range at the stage of preprocessing asked for, the rows for cleaning
and for outside searches, and the level bounds the resampling reads."""

from __future__ import annotations

import os
from typing import Union

import numpy as np
import pandas as pd
from scipy import sparse

from tamblewick._argcheck import REAL, check_arg_type, declared
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.services.common import PreprocessingParams
from tamblewick.services.coreset_tree import _encoding, _validation
from tamblewick.utils import telemetry, user_warning

_NO_TREE_MESSAGE = "The coreset tree has not been built yet. Call build() first."
PREPROCESSING_STAGES = ("original", "user", "auto")
_EMPTY_RANGE_WARNING = (
    "No chunk of the tree lies inside the sequence range from {seq_from} to {seq_to}, so "
    "the coreset is empty: a chunk is taken only when all its rows lie inside the range "
    "(or the share `data_mix_threshold` of the configuration). Chunk by the sequence "
    "column (\"chunk_by\": True in the data parameters' `seq_column`, with a "
    "`granularity` no coarser than the ranges you ask for) so that the chunks follow the "
    "sequence.")


def check_preprocessing_stage(stage) -> None:
    """A stage must be one of the three that exist: any other text would silently give
    the rows of the "user" stage."""
    if stage is not None and not (isinstance(stage, str) and stage in PREPROCESSING_STAGES):
        raise ValueError("`preprocessing_stage` must be one of "
                         f"{', '.join(map(repr, PREPROCESSING_STAGES))} or None; got {stage!r}")


# The checks of the coreset queries: reals are converted, the indices taken as they are.
CORESET_CHECKS = {"tree_idx": (int,), "level": (int,), "sparse_threshold": (REAL,)}


def public_coreset(service, *, tree_idx, level, seq_from, seq_to, preprocessing_stage,
                   sparse_threshold, as_df, with_index, save_path, **query) -> dict:
    """The query behind the public `get_coreset` of every service, its arguments
    checked by the caller's table; `query` adds the classification services' keywords."""
    service._requires_tree()
    result = service._get_tree_coreset(
        tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
        preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
        as_df=as_df, with_index=with_index, **query)
    if save_path:
        # The file holds the coreset returned, whatever its form; a result without
        # frames is turned into its frame form.
        service._save_coreset(save_path, tree_idx=tree_idx, level=level,
                              preprocessing_stage=preprocessing_stage,
                              with_index=with_index, coreset_data=result)
    return result


class CoresetTreeQueries:
    """The coreset queries of the tree services' front class, read from its trees."""

    def _requires_tree(self) -> None:
        if not self.trees or all(tree.is_empty() for tree in self.trees):
            raise ValueError(_NO_TREE_MESSAGE)

    def _tree_at(self, tree_idx: int) -> CoresetTree:
        """The tree of `tree_idx`; a negative index is refused rather than counted from
        the end, so that -1 never stands for the last tree."""
        check_arg_type("tree_idx", tree_idx, int)
        n_trees = len(self.trees)
        if not 0 <= tree_idx < n_trees:
            allowed = ("0, the service's only tree" if n_trees == 1 else
                       f"from 0 to {n_trees - 1}, one of the service's {n_trees} trees")
            raise ValueError(f"`tree_idx` must be {allowed}; got {tree_idx}")
        return self.trees[tree_idx]

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=None, purpose=None, **params):
        self._requires_tree()
        tree = self._tree_at(tree_idx)
        result = tree.get_coreset(
            level, inverse_class_weight=True if inverse_class_weight is None
            else inverse_class_weight, seq_from=seq_from, seq_to=seq_to, purpose=purpose)
        if (seq_from is not None or seq_to is not None) and not len(result["ind"]):
            # Only whole nodes are taken for a range: say why nothing came back.
            user_warning(_EMPTY_RANGE_WARNING.format(seq_from=seq_from, seq_to=seq_to))
        return result

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False):
        check_preprocessing_stage(preprocessing_stage)
        result = self._get_coreset_internal(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            inverse_class_weight=inverse_class_weight)
        preprocessing = PreprocessingParams()
        columns = self.data_manager.features_cols
        if preprocessing_stage == "original":
            result["X"] = self._original_rows(result["ind"], columns)
        elif preprocessing_stage == "auto":
            processed, preprocessing, columns = self._apply_auto_processing(
                ind=result["ind"], X=result["X"], w=result["w"], y=result.get("y"),
                sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=False, allow_drop_rows=True)
            # Rows without a target or with missing values may have gone: every per-row
            # entry follows the rows kept.
            kept = processed["positions"]
            result["ind"] = processed["ind_processed"]
            result["X"] = processed["X_processed"]
            result["w"] = processed["w_processed"]
            if "y" in result:
                result["y"] = processed["y_processed"]
            if result.get("props") is not None and len(result["props"]):
                result["props"] = np.asarray(result["props"])[kept]
        result["features_out"] = list(columns) if preprocessing_stage == "auto" else None
        if as_df:
            X = result["X"]
            if sparse.issparse(X):
                frame = pd.DataFrame.sparse.from_spmatrix(X, columns=list(columns))
            else:
                frame = pd.DataFrame(X, columns=list(columns))
            if with_index and preprocessing_stage == "auto":
                frame.insert(0, self.data_manager.index_col, np.asarray(result["ind"]))
            result["X"] = frame
        if return_preprocessing:
            result["preprocessing"] = preprocessing
        return result

    def _original_rows(self, ind, columns) -> pd.DataFrame:
        """The stored original feature columns of the samples `ind`, one row per sample in
        that order, under the features' names. The original rows are stored per table,
        the target after the features, and read back in table order."""
        dm = self.data_manager
        if not dm.schema.save_orig:
            raise ValueError('preprocessing_stage="original" needs save_orig in the data '
                             "parameters: this build stored no original rows")
        stored = dm.get_orig_by_index(ind, with_index=True)
        index_col = dm._orig_index_col()
        ind = np.asarray(ind)
        if not len(ind):
            return pd.DataFrame(columns=list(columns))
        if stored is None or not len(stored):
            stored = pd.DataFrame({index_col: np.array([], dtype=ind.dtype)})
        stored = stored.drop_duplicates(subset=[index_col]).set_index(index_col)
        missing = np.setdiff1d(ind, stored.index.to_numpy())
        if len(missing):
            raise ValueError(f"The original rows of samples {missing[:10].tolist()} are not "
                             "stored: only a build with save_orig in the data parameters "
                             "stores them")
        frame = stored.iloc[:, :len(columns)].loc[ind].reset_index(drop=True)
        frame.columns = list(columns)
        return frame

    def _save_coreset(self, save_path, *, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None) -> None:
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(
                tree_idx=tree_idx, level=level, preprocessing_stage=preprocessing_stage,
                with_index=with_index, as_df=True)
        X = coreset_data["X"]
        frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
            np.asarray(X), columns=self.data_manager.features_cols)
        frame.insert(0, self.data_manager.index_col, np.asarray(coreset_data["ind"]))
        if coreset_data.get("y") is not None:
            frame[self.data_manager.target_col or "y"] = np.asarray(coreset_data["y"])
        frame["w"] = np.asarray(coreset_data["w"])
        self.storage_router.dump_bytes(frame.to_csv(index=False).encode(), str(save_path))

    @telemetry
    @declared(CORESET_CHECKS)
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None,
                    preprocessing_stage: Union[str, None] = "user",
                    sparse_threshold: float = 0.01, as_df: bool = False,
                    with_index: bool = False,
                    save_path: Union[str, os.PathLike] = None) -> dict:
        """The coreset of a level of a tree.

        Applies to trees optimised for "training".

        Parameters:
            tree_idx: index of the tree; 0 is the tree of the first `DataTuningParams`
                combination.
            level: level counted from the head of the tree: 0 gives about
                `coreset_size` samples, 1 about twice as many, and so on; a level beyond
                the deepest uses the deepest.
            seq_from, seq_to: the sequence range to filter samples by (text or
                date-time).
            preprocessing_stage: "original" (the data as handed to the build; needs
                `save_orig` in the data parameters), "user" (after the user's own
                preprocessing) or "auto" (after automatic preprocessing: one-hot
                encoding, booleans to numbers, and so on).
            sparse_threshold: with "auto", X is returned sparse when the density after
                preprocessing is below this value.
            as_df: X as a pandas DataFrame.
            with_index: with "auto", include the index column.
            save_path: where to save the coreset, a local path or a path on AWS S3,
                Google Cloud Storage or Azure Storage.

        Returns:
            A dictionary with "ind", "X", "y" (supervised services), "w",
            "n_represents", "features_out" (the output feature names with "auto", else
            None) and "props".

        Raises:
            TypeError: `tree_idx` or `level` not an int, or `sparse_threshold` not a
                number.
            ValueError: no tree built yet, or a `tree_idx` or `preprocessing_stage` that
                does not exist.
        """
        return public_coreset(
            self, tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, save_path=save_path)

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        return self._cleaning_tree().get_cleaning_samples(
            size=size, class_size=class_size, classes=classes, sample_all=sample_all,
            ignore_indices=ignore_indices, select_from_indices=select_from_indices,
            select_from_function=select_from_function, ignore_seen_samples=ignore_seen_samples)

    def _cleaning_tree(self):
        for tree in self.trees:
            if tree.is_optimized_for_cleaning:
                return tree
        return self.trees[0]

    def _get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                        validation_method="cross validation",
                                        preprocessing_stage="user", sparse_threshold=0.01,
                                        validation_size=0.2, seq_train_from=None,
                                        seq_train_to=None, seq_validate_from=None,
                                        seq_validate_to=None, inverse_class_weight=True,
                                        as_df=True) -> dict:
        """The splits of a validation as rows (training rows of all folds, then their
        validation rows) with a fold iterator over them, for outside searches."""
        return _validation.hyperparameter_tuning_data(
            self, tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            validation_size=validation_size, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df)

    def get_max_level(self) -> int:
        """The number of the leaf level, counted from the head of the tree (0): the
        deepest level `get_coreset` and `fit` can draw from. The tree is the one the last
        fit trained on, else tree 0."""
        return self.trees[self.fit_params.get("tree_idx", 0)].get_max_level()

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level) -> int:
        nodes, _, _, buffer_node = self.trees[tree_idx].get_all_nodes_at_some_generalised_level(
            level)
        total = sum(len(node.indexes) for node in nodes if node is not None)
        return total + (0 if buffer_node is None else len(buffer_node.indexes))

    def _get_tree_heads(self) -> dict:
        return self.trees[self.fit_params.get("tree_idx", 0)]._get_tree_heads()

    def _apply_auto_processing(self, *, ind, X, w, sparse_threshold=0.01,
                               calc_replacements=False, allow_drop_rows=True, y=None):
        """Rows of the tree encoded by a preprocessing fitted on them.

        Returns three items: a mapping of the processed rows ("X_processed",
        "ind_processed", "y_processed", "w_processed" and "positions", the kept rows'
        positions in the input), the fitted `PreprocessingParams`, and the names of the
        encoded columns. Without `allow_drop_rows` missing cells are filled instead of
        their rows dropped, so the rows come out in full and in order (a row without a
        target still goes)."""
        positions = np.arange(np.shape(X)[0])
        dap, X_processed = _encoding.fit_processor(
            self.data_manager, X, y, w, ind=positions, sparse_threshold=sparse_threshold,
            calc_replacements=calc_replacements, is_classification=self.is_classification,
            allow_drop_rows=allow_drop_rows, random_state=self._encoder_random_state())
        y_processed, w_processed, kept = dap.get_processed_arrays()
        kept = np.asarray(kept, dtype=np.int64)
        preprocessing = dap.get_auto_preprocessing_params_values()
        names = _encoding.features_out(self.data_manager, dap, preprocessing)
        processed = {"X_processed": X_processed, "ind_processed": np.asarray(ind)[kept],
                     "y_processed": y_processed, "w_processed": w_processed,
                     "positions": kept}
        return processed, preprocessing, names
