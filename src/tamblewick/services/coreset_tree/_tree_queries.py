"""The work behind the tree services' coreset queries: the rows of a coreset at the stage
of preprocessing asked for, its saved form, the tree the cleaning queries read and the
level bounds the resampling reads, each a function of the state it reads."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import sparse

from tamblewick._argcheck import REAL, check_arg_type
from tamblewick.data._time_columns import typed_times
from tamblewick.services.coreset_tree import _encoding

NO_TREE_MESSAGE = "The coreset tree has not been built yet. Call build() first."
PREPROCESSING_STAGES = ("original", "user", "auto")
EMPTY_RANGE_WARNING = (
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


def require_a_tree(trees) -> None:
    """Refuses a service without a built tree. A build of fewer rows than a chunk leaves
    them in the buffer node alone: its coreset is the tree's, and the rows are there to
    query and train on."""
    if not trees or all(tree.is_empty() and tree.buffer_node is None for tree in trees):
        raise ValueError(NO_TREE_MESSAGE)


def tree_at(trees, tree_idx: int):
    """The tree of `tree_idx`; a negative index is refused rather than counted from the
    end, so that -1 never stands for the last tree."""
    check_arg_type("tree_idx", tree_idx, int)
    n_trees = len(trees)
    if not 0 <= tree_idx < n_trees:
        allowed = ("0, the service's only tree" if n_trees == 1 else
                   f"from 0 to {n_trees - 1}, one of the service's {n_trees} trees")
        raise ValueError(f"`tree_idx` must be {allowed}; got {tree_idx}")
    return trees[tree_idx]


def keep_processed_rows(result: dict, processed: dict) -> None:
    """The coreset `result` narrowed to the rows its automatic preprocessing kept (rows
    without a target or with missing values may have gone): every per-row entry follows
    the rows kept."""
    kept = processed["positions"]
    result["ind"] = processed["ind_processed"]
    result["X"] = processed["X_processed"]
    result["w"] = processed["w_processed"]
    if "y" in result:
        result["y"] = processed["y_processed"]
    if result.get("props") is not None and len(result["props"]):
        result["props"] = np.asarray(result["props"])[kept]


def features_frame(X, columns, ind=None, index_col=None) -> pd.DataFrame:
    """The features `X` as a frame under `columns` (sparse when `X` is), with the index
    column `index_col` of `ind` first when it is given."""
    if sparse.issparse(X):
        frame = pd.DataFrame.sparse.from_spmatrix(X, columns=list(columns))
    else:
        frame = pd.DataFrame(X, columns=list(columns))
    if index_col is not None:
        frame.insert(0, index_col, np.asarray(ind))
    return frame


def original_rows(data_manager, ind, columns) -> pd.DataFrame:
    """The stored original feature columns of the samples `ind`, one row per sample in
    that order, under the features' names. The original rows are stored per table,
    the target after the features, and read back in table order."""
    if not data_manager.schema.save_orig:
        raise ValueError('preprocessing_stage="original" needs save_orig in the data '
                         "parameters: this build stored no original rows")
    stored = data_manager.get_orig_by_index(ind, with_index=True)
    index_col = data_manager._orig_index_col()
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
    # Dates and durations as the build was handed them, also from a store that keeps
    # them as text (SQLite).
    return typed_times(frame, data_manager.data_params_internal.time_features_ or {})


def coreset_csv(data_manager, coreset_data: dict) -> bytes:
    """The saved form of a coreset: its index column, features, target and weights."""
    X = coreset_data["X"]
    frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
        np.asarray(X), columns=data_manager.features_cols)
    frame.insert(0, data_manager.index_col, np.asarray(coreset_data["ind"]))
    if coreset_data.get("y") is not None:
        frame[data_manager.target_col or "y"] = np.asarray(coreset_data["y"])
    frame["w"] = np.asarray(coreset_data["w"])
    return frame.to_csv(index=False).encode()


def cleaning_tree(trees):
    """The tree the cleaning queries read: the first one built for cleaning, else the
    first."""
    for tree in trees:
        if tree.is_optimized_for_cleaning:
            return tree
    return trees[0]


def level_upper_bound(tree, level) -> int:
    """The most samples one coreset of `level` of `tree` holds."""
    nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
    total = sum(len(node.indexes) for node in nodes if node is not None)
    return total + (0 if buffer_node is None else len(buffer_node.indexes))


def auto_processed(data_manager, *, ind, X, w, y, sparse_threshold, calc_replacements,
                   allow_drop_rows, is_classification, random_state):
    """Rows of the tree encoded by a preprocessing fitted on them (see the front class's
    `_apply_auto_processing`)."""
    positions = np.arange(np.shape(X)[0])
    dap, X_processed = _encoding.fit_processor(
        data_manager, X, y, w, ind=positions, sparse_threshold=sparse_threshold,
        calc_replacements=calc_replacements, is_classification=is_classification,
        allow_drop_rows=allow_drop_rows, random_state=random_state)
    y_processed, w_processed, kept = dap.get_processed_arrays()
    kept = np.asarray(kept, dtype=np.int64)
    preprocessing = dap.get_auto_preprocessing_params_values()
    names = _encoding.features_out(data_manager, dap, preprocessing)
    processed = {"X_processed": X_processed, "ind_processed": np.asarray(ind)[kept],
                 "y_processed": y_processed, "w_processed": w_processed,
                 "positions": kept}
    return processed, preprocessing, names
