"""Sensitivity estimators built from a tree: the estimation coreset, the leaf estimates
serial and parallel, the three timed parts, and the saved pair of files, down to a fresh
interpreter that loads them."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_info

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from tamblewick.core.tree import utils as tree_utils
from tamblewick.data.autoprep import preprocess_data_ohe

LOADER = '''
import json, sys
import numpy as np
import pandas as pd
from tamblewick.data.autoprep import preprocess_data_ohe
from tree_lg_service import TreeLG

service = TreeLG.load(sys.argv[1])
estimator, pp = service.load_estimator(sys.argv[2], sys.argv[3], tree_idx=0)
new = pd.read_csv(sys.argv[4])
X = preprocess_data_ohe(new[["a", "b", "c", "colour"]],
                        ohe_used_categories=pp["ohe_used_categories"]["order"],
                        te_used_categories=pp["te_used_categories"]["order"],
                        missing_values=pp["missing_values"]["features"],
                        removed_columns=pp["missing_values"].get("removed_features", []),
                        columns_given_as_index=True)
print(json.dumps(estimator.estimate(X.to_numpy(np.float32), new["label"].to_numpy()).tolist()))
'''

PART_LINES = [" Estimator build started", " Estimator build part 1/3 started",
              " Estimator build part 1/3 completed in ", " Estimator build part 2/3 started",
              " Estimator build part 2/3 completed in ", " Estimator build part 3/3 started",
              " Estimator build part 3/3 completed in "]
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


@pytest.fixture
def svc(isolated_config, lg_service):
    """The service module, and the loader of the fresh interpreter beside it."""
    (isolated_config.tmp / "loader.py").write_text(LOADER)
    return lg_service


def encoded(new, pp):
    """New rows encoded by the preprocessing handed out with an estimator."""
    return preprocess_data_ohe(
        new[["a", "b", "c", "colour"]], ohe_used_categories=pp["ohe_used_categories"]["order"],
        te_used_categories=pp["te_used_categories"]["order"],
        missing_values=pp["missing_values"]["features"],
        removed_columns=pp["missing_values"].get("removed_features", []),
        columns_given_as_index=True)


def build(svc, n=3_500, save_all=False, **kwargs):
    return svc.make(n, save_all=save_all, **kwargs)


def test_estimation_coreset_query_and_union(svc, monkeypatch):
    service = build(svc, build_w_estimation=True)
    seen = {}
    original = service._get_tree_coreset

    def spy(**kwargs):
        seen.update(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(service, "_get_tree_coreset", spy)
    coreset, pp, ohe_encoded, te_encoded = service._get_coreset_for_estimation(0)
    assert seen == {"tree_idx": 0, "level": 0, "seq_from": None, "seq_to": None,
                    "with_index": None, "inverse_class_weight": None,
                    "preprocessing_stage": "auto", "sparse_threshold": 0.01, "as_df": False,
                    "return_preprocessing": True}
    assert list(pp) == ["missing_values", "ohe_used_categories", "te_used_categories"]
    assert sorted(pp["ohe_used_categories"]["order"][3]) == ["blue", "green", "red"]
    assert sorted(ohe_encoded[3]) == [0, 1, 2] and te_encoded == {}
    tree = service.trees[0]
    assert isinstance(coreset, CoresetLG) and coreset.enable_estimation
    assert all(coreset is not n.coreset for level in tree.tree for n in level)

    tree.tree[-1][0].coreset.enable_estimation = False
    with pytest.raises(ValueError, match=re.escape(
            "Not all selected coresets have enable estimation on. Rebuild the tree with "
            "'enable_estimation' set to True")):
        service._get_coreset_for_estimation(0)
    with pytest.raises(TypeError, match="Argument 'level'"):
        service._get_coreset_for_estimation(0, True)


def test_a_sequence_range_unites_the_nodes_that_cover_it(svc):
    data = svc.rows(3_000, 0)
    data["day"] = np.arange(3_000) // 1000  # one day per chunk
    service = svc.TreeLG(
        build_w_estimation=True, chunk_size=1000, data_tuning_params={"coreset_size": [100]},
        data_params={"target": {"name": "label"}, "properties": [{"name": "day"}],
                     "seq_column": {"name": "day"}})
    service.build_from_df(data, verbose=0)
    coreset = service._get_coreset_for_estimation(0, 0, 1, 2)[0]
    leaves = service.trees[0].tree[0][1:]
    for label, params in coreset.estimation_params_.items():
        assert np.isclose(params["w_sum"], sum(
            leaf.coreset.estimation_params_[label]["w_sum"] for leaf in leaves))


def test_union_receiver_takes_the_trees_algorithm(svc):
    service = build(svc, build_w_estimation=True,
                    coreset_params={"algorithm": "lightweight"})
    # A lightweight tree has no union: refused rather than merged as another algorithm.
    with pytest.raises(NotImplementedError, match="union for lightweight does not exist yet"):
        service._get_coreset_for_estimation(0)


@pytest.fixture
def parts(svc):
    # Built with progress lines, so that the estimation prints its own.
    service = build(svc, verbose=1)
    return service, service._get_coreset_for_estimation(0)


def test_a_service_built_silently_estimates_silently(svc, isolated_config, capsys):
    service = build(svc)
    service.get_estimator(n_jobs=1)
    service.save_estimator(isolated_config.tmp / "est", n_jobs=1)
    assert capsys.readouterr().out == ""


def test_leaf_estimates_serial_and_parallel_agree(parts, capsys, tty_stdout):
    service, (coreset, pp, ohe_encoded, te_encoded) = parts
    before = [(lib["internal_api"], lib["num_threads"]) for lib in threadpool_info()]
    serial = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 1)
    parallel = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 4)
    assert [(lib["internal_api"], lib["num_threads"]) for lib in threadpool_info()] == before
    tree = service.trees[0]
    n_rows = sum(len(n.build_indexes) for n in [*tree.tree[0], tree.buffer_node])
    for sens, y in (serial, parallel):
        assert sens.shape == y.shape and 0 < len(sens) <= n_rows
    assert np.allclose(serial[0], parallel[0]) and np.array_equal(serial[1], parallel[1])
    out = capsys.readouterr().out
    n_nodes = len(tree.tree[0]) + 1
    assert out.count(f"Starting node {n_nodes} / {n_nodes}") == 2
    assert re.search(rf"^{STAMP} Completed node 1 / {n_nodes} in \x1b\[33m\d+\.\d{{3}} "
                     r"seconds\x1b\[0m$", out, re.M)

    with pytest.raises(NotImplementedError, match="TE/MIXED encoding support not implemented"):
        service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, {3: [0]})
    with pytest.raises(TypeError, match="Argument 'n_jobs'"):
        service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 2.0)


@pytest.mark.parametrize("n_jobs", [None, 1])
@pytest.mark.parametrize("ratio, batches", [(1.0, 2), (0.4, 3)])
def test_cut_nodes_are_read_in_batches(parts, monkeypatch, capsys, n_jobs, ratio, batches):
    service, (coreset, pp, ohe_encoded, te_encoded) = parts
    tree = service.trees[0]
    leaf = tree.tree[0][0]
    whole = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 1)
    size = len(leaf.build_indexes)
    # The first leaf's rows are exactly (or 2.5 times) the rows that fit.
    monkeypatch.setattr(tree_utils, "evaluate_max_batch_size",
                        lambda n_features, available=True, dtype="float32":
                        int(size * ratio) if ratio < 1 else size)
    reads = []
    original = tree._get_by_index
    monkeypatch.setattr(tree, "_get_by_index",
                        lambda ind, *a, **k: reads.append(len(ind)) or original(ind, *a, **k))
    capsys.readouterr()
    sens, y = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded,
                                                   n_jobs)
    assert len(reads) - 1 >= batches  # the first leaf's batches, then the others
    assert sum(reads[:batches]) == size
    assert np.allclose(sens, whole[0]) and np.array_equal(y, whole[1])
    assert capsys.readouterr().out.count(" Completed node 1 / ") == 1


def test_save_all_tree_reads_rows_by_their_index(svc):
    service = build(svc, save_all=True)
    leaf = service.trees[0].tree[0][0]
    service.data_manager.remove(np.asarray(leaf.build_indexes[3:4]))
    coreset, pp, ohe_encoded, te_encoded = service._get_coreset_for_estimation(0)
    from_nodes = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 1)
    service.save_all = False
    by_index = service._estimate_leaf_sensitivities(0, coreset, pp, ohe_encoded, te_encoded, 1)
    assert np.allclose(from_nodes[0], by_index[0]) and np.array_equal(from_nodes[1], by_index[1])


def _messages(out):
    return [re.sub(rf"^{STAMP}", "", line) for line in out.splitlines()
            if re.match(rf"^{STAMP} Estimator", line)]


def test_get_estimators_in_three_parts(parts, monkeypatch, capsys, tty_stdout):
    service, _ = parts
    calls = []
    for name in ("_get_coreset_for_estimation", "_estimate_leaf_sensitivities"):
        original = getattr(service, name)
        monkeypatch.setattr(service, name,
                            lambda _o=original, _n=name, **kw: calls.append(_n) or _o(**kw))
    assert service.get_estimators([]) == []
    messages = _messages(capsys.readouterr().out)
    assert [re.sub(r"\x1b\[33m\d+\.\d{3} seconds\x1b\[0m$", "", m) for m in messages] == \
        PART_LINES

    calls.clear()
    estimators, pp = service.get_estimators([{"percent": 0.5}, {}], return_preprocessing=True)
    assert calls == ["_get_coreset_for_estimation", "_estimate_leaf_sensitivities"]
    assert len(estimators) == 2 and estimators[0] is not estimators[1]
    assert all(isinstance(e, SensitivityEstimatorUnified) for e in estimators)
    assert isinstance(pp, dict)
    with pytest.raises(TypeError, match="Argument 'estimators_params'"):
        service.get_estimators(({},))
    with pytest.raises(TypeError, match="Argument 'adjust_threshold'"):
        service.get_estimator(adjust_threshold=None)


def test_estimator_class_follows_the_trees_algorithm(svc):
    service = build(svc, coreset_params={"algorithm": "lightweight_per_feature"})
    assert service._get_estimator_cls(0) is SensitivityEstimatorLightweight
    service._estimator_types = []
    with pytest.raises(ValueError, match=re.escape(
            "estimator type must be one of [], found lightweight_per_feature")):
        service._create_estimator(0, {}, None, None, None)


def test_save_and_load_estimator(parts, isolated_config, capsys):
    service, _ = parts
    target = isolated_config.tmp / "est"
    estimator, pp, est_file, pp_file = service.save_estimator(target, return_filepaths=True)
    assert pp_file == isolated_config.tmp / "est_preprocessing.json" and pp_file.exists()
    assert os.path.exists(est_file)
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["Saving estimator and preprocessing parameters...", "Saved"]
    assert service._EstimationMixin__last_saved_estimator_tree_idx == 0
    loaded, loaded_pp = service.load_estimator(est_file, pp_file)
    assert loaded_pp == pp
    assert isinstance(loaded, SensitivityEstimatorUnified)

    # Integer keys come back as integers, in their order; other keys stay text.
    doc = json.loads(pp_file.read_text())
    doc["missing_values"]["features"] = {"3": 1.5, "0": 2.5}
    doc["missing_values"]["extra"] = {"1": "x"}
    pp_file.write_text(json.dumps(doc))
    _, restored = service.load_estimator(est_file, pp_file)
    assert list(restored["missing_values"]["features"].items()) == [(3, 1.5), (0, 2.5)]
    assert restored["missing_values"]["extra"] == {"1": "x"}

    del doc["te_used_categories"]
    pp_file.write_text(json.dumps(doc))
    with pytest.raises(KeyError, match="te_used_categories"):
        service.load_estimator(est_file, pp_file)

    # A name ending in ".json" keeps the estimator and its parameters apart.
    _, _, est_file, pp_file = service.save_estimator(isolated_config.tmp / "other.json",
                                                     as_json=True, return_filepaths=True)
    assert pp_file.name == "other.json" and os.path.basename(est_file) != "other.json"
    assert service.load_estimator(est_file, pp_file)[1] == pp
    with pytest.raises(TypeError, match="Argument 'n_jobs'"):
        service.save_estimator(target, n_jobs=2.0)


def test_an_estimator_saved_is_loaded_in_a_fresh_interpreter(svc, isolated_config):
    service = build(svc, n=10_000, build_w_estimation=True)
    estimator, pp, est_file, pp_file = service.save_estimator(
        isolated_config.tmp / "est", return_filepaths=True, n_jobs=2)
    saves = isolated_config.tmp / "saves"
    service.save(str(saves))
    new = svc.rows(200, 7)
    new_csv = isolated_config.tmp / "new.csv"
    new.to_csv(new_csv, index=False)
    X = encoded(new, pp)
    here = estimator.estimate(X.to_numpy(np.float32), new["label"].to_numpy())

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__)] + sys.path[1:]))
    run = subprocess.run([sys.executable, str(isolated_config.tmp / "loader.py"),
                          str(saves), str(est_file), str(pp_file), str(new_csv)],
                         cwd=isolated_config.cwd, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    there = np.asarray(json.loads(run.stdout.strip().splitlines()[-1]))
    assert there.shape == (200,) and np.allclose(there, here)


def test_a_missing_text_cell_of_a_new_row_is_filled_with_a_category(svc):
    # The tree fills a missing colour with a category; the parameters handed out must
    # name that category, not its stored code, or new rows would match no column.
    frame = svc.rows(3_500, 0)
    frame.loc[::7, "colour"] = None
    service = svc.TreeLG(data_params={"target": {"name": "label"}}, chunk_size=1000,
                         data_tuning_params={"coreset_size": [100]}, build_w_estimation=True)
    service.build_from_df(frame, verbose=0)
    _, pp = service.get_estimator(return_preprocessing=True)
    assert pp["missing_values"]["features"][3] in {"red", "green", "blue"}
    new = svc.rows(20, 7).assign(colour=None)
    X = encoded(new, pp)
    colours = X[[c for c in X.columns if str(c).startswith("colour_")]].to_numpy(int)
    assert (colours.sum(axis=1) == 1).all()


@pytest.mark.parametrize("n_jobs, workers", [(1, None), (3, 3), (None, "policy")])
def test_parallel_executor(n_jobs, workers):
    from tamblewick import _bridge
    from tamblewick.common import get_parallel_executor

    if workers == "policy":  # one worker per thread the engine may use
        workers = _bridge.max_threads()
    elif workers is not None:  # as many as asked, within the thread limit
        workers = min(workers, _bridge.max_threads())
    workers = workers if workers and workers > 1 else None
    tasks, executor = get_parallel_executor(n_jobs=n_jobs)
    if workers is None:
        assert (tasks, executor) == (None, None)
        return
    assert tasks == [] and executor._max_workers == workers
    assert get_parallel_executor(n_jobs=n_jobs)[1] is executor  # one pool per size
    assert executor.submit(lambda a: a + 1, a=1).result() == 2


def test_parallel_executor_refuses_no_workers():
    from tamblewick.common import get_parallel_executor

    with pytest.raises(ValueError, match="n_jobs"):
        get_parallel_executor(n_jobs=0)
