"""A tree service as a user runs it, on each kind of data manager: build from a DataFrame
with missing values, from a CSV file and from arrays, take the top-level coreset, fit,
predict, extend with a partial build, remove, update and filter samples, save (also to
cloud storage), and load in a new interpreter."""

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
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin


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

held_out = pd.read_csv(sys.argv[1])
out = []
for saves in sys.argv[2:]:
    service = TreeLG.load(saves)
    coreset = service.get_coreset()
    X = held_out
    if service.data_manager.data_params.features is None:  # built from arrays
        X = held_out[["a", "b", "c"]].to_numpy()
    out.append({"manager": type(service.data_manager).__name__,
                "ind": np.asarray(coreset["ind"]).tolist(),
                "w": np.asarray(coreset["w"]).tolist(),
                "predictions": service.predict(X).tolist()})
print(json.dumps(out))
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


def rows(n, seed, missing=False):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["colour"] = rng.choice(["red", "green", "blue"], n)
    logit = 2 * frame["a"] - frame["b"] + (frame["colour"] == "red")
    frame["label"] = (logit + rng.logistic(size=n) > 0).astype(int)
    if missing:
        frame.loc[rng.random(n) < 0.03, "a"] = np.nan
        frame.loc[rng.random(n) < 0.03, "colour"] = None
    return frame


def _total(n_rep):
    return sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep


def arrays(frame):
    """The numeric features and the target of `frame` as plain NumPy arrays."""
    return np.array(frame[["a", "b", "c"]]), np.array(frame["label"])


def make(svc, data_manager=None, data_params=DATA_PARAMS):
    return svc.TreeLG(data_params=data_params, chunk_size=1000, data_manager=data_manager,
                      data_tuning_params={"coreset_size": [100]})


def load_in_a_new_interpreter(isolated_config, held_out, *saves):
    """What a new interpreter loads from each of the `saves` directories: its manager's
    class, its coreset's indices and weights, its predictions on `held_out`."""
    held_out_csv = isolated_config.tmp / "held_out.csv"
    held_out.to_csv(held_out_csv, index=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(isolated_config.tmp / "modules")] + sys.path[1:]))
    run = subprocess.run([sys.executable, str(isolated_config.tmp / "modules" / "loader.py"),
                          str(held_out_csv), *map(str, saves)], cwd=isolated_config.cwd,
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def assert_loaded_as_saved(loaded, service, predictions):
    coreset = service.get_coreset()
    assert loaded["manager"] == type(service.data_manager).__name__
    assert loaded["ind"] == np.asarray(coreset["ind"]).tolist()
    assert np.allclose(loaded["w"], coreset["w"])
    assert loaded["predictions"] == np.asarray(predictions).tolist()


def stored_rows(service, indices):
    """The stored features and targets of `indices`, in that order."""
    found = service.data_manager.get_by_index(np.asarray(indices))
    order = [list(found.ind).index(i) for i in indices]
    return np.asarray(found.X)[order], np.asarray(found.y)[order]


def test_a_user_run_from_a_frame_a_file_and_arrays(svc, isolated_config, new_manager):
    data = rows(10_000, 0, missing=True)
    held_out = rows(300, 1)[FEATURES]
    csv = isolated_config.tmp / "rows.csv"
    data.to_csv(csv, index=False)

    from_frame = make(svc, new_manager()).build_from_df(data, verbose=0)
    from_file = make(svc, new_manager()).build_from_file(str(csv), verbose=0)
    numbers = rows(10_000, 3)
    from_arrays = make(svc, new_manager(), data_params=None).build(*arrays(numbers),
                                                                   verbose=0)
    for service in (from_frame, from_file, from_arrays):
        coreset = service.get_coreset()
        assert KEYS <= set(coreset)
        assert len(coreset["ind"]) == len(coreset["w"]) == len(coreset["y"]) > 0
        assert abs(_total(coreset["n_represents"]) - 10_000) < 1e-6
        assert np.isin(coreset["ind"], service.data_manager.get_by_index(coreset["ind"]).ind).all()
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

    from_frame.partial_build_from_df(rows(2_500, 2, missing=True), verbose=0)
    assert abs(sum(_total(v) for v in from_frame._get_tree_heads().values()) - 12_500) < 1e-6
    from_frame.fit()
    predictions = from_frame.predict(held_out)

    # Built from arrays, the target is kept through every change of the stored rows.
    more = rows(2_500, 4)
    from_arrays.partial_build(*arrays(more), verbose=0)
    assert abs(sum(_total(v) for v in from_arrays._get_tree_heads().values()) - 12_500) < 1e-6
    kept = [int(i) for i in from_arrays.get_coreset()["ind"]]
    from_arrays.remove_samples(kept[:5])
    assert not set(kept[:5]) & set(np.asarray(from_arrays.get_coreset()["ind"]).tolist())
    _, targets = stored_rows(from_arrays, kept[5:9])
    from_arrays.update_targets(kept[5:7], [1, 0])
    from_arrays.update_features(kept[7:9], [[9.0, 9.0, 9.0], [8.0, 8.0, 8.0]])
    X, y = stored_rows(from_arrays, kept[5:9])
    assert y.tolist() == [1, 0] + targets[2:].tolist()
    assert X[2:].tolist() == [[9.0, 9.0, 9.0], [8.0, 8.0, 8.0]]
    from_arrays.filter_out_samples(lambda ind, X, y, props: ind[X[:, 0] > 1.5])
    left = from_arrays.get_coreset()
    assert len(left["ind"]) > 0 and (np.asarray(left["X"])[:, 0] <= 1.5).all()
    assert len(left["y"]) == len(left["ind"])
    from_arrays.fit()
    arrays_predictions = from_arrays.predict(held_out[["a", "b", "c"]].to_numpy())
    assert (arrays_predictions == rows(300, 1)["label"].to_numpy()).mean() > 0.6

    saves = isolated_config.tmp / "saves"
    saved = from_frame.save(str(saves))
    from_arrays.save(str(isolated_config.tmp / "array_saves"))
    frame_loaded, arrays_loaded = load_in_a_new_interpreter(
        isolated_config, held_out, saves, isolated_config.tmp / "array_saves")
    assert_loaded_as_saved(frame_loaded, from_frame, predictions)
    assert_loaded_as_saved(arrays_loaded, from_arrays, arrays_predictions)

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


def test_a_save_in_cloud_storage_loads_in_a_new_interpreter(svc, isolated_config, s3_env,
                                                             new_manager):
    service = make(svc, new_manager()).build_from_df(rows(3_000, 9, missing=True), verbose=0)
    service.fit()
    held_out = rows(200, 10)[FEATURES]
    saved = service.save("s3://bkt/saves")
    assert saved.startswith("s3://bkt/saves/")
    loaded, = load_in_a_new_interpreter(isolated_config, held_out, "s3://bkt/saves")
    assert_loaded_as_saved(loaded, service, service.predict(held_out))
