"""What a service hands to the model it fits: a clone of the user's model, never the
user's own object; the coreset's weights as they are, so that the `C` a user sets means
what it means on all the data, and a booster's over their mean, so that its limits bind
as on a sample of as many rows; XGBoost's floor chosen by the coreset's own held-out rows;
and a classifier fitted on a coreset that lacks some of the service's classes, which
still answers with one column per class."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils.validation import check_is_fitted

from tamblewick.core.sklearn_extra import WPCA
from tamblewick.services._service_training import (
    limit_candidates,
    rarest_class_curvature,
    sample_limits,
)
from tamblewick.services.coreset.algs import CoresetServiceKMeans, CoresetServiceLG
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

N = 1200


def recording(cls):
    """A subclass of the model class `cls` whose fits, its clones' too, record the sum of
    the weights they get."""
    seen = []

    class Recording(cls):
        def fit(self, X, y=None, sample_weight=None, **kwargs):
            seen.append(float(np.sum(sample_weight)))
            return super().fit(X, y, sample_weight=sample_weight, **kwargs)

    Recording.__name__ = Recording.__qualname__ = f"Recording{cls.__name__}"
    return Recording, seen


def built(cls, X, y, coreset_size=60, **keywords):
    service = cls(chunk_size=N // 4, data_tuning_params={"coreset_size": [coreset_size]},
                  coreset_params={"random_state": 0}, **keywords)
    service.build(X, y, verbose=0)
    return service


@pytest.mark.parametrize("cls, model_cls, params, target, keywords, booster", [
    (CoresetTreeServiceDTC, xgboost.XGBClassifier, {"n_estimators": 3}, "class", {}, True),
    (CoresetTreeServiceDTR, lightgbm.LGBMRegressor, {"n_estimators": 3, "verbose": -1},
     "value", {"optimized_for": "training"}, True),
    (CoresetTreeServiceLG, LogisticRegression, {}, "class", {}, False),
    (CoresetTreeServiceLR, LinearRegression, {}, "value", {"optimized_for": "training"},
     False),
    (CoresetTreeServicePCA, WPCA, {"n_components": 2}, None, {"optimized_for": "training"},
     False),
])
def test_a_booster_sees_weights_of_mean_one_and_every_other_model_the_coresets(
        isolated_config, cls, model_cls, params, target, keywords, booster):
    X, labels = make_classification(N, 6, random_state=0)
    y = {"class": labels, "value": X[:, 0] + labels, None: None}[target]
    service = built(cls, X, y, **keywords)
    recorded_cls, seen = recording(model_cls)
    service.fit(model=recorded_cls(**params))
    w = np.asarray(service.get_coreset()["w"])
    assert w.sum() == pytest.approx(N)
    # The floor's folds fit on parts of the coreset first; the last fit is the model's.
    assert seen[-1] == pytest.approx(w.size if booster else N)


def test_the_users_c_means_what_it_means_on_all_the_data(isolated_config):
    # C multiplies the weighted sum of losses: fitted with the coreset's weights, the
    # model is the one a user gets from the same rows and weights, not one whose
    # penalty is N / m times stronger.
    X, y = make_classification(N, 6, weights=[0.8], random_state=1)
    for service in (built(CoresetTreeServiceLG, X, y),
                    CoresetServiceLG(coreset_size=60, coreset_params={"random_state": 0})):
        if isinstance(service, CoresetServiceLG):
            service.build(X, y)
            idxs, w = service.get_coreset()
            rows, labels = X[idxs], y[idxs]
        else:
            coreset = service.get_coreset()
            rows, labels, w = coreset["X"], coreset["y"], coreset["w"]
        fitted = service.fit(model=LogisticRegression(C=0.01))
        by_hand = LogisticRegression(C=0.01).fit(rows, labels, sample_weight=w)
        np.testing.assert_allclose(fitted.coef_, by_hand.coef_, rtol=1e-6)
        at_mean_one = LogisticRegression(C=0.01).fit(rows, labels,
                                                     sample_weight=w / np.mean(w))
        assert np.abs(fitted.coef_).sum() > 2 * np.abs(at_mean_one.coef_).sum()


def test_the_users_booster_limits_bind_as_on_a_sample_of_as_many_rows(isolated_config):
    X, y = make_classification(N, 6, weights=[0.8], random_state=1)
    service = built(CoresetTreeServiceDTC, X, y)
    coreset = service.get_coreset()
    rows, labels, w = coreset["X"], coreset["y"], np.asarray(coreset["w"])
    mine = xgboost.XGBClassifier(n_estimators=5, reg_lambda=10, min_child_weight=5)
    fitted = service.fit(model=mine)
    by_hand = xgboost.XGBClassifier(n_estimators=5, reg_lambda=10, min_child_weight=5,
                                    tree_method="hist").fit(rows, labels,
                                                            sample_weight=w / w.mean())
    np.testing.assert_allclose(fitted.predict_proba(X), by_hand.predict_proba(X), rtol=1e-5)
    assert fitted.get_params()["reg_lambda"] == 10
    assert fitted.get_params()["min_child_weight"] == 5


@pytest.mark.parametrize("service, model", [
    (lambda X, y: built(CoresetTreeServiceDTC, X, y),
     lambda: xgboost.XGBClassifier(n_estimators=3)),
    (lambda X, y: built(CoresetTreeServiceDTC, X, y),
     lambda: lightgbm.LGBMClassifier(n_estimators=3, verbose=-1)),
    (lambda X, y: built(CoresetTreeServiceLG, X, y), LogisticRegression),
    (lambda X, y: CoresetServiceKMeans(coreset_size=60, coreset_params={"random_state": 0}),
     lambda: KMeans(n_clusters=2, n_init=1)),
])
def test_the_users_model_is_left_as_given(isolated_config, service, model):
    # The fit trains a clone: the user's object keeps its parameters and stays unfitted,
    # so refitting or cloning it later gives what the user made.
    X, y = make_classification(N, 6, weights=[0.9], random_state=2)
    service = service(X, y)
    if isinstance(service, CoresetServiceKMeans):
        service.build(X)
    mine = model()
    before = mine.get_params()
    for _ in range(2):
        fitted = service.fit(model=mine, **({} if isinstance(mine, KMeans) else {}))
        assert fitted is not mine and service.model is fitted
        assert repr(mine.get_params()) == repr(before)
        with pytest.raises(NotFittedError):
            check_is_fitted(mine)


def test_the_limits_nobody_set_are_set_for_the_sample(isolated_config):
    w = np.array([1.0, 3.0, 8.0, 20.0])  # mean 8
    y = np.array([0, 0, 0, 1])  # the rare class holds 20 of 32: p = 0.375
    curvature = 4 * 0.375 * 0.625
    assert rarest_class_curvature(y, w) == pytest.approx(curvature)
    # C multiplies the weighted losses: the default's is divided by the mean weight; a
    # booster's limits are nobody's to scale (its weights are brought to mean one).
    for model, params, expected in [
        (LogisticRegression(), None, {"C": 1 / 8}),
        (LogisticRegression(C=0.5), None, {}),
        (LogisticRegression, {"C": 2.0}, {}),
        (xgboost.XGBClassifier(), None, {}),
        (LinearRegression(), None, {}),
    ]:
        assert sample_limits(model, w, params, y) == pytest.approx(expected), (model, params)
    assert sample_limits(LogisticRegression(), None) == {}
    # XGBoost's limits: five times the library's, and for a rare class (or a regressor)
    # a low floor, unless the user set one of them, on the model or in the fit's
    # parameters.
    p = 0.01
    y_rare, w_one = np.r_[np.zeros(99), 1], np.ones(100)
    held = {"min_child_weight": 5.0, "reg_lambda": 5.0}
    for model, params, expected in [
        (xgboost.XGBClassifier(), None,
         [held, {"min_child_weight": 4 * p * (1 - p), "reg_lambda": 1.0}]),
        (xgboost.XGBClassifier, None,
         [held, {"min_child_weight": 4 * p * (1 - p), "reg_lambda": 1.0}]),
        (xgboost.XGBRegressor(), None, [held, {"min_child_weight": 0.1, "reg_lambda": 1.0}]),
        (xgboost.XGBClassifier(min_child_weight=3), None, [{}]),
        (xgboost.XGBClassifier(reg_lambda=2), None, [{}]),
        (xgboost.XGBClassifier, {"lambda": 0.5}, [{}]),
        (lightgbm.LGBMClassifier(), None, [{}]),
    ]:
        assert limit_candidates(model, y_rare, w_one, params) == [
            pytest.approx(c) for c in expected], (model, params)
    # An even split has no low floor to try, and nothing to choose.
    assert limit_candidates(xgboost.XGBClassifier(), np.r_[np.zeros(50), np.ones(50)],
                            w_one) == [held]


def test_a_rare_class_gets_the_floor_its_folds_choose(isolated_config):
    # 0.5% of 12,000 rows in a 400-row coreset: the rare class's rows stand for few rows
    # each. At mean weight 1 XGBoost's default min_child_weight of 1 is more than the
    # curvature the whole sample holds once the model predicts the class's rate, and it
    # predicts one constant; the coreset's own held-out rows choose the lower floor.
    X, y = make_classification(17_000, 8, n_informative=4, weights=[0.995], flip_y=0,
                               random_state=3)
    service = CoresetTreeServiceDTC(
        chunk_size=3_000, coreset_params={"random_state": 0},
        data_tuning_params={"coreset_size": [400]}, model_cls=xgboost.XGBClassifier)
    service.build(X[:12_000], y[:12_000], verbose=0)
    coreset = service.get_coreset()
    rows, labels, w = coreset["X"], coreset["y"], np.asarray(coreset["w"])
    fitted = service.fit(n_estimators=30)
    low = limit_candidates(xgboost.XGBClassifier, labels, w / w.mean())[1]
    assert fitted.get_params()["min_child_weight"] == pytest.approx(low["min_child_weight"])
    X_test = X[12_000:]
    at_floor_one = xgboost.XGBClassifier(n_estimators=30).fit(rows, labels,
                                                              sample_weight=w / w.mean())
    assert np.unique(at_floor_one.predict_proba(X_test)[:, 1]).size == 1
    assert np.unique(service.predict_proba(X_test)[:, 1]).size > 10


# --- a coreset that lacks some of the service's classes -----------------------------------


def frame_with_a_rare_first_class(n=400):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    frame["label"] = np.where(frame["a"] > 0, "high", "low")
    frame.loc[:4, "label"] = "aaa"  # sorts before the others, gone after the removal
    return frame


@pytest.mark.parametrize("model", [
    lambda: xgboost.XGBClassifier(n_estimators=5),
    lambda: lightgbm.LGBMClassifier(n_estimators=5, min_child_samples=2, verbose=-1),
    lambda: LogisticRegression(),
])
def test_a_classifier_fitted_without_a_class_answers_for_every_class(isolated_config, model):
    frame = frame_with_a_rare_first_class()
    service = CoresetTreeServiceDTC(chunk_size=200, data_params={"target": {"name": "label"}},
                                    data_tuning_params={"coreset_size": [40]})
    service.build_from_df(frame, verbose=0)
    service.remove_samples(list(range(5)))

    service.fit(model=model())
    rows = frame.drop(columns="label")
    proba = service.predict_proba(rows)
    assert service.classes_ == ["aaa", "high", "low"]
    assert proba.shape == (len(frame), 3)
    np.testing.assert_array_equal(proba[:, 0], 0.0)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)
    predicted = service.predict(rows)
    assert set(predicted) <= {"high", "low"}
    # The labels and the probability columns tell the same story.
    np.testing.assert_array_equal(predicted, np.array(service.classes_)[proba.argmax(axis=1)])


def test_a_coreset_of_one_class_is_refused_with_the_reason(isolated_config):
    frame = frame_with_a_rare_first_class()
    frame["label"] = np.where(frame["a"] > 1.5, "high", "low")
    service = CoresetTreeServiceDTC(chunk_size=200, data_params={"target": {"name": "label"}},
                                    data_tuning_params={"coreset_size": [40]})
    service.build_from_df(frame, verbose=0)
    service.remove_samples(list(frame.index[frame["label"] == "high"]))
    with pytest.raises(ValueError, match="holds the class 'low' only.*needs at least two"):
        service.fit(model=xgboost.XGBClassifier(n_estimators=3))
    with pytest.raises(ValueError, match="no fitted model"):
        assert service.classes_


@pytest.mark.parametrize("columns, warned", [(20, True), (3, False)])
def test_a_linear_model_on_too_few_rows_per_column_is_warned(isolated_config, columns,
                                                             warned):
    # 60 rows whose weights spread them further cannot determine 20 coefficients: the
    # fit says so and what to do; 3 columns are well within reach.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, columns))
    y = X @ rng.normal(size=columns) + rng.normal(size=N)
    service = built(CoresetTreeServiceLR, X, y, optimized_for="training")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.fit()
    said = [str(w.message) for w in caught if "encoded columns" in str(w.message)]
    assert bool(said) is warned
    if warned:
        assert f"for {columns} encoded columns" in said[0] and "coreset_size" in said[0]
