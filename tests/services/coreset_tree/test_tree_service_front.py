"""A tree service as a user runs it: build from a DataFrame and from a CSV file, take
the top-level coreset, fit, predict, extend with a partial build, save, and load in a
new interpreter."""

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
from tamblewick.services.common import CoresetParamsLG, DataTuningParamsClassification
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin)


class TreeLG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
             CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression
'''

LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from tree_service import TreeLG

service = TreeLG.load(sys.argv[1])
held_out = pd.read_csv(sys.argv[2])
coreset = service.get_coreset()
print(json.dumps({"ind": np.asarray(coreset["ind"]).tolist(),
                  "w": np.asarray(coreset["w"]).tolist(),
                  "predictions": service.predict(held_out).tolist()}))
'''

FEATURES = ["a", "b", "c", "colour"]
DATA_PARAMS = {"target": {"name": "label"}}
KEYS = {"ind", "X", "y", "w", "n_represents", "features_out", "props"}


@pytest.fixture
def svc(isolated_config, monkeypatch):
    modules = isolated_config.tmp / "modules"
    modules.mkdir()
    (modules / "tree_service.py").write_text(SERVICE_MODULE)
    (modules / "loader.py").write_text(LOADER)
    monkeypatch.syspath_prepend(str(modules))
    sys.modules.pop("tree_service", None)
    yield importlib.import_module("tree_service")
    sys.modules.pop("tree_service", None)


def rows(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    logit = 2 * frame["a"] - frame["b"] + (frame["colour"] == "red")
    frame["label"] = (logit + rng.logistic(size=n) > 0).astype(int)
    return frame


def _total(n_rep):
    return sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep


def make(svc):
    return svc.TreeLG(data_params=DATA_PARAMS, chunk_size=1000,
                      data_tuning_params={"coreset_size": [100]})


def test_a_user_run_from_a_frame_and_from_a_file(svc, isolated_config):
    data = rows(10_000, 0)
    held_out = rows(300, 1)[FEATURES]
    csv = isolated_config.tmp / "rows.csv"
    data.to_csv(csv, index=False)

    from_frame = make(svc).build_from_df(data, verbose=0)
    from_file = make(svc).build_from_file(str(csv), verbose=0)
    for service in (from_frame, from_file):
        coreset = service.get_coreset()
        assert KEYS <= set(coreset)
        assert len(coreset["ind"]) == len(coreset["w"]) == len(coreset["y"]) > 0
        assert abs(_total(coreset["n_represents"]) - 10_000) < 1e-6
    with pytest.raises(ValueError, match="only once"):
        from_frame.build_from_df(data)

    from_frame.fit()
    # The text column reaches the model one-hot encoded: three numbers and three colours.
    assert from_frame.model.n_features_in_ == 6
    predictions = from_frame.predict(held_out)
    truth = rows(300, 1)["label"].to_numpy()
    assert (predictions == truth).mean() > 0.7

    # A frame without the target changes nothing.
    before = from_frame.get_coreset()
    heads = from_frame._get_tree_heads()
    with pytest.raises(ValueError):
        from_frame.partial_build_from_df(rows(500, 5).drop(columns="label"))
    assert from_frame._get_tree_heads() == heads
    assert np.array_equal(from_frame.get_coreset()["ind"], before["ind"])

    from_frame.partial_build_from_df(rows(2_500, 2), verbose=0)
    assert abs(sum(_total(v) for v in from_frame._get_tree_heads().values()) - 12_500) < 1e-6
    from_frame.fit()
    predictions = from_frame.predict(held_out)

    saves = isolated_config.tmp / "saves"
    saved = from_frame.save(str(saves))
    held_out_csv = isolated_config.tmp / "held_out.csv"
    held_out.to_csv(held_out_csv, index=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(isolated_config.tmp / "modules")] + sys.path[1:]))
    run = subprocess.run([sys.executable, str(isolated_config.tmp / "modules" / "loader.py"),
                          str(saves), str(held_out_csv)], cwd=isolated_config.cwd, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    loaded = json.loads(run.stdout.strip().splitlines()[-1])
    coreset = from_frame.get_coreset()
    assert loaded["ind"] == np.asarray(coreset["ind"]).tolist()
    assert np.allclose(loaded["w"], coreset["w"])
    assert loaded["predictions"] == predictions.tolist()

    # One changed byte in the saved model is refused at load.
    model_file = os.path.join(saved, "model.pickle")
    raw = bytearray(open(model_file, "rb").read())
    raw[len(raw) // 2] ^= 1
    open(model_file, "wb").write(bytes(raw))
    with pytest.raises(ValueError, match="model.pickle has changed since the save"):
        svc.TreeLG.load(str(saves))


def test_get_coreset_save_path_writes_the_returned_coreset(svc, isolated_config):
    service = make(svc).build_from_df(rows(3_000, 3), verbose=0)
    path = isolated_config.tmp / "coreset.csv"
    coreset = service.get_coreset(save_path=str(path))
    saved = pd.read_csv(path)
    assert saved["w"].tolist() == pytest.approx(np.asarray(coreset["w"]).tolist())
    with pytest.raises(ValueError, match="not been built"):
        make(svc).get_coreset()


class RecordingTree:
    def __init__(self):
        self.calls = []

    def is_empty(self):
        return False

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return name == "is_dirty"
        return record


def test_updates_reach_every_tree(svc):
    service = make(svc).build_from_df(rows(2_000, 4), verbose=0)
    first, second = (int(i) for i in service.get_coreset()["ind"][:2])
    stored = service.data_manager.get_by_index(np.array([first, second]))
    service.trees = [RecordingTree(), RecordingTree()]
    service.update_targets([3], [1])
    service.remove_samples([4], force_do_nothing=True)
    assert service.is_dirty() is True
    # Two of the four columns given: the others come from the stored rows.
    service.update_features(np.array([second, first]), np.array([[9.0, 8.0], [7.0, 6.0]]),
                            feature_names=["b", "c"])
    for tree in service.trees:
        names = [call[0] for call in tree.calls]
        assert names == ["update_targets", "remove_samples", "is_dirty", "update_features"]
        _, (indices, X, feature_names), _ = tree.calls[-1]
        assert feature_names == FEATURES
        order = {int(i): k for k, i in enumerate(stored.ind)}
        assert np.allclose(X[:, [0, 3]], stored.X[[order[second], order[first]]][:, [0, 3]])
        assert np.allclose(X[:, 1:3], [[9.0, 8.0], [7.0, 6.0]])
    with pytest.raises(ValueError, match="not stored"):
        service.update_features([10**9], [[1.0]], feature_names=["a"])


def test_insights_build_nothing(svc, isolated_config):
    data = rows(5_000, 6)
    csv = isolated_config.tmp / "insights.csv"
    data.to_csv(csv, index=False)
    service = make(svc)
    for insights in (service.build_from_df_insights(data),
                     service.build_from_file_insights(str(csv)),
                     service.build_insights(data[["a", "b", "c"]].to_numpy(),
                                            data["label"].to_numpy())):
        assert insights["n_instances"] == 5_000 and insights["n_chunks"] == 5
        assert insights["chunk_size"] == 1000 and insights["n_classes"] == 2
        assert insights["coreset_size"]["training"] == 100
    assert service.trees == [] and service.data_manager.data_params_internal.max_index_ is None


def test_print_and_plot_every_tree(svc, isolated_config, capsys):
    service = svc.TreeLG(data_params=DATA_PARAMS, chunk_size=1000,
                         data_tuning_params={"coreset_size": [50, 100]})
    service.build_from_df(rows(3_000, 7), verbose=0)
    assert len(service.trees) == 2
    capsys.readouterr()
    service.print()
    assert capsys.readouterr().out.strip()
    service.trees = [RecordingTree(), RecordingTree()]
    service.plot("out", "tree")
    assert [t.calls[-1][1] for t in service.trees] == [("out", "tree"), ("out", "tree_1")]


def test_removed_samples_leave_the_coreset(svc):
    service = make(svc).build_from_df(rows(3_000, 8), verbose=0)
    gone = [int(i) for i in service.get_coreset()["ind"][:5]]
    service.remove_samples(gone)
    assert not set(gone) & set(np.asarray(service.get_coreset()["ind"]).tolist())
