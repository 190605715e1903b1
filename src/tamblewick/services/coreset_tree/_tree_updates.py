"""The updates and the presentation of the tree services: each is handed to every tree
of the service, after the checks that only the service can make."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tamblewick.core.tree._help import filled_help
from tamblewick.data.helpers import _get_inf_nan_indexes
from tamblewick.services.coreset_tree import _encoding

# At most this many sample indices are named in an error.
_NAMED_AT_MOST = 10


def missing_target_positions(y: np.ndarray) -> list:
    """The ascending positions of the targets that the build counts as missing: NaN, an
    infinity or None (and pandas' missing markers in an object array)."""
    positions = {int(p) for p in _get_inf_nan_indexes(y)}
    if y.dtype.kind == "O":
        positions.update(np.flatnonzero(pd.isna(y)).tolist())
    return sorted(positions)


def _check_new_targets(service, indices, y) -> None:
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
    internal = service.data_manager.data_params_internal
    classes = list(internal.classes_seen_ or [])
    if not service.is_classification or internal.y_mixed_types or not classes:
        return
    for position, label in enumerate(y.tolist()):
        if isinstance(label, (str, bytes)):
            raise ValueError(f"update_targets got the label {label!r} for sample "
                             f"{ids[position].item()!r}: the service's labels are numbers "
                             f"(classes {classes})")


class CoresetTreeUpdates:
    """The updates and the presentation of the tree services' front class."""

    def _each_tree(self, name: str, *args, **kwargs):
        self._requires_tree()
        return [getattr(tree, name)(*args, **kwargs) for tree in self.trees]

    @filled_help
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Remove samples from every tree and from the stored data, and repair the trees.

        The rows are marked removed in the data manager's file, not erased from it: see
        the user guide's page on removing rows for a save that holds no removed row.

        Parameters:
            indices: the indices of the samples to remove.
            {force levels}
            force_do_nothing: only mark the nodes concerned as dirty, to be repaired
                later by `update_dirty`.

        Raises:
            ValueError: no tree built yet, or an index the trees hold no live sample for.
            {force level errors}
        """
        self._each_tree("remove_samples", indices, force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_targets(self, indices, y, force_resample_all=None,
                       force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the targets of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            y: their new targets, in the order of `indices`; none may be missing.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: a service without a target, no tree built yet, a missing target
                (None, NaN or an infinity), or a text label for a classifier whose
                labels are numbers.
            {force level errors}
        """
        if not self.is_supervised:
            raise ValueError(f"{type(self).__name__} has no target: update_targets applies "
                             "to the services built with one")
        self._requires_tree()
        _check_new_targets(self, indices, y)
        self._each_tree("update_targets", indices, y, force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the features of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            X: their new features, one row per index; an infinite value is a missing
                value, as at the build.
            feature_names: the names of the columns of `X` when it holds only some of
                the features (the others keep their stored values); None when it holds
                them all.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet, or some columns given for samples that are
                not stored.
            {force level errors}
        """
        all_names = list(self.data_manager.features_cols)
        X = _encoding.infinities_as_missing(np.asarray(X))
        if feature_names is not None and list(feature_names) != all_names:
            # A partial set of columns: the stored rows, in the caller's order, with the
            # named columns overwritten.
            indices = np.asarray(indices)
            stored = self.data_manager.get_by_index(indices)
            missing = np.setdiff1d(indices, np.asarray(stored.ind))
            if len(missing):
                raise ValueError("update_features with some of the columns needs the stored "
                                 f"rows; these samples are not stored: {missing.tolist()}")
            order = np.argsort(stored.ind, kind="stable")
            positions = order[np.searchsorted(stored.ind, indices, sorter=order)]
            X_full = np.array(stored.X, dtype=np.float64)[positions]
            for j, name in enumerate(feature_names):
                X_full[:, all_names.index(name)] = X[:, j]
            X = X_full
        self._each_tree("update_features", indices, X, all_names,
                        force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def filter_out_samples(self, filter_function, force_resample_all=None,
                           force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove the stored samples that `filter_function` chooses, from every tree,
        and repair the trees.

        Parameters:
            filter_function: a function of (indices, X, y, props) of the stored samples
                that returns the indices to remove, or a mask of them.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet.
            {force level errors}
        """
        self._each_tree("filter_out_samples", filter_function,
                        force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    def update_dirty(self, force_resample_all=None, force_sensitivity_recalc=None):
        """Repair what earlier updates left dirty (those called with
        `force_do_nothing`), in every tree.

        Parameters:
            {force levels}

        Raises:
            ValueError: no tree built yet.
            {force level errors}
        """
        self._each_tree("update_dirty", force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc)

    def is_dirty(self) -> bool:
        """Whether any tree holds nodes that updates left to repair (see
        `update_dirty`).

        Raises:
            ValueError: no tree built yet.
        """
        return any(self._each_tree("is_dirty"))

    def set_seen_indication(self, seen_flag=True, indices=None):
        """Mark samples as seen (or, with a false `seen_flag`, as unseen) in every
        tree, for the cleaning queries' `ignore_seen_samples`.

        Parameters:
            seen_flag: True marks the samples seen, False unseen.
            indices: the samples to mark; None marks every sample.

        Raises:
            ValueError: no tree built yet.
        """
        self._each_tree("set_seen_indication", seen_flag, indices)

    def explain(self, X, model_scoring_function):
        """Explain the model's answer for one unlabeled example through each tree: the
        path of nodes whose models (`node_train_function`) score it.

        Parameters:
            X: the example, one row of features; a frame's text columns reach the
                scoring function as the codes the node models were trained on.
            model_scoring_function: a function of (X, a node's model) that returns a
                score, 0 or more; the path follows the best-scoring nodes.

        Returns:
            Per tree: the chosen leaf's metadata, the explanation text and the leaf's
            name.

        Raises:
            ValueError: no tree built yet, trees built without node models, no
                scoring function, or more than one row.
        """
        self._requires_tree()
        if isinstance(X, pd.DataFrame):
            # The node models trained on the stored rows, text columns as their codes.
            names = list(self.data_manager.features_cols)
            X = self._encode_new_rows(_encoding.checked_new_rows(X, names))
        return self._each_tree("explain", X, model_scoring_function)

    def print(self) -> None:
        """Print every tree as text to standard output.

        Raises:
            ValueError: no tree built yet.
        """
        self._each_tree("print")

    def plot(self, path=None, name: str = None):
        """Draw every tree, and save each drawing as a PNG file under `path`.

        Parameters:
            path: a local or cloud folder for the files, made when it does not exist;
                None draws without saving.
            name: the first tree's file name (".png" added; the next trees' get "_1",
                "_2" and so on); None names each after the time and the tree.

        Returns:
            The file paths, tree by tree (None for each without `path`).

        Raises:
            ValueError: no tree built yet.
        """
        self._requires_tree()
        if path is not None:
            # A folder that does not exist yet is made, as `save` makes its own.
            self.storage_router.mkdir(str(path), parents=True, exist_ok=True)
        # One name would make every tree overwrite the first one's file.
        return [tree.plot(path, name if name is None or i == 0 else f"{name}_{i}")
                for i, tree in enumerate(self.trees)]
