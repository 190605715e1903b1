"""Bad inputs on the seven tree services, each refused with a TypeError or ValueError
that names the argument and what it may be; and data with a column that has no value
at all, which builds, fits and predicts."""

import os
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD

FEATURES = ["a", "b", "c"]
# class, target column, constructor keywords, fit keywords
SERVICES = {
    "DTC": (CoresetTreeServiceDTC, "label", {"model_cls": GradientBoostingClassifier},
            {"n_estimators": 5}),
    "DTR": (CoresetTreeServiceDTR, "value",
            {"model_cls": GradientBoostingRegressor, "optimized_for": "training"},
            {"n_estimators": 5}),
    "LG": (CoresetTreeServiceLG, "label", {}, {}),
    "LR": (CoresetTreeServiceLR, "value", {"optimized_for": "training"}, {}),
    "PCA": (CoresetTreeServicePCA, None, {"optimized_for": "training"}, {}),
    "SVD": (CoresetTreeServiceSVD, None, {"optimized_for": "training"}, {}),
    "Analytics": (CoresetTreeServiceAnalytics, None, {}, None),
}
MODELS = [name for name, spec in SERVICES.items() if spec[3] is not None]
CLASSIFIERS = ["DTC", "LG"]


def rows(n, seed):
    """Two number columns and a text column, with missing cells in both kinds."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 2)), columns=["a", "b"])
    frame["c"] = rng.choice(["red", "green", "blue"], n).astype(object)
    frame.loc[::17, "a"] = np.nan
    frame.loc[::23, "c"] = None
    frame["label"] = (frame["b"] > 0).astype(int)
    frame["value"] = 2 * frame["b"] + rng.normal(size=n)
    return frame


def make(name):
    cls, target, keywords, _ = SERVICES[name]
    data_params = {"target": {"name": target}} if target else {}
    return cls(data_params=data_params, chunk_size=200,
               data_tuning_params={"coreset_size": [50]}, **keywords)


def build(name, data):
    target = SERVICES[name][1]
    return make(name).build_from_df(data[FEATURES + ([target] if target else [])], verbose=0)


@pytest.fixture(scope="module")
def config(tmp_path_factory):
    """The isolated configuration of the module's services, built once for all cases."""
    tmp = tmp_path_factory.mktemp("bad_inputs")
    with pytest.MonkeyPatch.context() as patch:
        for key in [key for key in os.environ if key.startswith("TAMBLEWICK_")]:
            patch.delenv(key)
        (tmp / "home").mkdir()
        (tmp / "cwd").mkdir()
        patch.setenv("HOME", str(tmp / "home"))
        patch.chdir(tmp / "cwd")
        TamblewickConfiguration.clear_instance()
        yield tmp
        TamblewickConfiguration.clear_instance()


@pytest.fixture(scope="module")
def fitted(config):
    services = {}
    for name, (_, _, _, fit_keywords) in SERVICES.items():
        service = build(name, rows(600, 0))
        if fit_keywords is not None:
            service.fit(**fit_keywords)
        services[name] = service
    return services


def new_rows(row=None, column=None, value=None):
    """Five rows to predict, one cell set to `value` when given."""
    frame = rows(5, 1)[FEATURES].fillna({"a": 0.5, "c": "red"})
    if row is not None:
        frame.loc[row, column] = value
    return frame


NO_TREE = re.escape("`tree_idx` must be 0, the service's only tree; got ") + "{}$"
FEATURES_TEXT = r"3 features \(a, b, c\)"
STAGE = re.escape("`preprocessing_stage` must be one of 'original', 'user', 'auto' or "
                  "None; got 'bogus'")
CLASS_SIZE = re.escape('`class_size` maps a class to a number of samples (an int, 0 or '
                       'more), "all" or "any"; class 0 has ')
METHOD = re.escape("validation_method must be one of cross validation, hold-out "
                   "validation, seq-dependent validation; got 'k-fold'") + "$"

SUPERVISED = ["DTC", "DTR", "LG", "LR"]
NO_TARGET_FOR = re.escape("update_targets got no target for the samples ")
NO_TARGET_HERE = "has no target: update_targets applies to the services built with one"
TEXT_LABEL = re.escape("update_targets got the label 'cat' for sample 4: the service's "
                       "labels are numbers (classes [0, 1])")

# (case, services, call on a built and fitted service, error, message)
CASES = [
    ("update_targets, NaN", SUPERVISED,
     lambda s: s.update_targets([2, 4, 6], [1.0, np.nan, 0.0]),
     ValueError, NO_TARGET_FOR + re.escape("[4]: a target may not be missing")),
    ("update_targets, None and an infinity", SUPERVISED,
     lambda s: s.update_targets([2, 4, 6], np.array([None, 1, -np.inf], dtype=object)),
     ValueError, NO_TARGET_FOR + re.escape("[2, 6]")),
    ("update_targets, a text label for number labels", CLASSIFIERS,
     lambda s: s.update_targets([2, 4], np.array([1, "cat"], dtype=object)),
     ValueError, TEXT_LABEL),
    ("update_targets, a service without a target", ["PCA", "SVD"],
     lambda s: s.update_targets([2], [1.0]), ValueError, NO_TARGET_HERE),
    ("predict, a frame without a column", MODELS,
     lambda s: s.predict(new_rows()[["a", "c"]]),
     ValueError, r"`X` lacks the columns \['b'\]: the service was built on " + FEATURES_TEXT),
    ("predict, a matrix of another width", MODELS, lambda s: s.predict(np.zeros((2, 5))),
     ValueError, "`X` has 5 columns: the service was built on " + FEATURES_TEXT),
    ("predict, one row as a flat array", MODELS, lambda s: s.predict(np.zeros(3)),
     ValueError, r"`X` must be two-dimensional.*shape \(3,\)"),
    ("get_coreset, tree_idx 5", list(SERVICES), lambda s: s.get_coreset(tree_idx=5),
     ValueError, NO_TREE.format(5)),
    # -1 is not the last tree
    ("get_coreset, tree_idx -1", list(SERVICES), lambda s: s.get_coreset(tree_idx=-1),
     ValueError, NO_TREE.format(-1)),
    ("fit, tree_idx 5", MODELS, lambda s: s.fit(tree_idx=5), ValueError, NO_TREE.format(5)),
    ("fit, tree_idx -1", MODELS, lambda s: s.fit(tree_idx=-1), ValueError, NO_TREE.format(-1)),
    ("get_coreset, preprocessing_stage bogus", MODELS,
     lambda s: s.get_coreset(preprocessing_stage="bogus"), ValueError, STAGE),
    ("fit, preprocessing_stage bogus", MODELS,
     lambda s: s.fit(preprocessing_stage="bogus"), ValueError, STAGE),
    ("get_cleaning_samples, a negative class size", CLASSIFIERS,
     lambda s: s.get_cleaning_samples(class_size={0: -5}), ValueError, CLASS_SIZE + "-5"),
    ("get_cleaning_samples, a fractional class size", CLASSIFIERS,
     lambda s: s.get_cleaning_samples(class_size={0: 2.5}), ValueError,
     CLASS_SIZE + re.escape("2.5")),
    ("get_cleaning_samples, a keyword misspelt", CLASSIFIERS,
     lambda s: s.get_cleaning_samples(size=5, class_size={0: "every"}),
     ValueError, CLASS_SIZE + "'every'"),
    ("get_cleaning_samples, a negative size", CLASSIFIERS,
     lambda s: s.get_cleaning_samples(size=-3), ValueError,
     "^`size` needs to be greater than 0$"),
    # A share of the nodes held out: both ends refused, an int taken as a real.
    ("holdout_validate, validation_size 1", MODELS,
     lambda s: s.holdout_validate(validation_size=1), ValueError,
     "^validation_size must lie between 0 and 1, got 1.0$"),
    ("grid_search, validation_size 0", MODELS,
     lambda s: s.grid_search({}, validation_method="hold-out validation",
                             validation_size=0.0),
     ValueError, "^validation_size must lie between 0 and 1, got 0.0$"),
    ("get_hyperparameter_tuning_data, validation_size 1.5", CLASSIFIERS,
     lambda s: s.get_hyperparameter_tuning_data(validation_size=1.5), ValueError,
     "^validation_size must lie between 0 and 1, got 1.5$"),
    ("grid_search, an unknown validation method", MODELS,
     lambda s: s.grid_search({}, validation_method="k-fold"), ValueError, METHOD),
    ("get_hyperparameter_tuning_data, an unknown validation method", CLASSIFIERS,
     lambda s: s.get_hyperparameter_tuning_data(validation_method="k-fold"), ValueError,
     METHOD),
    # Errors that say what to do.
    ("fit, data in place of tree_idx", MODELS,
     lambda s: s.fit(new_rows(), np.zeros(5)), TypeError,
     re.escape("fit() trains on the coresets of the service's tree and takes no data: its "
               "first argument is `tree_idx`, an int, and got DataFrame. Build the tree")),
    ("cross_validate, data in place of tree_idx", ["DTC", "LR"],
     lambda s: s.cross_validate(new_rows().to_numpy()), TypeError,
     re.escape("cross_validate() trains on the coresets of the service's tree")),
    ("get_coreset, a date range without a sequence column", MODELS + ["PCA"],
     lambda s: s.get_coreset(seq_from="2024-01-01", seq_to="2024-02-01"), ValueError,
     "built without one. Declare it as seq_column in data_params"),
    ("predict_proba on a regression service", ["DTR", "LR"],
     lambda s: s.predict_proba(new_rows()), AttributeError,
     r"predict_proba gives class probabilities, and the service's model \(\w+\) predicts "
     r"values, not classes: call predict\(\)"),
    ("load_estimator without tree_idx, nothing saved", CLASSIFIERS,
     lambda s: s.load_estimator("est", "est_preprocessing.json"), AttributeError,
     re.escape("load_estimator needs `tree_idx`: this service has saved no estimator in "
               "this session")),
]


def _unfitted_cases():
    """Calls on a service just constructed: nothing built, nothing fitted."""
    data = rows(50, 2)

    def build_arrays(service, **options):
        target = (data["label"].to_numpy(),) if service.is_supervised else ()
        return service.build(data[["a", "b"]].to_numpy(), *target, **options)

    n_jobs = re.escape("Argument 'n_jobs' has incorrect type (expected int, got str)")
    n_jobs_count = re.escape("`n_jobs` must be a positive number of parallel jobs, or -1 or "
                             "None for the number of CPUs; got ")
    return [
        ("predict before fit", MODELS, lambda s: s.predict(new_rows()),
         ValueError, re.escape("The service has no fitted model yet: call fit() before "
                               "predicting")),
        ("build_from_df, n_jobs 'a'", list(SERVICES),
         lambda s: s.build_from_df(data[FEATURES], n_jobs="a"), TypeError, n_jobs),
        ("build, n_jobs 'a'", list(SERVICES),
         lambda s: build_arrays(s, n_jobs="a"), TypeError, n_jobs),
        ("constructor, chunk_size -7", list(SERVICES),
         lambda s: type(s)(chunk_size=-7, optimized_for="training"), ValueError,
         re.escape("`chunk_size` must be a positive number of rows, 0 (a leaf per "
                   "dataset), -1 (one node over all rows) or None; got -7")),
        # Refused by the constructor, not once the first chunk reaches its leaf.
        ("constructor, a coreset size of no rows", list(SERVICES),
         lambda s: type(s)(data_tuning_params={"coreset_size": [50, 0]},
                           optimized_for="training"), ValueError,
         "^Invalid coreset size: 0$"),
        ("build, verbose text", list(SERVICES),
         lambda s: build_arrays(s, verbose="loud"), TypeError,
         "Argument 'verbose' has incorrect type"),
        ("build_from_df, n_jobs 0", list(SERVICES),
         lambda s: s.build_from_df(data[FEATURES], n_jobs=0), ValueError, n_jobs_count + "0$"),
        ("build, n_jobs -5", list(SERVICES),
         lambda s: build_arrays(s, n_jobs=-5), ValueError, n_jobs_count + "-5$"),
        ("constructor, both goals", list(SERVICES),
         lambda s: type(s)(optimized_for=["training", "cleaning"]), ValueError,
         re.escape("optimized_for names the one goal of a service, got ['cleaning', "
                   "'training']: give \"training\" or \"cleaning\", and build a second")),
        ("build_from_df, a misspelt target column", SUPERVISED,
         lambda s: type(s)(optimized_for="training", data_params={"target": {"name": "lable"}}
                           ).build_from_df(data[FEATURES + ["label"]], verbose=0),
         ValueError, re.escape("The target column 'lable' named in data_params is not in "
                               "the data (did you mean 'label'?)")),
    ]


UNFITTED_CASES = _unfitted_cases()


def _ids(cases):
    return [(case, name) for case, names, *_ in cases for name in names]


@pytest.mark.parametrize("case, name", _ids(CASES), ids=lambda v: v)
def test_bad_input_on_a_fitted_service(fitted, case, name):
    _, _, call, error, message = next(c for c in CASES if c[0] == case)
    service = fitted[name]
    before = service.get_coreset()
    with pytest.raises(error, match=message):
        call(service)
    # A refused call changes nothing.
    after = service.get_coreset()
    for key in ("ind", "y"):
        if key in before:
            np.testing.assert_array_equal(np.asarray(after[key]), np.asarray(before[key]))


@pytest.mark.parametrize("case, name", _ids(UNFITTED_CASES), ids=lambda v: v)
def test_bad_input_on_a_new_service(config, case, name):
    _, _, call, error, message = next(c for c in UNFITTED_CASES if c[0] == case)
    service = make(name)
    with pytest.raises(error, match=message):
        call(service)
    assert not service.trees


@pytest.mark.parametrize("name", list(SERVICES))
def test_a_column_without_any_value(config, name):
    """The build drops a column that holds no value; the fit leaves it out as well, and
    predictions take it whatever it holds. The analytics coreset keeps it, as NaN."""
    data = rows(600, 3)
    data["a"] = np.nan
    service = build(name, data)
    if name == "Analytics":
        X = np.asarray(service.get_coreset()["X"], dtype=object)
        assert X.shape[1] == 3 and pd.isna(X[:, 0]).all()
        return
    service.fit(**SERVICES[name][3])
    frame = new_rows()
    predictions = np.asarray(service.predict(frame))
    assert len(predictions) == 5 and np.isfinite(predictions.astype(np.float64)).all()
    # The column's values have no say.
    np.testing.assert_array_equal(service.predict(frame.assign(a=99.0)), predictions)
    np.testing.assert_array_equal(service.predict(frame.assign(a=np.nan)), predictions)


@pytest.mark.parametrize("name", ["LG", "PCA"])
def test_arrays_with_a_column_without_any_value(config, name):
    """The same from arrays, where no column is named categorical."""
    X = np.random.default_rng(4).normal(size=(600, 3))
    X[:, 1] = np.nan
    service = make(name)
    if SERVICES[name][1]:
        service.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    else:
        service.build(X, verbose=0)
    service.fit()
    assert len(service.predict(np.nan_to_num(X[:4], nan=1.0))) == 4


def _seeded(name):
    cls, target, keywords, _ = SERVICES[name]
    data_params = {"target": {"name": target}} if target else {}
    return cls(data_params=data_params, chunk_size=200, coreset_params={"random_state": 7},
               data_tuning_params={"coreset_size": [50]}, **keywords)


@pytest.mark.parametrize("name", ["DTC", "LR", "PCA"])
def test_an_infinity_is_a_missing_value_on_every_road(config, name):
    """A frame build, an array build, update_features and predict all read an infinite
    cell as a missing one: the same seeded service comes out as with NaN there."""
    target = SERVICES[name][1]
    columns = ["a", "b"] + ([target] if target else [])
    data = rows(400, 5)[columns]
    with_nan, with_inf = data.copy(), data.copy()
    with_nan.loc[[3, 250], "b"] = np.nan
    with_inf.loc[3, "b"], with_inf.loc[250, "b"] = np.inf, -np.inf

    def same(left, right):
        for key in ("ind", "w"):
            np.testing.assert_array_equal(np.asarray(left.get_coreset()[key]),
                                          np.asarray(right.get_coreset()[key]))

    by_nan = _seeded(name).build_from_df(with_nan, verbose=0)
    by_inf = _seeded(name).build_from_df(with_inf, verbose=0)
    same(by_inf, by_nan)
    arrays = with_inf.to_numpy()
    y = (arrays[:, -1],) if target else ()
    same(_seeded(name).build(arrays[:, :2] if target else arrays, *y, verbose=0), by_nan)

    stored = np.asarray(by_nan.get_coreset()["ind"])[:2]
    by_nan.update_features(stored, np.array([[0.5, np.nan], [np.nan, 1.0]]))
    by_inf.update_features(stored, np.array([[0.5, np.inf], [-np.inf, 1.0]]))
    same(by_inf, by_nan)
    if name == "PCA":
        return
    by_nan.fit()
    by_inf.fit()
    frame = pd.DataFrame({"a": [0.1, np.inf, 0.3], "b": [-np.inf, 0.2, 0.4]})
    np.testing.assert_array_equal(by_inf.predict(frame),
                                  by_inf.predict(frame.replace([np.inf, -np.inf], np.nan)))
    np.testing.assert_array_equal(by_inf.predict(frame.to_numpy()), by_inf.predict(frame))


@pytest.mark.parametrize("name", ["DTC", "LR"])
def test_a_build_drops_the_rows_without_target_with_one_warning(config, name):
    target = SERVICES[name][1]
    data = rows(500, 6)[FEATURES + [target]].astype({target: float})
    data.loc[[4, 210, 420], target] = [np.nan, np.inf, np.nan]
    with pytest.warns(UserWarning) as caught:
        service = make(name).build_from_df(data, verbose=0)
    told = [str(w.message) for w in caught if "no target" in str(w.message)]
    assert told == ["3 rows have no target (a missing or infinite value) and were left out "
                    "of the build"]
    counts = service.get_coreset()["n_represents"]
    assert (sum(counts.values()) if isinstance(counts, dict) else counts) == 497


@pytest.mark.parametrize("n_jobs", [None, -1, 1, 2, 10_000])
def test_n_jobs_is_the_jobs_of_its_call(config, n_jobs, monkeypatch, feed_jobs):
    """None and -1 are the number of CPUs, a count that many jobs within the thread
    limit; the count travels with the call to the chunk feed, and nothing of it stays
    for the next call, on the manager or the pool."""
    from tamblewick import _bridge
    from tamblewick.common import ThreadPoolManager

    monkeypatch.setattr(_bridge, "max_threads", lambda: 3)
    seen = feed_jobs
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=100,
                                   data_params={"target": {"name": "value"}})
    before = ThreadPoolManager().max_workers
    service.build_from_df(rows(400, 0)[FEATURES + ["value"]], n_jobs=n_jobs, verbose=0)
    expected = {None: 3, -1: 3, 1: 1, 2: 2, 10_000: 3}[n_jobs]
    assert set(seen) == {expected}
    assert service.data_manager.n_jobs is None
    assert ThreadPoolManager().max_workers == before
    # Another call without n_jobs takes the default, not this one's.
    seen.clear()
    service.partial_build_from_df(rows(200, 1)[FEATURES + ["value"]], verbose=0)
    assert set(seen) == {3}


def test_every_n_jobs_refuses_a_count_of_no_workers(fitted):
    message = "`n_jobs` must be a positive number of parallel jobs"
    with pytest.raises(ValueError, match=message):
        fitted["LG"].get_estimator(n_jobs=0)
    with pytest.raises(ValueError, match=message):
        fitted["DTC"].grid_search({"n_estimators": [2, 3]}, n_jobs=-2)
