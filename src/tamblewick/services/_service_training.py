"""What a fit on a service's coreset settles before and while it trains: whether the
coreset is weighted by inverse class weights, the model it trains (never the user's own
object), the weights it sees and the limits it is given for the sample it is fitted on.

Plain functions; the fit methods of `CoresetServiceBase` call them."""

from __future__ import annotations

import inspect

import numpy as np

from tamblewick.services._model_threads import with_worker_threads
from tamblewick.utils import user_warning

# Models whose limits are in weight units (a leaf's sum of weights or of the
# weight-scaled curvature, an L2 penalty on a leaf's value), by library: they are fitted
# with the coreset's weights over their mean, so that their limits, the library's defaults
# and the user's own alike, bind as they bind on a sample of as many rows. With the
# weights as they are (summing to the rows the coreset stands for), a limit of 10 binds
# on a leaf of two heavy rows as on a leaf of hundreds of rows of all the data: the sums
# match but the evidence does not, and on public tables the user's own limits then lost to
# a uniform sample with the same limits.
_BOOSTER_LIBRARIES = {"XGBClassifier": "xgb", "XGBRegressor": "xgb", "XGBRFClassifier": "xgb",
                      "XGBRFRegressor": "xgb", "LGBMClassifier": "lgb",
                      "LGBMRegressor": "lgb", "CatBoostClassifier": "catboost",
                      "CatBoostRegressor": "catboost",
                      "HistGradientBoostingClassifier": "sklearn",
                      "HistGradientBoostingRegressor": "sklearn",
                      "GradientBoostingClassifier": "sklearn",
                      "GradientBoostingRegressor": "sklearn"}

# XGBoost's limits the service may choose, by the names its estimator takes, and the
# values it tries (see `limit_candidates`).
_XGB_LIMITS = (("min_child_weight", ()), ("reg_lambda", ("lambda",)))
_SAMPLE_LIMITS = 5.0
_REGRESSOR_LOW_FLOOR = 0.1
# The `C` of logistic regression multiplies the weighted sum of losses: the model is
# fitted with the weights as they are, so the user's `C` means what it means on all the
# data, and the library's default is divided by the mean weight, so that it binds as on
# an unweighted sample of as many rows.
_LOGISTIC_C = ("C", 1.0)

# The folds and the least rows of a class that choosing XGBoost's limits by the
# coreset's own held-out rows needs; below them the library's limits are kept.
_FOLDS = 3
_LEAST_CLASS_ROWS = 2 * _FOLDS


def final_estimator(model):
    """The model that a scikit-learn Pipeline `model` ends in (through nested pipelines),
    which the fit rules of its kind apply to; any other model (or class) itself."""
    while _is_pipeline(model):
        model = model.steps[-1][1]
    return model


def _is_pipeline(model) -> bool:
    return not isinstance(model, type) and any(
        c.__name__ == "Pipeline" and c.__module__.startswith("sklearn.")
        for c in type(model).__mro__) and bool(getattr(model, "steps", None))


def _step_prefix(model) -> str:
    """What names a parameter of `final_estimator(model)` on `model`: "" for a model
    that is no Pipeline, else the last steps' names, each followed by "__"."""
    prefix = ""
    while _is_pipeline(model):
        name, model = model.steps[-1]
        prefix += f"{name}__"
    return prefix


def _on_model(model, params: dict) -> dict:
    """`params` of the final estimator as `model` takes them in `set_params`."""
    prefix = _step_prefix(model)
    return {prefix + key: value for key, value in params.items()}


def fit_weighted(model, X, y, weights, **fit_params):
    """`model.fit` with the sample weights: a Pipeline hands them to its last step
    (`<step>__sample_weight`), since its own `fit` takes none."""
    if weights is not None:
        fit_params[_step_prefix(model) + "sample_weight"] = weights
    return model.fit(X, y, **fit_params)


def _name(model) -> str:
    """The name of the known model class that `model` (an instance or a class; a
    Pipeline by its last step) is or derives from, else its own class's name."""
    model = final_estimator(model)
    cls = model if isinstance(model, type) else type(model)
    known = (_BOOSTER_LIBRARIES, ("LogisticRegression",))
    return next((c.__name__ for c in cls.__mro__ if any(c.__name__ in k for k in known)),
                cls.__name__)


def is_booster(model) -> bool:
    """Whether `model` (an instance or a class) is a booster whose limits are in weight
    units, and so is fitted with the coreset's weights over their mean."""
    return _name(model) in _BOOSTER_LIBRARIES


def _mean_weight(weights):
    """The weights as floats and their mean, or None for no weights or a mean that
    cannot scale them (empty, not finite, not positive)."""
    if weights is None:
        return None
    w = np.asarray(weights, dtype=np.float64)
    mean = float(w.mean()) if w.size else 0.0
    return (w, mean) if np.isfinite(mean) and mean > 0 else None


def training_weights(model, weights):
    """The weights `model` is fitted with: a booster's over their mean (see
    `_BOOSTER_LIBRARIES`), every other model's as they are."""
    scaled = _mean_weight(weights) if is_booster(model) else None
    if scaled is None:
        return weights
    w, mean = scaled
    return w / mean


def model_to_fit(model, model_cls, model_params: dict):
    """The model a fit trains: a new `model_cls(**model_params)` when `model` is None
    (with the model's thread count set to this call's share), else a clone of the
    user's `model` with `model_params` set. The user's own object is never changed:
    refitting or cloning it later gives what the user made."""
    if model is None:
        return model_cls(**with_worker_threads(model_cls, model_params))
    if hasattr(model, "get_params") and not isinstance(model, type):
        from sklearn.base import clone

        fitted = clone(model)
    else:
        import copy

        fitted = copy.deepcopy(model)
    if model_params:
        fitted.set_params(**model_params)
    return fitted


def _set_by_user(model, name: str, aliases, model_params) -> bool:
    """Whether the user set the limit `name` (or one of its `aliases`): given among the
    fit's model parameters, or held by the model instance at another value than its
    class's default (XGBoost's estimators hold None for a parameter nobody set)."""
    prefix = _step_prefix(model)
    if model_params and any(prefix + key in model_params for key in (name, *aliases)):
        return True
    model = final_estimator(model)
    if model is None or isinstance(model, type) or not hasattr(model, "get_params"):
        return False
    held = {**(getattr(model, "_other_params", None) or {}), **model.get_params(deep=False)}
    if any(held.get(key) is not None for key in aliases):
        return True
    if held.get(name) is None:
        return False
    parameter = inspect.signature(type(model).__init__).parameters.get(name)
    default = None if parameter is None or parameter.default is parameter.empty \
        else parameter.default
    return held[name] != default


def rarest_class_curvature(y, weights) -> float:
    """4 p (1 - p) for p the smallest share of the weight that a class of `y` holds: the
    curvature of the log-loss per row at that class's rate, over its largest (1/4, at
    even odds)."""
    classes, codes = np.unique(np.asarray(y), return_inverse=True)
    if classes.size < 2:
        return 1.0
    mass = np.bincount(codes.ravel(), weights=np.asarray(weights, dtype=np.float64))
    p = float(mass[mass > 0].min() / mass.sum())
    return 4.0 * p * (1.0 - p)


def sample_limits(model, weights, model_params=None, y=None) -> dict:
    """The limits the service sets for the sample a model is fitted on, where the user
    left them unset: the `C` of logistic regression, the library's default over the
    coreset's mean weight. Empty for every other model (a booster's limits bind as on a
    sample of as many rows through `training_weights`; XGBoost's are chosen by
    `choose_limits`) and for weights that are None."""
    scaled = _mean_weight(weights) if _name(model) == "LogisticRegression" else None
    if scaled is None:
        return {}
    mean = scaled[1]
    name, default = _LOGISTIC_C
    return {} if _set_by_user(model, name, (), model_params) else \
        _on_model(model, {name: default / mean})


def limit_candidates(model, y, weights, model_params=None) -> list:
    """The limits (dicts of XGBoost's parameters, in units of the weights over their
    mean) that `choose_limits` tries; a single empty dict when the limits are not the
    service's to choose: another model, or a limit the user set (then every limit stays
    the user's or the library's).

    The first candidate is a curvature floor (`min_child_weight`) and an L2 penalty
    (`reg_lambda`) of 5: the library's 1 and 1 let leaves of a few rows fit noise on a
    sample of a few hundred rows whose weights spread its evidence further (on public
    tables at 1-3% of their rows, five times the limits gave a lower held-out loss on
    every table, where the coreset's own folds often preferred the library's). The
    second, for a classifier whose rarest class holds under about 15% of the weight, is a
    floor of 4 p (1 - p) (p that share) with the library's penalty: a floor of 1 asks a
    leaf for the curvature of four rows at even odds, but of 1 / (p (1 - p)) rows where
    a class of share p is predicted at its rate, so a 0.1% class, holding 1.6 in all of
    a 1,600-row sample, could form no leaf at all; the low floor asks for four rows
    there. A regressor's second candidate, a floor of 0.1, lets a leaf follow the tail
    of a skewed target, which a coreset holds in rows that stand for few."""
    if _BOOSTER_LIBRARIES.get(_name(model)) != "xgb":
        return [{}]
    if any(_set_by_user(model, name, aliases, model_params) for name, aliases in _XGB_LIMITS):
        return [{}]
    if "Classifier" in _name(model):
        low = rarest_class_curvature(y, weights) if y is not None else 1.0
    else:
        low = _REGRESSOR_LOW_FLOOR
    candidates = [{"min_child_weight": _SAMPLE_LIMITS, "reg_lambda": _SAMPLE_LIMITS}]
    if low <= 0.5:
        candidates.append({"min_child_weight": low, "reg_lambda": 1.0})
    return [_on_model(model, limits) for limits in candidates]


def _rows(data, index):
    return data.iloc[index] if hasattr(data, "iloc") else data[index]


def _held_out_loss(model, X, y, w, classes) -> float:
    from sklearn.metrics import log_loss, mean_squared_error

    if classes is None:
        return float(mean_squared_error(y, model.predict(X), sample_weight=w))
    return float(log_loss(y, model.predict_proba(X), sample_weight=w, labels=classes))


def choose_limits(model, X, y, weights, candidates: list, is_classifier: bool) -> dict:
    """Of the `candidates` limits, those whose model has the least weighted loss on
    held-out rows of the coreset itself, over `_FOLDS` folds: a coreset's weighted loss
    estimates the loss on all the data, so the folds measure what each choice does on the
    table at hand. The first candidate when there is a single one, or too few rows of a
    class to fold; folds are drawn with a fixed seed, so a fit repeats."""
    if len(candidates) < 2:
        return candidates[0]
    from sklearn.base import clone
    from sklearn.model_selection import KFold, StratifiedKFold

    y = np.asarray(y)
    w = np.asarray(weights, dtype=np.float64)
    classes = None
    if is_classifier:
        classes, counts = np.unique(y, return_counts=True)
        if classes.size < 2 or counts.min() < _LEAST_CLASS_ROWS:
            return candidates[0]
        folds = StratifiedKFold(_FOLDS, shuffle=True, random_state=0).split(np.zeros(y.size), y)
    else:
        if y.size < 10 * _FOLDS:
            return candidates[0]
        folds = KFold(_FOLDS, shuffle=True, random_state=0).split(np.zeros(y.size))
    folds = list(folds)
    # The trials train on the folds alone: the model's callbacks and early stopping
    # watch the user's own fit and its evaluation sets, not these.
    held = final_estimator(model).get_params()
    quiet = _on_model(model, {key: None for key in ("callbacks", "early_stopping_rounds")
                              if held.get(key) is not None})
    losses = []
    for limits in candidates:
        loss = 0.0
        for train, test in folds:
            trial = clone(model).set_params(**limits, **quiet)
            fit_weighted(trial, _rows(X, train), y[train], w[train] / w[train].mean())
            loss += _held_out_loss(trial, _rows(X, test), y[test], w[test], classes)
        losses.append(loss)
    return candidates[int(np.argmin(losses))]


def prepare_training(model, model_cls, model_params: dict, X, y, weights,
                     is_classifier: bool):
    """The model a fit trains and the weights it is fitted with: a new `model_cls` with
    `model_params`, or a clone of the user's `model` with `model_params` (the
    user's object is left as given), with the limits nobody set given for the sample
    (`sample_limits`, and XGBoost's by `choose_limits`)."""
    reference = model if model is not None else model_cls
    fitted = model_to_fit(model, model_cls, model_params)
    limits = sample_limits(reference, weights, model_params, y)
    w_fit = training_weights(fitted, weights)
    limits.update(choose_limits(fitted, X, y, w_fit,
                                limit_candidates(reference, y, w_fit, model_params),
                                is_classifier))
    if limits:
        fitted.set_params(**limits)
    return fitted, w_fit


# A linear model is fitted with one coefficient per encoded column; below this many
# effective rows per column, a coreset's model loses to a uniform sample of as many rows
# (the coreset's weights spread its evidence over fewer rows than it holds).
_LINEAR_ROWS_PER_COLUMN = 5


def warn_if_too_few_rows(model, X, weights) -> None:
    """Warns when a linear model is to be fitted on fewer effective rows (Kish's
    (sum w)^2 / sum w^2) than `_LINEAR_ROWS_PER_COLUMN` per encoded column of `X`, with
    what to do about it."""
    if not type(final_estimator(model)).__module__.startswith("sklearn.linear_model") \
            or weights is None:
        return
    w = np.asarray(weights, dtype=np.float64)
    columns = X.shape[1] if len(getattr(X, "shape", ())) == 2 else 0
    if not w.size or not columns or not np.all(np.isfinite(w)) or w.sum() <= 0:
        return
    effective = float(w.sum() ** 2 / np.square(w).sum())
    if effective >= _LINEAR_ROWS_PER_COLUMN * columns:
        return
    user_warning(
        f"The coreset has {w.size} rows ({effective:.0f} effective, by the spread of their "
        f"weights) for {columns} encoded columns: too few for "
        f"{type(final_estimator(model)).__name__}, "
        "whose coefficients it cannot tell apart (a uniform sample of as many rows may "
        "do better). Fit on a lower level of the tree (fit(level=1) or deeper), build "
        "with a larger coreset_size, or encode fewer columns (a text column with many "
        "values gives one column per value).")


def settle_inverse_class_weight(params: dict, model, model_params, coreset_params) -> None:
    """Whether the fit's coreset is weighted by inverse class weights: yes when the
    model reweights classes itself, no when only the coreset was sampled with class
    weights, else the query's own default."""
    value = params.get("inverse_class_weight")
    if "inverse_class_weight" in params and not (isinstance(value, str) and value == "empty"):
        if value is None:
            del params["inverse_class_weight"]
        return
    params.pop("inverse_class_weight", None)
    if model is not None and getattr(final_estimator(model), "class_weight", None) is not None:
        params["inverse_class_weight"] = True
    elif model_params is not None and model_params.get(
            _step_prefix(model) + "class_weight") is not None:
        params["inverse_class_weight"] = True
    elif coreset_params and coreset_params.get("class_weight") is not None:
        params["inverse_class_weight"] = False
