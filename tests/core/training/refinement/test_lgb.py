from types import SimpleNamespace

import numpy as np
import pytest

lightgbm = pytest.importorskip("lightgbm", reason="LightGBM (test extra) is not installed")

from tamblewick.core.training.refinement import lgb as rl  # noqa: E402

TYPE_ERROR = "Argument '%s' has incorrect type (expected %s, got %s)"


def data(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, 2 * X[:, 0] + rng.normal(size=n)


def regressor(n_estimators=2, **params):
    X, y = data()
    params = {"num_leaves": 2, "learning_rate": 0.3, "verbose": -1, **params}
    return lightgbm.LGBMRegressor(n_estimators=n_estimators, **params).fit(X, y).booster_


def classifier(labels, n_estimators=2, **params):
    X, _ = data(len(labels))
    params = {"num_leaves": 2, "verbose": -1, **params}
    return lightgbm.LGBMClassifier(n_estimators=n_estimators, **params).fit(X, labels).booster_


def leaf_values(booster):
    return [[leaf["leaf_value"] for leaf in leaves_of(tree["tree_structure"])]
            for tree in booster.dump_model()["tree_info"]]


def leaves_of(node):
    if "leaf_index" in node or "split_index" not in node:
        return [node]
    return sorted(leaves_of(node["left_child"]) + leaves_of(node["right_child"]),
                  key=lambda leaf: leaf.get("leaf_index", 0))


def leaf_of_rows(booster, X, iteration):
    leaves = booster.predict(X, start_iteration=iteration, num_iteration=1, pred_leaf=True)
    return leaves.reshape(len(X), -1)[:, 0]


# Leaf-output setter --------------------------------------------------------------------

class HandleBooster:
    """A booster as LightGBM releases before 4.0 show it: the native handle is `handle`."""

    def __init__(self, booster):
        self.handle = booster._handle


def test_setter_writes_through_the_native_handle_and_returns_the_booster():
    b = regressor()
    old = HandleBooster(b)
    assert rl.lgb_set_leaf_output(old, tree_id=1, leaf_id=0, value=0) is old
    assert rl.lgb_set_leaf_output(old, tree_id=1, leaf_id=1, value=np.float32(0.25)) is old
    assert b.get_leaf_output(1, 0) == 0.0 and b.get_leaf_output(1, 1) == 0.25


@pytest.mark.parametrize(
    "tree_id, leaf_id, message",
    [
        (np.int64(0), 0, TYPE_ERROR % ("tree_id", "int", "numpy.int64")),
        (True, 0, TYPE_ERROR % ("tree_id", "int", "bool")),
        (0, np.int64(0), TYPE_ERROR % ("leaf_id", "int", "numpy.int64")),
    ],
)
def test_setter_refuses_indices_that_are_not_ints(tree_id, leaf_id, message):
    with pytest.raises(TypeError) as info:
        rl.lgb_set_leaf_output(object(), tree_id=tree_id, leaf_id=leaf_id, value=1.0)
    assert str(info.value) == message


# Regression ----------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "residuals, weights, alpha, lam, lr, expected",
    [
        ([1, 2, 3], None, 0.0, 1.0, 0.1, 0.15),
        # Weights count in the hessian sum as well as in the gradient sum.
        ([1, 2, 3], [2, 2, 2], 0.0, 1.0, 0.1, 12 / 7 * 0.1),
        ([1, NAN, 3], [1, 5, 1], 0.0, 0.0, 1.0, 2.0),
        ([NAN, np.inf, -np.inf], None, 0.0, 0.0, 1.0, 0.0),
        ([3, 0, 0], None, 1.0, 0.0, 1.0, 2 / 3),
    ],
)
def test_regression_leaf_value_on_residuals(residuals, weights, alpha, lam, lr, expected):
    b = regressor()
    X, _ = data(60, seed=1)
    leaves = leaf_of_rows(b, X, 1)
    X = X[leaves == 0][:3]
    y = b.predict(X, num_iteration=1) + np.array(residuals, dtype=float)
    untouched = b.get_leaf_output(1, 1)
    b.params.update(learning_rate=lr, reg_lambda=lam, reg_alpha=alpha)
    rl.refine_iteration(b, X, y, weights=None if weights is None else np.array(weights, float),
                        current_iteration=1)
    assert b.get_leaf_output(1, 0) == pytest.approx(expected, abs=1e-9)
    assert b.get_leaf_output(1, 1) == untouched


def test_iteration_zero_keeps_the_starting_score():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(2000, 3))
    y = 3 + rng.normal(scale=0.1, size=2000)
    model = lightgbm.LGBMRegressor(n_estimators=5, learning_rate=0.1, verbose=-1).fit(X[:200],
                                                                                       y[:200])
    rl.refine_iteration(model.booster_, X, y, current_iteration=0)
    assert abs(model.predict(X).mean() - y.mean()) < 0.01 * y.mean()


@pytest.mark.parametrize("weighted, boost_from_average",
                         [(False, True), (True, True), (False, False)])
def test_refining_on_the_training_rows_gives_back_the_trained_leaves(weighted,
                                                                     boost_from_average):
    # LightGBM fits each leaf with the same regularised Newton step (soft threshold),
    # starting iteration 0 from the average target unless told not to.
    X, y = data()
    w = np.random.default_rng(3).uniform(0.5, 3.0, len(y)) if weighted else None
    model = lightgbm.LGBMRegressor(n_estimators=3, num_leaves=4, learning_rate=0.3,
                                   reg_alpha=0.5, reg_lambda=2.0, verbose=-1,
                                   boost_from_average=boost_from_average)
    b = model.fit(X, y, sample_weight=w).booster_
    trained = leaf_values(b)
    for iteration in range(3):
        rl.refine_iteration(b, X, y, weights=w, current_iteration=iteration)
    np.testing.assert_allclose(np.concatenate(leaf_values(b)), np.concatenate(trained),
                               rtol=1e-5)


def test_newest_iteration_is_the_default_and_writes_go_by_version(monkeypatch):
    calls = []
    monkeypatch.setattr(rl, "lgb_set_leaf_output",
                        lambda booster, **leaf: calls.append(("module", leaf["tree_id"])))
    b = regressor(n_estimators=3)
    X, y = data(50, seed=4)
    monkeypatch.setattr(rl.lgb, "__version__", "3.3.5")
    rl.refine_iteration(b, X, y)
    assert calls == [("module", 2), ("module", 2)]

    calls.clear()
    monkeypatch.setattr(b, "set_leaf_output",
                        lambda **leaf: calls.append(("booster", leaf["tree_id"])))
    monkeypatch.setattr(rl.lgb, "__version__", "4.1.0")
    rl.refine_iteration(b, X, y)
    assert calls == [("booster", 2), ("booster", 2)]


def test_failures_before_any_leaf_is_written():
    b = regressor()
    X, y = data(50, seed=5)
    before = leaf_values(b)
    for refine in (rl.refine_iteration, rl.refine_iteration_clf):
        with pytest.raises(TypeError) as info:
            refine(b, X, y, current_iteration=np.int64(1))
        assert str(info.value) == TYPE_ERROR % ("current_iteration", "int", "numpy.int64")
    # Parameters are read under their own names only, not through aliases.
    b.params["lambda_l1"] = b.params.pop("reg_alpha")
    with pytest.raises(KeyError, match="reg_alpha"):
        rl.refine_iteration(b, X, y, current_iteration=1)
    assert leaf_values(b) == before


# Classification ------------------------------------------------------------------------

def test_binary_leaf_value_from_the_earlier_probabilities():
    X, y = data()
    b = classifier((y > 0).astype(int))
    logit = np.log(0.8 / 0.2)
    b.set_leaf_output(0, 0, logit)
    b.set_leaf_output(0, 1, logit)
    X_leaf = X[leaf_of_rows(b, X, 1) == 1][:2]
    np.testing.assert_allclose(b.predict(X_leaf, num_iteration=1), 0.8)
    untouched = b.get_leaf_output(1, 0)
    b.params.update(learning_rate=1.0, reg_lambda=1.0, reg_alpha=0.0)
    rl.refine_iteration_clf(b, X_leaf, np.array([1, 0]), weights=np.array([9.0, 1.0]),
                            current_iteration=1)
    assert b.get_leaf_output(1, 1) == pytest.approx(-5 / 11)
    assert b.get_leaf_output(1, 0) == untouched


def test_binary_classifier_refined_on_its_training_rows_gives_back_the_trained_leaves():
    X, y = data()
    labels = (y > 0).astype(int)
    b = classifier(labels, n_estimators=3, num_leaves=4, reg_lambda=1.0, learning_rate=0.3)
    trained = leaf_values(b)
    for iteration in range(3):
        rl.refine_iteration_clf(b, X, labels, current_iteration=iteration)
    np.testing.assert_allclose(np.concatenate(leaf_values(b)), np.concatenate(trained),
                               rtol=1e-4)


def test_multiclass_writes_the_trees_of_its_iteration_in_class_order():
    X, y = data()
    b = classifier(np.digitize(y, [-1.0, 1.0]), n_estimators=3)
    before = leaf_values(b)
    written = []
    set_leaf_output = b.set_leaf_output
    b.set_leaf_output = lambda **leaf: written.append(leaf["tree_id"]) or set_leaf_output(**leaf)
    # A sample without the top class fits the booster's three class columns.
    rl.refine_iteration_clf(b, X, (X[:, 0] > 0).astype(int), current_iteration=2)
    assert sorted(set(written)) == [6, 7, 8]
    after = leaf_values(b)
    assert after[:6] == before[:6] and after[7] != before[7]
    with pytest.raises(ValueError, match="label 3 is not a class"):
        rl.refine_iteration_clf(b, X[:2], np.array([0, 3]), current_iteration=2)


# Callback ------------------------------------------------------------------------------

class CountingBooster:
    def __init__(self, iterations):
        self.iterations, self.calls = iterations, 0

    def current_iteration(self):
        self.calls += 1
        return self.iterations


@pytest.fixture
def refinements(monkeypatch):
    seen = []

    def recorder(kind):
        def refine(booster, X, y, weights, current_iteration):
            seen.append((kind, current_iteration, weights))
        return refine

    monkeypatch.setattr(rl, "refine_iteration", recorder("reg"))
    monkeypatch.setattr(rl, "refine_iteration_clf", recorder("clf"))
    return seen


def test_callback_refines_the_leading_iterations_of_a_training(refinements):
    X, y = data()
    w = np.ones(len(y))
    callback = rl.RefinementCallbackLGB(X, y, w, n_refinement_steps=3)
    lightgbm.LGBMRegressor(n_estimators=6, num_leaves=4, verbose=-1).fit(X, y,
                                                                         callbacks=[callback])
    assert [(kind, i) for kind, i, _ in refinements] == [("reg", 0), ("reg", 1), ("reg", 2)]
    assert all(weights is w for _, _, weights in refinements)


@pytest.mark.parametrize(
    "steps, is_classification, epoch, held, refined, asked",
    [
        (0, False, 0, 1, [], 0),
        ("all", False, 4, 5, [("reg", 4)], 1),
        ("all", False, 5, 5, [], 1),  # the booster holds no iteration 5
        (3, 1, 2, 3, [("clf", 2)], 1),
        (3, None, 3, 4, [], 0),
    ],
)
def test_callback_decision(refinements, steps, is_classification, epoch, held, refined, asked):
    booster = CountingBooster(held)
    callback = rl.RefinementCallbackLGB(None, None, n_refinement_steps=steps,
                                        is_classification=is_classification)
    assert callback(SimpleNamespace(model=booster, iteration=epoch)) is None
    assert [(kind, i) for kind, i, _ in refinements] == refined
    assert booster.calls == asked
