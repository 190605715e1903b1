"""The plain coreset service as a user runs it: build from a DataFrame and from a CSV
file, take the coreset, fit, predict, save, and load in a new interpreter."""

import importlib
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

SERVICE_MODULE = '''
from sklearn.linear_model import LogisticRegression

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services.common import CoresetParamsLG
from tamblewick.services.coreset._base import CoresetService


class PlainLG(CoresetService):
    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression
    _is_supervised = True
    is_classification = True
'''

LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from plain_service import PlainLG

service = PlainLG.load(sys.argv[1])
held_out = pd.read_csv(sys.argv[2])
idx, w = service.get_coreset()
print(json.dumps({"idx": np.asarray(idx).tolist(), "w": np.asarray(w).tolist(),
                  "predictions": service.predict(held_out.to_numpy()).tolist(),
                  "rows": service._get_coreset_internal()["X"].tolist()}))
'''

FEATURES = ["a", "b", "c", "colour"]
DATA_PARAMS = {"target": {"name": "label"}}


@pytest.fixture
def plain(isolated_config, monkeypatch):
    modules = isolated_config.tmp / "modules"
    modules.mkdir()
    (modules / "plain_service.py").write_text(SERVICE_MODULE)
    (modules / "loader.py").write_text(LOADER)
    monkeypatch.syspath_prepend(str(modules))
    sys.modules.pop("plain_service", None)
    yield importlib.import_module("plain_service")
    sys.modules.pop("plain_service", None)


def rows(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    logit = 2 * frame["a"] - frame["b"] + (frame["colour"] == "red")
    frame["label"] = (logit + rng.logistic(size=n) > 0).astype(int)
    return frame


def test_a_user_run_from_a_frame_and_from_a_file(plain, isolated_config):
    data = rows(3000, 0)
    held_out = rows(200, 1)[FEATURES]
    csv = isolated_config.tmp / "rows.csv"
    data.to_csv(csv, index=False)

    from_frame = plain.PlainLG(data_params=DATA_PARAMS, coreset_size=150)
    from_frame.build_from_df(data)
    from_file = plain.PlainLG(data_params=DATA_PARAMS, coreset_size=150)
    from_file.build_from_file(csv, reader_kwargs={"chunksize": 1000})
    for service in (from_frame, from_file):
        idx, w = service.get_coreset()
        # Repeated draws of a row are one entry with their summed weight.
        assert 140 <= len(idx) <= 150 and len(np.unique(idx)) == len(idx) == len(w)
        assert np.all(w > 0) and abs(w.sum() - 3000) < 600
    # The two roads give the text column the same codes; held-out rows use them too.
    codes = from_frame.data_manager.data_params_internal.categories_["colour"]
    assert from_file.data_manager.data_params_internal.categories_["colour"] == codes
    held_out["colour"] = held_out["colour"].map({v: i for i, v in enumerate(codes)})

    from_frame.fit()
    predictions = from_frame.predict(held_out.to_numpy())
    # The model is trained on the rows encoded as a tree service encodes them (the
    # text column one-hot), and new rows are encoded the same way.
    assert from_frame.model.n_features_in_ == 3 + 3
    assert (predictions == rows(200, 1)["label"].to_numpy()).mean() > 0.7
    assert from_frame.predict_proba(held_out.to_numpy()).shape == (200, 2)
    saves = isolated_config.tmp / "saves"
    saved = from_frame.save(saves)
    assert {"coreset.json", "model.pickle", "service_params.json"} <= set(os.listdir(saved))
    assert json.loads(open(os.path.join(saved, "service_params.json")).read())[
        "tree_params"] == []
    assert json.load(open(os.path.join(saved, "coreset.json")))["coreset_cls"] == "CoresetLG"

    held_out_csv = isolated_config.tmp / "held_out.csv"
    held_out.to_csv(held_out_csv, index=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(isolated_config.tmp / "modules")] + sys.path[1:]))
    run = subprocess.run([sys.executable, str(isolated_config.tmp / "modules" / "loader.py"),
                          str(saves), str(held_out_csv)], cwd=isolated_config.cwd, env=env,
                         capture_output=True, text=True, timeout=300, check=True)
    loaded = json.loads(run.stdout.strip().splitlines()[-1])
    idx, w = from_frame.get_coreset()
    assert loaded["idx"] == idx.tolist() and np.allclose(loaded["w"], w)
    assert loaded["predictions"] == predictions.tolist()
    assert np.allclose(loaded["rows"], from_frame._get_coreset_internal()["X"])


def test_rows_without_the_named_target_keep_no_coreset(plain, isolated_config):
    data = rows(100, 2).drop(columns="label")
    csv = isolated_config.tmp / "no_target.csv"
    data.to_csv(csv, index=False)
    for build in (lambda s: s.build_from_df(data), lambda s: s.build_from_file(csv)):
        service = plain.PlainLG(data_params=DATA_PARAMS, coreset_size=10)
        with pytest.raises(ValueError, match=r"Missing target \(y\)"):
            build(service)
        assert service.coreset is None
        with pytest.raises(ValueError, match="no coreset"):
            service.get_coreset()


def test_array_builds_and_class_weights(plain, isolated_config):
    data = rows(500, 3)
    X = data[["a", "b", "c"]].to_numpy()
    y = data["label"].to_numpy()
    service = plain.PlainLG(coreset_size=0.1, coreset_params={"class_weight": {1: 2.0}})
    service.build(X, y)
    idx, w = service.get_coreset()
    coreset = service._get_coreset_internal(inverse_class_weight=True)
    assert np.allclose(coreset["w"], w / np.where(y[idx] == 1, 2.0, 1.0))
    assert np.array_equal(coreset["X"], X[idx])
    with pytest.raises(ValueError, match="`coreset_size` must be given"):
        plain.PlainLG().build(X, y)


def test_the_coreset_file_holds_no_pickle(plain, isolated_config):
    service = plain.PlainLG(coreset_size=20)
    data = rows(200, 4)
    service.build(data[["a", "b"]].to_numpy(), data["label"].to_numpy())
    saved = service.save(isolated_config.tmp / "saves")
    text = open(os.path.join(saved, "coreset.json")).read()
    assert json.loads(text)["state"]["idxs"] == service.get_coreset()[0].tolist()
    # A coreset of another class is refused, not turned into this one.
    from tamblewick.core.coreset import CoresetDTC

    other = type("PlainDTC", (plain.PlainLG,), {"coreset_cls": CoresetDTC})
    with pytest.raises(ValueError, match="The saved coreset is a CoresetLG"):
        other.load(saved)
    # So is the file edited after the save.
    state = json.loads(text)
    state["coreset_cls"] = "CoresetDTC"
    open(os.path.join(saved, "coreset.json"), "w").write(json.dumps(state))
    with pytest.raises(ValueError, match="coreset.json has changed since the save"):
        plain.PlainLG.load(isolated_config.tmp / "saves")


def test_held_out_rows_are_predicted_better_than_chance(plain):
    data = rows(2000, 5)
    service = plain.PlainLG(data_params=DATA_PARAMS, coreset_size=200)
    service.build_from_df(data)
    service.fit()
    codes = service.data_manager.data_params_internal.categories_["colour"]
    test = rows(500, 6)
    test["colour"] = test["colour"].map({v: i for i, v in enumerate(codes)})
    accuracy = (service.predict(test[FEATURES].to_numpy()) == test["label"]).mean()
    assert accuracy > 0.75
