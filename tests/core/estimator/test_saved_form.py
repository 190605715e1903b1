import gzip
import json
import pickle

import numpy as np
import pytest

import tamblewick.core.estimator.uniform as uniform_module
from tamblewick.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified


@pytest.fixture(scope="module")
def estimators(unified_coreset, lightweight_coreset):
    coreset, y = unified_coreset((-1, 1))
    return {
        "unified": (SensitivityEstimatorUnified, SensitivityEstimatorUnified.from_coreset(coreset),
                    y),
        "lightweight": (SensitivityEstimatorLightweight, SensitivityEstimatorLightweight
                        .from_coreset(lightweight_coreset("lightweight_per_feature")), None),
    }


@pytest.mark.parametrize("kind", ["unified", "lightweight"])
@pytest.mark.parametrize("as_json, suffix", [(True, ".estimator.json"),
                                             (False, ".estimator.json.gz")])
def test_save_and_load(tmp_path, estimators, rows, kind, as_json, suffix):
    cls, est, y = estimators[kind]
    f = tmp_path / "est.json"
    saved, path = est.save(f, as_json=as_json, return_filepath=True)
    assert saved is est and path == str(tmp_path / "est") + suffix
    assert est.save(tmp_path / "other", as_json=as_json) is est
    raw = open(path, "rb").read()
    data = json.loads(gzip.decompress(raw) if not as_json else raw)
    assert data == json.loads(json.dumps(est.to_dict(include_adjust_history=True)))
    # The caller's own file name stays free for the preprocessing file beside it.
    assert not f.exists()
    for name in (path, f, str(f)):
        back = cls.load(name)
        np.testing.assert_array_equal(back.estimate(rows, y), est.estimate(rows, y))
        assert back.sampling_ratios == est.sampling_ratios


def test_load_refuses_anything_but_json(tmp_path, estimators):
    cls, est, _ = estimators["unified"]
    _, path = est.save(tmp_path / "est", as_json=True, return_filepath=True)
    with open(path, "wb") as f:
        pickle.dump(est.to_dict(), f)
    with pytest.raises(ValueError, match="est.estimator.json is not a saved estimator"):
        cls.load(tmp_path / "est")
    with open(path, "w") as f:
        f.write("[1, 2]")
    with pytest.raises(ValueError, match="est.estimator.json is not a saved estimator"):
        cls.load(path)
    with pytest.raises(FileNotFoundError, match="missing"):
        cls.load(tmp_path / "missing")


def test_uniform_module_is_empty():
    assert [n for n in vars(uniform_module) if not n.startswith("__")] == []
