"""The work behind the tree services' training operations (`fit` on a coreset of the tree;
the validations and the grid search, which train models on folds of its nodes, are in
`_validation`): their checks tables, the refusal of data in place of a tree index, and
the nodes a fit trains on."""

from __future__ import annotations

import functools

from tamblewick._argcheck import REAL, type_name
from tamblewick._parameters import N_JOBS, VALIDATION_SIZE
from tamblewick.core.tree.common import BUFFER_NODE_ID, TrainingNodePosition
from tamblewick.core.tree.queries._queries import data_mix_threshold
from tamblewick.services.coreset_tree._validation import VALIDATION_METHOD

# The checks of the training family: reals are converted, the rest taken by exact type.
FIT_CHECKS = {"tree_idx": (int,), "level": (int,), "sparse_threshold": (REAL,),
              "model_fit_params": (dict, None)}
VALIDATION_CHECKS = {"tree_idx": (int,), "level": (int, None), "verbose": (int,),
                     "sparse_threshold": (REAL,), "model_fit_params": (dict, None)}
HOLDOUT_CHECKS = {**VALIDATION_CHECKS, "validation_size": VALIDATION_SIZE}
GRID_CHECKS = {"tree_indices": (list, None), "level": (int, None),
               "validation_method": VALIDATION_METHOD, "model_fit_params": (dict, None),
               "verbose": (int,), "sparse_threshold": (REAL,),
               "validation_size": VALIDATION_SIZE, "n_jobs": N_JOBS}


def refuse_data_as_tree_idx(operation: str, tree_idx) -> None:
    """Data given where a training operation takes `tree_idx` (fit(X, y), as a model is
    fitted) is refused by saying that the service trains on its own tree's coresets."""
    if isinstance(tree_idx, (list, tuple)) or getattr(tree_idx, "ndim", 0):
        raise TypeError(
            f"{operation}() trains on the coresets of the service's tree and takes no "
            f"data: its first argument is `tree_idx`, an int, and got {type_name(tree_idx)}. "
            f"Build the tree from the data first (build(X, y), build_from_df, ...), then "
            f"call {operation}().")


def trains_on_the_tree(operation):
    """`operation` (whose first argument is `tree_idx`) refusing data in its place."""
    @functools.wraps(operation)
    def guarded(self, *args, **kwargs):
        refuse_data_as_tree_idx(operation.__name__, args[0] if args else kwargs.get("tree_idx"))
        return operation(self, *args, **kwargs)

    return guarded


def training_positions(tree, level, seq_from=None, seq_to=None) -> list:
    """The positions of the nodes a coreset of `level` of `tree` (or of the sequence
    range at that level) is drawn from, as a fit records them: the tree heads at or below
    the level and the level's own nodes, buffer node left out. Each position carries the
    tree's leaf factor and level sizes, so the nodes under it can be named."""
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
