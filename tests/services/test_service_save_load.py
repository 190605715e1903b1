"""Saving and loading a whole service: the saved directory, its parameters file, the
signed model, finding the save to load, and a round trip into a new interpreter."""

import datetime as dt
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

from tamblewick.services import _service_store, _signing

SERVICE_MODULE = textwrap.dedent('''
    import numpy as np
    from sklearn.linear_model import LogisticRegression

    from tamblewick.data import DataManagerSqlite, DataParams, Dataset, FieldRecord, TargetField
    from tamblewick.services._service_foundation import CoresetServiceBase
    from tamblewick.services.common import CoresetParamsLG, DataTuningParamsClassification


    class SavedSvc(CoresetServiceBase):
        _is_supervised = True
        _is_classification = True
        _coreset_params_cls = CoresetParamsLG
        _data_tuning_params_cls = DataTuningParamsClassification
        data_manager_cls = DataManagerSqlite
        model_cls = LogisticRegression
        coreset = None

        def _get_coreset_internal(self, **params):
            return self.coreset

        def _build_internal(self, datasets, **build_params):
            pass


    def stored_rows(service):
        rows = service.data_manager.get_by_index(np.arange(100))
        order = np.argsort(rows.ind)
        return {"ind": rows.ind[order].tolist(), "X": rows.X[order].tolist(),
                "y": rows.y[order].tolist()}


    def data(n=60):
        rng = np.random.default_rng(3)
        X = rng.normal(size=(n, 3)).astype(np.float32)
        y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(np.int64)
        return X, y


    def with_rows(service):
        X, y = data()
        service.data_manager.data_params = DataParams(
            features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y", "int64"))
        service.data_manager.save_selected_samples_async(
            Dataset(np.arange(len(y)), X, y), None, node_id="0")
        service.data_manager.commit()
        return service
''')

LOADER = textwrap.dedent('''
    import json, sys
    from svc_module import SavedSvc, data, stored_rows
    service = SavedSvc._load(sys.argv[1])
    X, _ = data()
    print(json.dumps({
        "predictions": service._predict(X).tolist(),
        "rows": stored_rows(service),
        "tree_params": [type(p).__name__ for p in service.service_params["tree_params"]],
        "class_size": [p.class_size for p in service.service_params["tree_params"]],
        "coreset_params": type(service.coreset_params).__name__,
    }))
''')


@pytest.fixture
def svc_module(isolated_config, monkeypatch):
    path = isolated_config.tmp / "modules"
    path.mkdir()
    (path / "svc_module.py").write_text(SERVICE_MODULE)
    (path / "loader.py").write_text(LOADER)
    monkeypatch.syspath_prepend(str(path))
    import svc_module

    yield svc_module
    sys.modules.pop("svc_module", None)


@pytest.fixture
def service(svc_module):
    return svc_module.SavedSvc(data_tuning_params={"coreset_size": [10]})


class FrozenClock(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2024, 1, 31, 23, 59, 7, tzinfo=tz)


TREES = {"tree_params": [{"sample_params": {"coreset_size": 10, "class_size": {"1": 5}}}]}


def test_a_first_save_and_a_second_in_the_same_second(service, isolated_config, monkeypatch):
    monkeypatch.setattr(_service_store, "datetime", FrozenClock)
    saved = service._save(service_params=TREES)
    assert saved == str(isolated_config.cwd / "savedsvc_20240131_235907")
    names = sorted(os.listdir(saved))
    assert names == sorted(["service_params.json", os.path.basename(service.data_manager.db_file),
                            "manifest.json", "manifest.json.sig"])
    params = json.loads(open(os.path.join(saved, "service_params.json")).read())
    assert list(params) == ["data_manager_schema", "data_manager_cls", "class_params",
                            "tree_params"]
    assert params["data_manager_cls"] == "DataManagerSqlite"
    assert params["class_params"] == {"data_tuning_params": {"coreset_size": [10]},
                                      "coreset_params": None,
                                      "working_directory": str(isolated_config.cwd)}
    (isolated_config.cwd / "savedsvc_20240131_235907" / "mine").write_text("x")
    # Saves of one second get names of their own, each sorting after the one before.
    later = [service._save(service_params=TREES) for _ in range(2)]
    assert later == [saved + "-000000", saved + "-000001"]
    assert "mine" in os.listdir(saved) and not os.path.exists(os.path.join(later[0], "mine"))
    assert not [n for n in os.listdir(isolated_config.cwd) if n.startswith(".savedsvc")]
    assert type(service)._resolve_load_dir(isolated_config.cwd) == later[1]


def test_a_save_whose_name_another_save_takes_meanwhile_gets_another(service, isolated_config,
                                                                     monkeypatch):
    # Both saves stamp the same second, as a slow machine may not.
    monkeypatch.setattr(_service_store, "datetime", FrozenClock)
    target = isolated_config.tmp / "saves"
    taken = []
    write = type(service)._write_saved_service

    def write_while_another_save_lands(self, router, save_dir, *args):
        write(self, router, save_dir, *args)
        if not taken:  # the other save renames its directory into place first
            taken.append(None)
            taken[0] = service._save(target, service_params={"tree_params": ["other"]})

    monkeypatch.setattr(type(service), "_write_saved_service", write_while_another_save_lands)
    mine = service._save(target, service_params=TREES)
    assert mine != taken[0] and os.path.basename(mine).startswith(os.path.basename(taken[0]))
    for path, trees in ((taken[0], ["other"]), (mine, TREES["tree_params"])):
        assert json.loads(open(os.path.join(path, "service_params.json")).read())[
            "tree_params"] == trees
    assert sorted(os.listdir(target)) == sorted(os.path.basename(p) for p in (mine, taken[0]))


def test_override_leaves_one_directory_with_the_second_save_only(service, isolated_config):
    target = isolated_config.tmp / "saves"
    first = service._save(target, "keep", override=True, service_params=TREES)
    (target / "keep" / "stray.txt").write_text("x")
    service.model = "a fitted model"
    second = service._save(target, "keep", override=True, service_params={"tree_params": []})
    assert first == second == str(target / "keep") and os.listdir(target) == ["keep"]
    assert sorted(os.listdir(second))[1:] == ["manifest.json", "manifest.json.sig",
                                              "model.pickle", "model.pickle.sig",
                                              "service_params.json"]
    params = json.loads((target / "keep" / "service_params.json").read_text())
    assert params["tree_params"] == []


@pytest.mark.parametrize("exchange", [True, False], ids=["exchanged", "renamed-aside"])
def test_override_over_a_link_to_a_users_folder_replaces_the_link_only(
        service, isolated_config, monkeypatch, exchange):
    from tamblewick.services import _service_paths

    if not exchange:  # a system without an exchanging rename
        monkeypatch.setattr(_service_paths, "_exchange", lambda first, second: False)
    users = isolated_config.tmp / "users_folder"
    users.mkdir()
    (users / "notes.txt").write_text("mine")
    target = isolated_config.tmp / "saves"
    target.mkdir()
    (target / "keep").symlink_to(users, target_is_directory=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        saved = service._save(target, "keep", override=True, service_params=TREES)
    assert os.listdir(users) == ["notes.txt"]
    assert os.listdir(target) == ["keep"]
    assert not os.path.islink(saved) and "service_params.json" in os.listdir(saved)


@pytest.mark.parametrize("is_tree, kind", [(False, "record"), (True, "goals"), (True, "empty"),
                                           (False, "none")])
def test_coreset_params_are_saved_in_their_json_form(service, isolated_config, is_tree, kind):
    from tamblewick.services.common import CoresetParamsLG

    record = CoresetParamsLG(class_weight={"a": 2.0})
    given, expected = {
        "record": (record, record.to_json()),
        "goals": ({"training": record}, {"training": record.to_json()}),
        "empty": ({}, None),
        "none": (None, None),
    }[kind]
    service.params["coreset_params"] = given
    path = service._save(isolated_config.tmp / "s", "n", override=True, is_tree=is_tree,
                         service_params=TREES)
    written = json.loads(open(os.path.join(path, "service_params.json")).read())
    assert written["class_params"]["coreset_params"] == expected
    assert service.params["coreset_params"] is given  # the service's own params unchanged


@pytest.mark.parametrize("name", ["..", "a/b", "/abs", "s3://bucket/x", "a\\b", "."])
def test_a_name_that_is_not_one_path_component_is_refused(service, isolated_config, name):
    target = isolated_config.tmp / "saves" / "inner"
    target.mkdir(parents=True)
    (target / "data.txt").write_text("keep")
    for call in (lambda: service._save(target, name, override=True, service_params=TREES),
                 lambda: type(service)._load(target, name)):
        with pytest.raises(ValueError, match="one plain path component"):
            call()
    assert os.listdir(target) == ["data.txt"] and os.listdir(target.parent) == ["inner"]


@pytest.mark.parametrize("override", [True, False])
def test_a_name_too_long_for_the_save_is_refused_with_the_usable_length(service, isolated_config,
                                                                        monkeypatch, override):
    monkeypatch.setattr(_service_store, "datetime", FrozenClock)
    target = isolated_config.tmp / "saves"
    with pytest.raises(ValueError, match=r"`name` is too long .* at most (\d+) bytes") as raised:
        service._save(target, "n" * 240, override=override, service_params=TREES)
    assert not target.exists()  # refused before anything is written
    usable = int(re.search(r"may have at most (\d+) bytes", str(raised.value)).group(1))
    with pytest.raises(ValueError, match=f"at most {usable} bytes.* it has {usable + 1}"):
        service._save(target, "é" * ((usable + 1) // 2) + "x" * ((usable + 1) % 2),
                      override=override, service_params=TREES)
    # The longest name it allows saves, three times in the same second, and loads.
    saved = [service._save(target, "n" * usable, override=override, service_params=TREES)
             for _ in range(3)]
    assert type(service)._load(target, "n" * usable).service_params["tree_params"]
    assert not [n for n in os.listdir(target) if n.startswith(".")]
    assert len(set(saved)) == (1 if override else 3)


@pytest.mark.parametrize("service_params, error", [
    ({"class_params": 1}, "multiple values for keyword argument 'class_params'"),
    ({1: "x"}, "keywords must be strings"),
    ({"tree_params": [], "extra": object()}, "not JSON serializable"),
])
def test_a_failing_save_leaves_no_directory(service, isolated_config, service_params, error):
    target = isolated_config.tmp / "saves"
    with pytest.raises(TypeError, match=error):
        service._save(target, service_params=service_params)
    assert not target.exists() or os.listdir(target) == []


def test_resolving_the_save_to_load(svc_module, isolated_config):
    parent = isolated_config.tmp / "saves"
    for entry in ["a.b", "a.b_20240101_120000", "a.b_20240102_0800xy", "a.b_20240103_090000",
                  "axb_20240109_000000", "a.b_2024010_1200"]:
        (parent / entry).mkdir(parents=True)
        (parent / entry / "manifest.json").write_text("{}")
    (parent / "a.b_20240103_090000" / "manifest.json").unlink()  # an incomplete save
    (parent / "a.b_20240105_000000").write_text("a file")
    resolve = svc_module.SavedSvc._resolve_load_dir
    assert resolve(parent, "a.b") == str(parent / "a.b_20240102_0800xy")
    assert resolve(parent, "axb") == str(parent / "axb_20240109_000000")
    assert resolve(parent / "missing", "a.b") == str(parent / "missing" / "a.b")
    assert resolve(parent) == str(parent / "savedsvc")
    # The directory a save returned is that save, whatever its parent holds.
    assert resolve(parent / "axb_20240109_000000") == str(parent / "axb_20240109_000000")
    assert resolve(parent / "a.b_20240103_090000", "a.b") == str(
        parent / "a.b_20240103_090000" / "a.b")


def test_round_trip_in_a_new_interpreter(svc_module, isolated_config, monkeypatch):
    from sklearn.linear_model import LogisticRegression

    from tamblewick.core.coreset.logit_sampler import CoresetLG

    service = svc_module.with_rows(svc_module.SavedSvc(data_tuning_params={"coreset_size": [20]}))
    X, y = svc_module.data()
    lg = CoresetLG(random_state=1)
    lg.build(X, y, coreset_size=20)
    idx, w = lg.get_index_weights()
    service.coreset = {"X": X[idx], "y": y[idx], "w": w}
    model = service._fit(tree_idx=0, model=LogisticRegression())
    saved = service._save(isolated_config.tmp / "saves", service_params=TREES)

    loader = isolated_config.tmp / "modules" / "loader.py"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(loader.parent)] + sys.path[1:] + [os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, str(loader), str(isolated_config.tmp / "saves")],
                         cwd=isolated_config.cwd, env=env, capture_output=True, text=True,
                         timeout=300, check=True)
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result["predictions"] == model.predict(X).tolist()
    assert result["rows"] == svc_module.stored_rows(service)
    assert result["tree_params"] == ["CoresetSampleParamsClassification"]
    assert result["class_size"] == [{"1": 5}]
    assert result["coreset_params"] == "CoresetParamsLG"

    # One changed byte: refused before anything is unpickled.
    pickle_path = os.path.join(saved, "model.pickle")
    data = bytearray(open(pickle_path, "rb").read())
    data[len(data) // 2] ^= 1
    open(pickle_path, "wb").write(bytes(data))
    unpickled = []
    monkeypatch.setattr(_signing.joblib, "load", lambda *a, **k: unpickled.append(a))
    with pytest.raises(ValueError, match="model.pickle has changed since the save"):
        svc_module.SavedSvc._load(isolated_config.tmp / "saves")
    assert unpickled == []


def test_signing_key_file_and_configured_key(svc_module, isolated_config, monkeypatch):
    service = svc_module.SavedSvc(data_tuning_params={})
    service.model = {"weights": np.arange(3)}
    target = isolated_config.tmp / "saves"
    service._save(target, "m", override=True, service_params={"tree_params": []})
    key_file = isolated_config.home / ".tamblewick_signing_key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert svc_module.SavedSvc._load(target, "m").model["weights"].tolist() == [0, 1, 2]

    monkeypatch.setenv("TAMBLEWICK_MODEL_SIGNING_KEY", "another key")
    with pytest.raises(ValueError, match="model_signing_key"):
        svc_module.SavedSvc._load(target, "m")
    service._save(target, "m", override=True, service_params={"tree_params": []})
    assert svc_module.SavedSvc._load(target, "m").model["weights"].tolist() == [0, 1, 2]
    os.unlink(target / "m" / "manifest.json.sig")
    with pytest.raises(ValueError, match="signature .* is missing or does not match"):
        svc_module.SavedSvc._load(target, "m")


def test_load_params_with_a_callers_manager_and_working_directory(svc_module, isolated_config,
                                                                  monkeypatch):
    from tamblewick.data import DataManagerHDF5

    service = svc_module.SavedSvc(data_tuning_params={"coreset_size": [5]},
                                  working_directory=isolated_config.tmp / "gone")
    service._save(isolated_config.tmp / "saves", "p", override=True,
                  service_params={"tree_params": [], "extra": {"k": 1}})
    work = isolated_config.tmp / "work"
    manager = DataManagerHDF5(working_directory=isolated_config.tmp)
    params, load_dir = svc_module.SavedSvc._load_params(
        isolated_config.tmp / "saves", "p", data_manager=manager, working_directory=work)
    assert load_dir == str(isolated_config.tmp / "saves" / "p")
    class_params = params["class_params"]
    assert class_params["data_manager"] is manager
    assert class_params["cache_dir"].parent == work / ".tamblewick_cache"
    assert class_params["working_directory"] == str(isolated_config.tmp / "gone")
    assert class_params["data_tuning_params"].coreset_size == [5]
    assert params["tree_params"] == [] and params["extra"] == {"k": 1}
    # The saved working directory no longer exists: the new cache goes to the default one.
    shutil.rmtree(isolated_config.tmp / "gone")
    seen = []
    # The rest of the save is read from the very directory its parameters came from.
    monkeypatch.setattr(svc_module.SavedSvc, "_post_load",
                        lambda self, d: seen.append((d, sorted(os.listdir(d)))))
    loaded = svc_module.SavedSvc._load(isolated_config.tmp / "saves", "p")
    assert len(seen) == 1 and isinstance(seen[0][0], pathlib.Path)
    assert seen[0][1] == sorted(os.listdir(isolated_config.tmp / "saves" / "p"))
    loaded._cleanup()
    assert not loaded._cache_dir.exists()  # the load made it, so it goes with the service
    assert loaded._cache_dir.parent == isolated_config.cwd / ".tamblewick_cache"
    assert loaded.model is None and loaded.service_params["extra"] == {"k": 1}
    assert type(loaded.data_manager).__name__ == "DataManagerSqlite"


def test_a_save_in_cloud_storage_loads_with_its_model(svc_module, s3_env):
    from tamblewick.data import DataManagerHDF5

    class CloudSvc(svc_module.SavedSvc):
        data_manager_cls = DataManagerHDF5

        def _post_load(self, load_dir):
            self.loaded_from = load_dir

    service = svc_module.with_rows(CloudSvc(data_tuning_params={}))
    service.model = {"fitted": [1, 2]}
    saved = service._save("s3://bkt/saves", service_params={"tree_params": []})
    assert saved.startswith("s3://bkt/saves/cloudsvc_")
    keys = {o["Key"] for o in s3_env.list_objects_v2(Bucket="bkt")["Contents"]}
    assert {k.rsplit("/", 1)[1] for k in keys} >= {"service_params.json", "model.pickle",
                                                  "model.pickle.sig"}
    loaded = CloudSvc._load("s3://bkt/saves")
    assert loaded.model == {"fitted": [1, 2]}
    assert loaded.loaded_from == saved and isinstance(loaded.loaded_from, str)
    assert svc_module.stored_rows(loaded) == svc_module.stored_rows(service)


@pytest.mark.parametrize("dir_path, name, character", [
    ("s3://bkt/hash#frag", None, "#"), ("s3://bkt/q?x=1", None, "?"),
    ("s3://bkt/saves", "svc#2", "#"), ("s3://bkt/saves", "svc?v=2", "?"),
])
def test_a_cloud_save_whose_path_would_reach_other_keys_is_refused(service, s3_env, dir_path,
                                                                   name, character):
    from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError

    s3_env.put_object(Bucket="bkt", Key="saves/mine", Body=b"the user's")
    for override in (False, True):
        with pytest.raises(StoragePathError, match=f'holds "{character}"') as raised:
            service._save(dir_path, name, override=override, service_params=TREES)
        assert CLOUD_CREDENTIALS_DOCS not in str(raised.value)
        with pytest.raises(StoragePathError, match=f'holds "{character}"'):
            type(service)._load(dir_path, name)
    keys = [o["Key"] for o in s3_env.list_objects_v2(Bucket="bkt")["Contents"]]
    assert keys == ["saves/mine"]


def test_a_cloud_save_loads_beside_keys_no_path_can_name(service, s3_env):
    saved = service._save("s3://bkt/saves", "svc", service_params=TREES)
    s3_env.put_object(Bucket="bkt", Key="saves/svc#draft/notes", Body=b"x")
    s3_env.put_object(Bucket="bkt", Key="saves/other?v=1", Body=b"x")
    assert type(service)._resolve_load_dir("s3://bkt/saves", "svc") == saved
    type(service)._load("s3://bkt/saves", "svc")._cleanup()


def _left_behind(path, marker, hours_ago, content="part"):
    """A directory as a killed process of the library leaves it: a cache directory with
    its owner's marker beside it, any other with its marker inside (`marker` None: as a
    user's folder that only looks like one)."""
    (path / content).parent.mkdir(parents=True, exist_ok=True)
    (path / content).write_text("x")
    if marker is not None:
        cache = not path.name.startswith((".", "tamblewick-"))
        where = path.with_name(f".{path.name}.owner") if cache else path / ".tamblewick-leftover"
        where.write_text(marker)
    when = time.time() - hours_ago * 3600
    for each in sorted(path.rglob("*"), reverse=True) + [path]:
        os.utime(each, (when, when))
    return path


@pytest.fixture
def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def _marker(name, pid, **elsewhere):
    from tamblewick.data.storage import local_files

    record = json.loads(local_files.owner_record(name, pid))
    record.update(elsewhere)
    return json.dumps(record)


# Another host sharing the working directory (a cluster home on a network file system)
# and another container on this host: their process ids mean nothing here.
OTHER_HOST = {"host": "node-17.cluster", "boot": "0b8f3c2e-5d41-4c3a-9a57-6f0e1d2c3b4a"}
OTHER_NAMESPACE = {"pid_namespace": "pid:[4026599999]"}


def test_what_killed_processes_left_goes_and_nothing_else(svc_module, isolated_config,
                                                          monkeypatch, dead_pid):
    from tamblewick.data.storage import local_files

    live = os.getpid()
    saves = isolated_config.tmp / "saves"
    temporary = isolated_config.tmp / "temporary"
    temporary.mkdir()
    monkeypatch.setattr(local_files.tempfile, "tempdir", str(temporary))
    work = isolated_config.tmp / "work"
    cache = work / ".tamblewick_cache"
    left = {  # path: whether it goes
        saves / f".m.incomplete-{dead_pid}-0123abcd": True,
        saves / f".m_20240101_000000.incomplete-{dead_pid}-0123abcd": True,
        saves / f".m.replaced-{dead_pid}-89abcdef": True,
        saves / f".m.incomplete-{live}-0123abcd": False,  # its process may be at work
        saves / f".m.incomplete-{dead_pid}-fedcba98": False,  # too recent
        saves / f".other.incomplete-{dead_pid}-0123abcd": False,  # another save's
        cache / "savedsvc_0123abcd": True,
        cache / "savedsvc_89abcdef": False,  # no owner written: not known to be ours
        cache / "savedsvc_fedcba98": False,
        temporary / f"tamblewick-sqlite-{dead_pid}-abc": True,
        temporary / f"tamblewick-sqlite-{live}-abc": False,
    }
    for path in left:
        recent = path.name.endswith("fedcba98")
        owner = None if path.name == "savedsvc_89abcdef" else (
            live if str(live) in path.name or path.name.endswith("fedcba98") else dead_pid)
        marker = None if owner is None else _marker(path.name, owner)
        _left_behind(path, marker, 0 if recent else 2)
    # Named like leftovers, two hours old, their process id dead here; each kept.
    kept = {  # path: (marker, content)
        saves / f".m.incomplete-{dead_pid}-00c0ffee": (
            _marker(f".m.incomplete-{dead_pid}-00c0ffee", dead_pid, **OTHER_HOST), "part"),
        saves / f".m.replaced-{dead_pid}-11c0ffee": (
            _marker(f".m.replaced-{dead_pid}-11c0ffee", dead_pid, **OTHER_NAMESPACE), "part"),
        cache / "savedsvc_22c0ffee": (_marker("savedsvc_22c0ffee", dead_pid, **OTHER_HOST),
                                      "cache.h5"),
        cache / "savedsvc_33c0ffee": (_marker("savedsvc_33c0ffee", dead_pid,
                                              **OTHER_NAMESPACE), "cache.db"),
        cache / "savedsvc_44c0ffee": (str(dead_pid), "cache.h5"),  # says no host
        # A user's folders: no marker, or one copied from another folder of ours.
        saves / f".m.incomplete-{dead_pid}-55c0ffee": (None, "notes/thesis.txt"),
        saves / f".m.incomplete-{dead_pid}-66c0ffee": (None, "thesis.txt"),
        saves / f".m.incomplete-{dead_pid}-77c0ffee": (
            _marker(f".m.incomplete-{dead_pid}-0123abcd", dead_pid), "part"),
        temporary / f"tamblewick-sqlite-{dead_pid}-mine": (None, "data.csv"),
        # Ours, but a user put a folder of their own into it.
        temporary / f"tamblewick-sqlite-{dead_pid}-ours": (
            _marker(f"tamblewick-sqlite-{dead_pid}-ours", dead_pid), "mine/data.csv"),
    }
    for path, (marker, content) in kept.items():
        _left_behind(path, marker, 2, content)
    service = svc_module.SavedSvc(data_tuning_params={}, working_directory=work)
    service._save(saves, "m", override=True, service_params={"tree_params": []})
    with local_files.temporary_directory("sqlite") as made:
        assert os.path.basename(made).startswith(f"tamblewick-sqlite-{live}-")
    assert not os.path.exists(made)
    assert {path: not path.exists() for path in left} == left
    assert {path: (path / content).read_text() for path, (_, content) in kept.items()} == {
        path: "x" for path in kept}
    assert not (cache / ".savedsvc_0123abcd.owner").exists()
    assert not any(path.name == ".tamblewick-leftover" for path in (saves / "m").iterdir())
    service._cleanup()
    assert sorted(os.listdir(cache)) == sorted(
        [".savedsvc_fedcba98.owner", "savedsvc_89abcdef", "savedsvc_fedcba98"]
        + [name for path in kept if path.parent == cache
           for name in (path.name, f".{path.name}.owner")])
