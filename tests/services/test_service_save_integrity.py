"""A saved tree service loads whole or not at all: a save killed at any moment never
hides the save before it, and a load refuses a save whose files were removed, added,
edited or swapped."""

import json
import os
import pathlib
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from datetime import timedelta

import h5py
import numpy as np
import pandas as pd
import pytest

from tamblewick.services import _service_store, _signing
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json

SAVER = textwrap.dedent('''
    import sys, time
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
    parent, override = sys.argv[1], sys.argv[2] == "override"
    service = CoresetTreeServiceLR.load(parent, "svc" if override else None)
    print("ready", flush=True)
    sys.stdin.readline()
    service.save(parent, "svc" if override else None, override=override)
    print("saved", flush=True)
    time.sleep(60)  # killed here, if not before
''')


def frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                         "y": rng.normal(size=n)})


@pytest.fixture
def fitted(isolated_config):
    service = CoresetTreeServiceLR(data_params={"target": {"name": "y"}}, chunk_size=200,
                                   optimized_for="training",
                                   data_tuning_params={"coreset_size": 50})
    service.build_from_df(frame(), verbose=0)
    service.fit()
    return service


def test_a_killed_save_never_hides_the_earlier_one(fitted, isolated_config):
    rows = frame(50, seed=1)[["a", "b"]]
    expected = fitted.predict(rows)
    origin = isolated_config.tmp / "origin"
    stamped = fitted.save(origin)
    fitted.save(origin, "svc", override=True)
    started = time.monotonic()
    fitted.save(isolated_config.tmp / "timing")
    save_time = time.monotonic() - started

    script = isolated_config.tmp / "saver.py"
    script.write_text(SAVER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    rng = random.Random(55)
    tries = [("override" if i % 2 else "stamped", isolated_config.tmp / f"try{i}")
             for i in range(20)]
    for batch in range(0, len(tries), 5):
        running = []
        for mode, parent in tries[batch:batch + 5]:
            shutil.copytree(origin, parent)
            child = subprocess.Popen([sys.executable, str(script), str(parent), mode],
                                     cwd=isolated_config.cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
            running.append((mode, parent, child))
        for _, _, child in running:
            _wait_for_ready(child)
        kills = []
        for _, _, child in running:
            child.stdin.write("go\n")
            child.stdin.flush()
            # Anywhere from the start of the save to a little after its end.
            kills.append((time.monotonic() + rng.uniform(0, 2 * save_time), child))
        for deadline, child in sorted(kills, key=lambda kill: kill[0]):
            time.sleep(max(0.0, deadline - time.monotonic()))
            child.send_signal(signal.SIGKILL)
        for mode, parent, child in running:
            child.wait(timeout=60)
            child.stdin.close()
            child.stdout.close()
            loaded = CoresetTreeServiceLR.load(parent, "svc" if mode == "override" else None)
            np.testing.assert_allclose(loaded.predict(rows), expected)
            loaded._cleanup()
            # Whatever the kill left, every directory a load may take is a whole save.
            for entry in os.listdir(parent):
                if not entry.startswith("."):
                    CoresetTreeServiceLR.load(parent / entry)._cleanup()
    assert os.path.basename(stamped).startswith("coresettreeservicelr_")


def _wait_for_ready(child):
    # The load prints progress lines of its own first.
    for line in child.stdout:
        if line.strip() == "ready":
            return
    raise AssertionError("the saver ended before it was ready")


def _edited_weights(path):
    # The tree file keeps its integer level keys through the keyed JSON form.
    with open(path, "rb") as stream:
        data = load_keyed_json(stream)
    for node in data["data"][0]:
        node["weights"] = [-1.0] * len(node["weights"])
    path.write_text(json.dumps(data, cls=JSONEncoderKeyed))


def _flipped_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


@pytest.fixture
def saved(fitted, isolated_config):
    path = fitted.save(isolated_config.tmp / "saves")
    names = sorted(os.listdir(path))
    assert {"tree_0.json", "model.pickle", "model.pickle.sig", "service_params.json",
            "manifest.json", "manifest.json.sig"} <= set(names)
    return isolated_config.tmp / "saves", path, names


@pytest.mark.parametrize("change", ["edited", "removed"])
def test_every_saved_file_changed_or_removed_is_refused_by_name(saved, change):
    parent, path, names = saved
    pristine = parent.with_name("pristine")
    shutil.copytree(path, pristine)
    for name in names:
        target = parent / os.path.basename(path) / name
        if change == "removed":
            target.unlink()
        elif name == "tree_0.json":
            _edited_weights(target)
        else:
            _flipped_byte(target)
        if name == "manifest.json" and change == "removed":
            message = "has no manifest.json, so it is not a complete save"
        elif name.startswith("manifest.json"):
            message = "signature .*manifest.json.sig is missing or does not match"
        elif change == "removed":
            message = f"{name} is missing"
        else:
            message = f"{name} has changed since the save"
        with pytest.raises(ValueError, match=message):
            CoresetTreeServiceLR.load(path)
        shutil.rmtree(path)
        shutil.copytree(pristine, path)
    CoresetTreeServiceLR.load(parent)._cleanup()


@pytest.mark.parametrize("tamper, message", [
    # A file that the save did not write.
    (lambda d: (d / "extra.json").write_text("{}"), "extra.json was not written by the save"),
    # A signed pickle copied over another saved file, its signature along.
    (lambda d: (shutil.copy(d / "model.pickle", d / "tree_0.json"),
                shutil.copy(d / "model.pickle.sig", d / "tree_0.json.sig")),
     "tree_0.json.sig was not written by the save; tree_0.json has changed since the save"),
    # The manifest of another save in place of this one's.
    ("other", "model.pickle has changed since the save"),
])
def test_added_and_swapped_files_are_refused(saved, fitted, tamper, message):
    parent, path, _ = saved
    directory = parent / os.path.basename(path)
    if tamper == "other":
        fitted.fit(fit_intercept=False)
        other = fitted.save(parent.with_name("other"))
        for name in ("manifest.json", "manifest.json.sig"):
            shutil.copy(os.path.join(other, name), directory / name)
    else:
        tamper(directory)
    with pytest.raises(ValueError, match=message):
        CoresetTreeServiceLR.load(path)


def test_the_returned_path_and_the_parent_folder_both_load(saved, fitted):
    parent, path, _ = saved
    rows = frame(20, seed=2)[["a", "b"]]
    for where in (path, parent, str(parent)):
        loaded = CoresetTreeServiceLR.load(where)
        np.testing.assert_allclose(loaded.predict(rows), fitted.predict(rows))
        loaded._cleanup()


def test_a_tree_service_in_cloud_storage_loads_from_the_returned_path(fitted, s3_env):
    path = fitted.save("s3://bkt/trees")
    rows = frame(20, seed=3)[["a", "b"]]
    for where in (path, "s3://bkt/trees"):
        loaded = CoresetTreeServiceLR.load(where)
        np.testing.assert_allclose(loaded.predict(rows), fitted.predict(rows))
    key = path.split("s3://bkt/", 1)[1] + "/tree_0.json"
    s3_env.put_object(Bucket="bkt", Key=key, Body=b"{}")
    with pytest.raises(ValueError, match="tree_0.json has changed since the save"):
        CoresetTreeServiceLR.load(path)


class _Hung(Exception):
    pass


def _load_within(seconds, *args):
    """The load's outcome, or _Hung once it has run `seconds` (a blocking open included)."""
    def hung(signum, frame):
        raise _Hung()

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)
    try:
        return CoresetTreeServiceLR.load(*args)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def _key_file_linked(home, tmp):
    key = home / ".tamblewick_signing_key"
    shutil.move(key, tmp / "elsewhere_key")
    os.symlink(tmp / "elsewhere_key", key)


@pytest.mark.parametrize("attack, message", [
    (lambda d, h, t: os.symlink("/usr", d / "usr"), r"usr is a symbolic link"),
    (lambda d, h, t: (os.unlink(d / "tree_0.json"), os.mkfifo(d / "tree_0.json")),
     r"tree_0.json is not a regular file"),
    (lambda d, h, t: os.symlink("loop", d / "loop"), r"loop is a symbolic link"),
    (lambda d, h, t: (shutil.copy(d / "tree_0.json", t / "outside.json"),
                      os.unlink(d / "tree_0.json"), os.symlink(t / "outside.json",
                                                               d / "tree_0.json")),
     r"tree_0.json is a symbolic link"),
    (lambda d, h, t: _key_file_linked(h, t),
     r"signing key file .* is a symbolic link.*chmod 600"),
    (lambda d, h, t: os.chmod(h / ".tamblewick_signing_key", 0o644),
     r"signing key file .* permissions 0644 .*chmod 600"),
])
def test_planted_links_pipes_and_open_key_files_are_refused_by_name(saved, isolated_config,
                                                                    attack, message):
    _, path, _ = saved
    attack(pathlib.Path(path), isolated_config.home, isolated_config.tmp)
    started = time.monotonic()
    with pytest.raises(ValueError, match=message):
        _load_within(20, path)
    assert time.monotonic() - started < 20


def test_a_key_set_in_the_configuration_is_used_as_given(saved, fitted, isolated_config,
                                                         monkeypatch):
    _, path, _ = saved
    key_file = isolated_config.home / ".tamblewick_signing_key"
    monkeypatch.setenv("TAMBLEWICK_MODEL_SIGNING_KEY", key_file.read_text())
    os.chmod(key_file, 0o644)  # not read at all once a key is configured
    rows = frame(20, seed=2)[["a", "b"]]
    loaded = CoresetTreeServiceLR.load(path)
    np.testing.assert_allclose(loaded.predict(rows), fitted.predict(rows))
    loaded._cleanup()



def built_on(manager: str, rows: int) -> CoresetTreeServiceLR:
    """A small service built on `rows` rows, keeping them with the manager named."""
    from tamblewick.data import DataManagerHDF5, DataManagerSqlite

    cls = DataManagerHDF5 if manager == "hdf5" else DataManagerSqlite
    service = CoresetTreeServiceLR(data_params={"target": {"name": "y"}}, chunk_size=100,
                                   optimized_for="training", data_manager=cls(),
                                   data_tuning_params={"coreset_size": 20})
    service.build_from_df(frame(rows), verbose=0)
    return service


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_a_service_whose_cache_file_was_removed_refuses_to_go_on_or_save(
        isolated_config, manager):
    service = built_on(manager, 600)
    lost = service.data_manager.db_file
    for entry in os.listdir(os.path.dirname(lost)):  # as a cleaner of temporary files does
        os.remove(os.path.join(os.path.dirname(lost), entry))
    for go_on in (lambda: service.partial_build_from_df(frame(200, seed=1), verbose=0),
                  lambda: service.save(isolated_config.tmp / "saves")):
        with pytest.raises(FileNotFoundError, match=f"{lost} is gone"):
            go_on()
    assert not os.path.exists(lost)
    assert not (isolated_config.tmp / "saves").exists() or not any(
        (isolated_config.tmp / "saves").iterdir())


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("tampering", ["an older copy", "a new empty file", "cut to 0 bytes"])
def test_a_service_whose_cache_file_is_not_the_one_it_wrote_refuses_to_go_on_or_save(
        isolated_config, manager, tampering):
    # A sync or restore tool puts back an older copy of the file, or something leaves a
    # new, empty one: the rows stored since (or all of them) are not in it.
    service = built_on(manager, 400)
    cache_file = service.data_manager.db_file
    shutil.copy2(cache_file, isolated_config.tmp / "older")
    service.partial_build_from_df(frame(400, seed=1), verbose=0)
    if tampering == "an older copy":
        os.replace(isolated_config.tmp / "older", cache_file)
    elif tampering == "a new empty file":
        fresh = isolated_config.tmp / "fresh"
        if manager == "hdf5":
            h5py.File(fresh, "w").close()
        else:
            connection = sqlite3.connect(fresh)
            connection.execute("VACUUM")
            connection.close()
        os.replace(fresh, cache_file)
    else:
        os.truncate(cache_file, 0)
    for go_on in (lambda: service.partial_build_from_df(frame(200, seed=2), verbose=0),
                  lambda: service.save(isolated_config.tmp / "saves")):
        with pytest.raises(ValueError, match=re.escape(
                f"file {cache_file} is not the one it wrote")):
            go_on()
    assert not (isolated_config.tmp / "saves").exists() or not any(
        (isolated_config.tmp / "saves").iterdir())


WRITE_FAULT = textwrap.dedent('''
    import json, os, resource, signal, sys
    import numpy as np, pandas as pd
    from tamblewick import data
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    def frame(n, seed):
        rng = np.random.default_rng(seed)
        return pd.DataFrame({"a": rng.normal(size=n), "y": rng.normal(size=n)})

    saves, manager = sys.argv[1], sys.argv[2]
    service = CoresetTreeServiceLR(
        data_params={"target": {"name": "y"}}, chunk_size=100, optimized_for="training",
        data_manager=getattr(data, manager)(), data_tuning_params={"coreset_size": 20})
    service.build_from_df(frame(300, 0), verbose=0)
    service.save(saves, "svc", override=True)
    outcome = {}

    def attempt(what, call):
        try:
            call()
            outcome[what] = None
        except Exception as exc:
            outcome[what] = str(exc)

    # The file may grow by little more: the larger build fails on its way.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = os.path.getsize(service.data_manager.db_file) + 4096
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    attempt("failed build", lambda: service.partial_build_from_df(frame(3000, 1), verbose=0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
    attempt("coreset", service.get_coreset)
    attempt("next build", lambda: service.partial_build_from_df(frame(100, 2), verbose=0))
    attempt("save", lambda: service.save(saves, "svc", override=True))
    outcome["rows"] = int(CoresetTreeServiceLR.load(saves, "svc").get_coreset()[
        "n_represents"])
    print(json.dumps(outcome), flush=True)
    # HDF5's own clean-up at exit may crash on the datasets a failed close left open.
    os._exit(0)
''')


@pytest.mark.parametrize("manager", ["DataManagerHDF5", "DataManagerSqlite"])
def test_a_write_fault_never_replaces_the_last_good_save(isolated_config, manager):
    # A full disk, here a file-size limit, fails a build half-way through its writes.
    done = subprocess.run(
        [sys.executable, "-c", WRITE_FAULT, str(isolated_config.tmp / "saves"), manager],
        cwd=isolated_config.cwd, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:])))
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    if manager == "DataManagerSqlite":
        assert outcome.pop("failed build") is not None
        # Its transactions keep the rows and the save whole: it goes on as before.
        assert outcome == {"coreset": None, "next build": None, "save": None, "rows": 400}
        return
    assert outcome.pop("rows") == 300  # the earlier save, whole
    for what, message in outcome.items():
        assert "is not whole: a write to it failed (the file size limit was reached" in (
            message or ""), what


@pytest.mark.parametrize("content, reason", [
    (b"", "it is empty"), (b"  \n\t\n", "it is empty"),
    ("clé".encode(), "it is not one line of ASCII text"),
    (b"two\nlines", "it is not one line of ASCII text"),
])
def test_a_key_file_without_a_valid_key_is_named_with_what_a_key_is(fitted, isolated_config,
                                                                   content, reason):
    key_file = isolated_config.home / ".tamblewick_signing_key"
    key_file.write_bytes(content)
    os.chmod(key_file, 0o600)
    with pytest.raises(ValueError, match=re.escape(
            f"The signing key file {key_file} holds no valid key: {reason}. A key is one "
            "line of printable ASCII text")):
        fitted.save(isolated_config.tmp / "saves")
    assert not (isolated_config.tmp / "saves").exists() or not os.listdir(
        isolated_config.tmp / "saves")
    assert key_file.read_bytes() == content  # the user's file is left as it was

OVERRIDER = textwrap.dedent('''
    import sys
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
    target, rounds = sys.argv[1], int(sys.argv[2])
    services = [CoresetTreeServiceLR.load(path) for path in sys.argv[3:]]
    print("ready", flush=True)
    for i in range(rounds):
        services[i % len(services)].save(target, "svc", override=True)
    print("done", flush=True)
''')


def _fingerprint(service, rows):
    return (tuple(np.round(service.predict(rows), 9)),
            round(float(np.sum(service.get_coreset()["w"])), 6))


@pytest.fixture
def two_saves(fitted, isolated_config):
    """Two saves that differ in every file, each with the fingerprint it loads with."""
    other = CoresetTreeServiceLR(data_params={"target": {"name": "y"}}, chunk_size=200,
                                 optimized_for="training",
                                 data_tuning_params={"coreset_size": 40})
    other.build_from_df(frame(400, seed=7), verbose=0)
    other.fit(fit_intercept=False)
    rows = frame(20, seed=4)[["a", "b"]]
    paths = [fitted.save(isolated_config.tmp / "a"), other.save(isolated_config.tmp / "b")]
    prints = [_fingerprint(fitted, rows), _fingerprint(other, rows)]
    assert prints[0] != prints[1]
    yield paths, prints, rows, (fitted, other)
    other._cleanup()


@pytest.mark.parametrize("when", ["opened", "verified"])
def test_a_load_while_a_later_save_replaces_the_save_loads_one_whole_save(two_saves,
                                                                          isolated_config,
                                                                          monkeypatch, when):
    _, prints, rows, (first, second) = two_saves
    target = isolated_config.tmp / "target"
    first.save(target, "svc", override=True)
    # The replacement lands once the load has opened the earlier save's directory, before
    # or after checking it against its manifest.
    swapped = []

    def replace_once():
        if not swapped:
            swapped.append(second.save(target, "svc", override=True))

    if when == "opened":
        verify = _signing.OpenedSave.verify
        monkeypatch.setattr(_signing.OpenedSave, "verify",
                            lambda self: (replace_once(), verify(self)))
    else:
        open_save = _service_store._open_save
        monkeypatch.setattr(_service_store, "_open_save",
                            lambda *args: (open_save(*args), replace_once())[0])
    loaded = CoresetTreeServiceLR.load(target, "svc")
    assert swapped and _fingerprint(loaded, rows) == prints[1]
    loaded._cleanup()
    assert os.listdir(target) == ["svc"]


def test_a_load_that_fails_after_making_its_cache_removes_it(saved, isolated_config,
                                                             monkeypatch):
    parent, _, _ = saved
    cache_root = isolated_config.cwd / ".tamblewick_cache"
    before = {path for path in cache_root.iterdir() if path.is_dir()}

    # The saved parameters are read and the cache made; the constructor refuses.
    def refuse(self, **params):
        raise RuntimeError("refused parameters")

    monkeypatch.setattr(CoresetTreeServiceLR, "__init__", refuse)
    with pytest.raises(RuntimeError, match="refused parameters"):
        CoresetTreeServiceLR.load(parent)
    assert {path for path in cache_root.iterdir() if path.is_dir()} == before


def test_loads_while_another_process_overrides_are_each_one_whole_save(two_saves,
                                                                       isolated_config):
    paths, prints, rows, (first, _) = two_saves
    target = isolated_config.tmp / "target"
    first.save(target, "svc", override=True)
    script = isolated_config.tmp / "overrider.py"
    script.write_text(OVERRIDER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    child = subprocess.Popen([sys.executable, str(script), str(target), "12", *paths],
                             cwd=isolated_config.cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        _wait_for_ready(child)
        seen = []
        while child.poll() is None and len(seen) < 60:
            loaded = CoresetTreeServiceLR.load(target, "svc")
            seen.append(_fingerprint(loaded, rows))
            loaded._cleanup()
    finally:
        child.kill()
        child.wait(timeout=60)
        child.stdout.close()
    assert seen and set(seen) <= set(prints)


def test_a_killed_override_save_to_an_object_store_never_loses_the_earlier_one(
        two_saves, isolated_config, s3_env):
    paths, prints, rows, (first, _) = two_saves
    started = time.monotonic()
    first.save("s3://bkt/timing", "svc", override=True)
    save_time = time.monotonic() - started
    script = isolated_config.tmp / "saver.py"
    # Saves the second service over the first.
    script.write_text(SAVER.replace("service = CoresetTreeServiceLR.load(parent, \"svc\" if "
                                    "override else None)",
                                    "service = CoresetTreeServiceLR.load(sys.argv[3])"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
    rng = random.Random(63)
    running = []
    for i in range(4):
        target = f"s3://bkt/kill{i}"
        first.save(target, "svc", override=True)
        child = subprocess.Popen([sys.executable, str(script), target, "override", paths[1]],
                                 cwd=isolated_config.cwd, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        running.append((target, child))
    for _, child in running:
        _wait_for_ready(child)
    for _, child in running:
        child.stdin.write("go\n")
        child.stdin.flush()
    deadlines = sorted(time.monotonic() + rng.uniform(0, 1.5 * save_time) for _ in running)
    for deadline, (_, child) in zip(deadlines, running):
        time.sleep(max(0.0, deadline - time.monotonic()))
        child.send_signal(signal.SIGKILL)
    for target, child in running:
        child.wait(timeout=60)
        child.stdin.close()
        child.stdout.close()
        loaded = CoresetTreeServiceLR.load(target, "svc")
        assert _fingerprint(loaded, rows) in prints
        loaded._cleanup()


class Killed(BaseException):
    """The save's process ends here: nothing after it runs, not even its clean-up."""


@pytest.mark.parametrize("dies_at", [1, 2])
def test_an_object_store_save_killed_writing_its_manifest_never_hides_the_earlier_one(
        two_saves, s3_env, monkeypatch, dies_at):
    """The manifest and its signature are two objects: a save killed after writing the
    first of them must not look complete, or a load picks it and refuses it."""
    _, prints, rows, (first, second) = two_saves
    first.save("s3://bkt/m", "svc", override=True)
    router = _service_store.PROCESS_STORAGE_ROUTER
    real_dump = router.dump_bytes
    writes = []

    def dump_bytes(data, path):
        if path.endswith((_signing.MANIFEST_FILE, _signing.signature_path(
                _signing.MANIFEST_FILE))):
            writes.append(path)
            if len(writes) == dies_at:
                raise Killed()
        return real_dump(data, path)

    with monkeypatch.context() as patch, pytest.raises(Killed):
        patch.setattr(router, "dump_bytes", dump_bytes)
        patch.setattr(router, "remove_dir", lambda path: None)
        second.save("s3://bkt/m", "svc", override=True)
    loaded = CoresetTreeServiceLR.load("s3://bkt/m", "svc")
    assert _fingerprint(loaded, rows) == prints[0]
    loaded._cleanup()


def _clock_ahead_by(offset):
    real = _service_store.datetime

    class Ahead(real):
        @classmethod
        def now(cls, tz=None):
            return real.now(tz) + offset

    return Ahead


def test_an_override_save_to_an_object_store_replaces_the_earlier_saves_once_whole(
        two_saves, s3_env, monkeypatch):
    paths, prints, rows, (first, second) = two_saves

    def prefixes():
        listed = s3_env.list_objects_v2(Bucket="bkt", Prefix="o/")["Contents"]
        return sorted({obj["Key"].split("/")[1] for obj in listed} - {""})

    def named(*saves):
        return sorted(save.rsplit("/", 1)[1] for save in saves)

    stamped = first.save("s3://bkt/o", "svc")  # not an override save: kept
    replaced = first.save("s3://bkt/o", "svc", override=True)
    # A save killed long ago left files and no manifest; a recent one may be at work.
    for stale in ("svc_20200101_000000_000001", "svc_20200101_000000",
                  "svc_20200101_000000-000001"):
        s3_env.put_object(Bucket="bkt", Key=f"o/{stale}/tree_0.json", Body=b"{}")
    saved = second.save("s3://bkt/o", "svc", override=True)
    assert saved.startswith("s3://bkt/o/svc_")
    # The replaced save stays while loads that opened it may still read it ...
    assert prefixes() == named(stamped, replaced, saved)
    for where in (("s3://bkt/o", "svc"), (saved,)):
        loaded = CoresetTreeServiceLR.load(*where)
        assert _fingerprint(loaded, rows) == prints[1]
        loaded._cleanup()
    # ... and goes with the first save once the save that replaced it began long enough
    # ago; that one stays, replaced only now.
    later_clock = _clock_ahead_by(_service_store._REPLACED_SAVE_GRACE + timedelta(seconds=1))
    monkeypatch.setattr(_service_store, "datetime", later_clock)
    latest = first.save("s3://bkt/o", "svc", override=True)
    assert prefixes() == named(stamped, saved, latest)


def test_loads_between_back_to_back_override_saves_to_an_object_store_finish(
        two_saves, s3_env, monkeypatch):
    _, prints, rows, (first, second) = two_saves
    first.save("s3://bkt/b", "svc", override=True)
    # Whenever a load opens a save, two more override saves land before it reads on.
    verify = _signing.OpenedSave.verify
    landed = []

    def verify_after_two_saves(self):
        landed.extend(service.save("s3://bkt/b", "svc", override=True)
                      for service in (second, first))
        verify(self)

    monkeypatch.setattr(_signing.OpenedSave, "verify", verify_after_two_saves)
    loaded = CoresetTreeServiceLR.load("s3://bkt/b", "svc")
    # The save it opened stays while it is read: the first attempt loads it whole.
    assert _fingerprint(loaded, rows) == prints[0] and len(landed) == 2
    loaded._cleanup()


@pytest.mark.parametrize("store", ["s3", "local"])
def test_a_load_that_loses_every_race_says_the_save_was_replaced(two_saves, isolated_config,
                                                                 s3_env, monkeypatch, store):
    from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS

    _, _, _, (first, _) = two_saves
    target = "s3://bkt/r" if store == "s3" else str(isolated_config.tmp / "r")
    first.save(target, "svc", override=True)
    router = _service_store.PROCESS_STORAGE_ROUTER
    verify = _signing.OpenedSave.verify

    def verify_after_its_save_is_replaced(self):
        # A later save lands, and the opened save is gone before the load reads it: a
        # local one at once, one on an object store as for a load that takes longer than
        # a replaced save is kept.
        first.save(target, "svc", override=True)
        if store == "s3":
            router.remove_dir(self.load_dir)
        verify(self)

    monkeypatch.setattr(_signing.OpenedSave, "verify", verify_after_its_save_is_replaced)
    with pytest.raises(FileNotFoundError) as raised:
        CoresetTreeServiceLR.load(target, "svc")
    message = str(raised.value)
    assert "was replaced by a later save while it was read" in message
    for misleading in (CLOUD_CREDENTIALS_DOCS, "manifest.json", "tree_0.json",
                       "service_params.json"):
        assert misleading not in message
