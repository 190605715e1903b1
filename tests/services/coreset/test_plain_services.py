"""The plain model services: their wiring, the inverse class weighting of the
classification services, the decision-tree model choice, the seeded k-means fit, and a
user's run of every one of them (build from a frame, coreset, fit, predict, save, and
load in a new interpreter)."""

import collections
import json
import os
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from tamblewick.core.coreset import (
    CoresetDTC,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetReg,
    CoresetSVD,
)
from tamblewick.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from tamblewick.services import helpers
from tamblewick.services.common import (
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from tamblewick.services.coreset import algs
from tamblewick.services.coreset._base import CoresetService


@pytest.mark.parametrize("cls, coreset_cls, params_cls, model_cls, supervised, classification", [
    (algs.CoresetServiceSVD, CoresetSVD, CoresetParamsSVD, WSVD, False, False),
    (algs.CoresetServiceLG, CoresetLG, CoresetParamsLG, LogisticRegression, True, True),
    (algs.CoresetServiceDTC, CoresetDTC, CoresetParamsDTC, None, True, True),
    (algs.CoresetServicePCA, CoresetPCA, CoresetParamsPCA, WPCA, False, False),
    (algs.CoresetServiceKMeans, CoresetKMeans, CoresetParamsKMeans, KMeans, False, False),
    (algs.CoresetServiceLR, CoresetReg, CoresetParamsLR, LinearRegression, True, False),
])
def test_wiring(isolated_config, cls, coreset_cls, params_cls, model_cls, supervised,
                classification):
    service = cls()
    assert (service.coreset_cls, service.coreset_params_cls) == (coreset_cls, params_cls)
    assert (service.is_supervised, service.is_classification) == (supervised, classification)
    assert isinstance(service.coreset_params, params_cls)
    if model_cls is not None:
        assert service.model_cls is model_cls
    assert issubclass(cls, CoresetService)


# --- inverse class weighting ------------------------------------------------------------


@pytest.fixture
def three_rows(isolated_config, monkeypatch):
    """An LG service whose front returns weights 4, 4, 3 for rows of classes A, B, C."""
    front_weights = np.array([4.0, 4.0, 3.0])
    idxs = np.array([2, 0, 1])
    monkeypatch.setattr(CoresetService, "get_coreset",
                        lambda self: (idxs, front_weights))

    def make(class_weight):
        service = algs.CoresetServiceLG(coreset_params={"class_weight": class_weight})
        # Positions 2, 0, 1 of the data hold A, B, C; the labels are not the codes.
        service.coreset = types.SimpleNamespace(
            y_encoded=np.array([2, 0, 1]),
            _decode_classes=lambda codes: np.array(["A", "B", "C"])[(np.asarray(codes) + 2) % 3])
        return service
    make.idxs, make.front_weights = idxs, front_weights
    return make


@pytest.mark.parametrize("class_weight, call, expected", [
    ({"A": 0.5, "B": 2.0}, {}, [8.0, 2.0, 3.0]),
    ({"A": 0.5, "B": 2.0}, {"inverse_class_weight": False}, [4.0, 4.0, 3.0]),
    ({"A": 0.5, "B": 2.0}, {"inverse_class_weight": 0}, [4.0, 4.0, 3.0]),
    ({"A": 0.5, "B": 2.0}, {"inverse_class_weight": ""}, [4.0, 4.0, 3.0]),
    ({"A": 0.5, "B": 2.0}, {"inverse_class_weight": "yes"}, [8.0, 2.0, 3.0]),
    # A class weighted 0 keeps its rows' weights instead of turning them into inf.
    ({"A": 0.0, "B": 2.0}, {}, [4.0, 2.0, 3.0]),
    # Looked up by the caller's labels: keys that are the codes do not apply.
    ({0: 0.5, 1: 2.0}, {}, [4.0, 4.0, 3.0]),
])
def test_inverse_class_weight(three_rows, class_weight, call, expected):
    service = three_rows(class_weight)
    idxs, weights = service.get_coreset(**call)
    assert idxs is three_rows.idxs
    assert np.asarray(weights).tolist() == expected
    assert three_rows.front_weights.tolist() == [4.0, 4.0, 3.0]


@pytest.mark.parametrize("inverse", [True, False])
def test_without_class_weights_the_pair_is_the_fronts(three_rows, inverse):
    idxs, weights = three_rows(None).get_coreset(inverse)
    assert idxs is three_rows.idxs and weights is three_rows.front_weights


def test_class_weights_divided_out_of_a_real_coreset(isolated_config):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 3))
    y = np.where(X[:, 0] > 0.5, "rare", "common")
    service = algs.CoresetServiceLG(coreset_size=60,
                                    coreset_params={"class_weight": {"rare": 4.0}})
    service.build(X, y)
    idxs, inverted = service.get_coreset()
    _, kept = service.get_coreset(inverse_class_weight=False)
    np.testing.assert_allclose(inverted, kept / np.where(y[idxs] == "rare", 4.0, 1.0))


# --- decision-tree model class ----------------------------------------------------------


@pytest.fixture
def front_calls(monkeypatch):
    calls = []

    def record(self, **kwargs):
        calls.append(kwargs)
    monkeypatch.setattr(CoresetService, "__init__", record)
    return calls


@pytest.mark.parametrize("installed, expected", [
    ({"xgb", "lgb", "catboost"}, "XGBClassifier"),
    ({"lgb", "catboost"}, "LGBMClassifier"),
    ({"catboost"}, "CatBoostClassifier"),
    (set(), "GradientBoostingClassifier"),
])
def test_dtc_model_class_from_installed_libraries(monkeypatch, front_calls, installed, expected):
    stub = types.ModuleType("catboost")
    stub.CatBoostClassifier = type("CatBoostClassifier", (), {})
    monkeypatch.setitem(sys.modules, "catboost", stub)
    for name in ("xgb", "lgb", "catboost"):
        monkeypatch.setattr(helpers, f"is_{name}_installed",
                            lambda name=name: name in installed)
    service = algs.CoresetServiceDTC()
    assert service.model_cls.__name__ == expected
    if not installed:
        assert service.model_cls is GradientBoostingClassifier
    assert front_calls == [dict(data_manager=None, data_params=None, coreset_size=0.05,
                                coreset_params=None, sample_all=None, working_directory=None,
                                cache_dir=None)]


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    ((), {"model_cls": LogisticRegression}),
    ((), {"data_tuning_params": {}}),
])
def test_dtc_constructor_refuses(front_calls, args, kwargs):
    with pytest.raises(TypeError):
        algs.CoresetServiceDTC(*args, **kwargs)
    assert front_calls == []


# --- seeded k-means ---------------------------------------------------------------------


@pytest.fixture
def kmeans(isolated_config):
    rng = np.random.default_rng(3)
    X = np.vstack([rng.normal(loc=c, size=(40, 2)) for c in (-5.0, 0.0, 5.0)])
    w = rng.uniform(0.5, 2.0, len(X))
    return algs.CoresetServiceKMeans(), X, w


@pytest.fixture
def seeding(monkeypatch):
    calls = []

    def spy(**kwargs):
        calls.append(kwargs)
        return kmeans_plusplus_w(**kwargs)
    monkeypatch.setattr(algs, "kmeans_plusplus_w", spy)
    return calls


def test_kmeans_seeds_and_fits_a_new_model(kmeans, seeding):
    service, X, w = kmeans
    model = service._fit_internal(X, None, w, n_clusters=3, random_state=7)
    assert [sorted(call) for call in seeding] == [["X", "n_clusters", "random_state", "w"]]
    assert seeding[0]["n_clusters"] == 3 and seeding[0]["random_state"] == 7
    assert seeding[0]["w"] is w
    expected = kmeans_plusplus_w(X=X, n_clusters=3, w=w, random_state=7)[0]
    params = model.get_params()
    assert (params["n_clusters"], params["n_init"], params["random_state"]) == (3, 1, 7)
    np.testing.assert_array_equal(params["init"], expected)
    assert model.cluster_centers_.shape == (3, 2)
    # One centre per blob: the seeding reached the fit.
    assert sorted(np.round(model.cluster_centers_[:, 0] / 5).astype(int)) == [-1, 0, 1]


@pytest.mark.parametrize("model, expected", [
    (None, KMeans().n_clusters),  # the model class's default
    (KMeans(n_clusters=4), 4),  # the given model's own
])
def test_kmeans_number_of_clusters_without_n_clusters(kmeans, seeding, model, expected):
    service, X, w = kmeans
    fitted = service._fit_internal(X, None, w, model=model)
    assert seeding[0]["n_clusters"] == expected == fitted.cluster_centers_.shape[0]


def test_kmeans_given_model_keeps_its_settings(kmeans, seeding):
    service, X, w = kmeans
    given = KMeans(n_clusters=3, n_init=5, max_iter=50)
    with pytest.warns(RuntimeWarning, match="only one init"):
        fitted = service._fit_internal(X, None, w, model=given, n_clusters=3,
                                       random_state=1, max_iter=10)
    # A clone with the given model's settings gets the seeded centres; the given model
    # stays as the user made it.
    assert fitted is not given and given.init == "k-means++"
    assert (fitted.n_init, fitted.max_iter) == (5, 50) and isinstance(fitted.init, np.ndarray)
    assert seeding[0]["random_state"] == 1


def test_kmeans_init_keyword_is_replaced_by_the_seeded_centres(kmeans, seeding):
    service, X, w = kmeans
    model = service._fit_internal(X, None, w, n_clusters=3, init="random", random_state=2)
    assert isinstance(model.init, np.ndarray) and model.init.shape == (3, 2)


@pytest.mark.parametrize("kwargs, message", [
    ({"sparse_threshold": 0}, r"Argument 'sparse_threshold' has incorrect type "
                              r"\(expected float, got int\)"),
    ({"sparse_threshold": np.float64(0.0)}, "'sparse_threshold'.*got numpy.float64"),
    ({"preprocessing_info": collections.OrderedDict()}, "'preprocessing_info'.*expected dict"),
])
def test_kmeans_refuses(kmeans, seeding, kwargs, message):
    service, X, w = kmeans
    with pytest.raises(TypeError, match=message):
        service._fit_internal(X, None, w, n_clusters=3, **kwargs)
    assert seeding == []  # refused before any work


def test_kmeans_callers_keywords_win_over_the_defaults(isolated_config):
    data = frame(600, 4)[["a", "b", "c"]]
    service = algs.CoresetServiceKMeans(coreset_size=200)
    service.build_from_df(data)
    # scikit-learn runs one initialisation from given centres, and says so.
    with pytest.warns(RuntimeWarning, match="only one init"):
        model = service.fit(n_clusters=5, n_init=3, random_state=0)
    assert (model.n_clusters, model.n_init) == (5, 3)
    assert model.cluster_centers_.shape == (5, 3)


@pytest.mark.parametrize("cls", [algs.CoresetServiceClassification, CoresetService])
def test_a_base_without_a_coreset_class_is_refused(isolated_config, cls):
    with pytest.raises(TypeError, match=f"^{cls.__name__} has no coreset class of its own; "
                                        "use one of .*CoresetServiceLG"):
        cls()


def test_kmeans_accepts_float_and_none_sparse_threshold(kmeans):
    service, X, w = kmeans
    for value in (0.0, None):
        service._fit_internal(X, None, w, n_clusters=2, sparse_threshold=value,
                              preprocessing_info={}, random_state=0)


# --- a user's run -----------------------------------------------------------------------

SUPERVISED = {"CoresetServiceLG": "label", "CoresetServiceDTC": "label",
              "CoresetServiceLR": "value"}
FIT = {"CoresetServiceKMeans": {"n_clusters": 3, "random_state": 0},
       "CoresetServicePCA": {"n_components": 2}, "CoresetServiceSVD": {"k": 2},
       # One thread: a booster spread over a busy machine's cores crawls.
       "CoresetServiceDTC": {"n_estimators": 10, "n_jobs": 1}}

LOADER = '''
import json, sys
import numpy as np
from tamblewick.services.coreset import algs

held_out = np.load(sys.argv[2])
out = {}
for name, path in json.loads(sys.argv[1]).items():
    service = getattr(algs, name).load(path)
    idx, w = service.get_coreset()
    out[name] = {"idx": np.asarray(idx).tolist(), "w": np.asarray(w).tolist(),
                 "predictions": np.asarray(service.predict(held_out)).tolist()}
print(json.dumps(out))
'''


def frame(n, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    data["label"] = (2 * data["a"] - data["b"] + rng.logistic(size=n) > 0).astype(int)
    data["value"] = data["a"] + 3 * data["c"] + rng.normal(scale=0.1, size=n)
    return data


def test_a_user_run_of_every_plain_service(isolated_config):
    data = frame(1500, 0)
    held_out = frame(50, 1)[["a", "b", "c"]].to_numpy()
    saves, expected = {}, {}
    for name in ("CoresetServiceSVD", "CoresetServiceLG", "CoresetServiceDTC",
                 "CoresetServicePCA", "CoresetServiceKMeans", "CoresetServiceLR"):
        target = SUPERVISED.get(name)
        columns = ["a", "b", "c"] + ([target] if target else [])
        kwargs = {"data_params": {"target": {"name": target}}} if target else {}
        if name != "CoresetServiceDTC":
            kwargs["coreset_size"] = 150
        service = getattr(algs, name)(**kwargs)
        service.build_from_df(data[columns])
        idx, w = service.get_coreset()
        assert 0 < len(idx) <= (150 if name != "CoresetServiceDTC" else 75)
        assert np.all(np.asarray(w) > 0)
        model = service.fit(**FIT.get(name, {}))
        assert isinstance(model, service.model_cls)
        predictions = np.asarray(service.predict(held_out))
        if name in ("CoresetServicePCA", "CoresetServiceSVD"):
            assert predictions.shape == (50, 2)  # the projection
        saves[name] = str(isolated_config.tmp / "saves" / name)
        service.save(saves[name])
        expected[name] = {"idx": np.asarray(idx).tolist(), "w": np.asarray(w).tolist(),
                          "predictions": predictions.tolist()}
    # The fitted models are worth their names on the data they came from.
    lr = algs.CoresetServiceLR.load(saves["CoresetServiceLR"])
    assert np.allclose(lr.model.coef_, [1.0, 0.0, 3.0], atol=0.1)

    np.save(isolated_config.tmp / "held_out.npy", held_out)
    loader = isolated_config.tmp / "loader.py"
    loader.write_text(LOADER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    run = subprocess.run([sys.executable, str(loader), json.dumps(saves),
                          str(isolated_config.tmp / "held_out.npy")], cwd=isolated_config.cwd,
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    loaded = json.loads(run.stdout.strip().splitlines()[-1])
    for name, values in expected.items():
        assert loaded[name]["idx"] == values["idx"], name
        np.testing.assert_allclose(loaded[name]["w"], values["w"], err_msg=name)
        np.testing.assert_allclose(loaded[name]["predictions"], values["predictions"],
                                   err_msg=name)


EVERYDAY_LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from tamblewick.services.coreset import algs

held_out = pd.read_csv(sys.argv[2])
out = {name: np.asarray(getattr(algs, name).load(path).predict(held_out)).tolist()
       for name, path in json.loads(sys.argv[1]).items()}
print(json.dumps(out))
'''


def everyday_frame(n, seed):
    """A text column and missing cells in it and in a number column, as users have."""
    data = frame(n, seed)
    rng = np.random.default_rng(seed + 100)
    data["colour"] = rng.choice(["red", "green", "blue"], n).astype(object)
    data.loc[data["colour"] == "red", "value"] += 2.0
    data.loc[::13, "a"] = np.nan
    data.loc[::19, "colour"] = None
    return data


def test_every_plain_service_on_everyday_data(isolated_config, run_in_new_interpreter):
    """Built from a frame with a text column and missing values, each service fits,
    predicts rows given as a frame, and predicts the same after a load in a new
    interpreter."""
    data = everyday_frame(1500, 0)
    features = ["a", "b", "c", "colour"]
    held_out = everyday_frame(40, 1)[features].fillna({"a": 0.0, "colour": "blue"})
    saves, expected = {}, {}
    for name in ("CoresetServiceSVD", "CoresetServiceLG", "CoresetServiceDTC",
                 "CoresetServicePCA", "CoresetServiceKMeans", "CoresetServiceLR"):
        target = SUPERVISED.get(name)
        kwargs = {"data_params": {"target": {"name": target}}} if target else {}
        # Seeded, so the coreset (and the fitted gap below) does not depend on test order.
        service = getattr(algs, name)(coreset_size=150, coreset_params={"random_state": 5},
                                      **kwargs)
        service.build_from_df(data[features + ([target] if target else [])])
        idx, w = service.get_coreset()
        assert 0 < len(idx) <= 150 and np.all(np.asarray(w) > 0)
        service.fit(**FIT.get(name, {}))
        predictions = np.asarray(service.predict(held_out))
        assert len(predictions) == 40
        assert np.isfinite(predictions.astype(np.float64)).all()
        if name == "CoresetServiceLR":
            # The text column reached the model: red rows are 2 higher.
            red = held_out.assign(colour="red")
            gap = np.asarray(service.predict(red)) - np.asarray(
                service.predict(held_out.assign(colour="green")))
            assert np.allclose(gap, 2.0, atol=0.3)
        if name in ("CoresetServiceLG", "CoresetServiceDTC"):
            assert np.asarray(service.predict_proba(held_out)).shape == (40, 2)
        saves[name] = str(isolated_config.tmp / "saves" / name)
        service.save(saves[name])
        expected[name] = predictions.tolist()

    held_out_csv = isolated_config.tmp / "held_out.csv"
    held_out.to_csv(held_out_csv, index=False)
    loaded = run_in_new_interpreter(EVERYDAY_LOADER, json.dumps(saves), str(held_out_csv))
    for name, values in expected.items():
        np.testing.assert_allclose(loaded[name], values, err_msg=name)


def test_plain_predict_refuses_rows_it_cannot_take(isolated_config):
    service = algs.CoresetServiceLR(coreset_size=100,
                                    data_params={"target": {"name": "value"}})
    with pytest.raises(ValueError, match="no fitted model yet"):
        service.predict(frame(5, 1)[["a", "b", "c"]])
    service.build_from_df(frame(600, 0)[["a", "b", "c", "value"]])
    service.fit()
    with pytest.raises(ValueError, match=r"`X` lacks the columns \['c'\]"):
        service.predict(frame(5, 1)[["a", "b"]])
    # An infinity is a missing value, as at the build.
    np.testing.assert_array_equal(service.predict(np.array([[0.0, np.inf, 1.0]])),
                                  service.predict(np.array([[0.0, np.nan, 1.0]])))
