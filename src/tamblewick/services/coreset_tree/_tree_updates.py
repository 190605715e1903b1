"""The work behind the tree services' updates: the checks that only the service can make
before an update is handed to every tree, and the full rows of a partial update of
features."""

from __future__ import annotations

import numpy as np

from tamblewick.core.tree import _readers
from tamblewick.core.tree.changes import _removal, _rollback
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.services._intake import missing_target_positions

# At most this many sample indices are named in an error.
_NAMED_AT_MOST = 10

# The service names its own argument before any tree reads it.
check_sample_indices = _removal.check_sample_indices


def check_new_targets(data_manager, is_classification: bool, indices, y) -> None:
    """New targets are refused where the tree would store a wrong one: a missing target
    (a classifier's integer labels would hold it as a huge negative number, and the
    build leaves such rows out), or a text label where the labels are numbers."""
    y = np.asarray(y)
    if y.ndim != 1 or len(y) != len(indices):
        return  # the tree names the mismatch
    ids = np.asarray(indices)
    missing = missing_target_positions(y)
    if missing:
        named = ids[missing[:_NAMED_AT_MOST]].tolist()
        more = f" and {len(missing) - len(named)} more" if len(missing) > len(named) else ""
        raise ValueError(f"update_targets got no target for the samples {named}{more}: a "
                         "target may not be missing (None, NaN or an infinity); remove the "
                         "samples instead")
    internal = data_manager.data_params_internal
    classes = list(internal.classes_seen_ or [])
    if not is_classification or internal.y_mixed_types or not classes:
        return
    for position, label in enumerate(y.tolist()):
        if isinstance(label, (str, bytes)):
            raise ValueError(f"update_targets got the label {label!r} for sample "
                             f"{ids[position].item()!r}: the service's labels are numbers "
                             f"(classes {classes})")


def full_feature_rows(data_manager, indices, X, feature_names) -> np.ndarray:
    """The stored rows of the samples `indices`, in the caller's order, with the columns
    `feature_names` overwritten by those of `X`."""
    all_names = list(data_manager.features_cols)
    indices = np.asarray(indices)
    stored = data_manager.get_by_index(indices)
    missing = np.setdiff1d(indices, np.asarray(stored.ind))
    if len(missing):
        raise ValueError("update_features with some of the columns needs the stored "
                         f"rows; these samples are not stored: {missing.tolist()}")
    order = np.argsort(stored.ind, kind="stable")
    positions = order[np.searchsorted(stored.ind, indices, sorter=order)]
    X_full = np.array(stored.X, dtype=np.float64)[positions]
    for j, name in enumerate(feature_names):
        X_full[:, all_names.index(name)] = X[:, j]
    return X_full


def filtered_by_trees(trees, filter_function) -> list:
    """For each tree, the sample indices it stands for among those `filter_function`
    chooses in any tree's stored rows."""
    chosen = [np.asarray(_removal.filtered_indices(tree.structure, tree.chunk_feed,
                                                   tree.data_manager, filter_function))
              for tree in trees]
    chosen = [ind for ind in chosen if len(ind)]
    joined = np.unique(np.concatenate(chosen)) if chosen else np.array([], dtype=np.int64)
    return [joined[np.isin(joined, _readers.tree_rows(tree.structure, tree.chunk_feed))]
            if len(joined) else joined for tree in trees]


def _together(trees, undo=None):
    """The repair of the block changes every tree of `trees` or none (see
    `_rollback.every_tree_or_none`)."""
    states = [tree._changes() for tree in trees if isinstance(tree, CoresetTree)]
    return _rollback.every_tree_or_none(states, undo)


def remove_from_trees(trees, data_manager, indices_of, **forces) -> None:
    """Removes from each tree its indices (`indices_of[i]`), checked in every tree
    before the first goes; each tree's removal marks hide the rows from the later
    trees' reads, which still count them as live. A failure in any tree leaves every
    tree and the removal marks as they were."""
    for tree, indices in zip(trees, indices_of):
        if isinstance(tree, CoresetTree):
            _removal.check_held(tree.structure, tree.data_manager, tree.chunk_feed, indices)
    chosen = [np.asarray(indices).ravel() for indices in indices_of]
    chosen = np.unique(np.concatenate(chosen)) if chosen else np.array([], dtype=np.int64)
    with _together(trees, lambda: data_manager.restore_removed(chosen)), \
            _removal.removed_in_turn() as marked:
        for tree, indices in zip(trees, indices_of):
            tree.remove_samples(indices, **forces)
            marked.update(np.asarray(indices).ravel().tolist())


def replace_in_trees(trees, data_manager, name: str, indices, *args, **forces) -> None:
    """Hands the replacement `name` (update_targets or update_features) of the samples
    `indices` to every tree; a failure in any tree leaves every tree and the stored rows
    as they were, as read before the first tree changed them."""
    replaces_X = name == "update_features"
    stored = data_manager.get_by_index(indices, with_removed=True)

    def undo():
        data_manager.replace(stored.ind, X=stored.X if replaces_X else None,
                             y=None if replaces_X else stored.y)

    with _together(trees, undo):
        for tree in trees:
            getattr(tree, name)(indices, *args, **forces)


def update_dirty_trees(trees, **forces) -> None:
    """Recomputes what every tree left dirty; a failure in any tree leaves every tree as
    it was."""
    with _together(trees):
        for tree in trees:
            tree.update_dirty(**forces)
