"""The analytics service as a user runs it: a tree over ten days of rows with a text
column and missing values, its coreset, its estimator over a date range, the export,
and a save loaded again in a new interpreter."""

import gzip
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

DAYS = [f"2024-01-{d:02d}" for d in range(1, 11)]
# Rows per day of each distinct row; "z" comes only with a missing "a".
DAILY = [((0.0, "x"), 20000), ((1.0, "y"), 6000), ((np.nan, "z"), 3000), ((2.0, "x"), 1000)]
DATA_PARAMS = {"properties": [{"name": "date"}],
               "seq_column": {"name": "date", "granularity": "D", "datetime_format": "%Y-%m-%d",
                              "chunk_by": True}}

LOADER = '''
import json, sys
import numpy as np
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

service = CoresetTreeServiceAnalytics.load(sys.argv[1], name=sys.argv[2])
coreset = service.get_coreset()
table = service.get_estimator(seq_from="2024-01-01", seq_to="2024-01-05")
print(json.dumps({"manager": type(service.data_manager).__name__,
                  "ind": np.asarray(coreset["ind"]).tolist(),
                  "w": np.asarray(coreset["w"]).tolist(),
                  "X": [[str(v) for v in row] for row in coreset["X"]],
                  "keys": table[:, 0].tolist()}))
'''


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def days_frame():
    rng = np.random.default_rng(3)
    frames = []
    for day in DAYS:
        rows = [row for row, count in DAILY for _ in range(count)]
        frame = pd.DataFrame(rows, columns=["a", "b"]).iloc[rng.permutation(len(rows))]
        frame["date"] = day
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


def as_texts(X):
    return [[str(v) for v in row] for row in X]


@pytest.fixture
def built(isolated_config, new_manager):
    service = CoresetTreeServiceAnalytics(data_params=DATA_PARAMS,
                                          working_directory=isolated_config.tmp,
                                          data_manager=new_manager())
    service.build_from_df(days_frame(), verbose=0)
    return service


def test_tree_coreset_estimator_export_and_reload(built, isolated_config, capsys):
    coreset = built.get_coreset()
    assert coreset["n_represents"] == 300000
    assert as_texts(coreset["X"]) == [["0.0", "x"], ["1.0", "y"], ["nan", "z"], ["2.0", "x"]]
    np.testing.assert_array_equal(coreset["w"], [200000, 60000, 30000, 10000])
    assert len(coreset["ind"]) == len(coreset["props"]) == 4

    # Whole data, one sequence: 10000 is not above the threshold.
    table = built.get_estimator()
    assert table[:, 0].tolist() == [md5("0|x"), md5("1|y"), md5("-1|z")]
    assert [band[0] for band in table[:, 1]] == ["2", "1", "1"]
    # Five days at a daily granularity: 20000 a day is kept, 6000 a day is not.
    ranged = built.get_estimator(seq_from="2024-01-01", seq_to="2024-01-05")
    assert ranged[:, 0].tolist() == [md5("0|x")] and ranged[0, 1][0] == "1"

    built.save_estimator(seq_from="2024-01-01", seq_to="2024-01-05", estimator_path="out/est")
    with gzip.open(isolated_config.cwd / "out" / "est.csv.gz", "rt") as f:
        assert [line.split(",")[0] for line in f.read().splitlines()] == [md5("0|x")]
    capsys.readouterr()

    saved = built.save(str(isolated_config.tmp / "saved"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", LOADER, os.path.dirname(saved), os.path.basename(saved)],
        capture_output=True, text=True, env=env, cwd=str(isolated_config.tmp), timeout=300)
    assert done.returncode == 0, done.stderr
    loaded = json.loads(done.stdout.strip().splitlines()[-1])
    assert loaded["manager"] == type(built.data_manager).__name__
    assert loaded["ind"] == np.asarray(coreset["ind"]).tolist()
    assert loaded["w"] == np.asarray(coreset["w"]).tolist()
    assert loaded["X"] == as_texts(coreset["X"])
    assert loaded["keys"] == ranged[:, 0].tolist()
