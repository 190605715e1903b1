"""The two decision-tree services as a user runs them, on the real data manager, tree
and boosters: build from a frame with a text column, take the coreset, fit boosted
models with and without enhancement, predict, cross-validate, save, and load in a
fresh interpreter."""

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

from tamblewick.data.autoprep import preprocess_data_ohe  # noqa: E402
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC  # noqa: E402
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR  # noqa: E402

N = 200_000
FEATURES = ["a", "b", "c", "d", "colour"]
KEYS = {"ind", "X", "y", "w", "n_represents", "features_out", "props"}

LOADER = """
import json, sys
import pandas as pd
from tamblewick.services.coreset_tree.{module} import {cls}

service = {cls}.load(sys.argv[1])
print(type(service.data_manager).__name__)
print(json.dumps(service.predict(pd.read_csv(sys.argv[2])).tolist()))
"""


def rows(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 4)), columns=["a", "b", "c", "d"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    red = (frame["colour"] == "red").to_numpy()
    logit = 2 * frame["a"] - frame["b"] + frame["c"] * frame["d"] + 1.5 * red
    frame["label"] = (logit + rng.logistic(size=n) > 0).astype(int)
    frame["target"] = (3 * frame["a"] + np.sin(2 * frame["b"]) + 2 * red
                       + 0.3 * rng.normal(size=n))
    return frame


CASES = {
    "dtc": dict(cls=CoresetTreeServiceDTC, target="label", drop="target", keywords={},
                models=(xgboost.XGBClassifier, lightgbm.LGBMClassifier)),
    "dtr": dict(cls=CoresetTreeServiceDTR, target="target", drop="label",
                keywords={"optimized_for": "training"},
                models=(xgboost.XGBRegressor, lightgbm.LGBMRegressor)),
}


def quality(case, predictions, held_out):
    truth = held_out[case["target"]].to_numpy()
    if case["target"] == "label":
        return (np.asarray(predictions) == truth).mean()  # accuracy
    return 1 - ((np.asarray(predictions) - truth) ** 2).mean() / truth.var()  # R^2


def make(case, **extra):
    return case["cls"](data_params={"target": {"name": case["target"]}}, chunk_size=20_000,
                       chunk_sample_ratio=0.1, data_tuning_params={"coreset_size": [2_000]},
                       **case["keywords"], **extra)


@pytest.mark.parametrize("name", CASES)
def test_a_user_run(name, isolated_config, new_manager):
    case = CASES[name]
    held_out = rows(2_000, 1)
    service = make(case, data_manager=new_manager()).build_from_df(
        rows(N, 0).drop(columns=case["drop"]), verbose=0)

    coreset = service.get_coreset()
    assert KEYS <= set(coreset)
    assert 0 < len(coreset["ind"]) == len(coreset["w"]) == len(coreset["y"]) < N
    n_rep = coreset["n_represents"]
    assert (sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep) == pytest.approx(N)
    assert list(service.get_coreset(as_df=True)["X"].columns) == FEATURES
    with pytest.raises(TypeError, match="tree_idx"):
        service.get_coreset(tree_idx=True)

    # The service's own default: the first booster installed.
    assert service.model_cls is case["models"][0]
    features = held_out[FEATURES]
    for model_cls in case["models"]:
        for enhancement in (0, 3):
            model = model_cls(n_estimators=30, max_depth=4)
            service.fit(model=model, enhancement=enhancement)
            assert service.model is not model and type(service.model) is model_cls
            assert (service.fit_params["resample"], service.fit_params["refine"]) == (
                (enhancement == 3,) * 2)
            score = quality(case, service.predict(features), held_out)
            assert score > (0.75 if name == "dtc" else 0.8), (model_cls, enhancement, score)

    scores = service.cross_validate(enhancement=1, n_estimators=20)
    assert len(scores) == 5 and all(np.isfinite(scores))

    predictions = service.predict(features)
    saves = isolated_config.tmp / "saves"
    service.save(str(saves))
    held_out_csv = isolated_config.tmp / "held_out.csv"
    features.to_csv(held_out_csv, index=False)
    loader = isolated_config.tmp / "loader.py"
    loader.write_text(LOADER.format(module=name, cls=case["cls"].__name__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    run = subprocess.run([sys.executable, str(loader), str(saves), str(held_out_csv)],
                         cwd=isolated_config.cwd, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    manager, loaded = run.stdout.strip().splitlines()[-2:]
    assert manager == type(service.data_manager).__name__
    assert np.allclose(json.loads(loaded), predictions)


def test_dtc_built_with_estimation_gives_an_estimator(isolated_config):
    case = CASES["dtc"]
    service = make(case, build_w_estimation=True)
    service.build_from_df(rows(N, 2).drop(columns="target"), verbose=0)
    assert service.tree.build_w_estimation is True
    estimator, pp = service.get_estimator(return_preprocessing=True)
    new = rows(500, 3)
    # New rows are scored as the tree encoded its own: the text column one-hot.
    X = preprocess_data_ohe(
        new[FEATURES], ohe_used_categories=pp["ohe_used_categories"]["order"],
        te_used_categories=pp["te_used_categories"]["order"],
        missing_values=pp["missing_values"]["features"],
        removed_columns=pp["missing_values"].get("removed_features", []),
        columns_given_as_index=True)
    assert X.shape == (500, 4 + 3)
    scores = np.asarray(estimator.estimate(X.to_numpy(np.float32), new["label"].to_numpy()))
    assert scores.shape == (500,) and np.all(np.isfinite(scores)) and np.all(scores > 0)
