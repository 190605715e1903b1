"""How a tree service validates a model, and searches hyper-parameters, on a coreset tree.

Nodes. Every method works on the nodes of one generalised level of one tree (the nodes
of the level with the heads of the subtrees below it), taken in data order, the order
of their first leaves. The buffer node (the incomplete last chunk) takes part in no
split: refinement draws from it whatever nodes a model trains on, so it is never held
out, and it is not trained on either, so that every model trains on whole nodes.

Folds. Cross-validation cuts the nodes into `N_FOLDS` consecutive groups (sizes differ by
at most one, the larger groups first); fold k holds out group k and trains on the
others. A level with fewer nodes than folds is refused.

Hold-out. The last `validation_size` share of the nodes is held out: at least one node,
and at least one node is left to train on.

Sequence-dependent. The training nodes and the validation nodes are those that the tree
picks for the training range and for the validation range (`compute_seq_nodes`),
searching from the nodes of `level` towards the leaves; `level` None starts at the top
of the tree. Ranges whose nodes share leaves are refused.

Training. A model trains on the coreset that its training nodes make together, weighted
as a level's coreset. While it trains, the service's `fit_params` name the tree
("tree_idx") and the training nodes ("training_nodes_levels_indexes"), so that
refinement and resampling draw from those nodes alone; afterwards both entries are as
they were before the call. Every model goes through the service's training hook, with
the encoding fitted on its own training coreset, and none becomes the service's model; a
given model is cloned for every training, so the caller's instance stays unfitted.

Scoring. A model is scored on the rows that the leaves of its held-out nodes keep for
validation (`chunk_sample_ratio`; a tree that keeps none is refused), encoded with the
preprocessing fitted on the model's training coreset. These rows are a uniform sample of
their chunks, so they are scored unweighted. `scoring` None takes the model's own
`score`, a text names a scikit-learn scorer, a callable is called with (model, X, y).
Higher scores are better.

Best level. With `level` None every level that has enough nodes (`N_FOLDS`, or 2 for the
hold-out) is tried from the top down, and the level with the best mean score wins, the
upper one on ties.

Grid search. Every combination of the grid (in scikit-learn's `ParameterGrid` order) is
trained and scored on each fold of each searched tree and level; all combinations finish
a fold before the next fold starts, and with `n_jobs` the combinations of one fold train
in parallel threads. A failed training scores `error_score`, with a `FitFailedWarning`,
or raises with "raise". The frame has one row per tree, level, combination and fold,
with the combination's mean score; the best combination has the highest mean (a failed
fold makes a mean NaN, and NaN never wins). The refit trains on the whole coreset of the
best tree and level through the service's fit, and its model becomes the service's.

Tuning data. The same splits as rows: the coreset rows of the training nodes, each row
once, followed by the kept rows of the validation nodes, with a `FoldIterator` of
positions into them. With the "auto" stage one encoding is fitted on the coreset rows
and replayed on the kept rows.
"""

from __future__ import annotations

import contextlib
import copy
import inspect
import numbers
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.exceptions import FitFailedWarning
from sklearn.metrics import get_scorer
from sklearn.model_selection import ParameterGrid

from tamblewick._argcheck import Rule
from tamblewick.common import get_parallel_executor, parallel_section
from tamblewick.core.arraykit import to_plain
from tamblewick.core.tree.common import TrainingNodePosition
from tamblewick.core.tree.queries._queries import data_mix_threshold, nodes_coreset
from tamblewick.data.common import Dataset
from tamblewick.services.common import FoldIterator, PreprocessingParams
from tamblewick.services.coreset_tree import _encoding
from tamblewick.services.coreset_tree._tree_queries import require_a_tree, tree_at
from tamblewick.utils import user_stacklevel

N_FOLDS = 5
CROSS_VALIDATION = "cross validation"
HOLD_OUT = "hold-out validation"
SEQ_DEPENDENT = "seq-dependent validation"
VALIDATION_METHODS = (CROSS_VALIDATION, HOLD_OUT, SEQ_DEPENDENT)
# The checks tables of the public calls that take a method by name refuse any other.
VALIDATION_METHOD = Rule(
    kinds=(str,), options=VALIDATION_METHODS,
    message="validation_method must be one of " + ", ".join(VALIDATION_METHODS)
            + "; got {value!r}")

_NO_KEPT_ROWS = ("Validation needs rows kept for validation, and tree {} keeps none: build "
                 "the service with a chunk_sample_ratio above 0")


# --- nodes and splits --------------------------------------------------------------------


@dataclass(eq=False)
class Entry:
    """One node of a split, with its position (levels counted from the top)."""

    node: Any
    level: int
    index: int


@dataclass
class Split:
    """The training nodes and the held-out nodes of one fold."""

    train: List[Entry]
    validation: List[Entry]


def _first_leaf(tree, level: int, index: int) -> int:
    return index * tree.leaf_factor ** (len(tree.tree) - 1 - level)


def level_entries(tree, level: int) -> List[Entry]:
    """The nodes of the generalised level `level`, in data order, without the buffer."""
    nodes, levels, indexes, _ = tree.get_all_nodes_at_some_generalised_level(level)
    entries = [Entry(node, lvl, idx) for node, lvl, idx in zip(nodes, levels, indexes)]
    return sorted(entries, key=lambda e: _first_leaf(tree, e.level, e.index))


def _entry_of(tree, node) -> Entry:
    level, index = tree._where_is_node(node.node_id, root_zero=True)
    return Entry(node, level, index)


def training_positions(tree, entries: Sequence[Entry]) -> List[TrainingNodePosition]:
    sizes = tuple(len(nodes) for nodes in tree.tree[::-1])
    return [TrainingNodePosition(e.level, e.index, tree.leaf_factor, sizes) for e in entries]


def cv_splits(tree, level: int) -> List[Split]:
    entries = level_entries(tree, level)
    if len(entries) < N_FOLDS:
        raise ValueError(f"Cross validation needs at least {N_FOLDS} nodes on the level, and "
                         f"level {level} has {len(entries)}; choose a lower level")
    groups = np.array_split(np.arange(len(entries)), N_FOLDS)
    splits = []
    for group in groups:
        held = set(group.tolist())
        splits.append(Split([e for i, e in enumerate(entries) if i not in held],
                            [entries[i] for i in group]))
    return splits


def holdout_split(tree, level: int, validation_size: float) -> List[Split]:
    entries = level_entries(tree, level)
    if len(entries) < 2:
        raise ValueError("Hold-out validation needs at least 2 nodes on the level, and level "
                         f"{level} has {len(entries)}; choose a lower level")
    n_held = min(max(1, int(round(validation_size * len(entries)))), len(entries) - 1)
    return [Split(entries[:-n_held], entries[-n_held:])]


def seq_split(tree, level: Optional[int], train_range, validate_range) -> List[Split]:
    start = 0 if level is None else level
    positions = [(e.level, e.index) for e in level_entries(tree, start)]
    threshold = float(data_mix_threshold())

    def picked(bounds, purpose) -> List[Entry]:
        seq_from, seq_to = tree._transform_seq_params(*bounds)
        nodes = tree.compute_seq_nodes(positions, [seq_from, seq_to], [False, False],
                                       threshold, purpose)
        # The buffer node is never split on (see the module's notes).
        entries = [_entry_of(tree, node) for node in nodes if node is not tree.buffer_node]
        return sorted(entries, key=lambda e: _first_leaf(tree, e.level, e.index))

    train = picked(train_range, "training")
    validation = picked(validate_range, "validation")
    if not train:
        raise ValueError("No node of the tree falls in the training range")
    if not validation:
        raise ValueError("No node of the tree falls in the validation range")
    if _leaf_ids(tree, train) & _leaf_ids(tree, validation):
        raise ValueError("The training range and the validation range select common data; "
                         "give ranges that do not overlap")
    return [Split(train, validation)]


def _leaf_ids(tree, entries: Sequence[Entry]) -> set:
    return {id(leaf) for e in entries for leaf in tree.get_node_corresponding_leaves(
        e.level, e.index)}


def candidate_levels(tree, method: str) -> List[int]:
    """The levels with the nodes that `method` (cross or hold-out validation) needs."""
    min_nodes = N_FOLDS if method == CROSS_VALIDATION else 2
    counts = [len(level_entries(tree, level)) for level in range(tree.get_max_level() + 1)]
    levels = [level for level, count in enumerate(counts) if count >= min_nodes]
    if not levels:
        most = max(counts, default=0)
        other = ""
        if method == CROSS_VALIDATION and most >= 2:
            other = (", or validate on a hold-out, which needs 2 nodes (holdout_validate, "
                     f"or validation_method={HOLD_OUT!r} in grid_search)")
        raise ValueError(
            f"No level of the tree has the {min_nodes} nodes that {method} needs (it has "
            f"{most} at most): build the tree again with smaller chunks (a smaller "
            f"chunk_size), so that it has at least {min_nodes} leaves{other}")
    return levels


def check_kept_rows(tree, tree_idx: int) -> None:
    leaves = tree.tree[0] if tree.tree else []
    if not any(leaf is not None and leaf.random_sample_indexes is not None
               and len(leaf.random_sample_indexes) for leaf in leaves):
        raise ValueError(_NO_KEPT_ROWS.format(tree_idx))


def kept_rows(tree, entries: Sequence[Entry]) -> List[Dataset]:
    """The kept rows of every entry's leaves, one dataset per entry, thinned alike for
    all of them when they would not fit in memory together."""
    share = tree.get_random_sample_percentage(
        None, [e.level for e in entries], [e.index for e in entries])
    return [tree.get_chunk_data_for_nodes(int(e.level), int(e.index),
                                          random_sample_percentage=float(share))
            for e in entries]


def _stack(parts: Sequence) -> Any:
    parts = [p for p in parts if p is not None]
    if not parts:
        return None
    if isinstance(parts[0], (pd.DataFrame, pd.Series)):
        return pd.concat(parts, ignore_index=True)
    return np.concatenate([np.asarray(p) for p in parts])


def joined_rows(datasets: Sequence[Dataset]) -> Dataset:
    return Dataset(ind=_stack([d.ind for d in datasets]), X=_stack([d.X for d in datasets]),
                   y=_stack([d.y for d in datasets]))


# --- training and scoring ----------------------------------------------------------------


@dataclass(frozen=True)
class Trainer:
    """What a validation uses of the service: the dictionary of its fit parameters,
    which name the tree and the training nodes while a model trains; the coreset
    parameters it trains with; its training hook (`fit_model`, as `_fit_model`), its
    encoding of rows for a trained model (`encode`, as `_prepare_encoded_data`), its
    fitting of the "auto" encoding (`auto_encode`, as `_apply_auto_processing`), the
    default preprocessing stage of a model (`default_stage`) and its fit (`fit`, for
    the refit of a grid search)."""

    fit_params: dict
    coreset_params: Any
    fit_model: Callable
    encode: Callable
    auto_encode: Callable
    default_stage: Callable
    fit: Callable


@contextlib.contextmanager
def fit_params_kept(fit_params: dict):
    """The entries of `fit_params` that the trainings set, put back afterwards."""
    missing = object()
    saved = {key: fit_params.get(key, missing)
             for key in ("tree_idx", "training_nodes_levels_indexes")}
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is missing:
                fit_params.pop(key, None)
            else:
                fit_params[key] = value


class FoldData:
    """One split of one tree: its training coreset (read once, per class-weight choice)
    and its held-out rows."""

    def __init__(self, tree, tree_idx: int, level: int, split: Split, purpose: str):
        self.tree, self.tree_idx, self.level, self.split = tree, tree_idx, level, split
        self.purpose = purpose
        self._coresets: Dict[Any, dict] = {}
        self._lock = threading.Lock()
        self._rows: Optional[Dataset] = None

    def coreset(self, params: dict) -> dict:
        inverse = params.get("inverse_class_weight", True)
        inverse = True if inverse is None else inverse
        with self._lock:
            if inverse not in self._coresets:
                coreset = nodes_coreset(self.tree._query_state(),
                                        [e.node for e in self.split.train],
                                        inverse_class_weight=inverse, purpose=self.purpose)
                if coreset is None:
                    raise ValueError("The training nodes of the split hold no samples")
                self._coresets[inverse] = coreset
            coreset = self._coresets[inverse]
        # Each training gets arrays of its own: encodings may work in place.
        return {key: value.copy() if isinstance(value, np.ndarray) else value
                for key, value in coreset.items()}

    def rows(self) -> Dataset:
        with self._lock:
            if self._rows is None:
                rows = joined_rows(kept_rows(self.tree, self.split.validation))
                if rows.ind is None or len(rows.ind) == 0:
                    raise ValueError(f"The held-out nodes of tree {self.tree_idx} keep no rows "
                                     "to score on; build with a larger chunk_sample_ratio")
                self._rows = rows
            return self._rows


@dataclass
class Training:
    """How the models of one call are trained and scored."""

    model: Any
    model_params: dict
    stage: str
    sparse_threshold: float
    model_fit_params: Optional[dict]
    scoring: Any
    verbose: int = 0
    scorer: Callable = field(init=False)

    def __post_init__(self):
        self.scorer = make_scorer(self.scoring)


def make_scorer(scoring) -> Callable:
    if scoring is None:
        return lambda model, X, y: model.score(X, y)
    if isinstance(scoring, str):
        return get_scorer(scoring)
    if callable(scoring):
        return scoring
    raise TypeError("scoring must be None, the name of a scikit-learn scorer or a callable "
                    f"(model, X, y), got {type(scoring).__name__}")


def set_training_nodes(fit_params: dict, fold: FoldData) -> None:
    fit_params["tree_idx"] = fold.tree_idx
    fit_params["training_nodes_levels_indexes"] = training_positions(fold.tree,
                                                                     fold.split.train)


def train(trainer: Trainer, fold: FoldData, training: Training, model_params: dict):
    """A model trained on the fold's training nodes through the service's training hook;
    the model and the encoding state of its training data."""
    model = None if training.model is None else clone(training.model)
    params = {"level": fold.level, "preprocessing_stage": training.stage}
    return trainer.fit_model(
        fold.tree_idx, model, dict(model_params), trainer.coreset_params,
        training.sparse_threshold, training.model_fit_params, params, query=fold.coreset)


def encode_rows(encode: Callable, rows: Dataset, preprocessing_info: Optional[dict],
                sparse_threshold: float) -> Tuple[Any, Any]:
    """The rows as the model's training coreset was encoded."""
    info = dict(preprocessing_info or {})
    if info.pop("_stage", None) != "auto":
        return rows.X, rows.y
    encoded = encode(
        rows.X, rows.y, preprocessing_params=PreprocessingParams.from_dict(info),
        sparse_threshold=sparse_threshold)
    _, X, y, _ = encoded["data"]
    return X, y


def score(encode: Callable, fold: FoldData, training: Training, model,
          preprocessing_info) -> float:
    X, y = encode_rows(encode, fold.rows(), preprocessing_info, training.sparse_threshold)
    scorer, model = in_service_classes(training.scorer, model, preprocessing_info)
    return float(scorer(model, X, y))


def in_service_classes(scorer: Callable, model, preprocessing_info: Optional[dict]):
    """The scorer and the model a classification service scores with: a scikit-learn
    scorer of class probabilities (log loss, ROC AUC, ...) gets the service's classes as
    its metric's `labels` and sees the model's probabilities with a column for each of
    them, so that held-out rows which lack a rare class, or hold one the model never
    saw, are scored instead of refused. Other scorers and services score as given."""
    info = preprocessing_info or {}
    classes = info.get(_encoding.PROBA_CLASSES_KEY)
    model_classes = getattr(model, "classes_", None)
    if not classes or model_classes is None or not _asks_probabilities(scorer):
        return scorer, model
    if _encoding.CLASSES_KEY in info:
        # The model learnt the positions of the classes it held; the held-out rows are
        # scored by them, every class it did not hold at one further position.
        held = len(info[_encoding.CLASSES_KEY])
        classes = list(range(held + (held < len(classes))))
    known = set(classes)
    if not all(to_plain(label) in known for label in model_classes):
        return scorer, model
    return _with_labels(scorer, classes), _InServiceClasses(model, list(model_classes),
                                                            classes)


def _asks_probabilities(scorer) -> bool:
    method = getattr(scorer, "_response_method", None)
    if method is None:  # scikit-learn before 1.4 names the kind by the scorer's class
        return type(scorer).__name__ in ("_ProbaScorer", "_ThresholdScorer")
    return "predict_proba" in ((method,) if isinstance(method, str) else tuple(method))


def _with_labels(scorer, classes: list):
    """A copy of the scikit-learn `scorer` whose metric is given `classes` as its
    `labels`, when the metric takes them; the scorer itself otherwise."""
    metric = getattr(scorer, "_score_func", None)
    try:
        takes_labels = metric is not None and "labels" in inspect.signature(metric).parameters
    except (TypeError, ValueError):
        takes_labels = False
    if not takes_labels or not isinstance(getattr(scorer, "_kwargs", None), dict):
        return scorer
    labelled = copy.copy(scorer)
    labelled._kwargs = {**scorer._kwargs, "labels": classes}
    return labelled


class _InServiceClasses(ClassifierMixin, BaseEstimator):
    """A fitted classifier as a scorer sees it: its probabilities with one column per
    class of the service (0 for a class it never saw), its classes the service's."""

    def __init__(self, model=None, model_classes=None, classes=None):
        self.model = model
        self.model_classes = model_classes
        self.classes = classes

    @property
    def classes_(self) -> np.ndarray:
        out = np.empty(len(self.classes), dtype=object)
        out[:] = self.classes
        return pd.Series(out).infer_objects().to_numpy()

    def predict(self, X):
        return self.model.predict(X)

    def predict_proba(self, X):
        return _encoding.proba_in_class_order(self.model.predict_proba(X),
                                              self.model_classes, self.classes)


def _say(verbose: int, level: int, text: str) -> None:
    if verbose >= level:
        print(text)


def run_fold(trainer: Trainer, fold: FoldData, training: Training, model_params: dict,
             label: str):
    """Trains and scores one model; (score, model)."""
    _say(training.verbose, 3, f"{time.strftime('%Y-%m-%d %H:%M:%S')} Starting {label}")
    started = time.perf_counter()
    model, info = train(trainer, fold, training, model_params)
    trained = time.perf_counter()
    value = score(trainer.encode, fold, training, model, info)
    scored = time.perf_counter()
    text = (f"{label}: trained in {trained - started:.3f} seconds, scored in "
            f"{scored - trained:.3f} seconds")
    if training.verbose >= 2:
        text += f", score {value:.6g}"
    _say(training.verbose, 1, text)
    return value, model


def _folds(tree, tree_idx: int, level: int, splits: List[Split], purpose: str):
    return [FoldData(tree, tree_idx, level, split, purpose) for split in splits]


def validate(trainer: Trainer, tree, tree_idx: int, splits_of: Callable[[int], List[Split]],
             levels: List[int], training: Training, purpose: str):
    """Scores and models of every fold at the best of `levels`."""
    best = None
    for level in levels:
        folds = _folds(tree, tree_idx, level, splits_of(level), purpose)
        scores, models = [], []
        for k, fold in enumerate(folds):
            set_training_nodes(trainer.fit_params, fold)
            label = f"Tree {tree_idx}, level {level}, fold {k + 1}/{len(folds)}"
            value, model = run_fold(trainer, fold, training, training.model_params, label)
            scores.append(value)
            models.append(model)
        mean = float(np.mean(scores))
        if best is None or mean > best[0]:
            best = (mean, scores, models)
    return best[1], best[2]


# --- the front's operations --------------------------------------------------------------


def _checked_tree(trees, tree_idx) -> Any:
    require_a_tree(trees)
    tree = tree_at(trees, tree_idx)
    if not tree.is_optimized_for_training:
        raise ValueError(f"Tree {tree_idx} is optimized for cleaning; validation needs a tree "
                         "optimized for training")
    check_kept_rows(tree, tree_idx)
    return tree


def _training(trainer: Trainer, model, model_params, preprocessing_stage, sparse_threshold,
              model_fit_params, scoring, verbose) -> Training:
    return Training(
        model=model, model_params=dict(model_params or {}),
        stage=trainer.default_stage(preprocessing_stage, model),
        sparse_threshold=float(sparse_threshold), model_fit_params=model_fit_params,
        scoring=scoring, verbose=verbose)


def _result(scores, models, return_model: bool, single: bool):
    value = scores[0] if single else scores
    if not return_model:
        return value
    return value, (models[0] if single else models)


def cross_validate(trees, trainer: Trainer, *, tree_idx=0, level=None, model=None, scoring=None,
                   return_model=False, verbose=0, preprocessing_stage=None,
                   sparse_threshold=0.01, model_fit_params=None, **model_params):
    tree = _checked_tree(trees, tree_idx)
    training = _training(trainer, model, model_params, preprocessing_stage, sparse_threshold,
                         model_fit_params, scoring, verbose)
    levels = candidate_levels(tree, CROSS_VALIDATION) if level is None else [level]
    with fit_params_kept(trainer.fit_params):
        scores, models = validate(trainer, tree, tree_idx, lambda lvl: cv_splits(tree, lvl),
                                  levels, training, CROSS_VALIDATION)
    return _result(scores, models, return_model, single=False)


def holdout_validate(trees, trainer: Trainer, *, tree_idx=0, level=None, validation_size=0.2,
                     model=None, model_fit_params=None, scoring=None, return_model=False,
                     verbose=0, preprocessing_stage=None, sparse_threshold=0.01,
                     **model_params):
    tree = _checked_tree(trees, tree_idx)
    training = _training(trainer, model, model_params, preprocessing_stage, sparse_threshold,
                         model_fit_params, scoring, verbose)
    levels = candidate_levels(tree, HOLD_OUT) if level is None else [level]
    with fit_params_kept(trainer.fit_params):
        scores, models = validate(
            trainer, tree, tree_idx, lambda lvl: holdout_split(tree, lvl, validation_size),
            levels, training, HOLD_OUT)
    return _result(scores, models, return_model, single=True)


def seq_dependent_validate(trees, trainer: Trainer, *, tree_idx=0, level=None, seq_train_from=None,
                           seq_train_to=None, seq_validate_from=None, seq_validate_to=None,
                           model=None, model_fit_params=None, scoring=None, return_model=False,
                           verbose=0, preprocessing_stage=None, sparse_threshold=0.01,
                           **model_params):
    tree = _checked_tree(trees, tree_idx)
    training = _training(trainer, model, model_params, preprocessing_stage, sparse_threshold,
                         model_fit_params, scoring, verbose)
    ranges = ((seq_train_from, seq_train_to), (seq_validate_from, seq_validate_to))
    with fit_params_kept(trainer.fit_params):
        scores, models = validate(
            trainer, tree, tree_idx, lambda lvl: seq_split(tree, lvl, *ranges),
            [0 if level is None else level], training, SEQ_DEPENDENT)
    return _result(scores, models, return_model, single=True)


# --- grid search -------------------------------------------------------------------------


def _splits_for(method: str, tree, validation_size, ranges) -> Callable[[int], List[Split]]:
    if method == CROSS_VALIDATION:
        return lambda level: cv_splits(tree, level)
    if method == HOLD_OUT:
        return lambda level: holdout_split(tree, level, validation_size)
    return lambda level: seq_split(tree, level, *ranges)


def _levels_for(method: str, tree, level) -> List[int]:
    if level is not None:
        return [level]
    if method == CROSS_VALIDATION:
        return candidate_levels(tree, CROSS_VALIDATION)
    if method == HOLD_OUT:
        return candidate_levels(tree, HOLD_OUT)
    return [0]


def _checked_error_score(error_score):
    if isinstance(error_score, str):
        if error_score != "raise":
            raise ValueError(f'error_score must be "raise" or a number, got {error_score!r}')
        return error_score
    if isinstance(error_score, bool) or not isinstance(error_score, numbers.Number):
        raise ValueError(f'error_score must be "raise" or a number, got {error_score!r}')
    return error_score


def _grid_candidates(param_grid) -> List[dict]:
    try:
        candidates = list(ParameterGrid(param_grid))
    except (TypeError, ValueError) as error:
        raise ValueError(f"param_grid is not a grid of parameter settings: {error}") from None
    if not candidates:
        raise ValueError("param_grid holds no combination to try")
    return candidates


def _try_candidate(trainer: Trainer, fold, training, candidate, label):
    """(score, error) of one candidate on one fold; the error is handed back, not raised,
    so that the caller decides in its own thread."""
    try:
        value, _ = run_fold(trainer, fold, training, {**training.model_params, **candidate},
                            label)
        return value, None
    except Exception as error:  # a failed training is scored, not fatal
        return None, error


def _grid_fold(trainer: Trainer, pool, fold: FoldData, k: int, n_folds: int, training: Training,
               candidates: List[dict], error_score) -> List[dict]:
    """Every candidate trained and scored on one fold; the frame's rows."""
    # Every candidate of the fold trains on the same nodes of the same tree.
    set_training_nodes(trainer.fit_params, fold)
    where = f"Tree {fold.tree_idx}, level {fold.level}, fold {k + 1}/{n_folds}"
    labels = [f"{where}, parameters {candidate}" for candidate in candidates]
    # Without a pool (one job) the candidates train one after the other on this thread.
    outcomes = list((map if pool is None else pool.map)(
        lambda pair: _try_candidate(trainer, fold, training, *pair), zip(candidates, labels)))
    rows = []
    for c, (candidate, (value, error)) in enumerate(zip(candidates, outcomes)):
        if error is not None:
            if error_score == "raise":
                raise error
            warnings.warn(f"Training failed for {labels[c]}; its score is set to "
                          f"{error_score}. {type(error).__name__}: {error}",
                          FitFailedWarning, stacklevel=user_stacklevel())
            value = float(error_score)
        rows.append({"tree_idx": fold.tree_idx, "level": fold.level, "candidate": c,
                     "fold": k, "params": candidate, "score": value})
    return rows


def grid_search(trees, trainer: Trainer, param_grid, *, tree_indices=None, level=None,
                validation_method=CROSS_VALIDATION, model=None, model_fit_params=None,
                scoring=None, refit=True, verbose=0, preprocessing_stage=None,
                sparse_threshold=0.01, error_score=np.nan, validation_size=0.2,
                seq_train_from=None, seq_train_to=None, seq_validate_from=None,
                seq_validate_to=None, n_jobs=None):
    error_score = _checked_error_score(error_score)
    candidates = _grid_candidates(param_grid)
    require_a_tree(trees)
    if tree_indices is None:
        tree_indices = [i for i, tree in enumerate(trees) if tree.is_optimized_for_training]
    searched = {tree_idx: _checked_tree(trees, tree_idx) for tree_idx in tree_indices}
    training = _training(trainer, model, {}, preprocessing_stage, sparse_threshold,
                         model_fit_params, scoring, verbose)
    ranges = ((seq_train_from, seq_train_to), (seq_validate_from, seq_validate_to))
    # A pool whose tasks keep to their share of the threads.
    _, pool = get_parallel_executor(n_jobs=n_jobs)

    records = []
    with fit_params_kept(trainer.fit_params), parallel_section(pool):
        for tree_idx, tree in searched.items():
            splits_of = _splits_for(validation_method, tree, validation_size, ranges)
            for lvl in _levels_for(validation_method, tree, level):
                folds = _folds(tree, tree_idx, lvl, splits_of(lvl), validation_method)
                for k, fold in enumerate(folds):
                    records.extend(_grid_fold(trainer, pool, fold, k, len(folds), training,
                                              candidates, error_score))
    frame = _grid_frame(records, candidates)
    best = _best_row(frame)
    best_params = dict(candidates[int(best["candidate"])])
    best_tree, best_level = int(best["tree_idx"]), int(best["level"])
    frame = frame.drop(columns="candidate")
    if not refit:
        return best_params, best_tree, frame
    refitted = _refit(trainer, trees[best_tree], best_tree, best_level, training,
                      best_params)
    return best_params, best_tree, frame, refitted


def _grid_frame(records: List[dict], candidates: List[dict]) -> pd.DataFrame:
    frame = pd.DataFrame.from_records(records)
    names = []
    for candidate in candidates:
        names.extend(name for name in candidate if name not in names)
    for name in names:
        frame[name] = [params.get(name) for params in frame["params"]]
    means = frame.groupby(["tree_idx", "level", "candidate"])["score"].transform(
        lambda scores: scores.mean(skipna=False))
    frame["mean_score"] = means
    return frame[["tree_idx", "level", "candidate", "params", *names, "fold", "score",
                  "mean_score"]]


def _best_row(frame: pd.DataFrame) -> pd.Series:
    means = frame["mean_score"].to_numpy(dtype=float)
    if np.all(np.isnan(means)):
        raise ValueError("Every training of the grid search failed; see the FitFailedWarning "
                         "warnings for the errors")
    return frame.iloc[int(np.nanargmax(means))]


def _refit(trainer: Trainer, tree, tree_idx: int, level: int, training: Training,
           best_params: dict):
    """The model of the best setting on the whole coreset of the best tree and level,
    through the service's fit; it becomes the service's model. A failure raises."""
    trainer.fit_params["tree_idx"] = tree_idx
    trainer.fit_params["training_nodes_levels_indexes"] = training_positions(
        tree, level_entries(tree, level))
    model = None if training.model is None else clone(training.model)
    return trainer.fit(
        tree_idx=tree_idx, model=model, model_params={**training.model_params, **best_params},
        coreset_params=trainer.coreset_params,
        sparse_threshold=training.sparse_threshold,
        model_fit_params=training.model_fit_params, level=level,
        preprocessing_stage=training.stage)


# --- tuning data -------------------------------------------------------------------------


def hyperparameter_tuning_data(trees, trainer: Trainer, data_manager, *, tree_idx=0, level=None,
                               validation_method=CROSS_VALIDATION, preprocessing_stage="user",
                               sparse_threshold=0.01, validation_size=0.2, seq_train_from=None,
                               seq_train_to=None, seq_validate_from=None, seq_validate_to=None,
                               inverse_class_weight=True, as_df=True) -> dict:
    tree = _checked_tree(trees, tree_idx)
    sparse_threshold = float(sparse_threshold)
    stage = trainer.default_stage(preprocessing_stage, None)
    ranges = ((seq_train_from, seq_train_to), (seq_validate_from, seq_validate_to))
    splits_of = _splits_for(validation_method, tree, validation_size, ranges)
    levels = _levels_for(validation_method, tree, level)
    if len(levels) > 1:
        # No model is given: the levels are compared with the service's default model.
        training = _training(trainer, None, {}, stage, sparse_threshold, None, None, 0)
        scores = []
        with fit_params_kept(trainer.fit_params):
            for lvl in levels:
                folds = _folds(tree, tree_idx, lvl, splits_of(lvl), validation_method)
                fold_scores = []
                for fold in folds:
                    set_training_nodes(trainer.fit_params, fold)
                    fold_scores.append(run_fold(trainer, fold, training, {}, "")[0])
                scores.append(np.mean(fold_scores))
        levels = [levels[int(np.argmax(scores))]]
    splits = splits_of(levels[0])
    return _tuning_rows(trainer, data_manager, tree, splits, stage, sparse_threshold,
                        inverse_class_weight, as_df)


def _unique_entries(groups: Sequence[Sequence[Entry]]) -> List[Entry]:
    seen, entries = set(), []
    for group in groups:
        for entry in group:
            if (entry.level, entry.index) not in seen:
                seen.add((entry.level, entry.index))
                entries.append(entry)
    return entries


def _tuning_rows(trainer: Trainer, data_manager, tree, splits: List[Split], stage: str,
                 sparse_threshold: float, inverse_class_weight, as_df: bool) -> dict:
    train_entries = _unique_entries([s.train for s in splits])
    validation_entries = _unique_entries([s.validation for s in splits])
    coreset = nodes_coreset(tree._query_state(), [e.node for e in train_entries],
                            inverse_class_weight=True if inverse_class_weight is None
                            else inverse_class_weight)
    if coreset is None:
        raise ValueError("The training nodes hold no samples")
    coreset_ind = np.asarray(coreset["ind"])
    # Where each training node's rows lie among the coreset rows: node coresets are
    # disjoint, since the nodes head disjoint subtrees.
    train_rows = {(e.level, e.index): np.flatnonzero(np.isin(coreset_ind, e.node.indexes))
                  for e in train_entries}
    kept = kept_rows(tree, validation_entries)
    sizes = np.cumsum([0] + [len(d.ind) for d in kept])
    validation_rows = {(e.level, e.index): np.arange(sizes[i], sizes[i + 1])
                       for i, e in enumerate(validation_entries)}
    held = joined_rows(kept)
    if held.ind is None or len(held.ind) == 0:
        raise ValueError("The validation nodes keep no rows; build with a larger "
                         "chunk_sample_ratio")

    X_train, y_train, w_train = coreset["X"], coreset.get("y"), coreset["w"]
    X_held, y_held = held.X, held.y
    train_kept = np.arange(len(coreset_ind))
    held_kept = np.arange(len(held.ind))
    columns = data_manager.features_cols
    if stage == "auto":
        processed, preprocessing, columns = trainer.auto_encode(
            ind=coreset_ind, X=X_train, w=w_train, y=y_train, sparse_threshold=sparse_threshold,
            calc_replacements=False, allow_drop_rows=True)
        train_kept, X_train = processed["positions"], processed["X_processed"]
        y_train, w_train = processed["y_processed"], processed["w_processed"]
        held_kept, X_held, y_held, _ = trainer.encode(
            held.X, held.y, preprocessing_params=preprocessing,
            sparse_threshold=sparse_threshold)["data"]
    n_train = len(train_kept)
    train_new = _renumbered(np.asarray(train_kept), len(coreset_ind))
    held_new = _renumbered(np.asarray(held_kept), len(held.ind))

    folds = []
    for split in splits:
        train = np.concatenate([train_new[train_rows[(e.level, e.index)]] for e in split.train])
        validation = np.concatenate([held_new[validation_rows[(e.level, e.index)]]
                                     for e in split.validation])
        folds.append((train[train >= 0], n_train + validation[validation >= 0]))

    X = _stack_features(X_train, X_held)
    if as_df:
        X = _as_frame(X, columns)
    y = None if y_train is None else np.concatenate([np.asarray(y_train), np.asarray(y_held)])
    w = np.concatenate([np.asarray(w_train, dtype=float), np.ones(len(held_kept))])
    ind = np.concatenate([coreset_ind[np.asarray(train_kept)],
                          np.asarray(held.ind)[np.asarray(held_kept)]])
    return {"ind": ind, "X": X, "y": y, "w": w, "splitter": FoldIterator(folds),
            "model_params": {}}


def _renumbered(kept: np.ndarray, n: int) -> np.ndarray:
    """Old row position -> new position after encoding kept the rows `kept`; -1 for a
    row it dropped."""
    new = np.full(n, -1, dtype=np.int64)
    new[kept] = np.arange(len(kept))
    return new


def _stack_features(first, second):
    if sp.issparse(first) or sp.issparse(second):
        return sp.vstack([sp.csr_matrix(first), sp.csr_matrix(second)]).tocsr()
    return np.concatenate([np.asarray(first), np.asarray(second)])


def _as_frame(X, columns) -> pd.DataFrame:
    columns = list(columns) if columns is not None and len(columns) == X.shape[1] else None
    if sp.issparse(X):
        return pd.DataFrame.sparse.from_spmatrix(X, columns=columns)
    return pd.DataFrame(np.asarray(X), columns=columns)
