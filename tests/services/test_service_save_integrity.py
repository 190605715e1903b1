"""A saved tree service loads whole or not at all: a save killed at any moment never
hides the save before it, and a load refuses a save whose files were removed, added,
edited or swapped."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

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
