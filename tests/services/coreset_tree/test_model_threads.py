"""The models a tree service makes from its `model_cls` keep to the thread limit: the
process's, and within a grid search's workers their share of it, unless the caller names
a count; and a fit of a small tree brings no data-frame library's thread pool in."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

lightgbm = pytest.importorskip("lightgbm")

from tamblewick import _bridge  # noqa: E402
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC  # noqa: E402

ROOT = Path(__file__).parents[3]
SEEN = []


class RecordingLGBM(lightgbm.LGBMClassifier):
    """Records the thread count each model is trained with."""

    def fit(self, X, y, **kwargs):
        SEEN.append(self.get_params()["n_jobs"])
        return super().fit(X, y, **kwargs)


def frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 2)), columns=["a", "b"])
    data["y"] = (data["a"] > 0).astype(int)
    return data


@pytest.fixture
def service(isolated_config):
    built = CoresetTreeServiceDTC(
        chunk_size=40, model_cls=RecordingLGBM, data_params={"target": {"name": "y"}},
        chunk_sample_ratio=0.5,
        data_tuning_params={"coreset_size": [20]})
    built.build_from_df(frame(), verbose=0)
    return built


@pytest.fixture
def four_threads():
    """The thread limit set to 4, or to the usable cores where there are fewer."""
    _bridge.set_max_threads(4)
    SEEN.clear()
    yield _bridge.max_threads()
    _bridge.set_max_threads(0)


def test_models_made_from_model_cls_take_the_thread_limit(service, four_threads):
    limit = four_threads
    service.fit(n_estimators=3, verbose=-1)
    assert SEEN == [limit]
    # A count of the caller's own, under any of the library's names, is kept.
    SEEN.clear()
    service.fit(n_estimators=3, verbose=-1, n_jobs=3)
    service.fit(n_estimators=3, verbose=-1, num_threads=2)
    default = RecordingLGBM().get_params()["n_jobs"]
    assert SEEN == [3, default]  # num_threads is LightGBM's own: n_jobs left as it was
    # The workers of a grid search share the limit instead of each taking it.
    SEEN.clear()
    service.grid_search({"n_estimators": [2, 3]}, n_jobs=2, refit=False)
    assert SEEN and set(SEEN) == {max(1, limit // 2)}
    # A model instance the caller hands over keeps what it was given.
    SEEN.clear()
    service.fit(model=RecordingLGBM(n_estimators=3, verbose=-1))
    assert SEEN == [default]


def test_a_fit_under_one_thread_starts_no_pool_of_its_own(tmp_path):
    """With OMP_NUM_THREADS=1 a booster trains on one thread, and the fit of a small tree
    imports no polars (whose thread pool takes every core)."""
    script = textwrap.dedent("""
        import sys
        import numpy as np, pandas as pd
        from lightgbm import LGBMClassifier
        from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
        rng = np.random.default_rng(0)
        data = pd.DataFrame(rng.normal(size=(400, 2)), columns=["a", "b"])
        data["y"] = (data["a"] > 0).astype(int)
        service = CoresetTreeServiceDTC(
            chunk_size=100, model_cls=LGBMClassifier, data_params={"target": {"name": "y"}},
            data_tuning_params={"coreset_size": [40]})
        service.build_from_df(data, verbose=0)
        model = service.fit(n_estimators=3)
        print(model.get_params()["n_jobs"], "polars" in sys.modules)
    """)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=str(ROOT / "src"))
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[-2:] == ["1", "False"]
