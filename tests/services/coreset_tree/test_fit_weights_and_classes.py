"""What a service hands to the model it fits: the coreset's weights at the scale of the
sample for models with limits in weight units (boosters, logistic regression), as they
are for least squares and PCA; and a classifier fitted on a coreset that lacks some of
the service's classes, which still answers with one column per class."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import log_loss

from tamblewick.core.sklearn_extra import WPCA
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

N = 1200


def recording(model):
    """`model` whose fits record the mean and the sum of the weights they get."""
    seen = []
    fit = model.fit

    def recording_fit(X, y=None, sample_weight=None, **kwargs):
        w = np.asarray(sample_weight, dtype=np.float64)
        seen.append((w.mean(), w.sum()))
        return fit(X, y, sample_weight=sample_weight, **kwargs)

    model.fit = recording_fit
    return model, seen


def built(cls, X, y, coreset_size=60, **keywords):
    service = cls(chunk_size=N // 4, data_tuning_params={"coreset_size": [coreset_size]},
                  coreset_params={"random_state": 0}, **keywords)
    service.build(X, y, verbose=0)
    return service


@pytest.mark.parametrize("cls, make, target, keywords, at_sample_scale", [
    (CoresetTreeServiceDTC, lambda: xgboost.XGBClassifier(n_estimators=3), "class", {}, True),
    (CoresetTreeServiceDTR, lambda: lightgbm.LGBMRegressor(n_estimators=3, verbose=-1),
     "value", {"optimized_for": "training"}, True),
    (CoresetTreeServiceLG, LogisticRegression, "class", {}, True),
    (CoresetTreeServiceLR, LinearRegression, "value", {"optimized_for": "training"}, False),
    (CoresetTreeServicePCA, lambda: WPCA(n_components=2), None,
     {"optimized_for": "training"}, False),
])
def test_models_get_weights_averaging_one_where_their_limits_are_in_weight_units(
        isolated_config, cls, make, target, keywords, at_sample_scale):
    X, labels = make_classification(N, 6, random_state=0)
    y = {"class": labels, "value": X[:, 0] + labels, None: None}[target]
    service = built(cls, X, y, **keywords)
    model, seen = recording(make())
    service.fit(model=model)
    # The coreset handed to users keeps weights that stand for every row.
    assert np.asarray(service.get_coreset()["w"]).sum() == pytest.approx(N)
    (mean, total), = seen
    if at_sample_scale:
        assert mean == pytest.approx(1.0)
    else:
        assert total == pytest.approx(N)


def test_a_booster_on_weights_at_the_coreset_scale_overfits_and_the_service_does_not(
        isolated_config):
    X, y = make_classification(N + 1000, 10, n_informative=4, weights=[0.9], flip_y=0.03,
                               random_state=0)
    service = built(CoresetTreeServiceDTC, X[:N], y[:N], model_cls=xgboost.XGBClassifier)
    coreset = service.get_coreset()
    w = np.asarray(coreset["w"])
    assert w.mean() > 10  # 60 rows standing for 1,200

    def leaves(model):
        return sum(tree.count("leaf=") for tree in model.get_booster().get_dump())

    fitted = service.fit(n_estimators=20)
    scaled = xgboost.XGBClassifier(n_estimators=20, tree_method="hist").fit(
        coreset["X"], coreset["y"], sample_weight=w)
    # At that scale `min_child_weight` lets leaves hold a row or two.
    assert leaves(scaled) > 1.5 * leaves(fitted)
    X_test, y_test = X[N:], y[N:]
    assert log_loss(y_test, service.predict_proba(X_test)[:, 1]) < \
        log_loss(y_test, scaled.predict_proba(X_test)[:, 1]) - 0.05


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
