"""What a service hands to the model it fits: the coreset's weights as they are, so
that the parameters a user sets mean what they mean on all the data; a booster's limits
in weight units that nobody set, set for the sample; and a classifier fitted on a coreset
that lacks some of the service's classes, which still answers with one column per
class."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import log_loss

from tamblewick.core.sklearn_extra import WPCA
from tamblewick.services._service_training import rarest_class_curvature, sample_limits
from tamblewick.services.coreset.algs import CoresetServiceLG
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

N = 1200


def recording(model):
    """`model` whose fits record the sum of the weights they get."""
    seen = []
    fit = model.fit

    def recording_fit(X, y=None, sample_weight=None, **kwargs):
        seen.append(float(np.sum(sample_weight)))
        return fit(X, y, sample_weight=sample_weight, **kwargs)

    model.fit = recording_fit
    return model, seen


def built(cls, X, y, coreset_size=60, **keywords):
    service = cls(chunk_size=N // 4, data_tuning_params={"coreset_size": [coreset_size]},
                  coreset_params={"random_state": 0}, **keywords)
    service.build(X, y, verbose=0)
    return service


@pytest.mark.parametrize("cls, make, target, keywords", [
    (CoresetTreeServiceDTC, lambda: xgboost.XGBClassifier(n_estimators=3), "class", {}),
    (CoresetTreeServiceDTR, lambda: lightgbm.LGBMRegressor(n_estimators=3, verbose=-1),
     "value", {"optimized_for": "training"}),
    (CoresetTreeServiceLG, LogisticRegression, "class", {}),
    (CoresetTreeServiceLR, LinearRegression, "value", {"optimized_for": "training"}),
    (CoresetTreeServicePCA, lambda: WPCA(n_components=2), None,
     {"optimized_for": "training"}),
])
def test_every_model_gets_the_weights_that_stand_for_all_the_rows(
        isolated_config, cls, make, target, keywords):
    X, labels = make_classification(N, 6, random_state=0)
    y = {"class": labels, "value": X[:, 0] + labels, None: None}[target]
    service = built(cls, X, y, **keywords)
    model, seen = recording(make())
    service.fit(model=model)
    assert np.asarray(service.get_coreset()["w"]).sum() == pytest.approx(N)
    assert seen == [pytest.approx(N)]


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


def test_the_limits_nobody_set_are_set_for_the_sample(isolated_config):
    w = np.array([1.0, 3.0, 8.0, 20.0])  # mean 8
    y = np.array([0, 0, 0, 1])  # the rare class holds 20 of 32: p = 0.375
    curvature = 4 * 0.375 * 0.625
    assert rarest_class_curvature(y, w) == pytest.approx(curvature)
    cases = [
        (xgboost.XGBClassifier(), None, {"reg_lambda": 8.0, "min_child_weight": 8 * curvature}),
        (xgboost.XGBRegressor, None, {"reg_lambda": 8.0, "min_child_weight": 8.0}),
        # What the user set, on the model or in the fit's parameters, is the user's.
        (xgboost.XGBClassifier(reg_lambda=2.0), None, {"min_child_weight": 8 * curvature}),
        (xgboost.XGBClassifier, {"min_child_weight": 0.5, "lambda": 1.0}, {}),
        (lightgbm.LGBMClassifier(), None, {"min_child_weight": 8e-3}),
        (lightgbm.LGBMClassifier(min_child_weight=0.1), None, {}),
        (lightgbm.LGBMClassifier(min_sum_hessian_in_leaf=0.1), None, {}),
        (lightgbm.LGBMRegressor, {"min_sum_hessian_in_leaf": 0.1}, {}),
        # C multiplies the weighted losses: the default's is divided by the mean weight.
        (LogisticRegression(), None, {"C": 1 / 8}),
        (LogisticRegression(C=0.5), None, {}),
        (LinearRegression(), None, {}),
    ]
    for model, params, expected in cases:
        limits = sample_limits(model, w, params, y)
        assert limits == pytest.approx(expected), (model, params)
    assert sample_limits(xgboost.XGBClassifier(), None) == {}


def test_a_booster_keeps_its_leaves_shrunk_and_a_rare_class_visible(isolated_config):
    # 0.5% of 20,000 rows in a 400-row coreset: the rare class's rows stand for few rows
    # each. At mean weight 1 XGBoost's default min_child_weight of 1 is more than the
    # curvature the whole sample holds once the model predicts the class's rate, and it
    # predicts one constant; the service's limits let the rare rows form leaves.
    X, y = make_classification(25_000, 8, n_informative=4, weights=[0.995], flip_y=0,
                               random_state=3)
    service = CoresetTreeServiceDTC(
        chunk_size=5_000, coreset_params={"random_state": 0},
        data_tuning_params={"coreset_size": [400]}, model_cls=xgboost.XGBClassifier)
    service.build(X[:20_000], y[:20_000], verbose=0)
    coreset = service.get_coreset()
    rows, labels, w = coreset["X"], coreset["y"], np.asarray(coreset["w"])
    fitted = service.fit(n_estimators=30)
    assert fitted.get_params()["reg_lambda"] == pytest.approx(w.mean())
    X_test = X[20_000:]
    at_mean_one = xgboost.XGBClassifier(n_estimators=30).fit(rows, labels,
                                                             sample_weight=w / w.mean())
    assert np.unique(at_mean_one.predict_proba(X_test)[:, 1]).size == 1
    assert np.unique(service.predict_proba(X_test)[:, 1]).size > 10
    # Without the limits set for the sample (the weights alone), leaves hold a row or two.
    unshrunk = xgboost.XGBClassifier(n_estimators=30).fit(rows, labels, sample_weight=w)
    y_test = y[20_000:]
    assert log_loss(y_test, service.predict_proba(X_test)[:, 1]) < \
        log_loss(y_test, unshrunk.predict_proba(X_test)[:, 1])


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
