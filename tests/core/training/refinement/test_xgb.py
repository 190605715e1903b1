import json
from datetime import date, datetime, timedelta

import numpy as np
import pytest

xgboost = pytest.importorskip("xgboost", reason="XGBoost (test extra) is not installed")

from tamblewick.core.training.refinement import xgb as rx  # noqa: E402

TYPE_ERROR = "Argument '%s' has incorrect type (expected %s, got %s)"


def regression_data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, 2 * X[:, 0] + rng.normal(size=n)


def regressor(n_estimators=3, **params):
    X, y = regression_data()
    params = {"max_depth": 1, "learning_rate": 0.3, "tree_method": "hist", **params}
    return xgboost.XGBRegressor(n_estimators=n_estimators, **params).fit(X, y).get_booster()


def conditions(booster):
    trees = json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]
    return [tree["split_conditions"] for tree in trees["model"]["trees"]]


def rows_in_leaf(booster, round_, X, leaf):
    leaves = booster[round_].predict(xgboost.DMatrix(X), pred_leaf=True).astype(int)
    return X[leaves == leaf]


# Model access --------------------------------------------------------------------------

def test_split_conditions_are_set_in_place_or_into_a_copy():
    b = regressor()
    old = rx.get_split_conditions(b, 0)
    new = [v + 1.0 for v in old]
    assert rx.set_split_conditions(new, booster=b, tree_idx=0) is b
    assert rx.get_split_conditions(b, 0) == pytest.approx(new)

    newer = [v + 2.0 for v in old]
    other = rx.set_split_conditions(newer, booster=b, tree_idx=0, copy=True)
    assert other is not b
    assert rx.get_split_conditions(other, 0) == pytest.approx(newer)
    assert rx.get_split_conditions(b, 0) == pytest.approx(new)
    # Freshly parsed each time: two equal lists, not one.
    first, second = rx.get_split_conditions(b, 0), rx.get_split_conditions(b, 0)
    assert first == second and first is not second


def test_negative_tree_index_counts_from_the_end():
    b = regressor()
    last = rx.get_split_conditions(b, 2)
    rx.set_split_conditions([0.25] * len(last), booster=b, tree_idx=-1)
    assert rx.get_split_conditions(b, 2) == [0.25] * len(last)
    assert rx.get_split_conditions(b, -1) == rx.get_split_conditions(b, 2)


def test_length_mismatch_leaves_the_booster_as_it_was():
    b = regressor()
    X, _ = regression_data(20, seed=1)
    before = b.predict(xgboost.DMatrix(X))
    shorter = rx.get_split_conditions(b, 0)[:-1]
    with pytest.raises(ValueError, match="^Length of old split conditions must match the "
                                         "length of new split conditions$"):
        rx.set_split_conditions(shorter, booster=b, tree_idx=0)
    np.testing.assert_array_equal(b.predict(xgboost.DMatrix(X)), before)


@pytest.mark.parametrize(
    "split_conditions, tree_idx, message",
    [
        ((1.0, 2.0, 3.0), 0, TYPE_ERROR % ("split_conditions", "list", "tuple")),
        (np.zeros(3), 0, TYPE_ERROR % ("split_conditions", "list", "numpy.ndarray")),
        ([1.0, 2.0, 3.0], True, TYPE_ERROR % ("tree_idx", "int", "bool")),
        ([1.0, 2.0, 3.0], np.int64(0), TYPE_ERROR % ("tree_idx", "int", "numpy.int64")),
    ],
)
def test_argument_types_are_refused_before_the_booster_is_read(split_conditions, tree_idx,
                                                               message):
    class Untouchable:
        def save_raw(self, **kwargs):
            raise AssertionError("the booster was read")

    with pytest.raises(TypeError) as info:
        rx.set_split_conditions(split_conditions, booster=Untouchable(), tree_idx=tree_idx)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, text",
    [
        (np.float32(0.5), "0.5"),
        (np.int64(3), "3"),
        (np.bool_(True), "true"),
        (np.arange(4).reshape(2, 2), "[[0, 1], [2, 3]]"),
        (date(2024, 1, 31), '"2024-01-31"'),
        (datetime(2024, 1, 31, 12, 30), '"2024-01-31T12:30:00"'),
        (timedelta(days=1), '"1 day, 0:00:00"'),
    ],
)
def test_numpy_and_time_values_are_written_as_plain_json(value, text):
    assert json.dumps(value, cls=rx.NpEncoder) == text


def test_other_values_go_to_the_base_encoder():
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        json.dumps({1, 2}, cls=rx.NpEncoder)


# Regression ----------------------------------------------------------------------------

def newton(residuals, weights, alpha, lam, lr):
    g = float(np.sum(weights * residuals))
    shrunk = np.sign(g) * max(abs(g) - alpha, 0.0)
    return lr * shrunk / (float(np.sum(weights)) + lam)


@pytest.mark.parametrize("alpha", [0.0, 0.5])
def test_regression_round_zero_gets_the_weighted_newton_step_of_reached_leaves(alpha):
    b = regressor(reg_alpha=alpha, reg_lambda=1.0)
    before = conditions(b)
    X, y = regression_data(60, seed=2)
    X = rows_in_leaf(b, 0, X, 1)  # only the left leaf is reached
    y = 2 * X[:, 0] + 0.5
    w = np.linspace(0.5, 2.0, len(y))
    document = json.loads(b[0].save_raw(raw_format="json"))
    base_score = float(document["learner"]["learner_model_param"]["base_score"].strip("[]"))

    rx.refine_iteration(b, xgboost.DMatrix(X, label=y, weight=w), current_iteration=0)
    after = conditions(b)
    expected = newton(y - np.float32(base_score), w, alpha, 1.0, 0.3)
    assert after[0][1] == pytest.approx(expected, rel=1e-5)
    assert after[0][0] == before[0][0] and after[0][2] == before[0][2]
    assert after[1:] == before[1:]


def test_later_rounds_take_residuals_against_the_rounds_before():
    b = regressor()
    X, y = regression_data(80, seed=3)
    dm = xgboost.DMatrix(X, label=y)
    earlier = b.predict(dm, iteration_range=(0, 2))
    leaves = b[2].predict(dm, pred_leaf=True).astype(int)
    rx.refine_iteration(b, dm)  # the newest round, 2
    after = conditions(b)[2]
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        assert after[leaf] == pytest.approx(
            newton(y[rows] - earlier[rows], np.ones(rows.sum()), 0.0, 1.0, 0.3), rel=1e-5)


def test_refining_on_the_training_rows_gives_back_the_trained_leaves():
    # XGBoost fits each leaf with the same Newton step, so refining a round on the rows
    # it was grown on (weights included) must reproduce it.
    X, y = regression_data()
    w = np.random.default_rng(4).uniform(0.5, 3.0, len(y))
    model = xgboost.XGBRegressor(n_estimators=3, max_depth=2, learning_rate=0.3,
                                 reg_alpha=0.7, tree_method="exact")
    b = model.fit(X, y, sample_weight=w).get_booster()
    trained = conditions(b)
    for round_ in range(3):
        rx.refine_iteration(b, xgboost.DMatrix(X, label=y, weight=w), current_iteration=round_)
    np.testing.assert_allclose(conditions(b), trained, rtol=1e-4, atol=1e-6)


def test_version_and_configuration_gates(monkeypatch):
    b = regressor()
    dm = xgboost.DMatrix(*regression_data(20))
    monkeypatch.setattr(rx.xgb, "__version__", "1.5.2")
    with pytest.raises(ValueError, match="^Refinement not supported on versions older than "
                                         "1.6.0$"):
        rx.refine_iteration(b, dm, current_iteration=0)
    monkeypatch.setattr(rx.xgb, "__version__", "1.7.6")
    with pytest.raises(ValueError, match="^Can't find hyperparameters$"):
        rx.refine_iteration(b, dm, current_iteration=0)


def test_configuration_before_xgboost_2_is_read_from_the_updater(monkeypatch):
    dm = xgboost.DMatrix(*regression_data(50, seed=5))
    reference = regressor(learning_rate=0.2, reg_lambda=3.0)
    rx.refine_iteration(reference, dm, current_iteration=1)

    b = regressor(learning_rate=0.2, reg_lambda=3.0)
    config = json.loads(b.save_config())
    booster_config = config["learner"]["gradient_booster"]
    train_param = booster_config.pop("tree_train_param")
    booster_config["updater"] = {"grow_quantile_histmaker": {"train_param": train_param}}
    # The parameters are read from the old layout; the reload keeps the real one.
    answers = iter([json.dumps(config)])
    real = b.save_config
    monkeypatch.setattr(b, "save_config", lambda: next(answers, None) or real())
    monkeypatch.setattr(rx.xgb, "__version__", "1.7.6")
    rx.refine_iteration(b, dm, current_iteration=1)
    assert conditions(b) == conditions(reference)


@pytest.mark.parametrize("text", ["5E-1", "[5E-1]"])
def test_base_score_is_read_as_a_number_or_a_one_element_list(text):
    document = {"learner": {"learner_model_param": {"base_score": text}}}
    assert rx._base_score(document) == np.float32(0.5)


@pytest.mark.parametrize("refine", [rx.refine_iteration, rx.refine_iteration_clf])
@pytest.mark.parametrize("current_iteration, got", [(True, "bool"), (np.int64(0), "numpy.int64")])
def test_round_index_must_be_an_int(refine, current_iteration, got):
    with pytest.raises(TypeError) as info:
        refine(object(), object(), current_iteration=current_iteration)
    assert str(info.value) == TYPE_ERROR % ("current_iteration", "int", got)


# Classification ------------------------------------------------------------------------

def classifier(labels, n_estimators=2, **params):
    X, _ = regression_data(len(labels))
    params = {"max_depth": 1, "tree_method": "exact", **params}
    return xgboost.XGBClassifier(n_estimators=n_estimators, **params).fit(X, labels)


def test_binary_round_zero_starts_from_the_base_score():
    X, y = regression_data()
    b = classifier((y > 0).astype(int), base_score=0.5, learning_rate=0.3,
                   reg_lambda=1.0).get_booster()
    before = conditions(b)
    X_leaf = rows_in_leaf(b, 0, X, 2)[:3]
    rx.refine_iteration_clf(b, xgboost.DMatrix(X_leaf, label=[1, 1, 0]), current_iteration=0)
    after = conditions(b)
    assert after[0][2] == pytest.approx(3 / 35, rel=1e-5)
    assert after[0][:2] == before[0][:2] and after[1] == before[1]


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_refined_on_its_training_rows_gives_back_the_trained_leaves(n_classes):
    # Round 0 starts from the booster's own prior (XGBoost's estimated base score) and
    # later rounds from the rounds before; weights are not used.
    X, y = regression_data()
    labels = np.digitize(y, [0.0] if n_classes == 2 else [-1.0, 1.0])
    model = classifier(labels, n_estimators=3, max_depth=2, learning_rate=0.3)
    b = model.get_booster()
    trained = conditions(b)
    dm = xgboost.DMatrix(X, label=labels, weight=np.full(len(labels), 7.0))
    for round_ in range(3):
        rx.refine_iteration_clf(b, dm, current_iteration=round_)
    np.testing.assert_allclose(np.concatenate(conditions(b)), np.concatenate(trained),
                               rtol=1e-3, atol=1e-6)


def test_multiclass_refinement_touches_the_newest_round_only():
    X, y = regression_data()
    b = classifier(np.digitize(y, [-1.0, 1.0]), n_estimators=5).get_booster()
    before = conditions(b)
    # A sample without the top class still refines the three-class booster.
    labels = (X[:, 0] > 0).astype(int)
    rx.refine_iteration_clf(b, xgboost.DMatrix(X, label=labels))
    after = conditions(b)
    changed = [i for i in range(15) if after[i] != before[i]]
    assert changed == [12, 13, 14]


def test_labels_outside_the_boosters_classes_are_refused():
    X, y = regression_data()
    b = classifier(np.digitize(y, [-1.0, 1.0])).get_booster()
    before = conditions(b)
    with pytest.raises(ValueError, match="label 3 is not a class"):
        rx.refine_iteration_clf(b, xgboost.DMatrix(X[:3], label=[0, 3, 1]), current_iteration=0)
    assert conditions(b) == before


# Callback ------------------------------------------------------------------------------

def test_callback_refines_the_leading_rounds_and_restores_parameters_every_round(monkeypatch):
    refined, set_params = [], []
    monkeypatch.setattr(rx, "refine_iteration",
                        lambda booster, dmatrix, current_iteration: refined.append(
                            ("reg", current_iteration)))
    monkeypatch.setattr(rx, "refine_iteration_clf",
                        lambda booster, dmatrix, current_iteration: refined.append(
                            ("clf", current_iteration)))
    set_param = xgboost.Booster.set_param
    monkeypatch.setattr(xgboost.Booster, "set_param",
                        lambda self, *args: set_params.append(args) or set_param(self, *args))
    X, y = regression_data()
    dm = xgboost.DMatrix(X, label=y)
    model = xgboost.XGBRegressor(n_estimators=6, max_depth=1)
    callback = rx.RefinementCallbackXGB(dm, {"eta": 0.3}, n_refinement_steps=3)
    model.set_params(callbacks=[callback]).fit(X, y)
    assert refined == [("reg", 0), ("reg", 1), ("reg", 2)]
    assert len([args for args in set_params if args == ({"eta": 0.3},)]) == 6

    refined.clear()
    callback = rx.RefinementCallbackXGB(dm, {}, n_refinement_steps="all", is_classification=1)
    xgboost.XGBRegressor(n_estimators=2, max_depth=1, callbacks=[callback]).fit(X, y)
    assert refined == [("clf", 0), ("clf", 1)]


def test_callback_training_of_a_multiclass_classifier_runs_to_the_end():
    # The estimator's parameters name the binary objective; the refined booster keeps its
    # own multi-class one.
    X, y = regression_data()
    labels = np.digitize(y, [-1.0, 1.0])
    model = xgboost.XGBClassifier(n_estimators=4, max_depth=2)
    callback = rx.RefinementCallbackXGB(xgboost.DMatrix(X[:100], label=labels[:100]),
                                        model.get_params(), 2, True)
    with pytest.warns(UserWarning):  # XGBoost names the estimator keys it does not use
        model.set_params(callbacks=[callback]).fit(X, labels)
    b = model.get_booster()
    assert b.num_boosted_rounds() == 4
    assert json.loads(b.save_config())["learner"]["objective"]["name"] == "multi:softprob"
    assert (model.predict(X) == labels).mean() > 0.6  # chance is a third
