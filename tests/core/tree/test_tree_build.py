"""Builds of the coreset tree over a real HDF5 data manager: fathers from the children's
samples, the build driver in serial and parallel mode, partial builds and the
completion report."""

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from tamblewick import utils as telemetry
from tamblewick.common import resolve_n_jobs
from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree import utils
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.building import _growth, _node_build
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import (
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    Dataset,
    FieldRecord,
    TargetField,
)
from tamblewick.services.common import CategoricalEncoding

# Buffers smaller than the coreset size warn that it is capped; that is expected here.
pytestmark = pytest.mark.filterwarnings("ignore:Provided coreset_size is too big")

CLASSES = [CoresetDTC, CoresetSVD, CoresetReg, CoresetKMeans, CoresetLG]


def manager(tmp_path, n_jobs=None, seq=False, name="dm", manager_cls=DataManagerHDF5):
    dm = manager_cls(working_directory=tmp_path / name, n_jobs=n_jobs, verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
        properties=[FieldRecord("p")] if seq else None,
        cat_encoding_method=CategoricalEncoding.NOTHING,
        seq_column={"name": "p"} if seq else None)
    return dm


def make_tree(dm, coreset_cls=CoresetReg, coreset_size=6, **kwargs):
    params_cls = (CoresetSampleParamsClassification
                  if coreset_cls._coreset_type == "classification" else CoresetSampleParams)
    return CoresetTree(coreset_cls=coreset_cls, sample_params=params_cls(coreset_size=coreset_size),
                       data_manager=dm, **kwargs)


def rows(start, n, seed=0, props=False):
    rng = np.random.default_rng(seed + start)
    X = rng.normal(size=(n, 3))
    ind = np.arange(start, start + n)
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(np.int64)
    return Dataset(ind, X, y, None, (ind // 10)[:, None] if props else None)


def total(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


def count_calls(monkeypatch, obj, name):
    calls = []
    original = getattr(obj, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(obj, name, spy)
    return calls


# --- fathers ------------------------------------------------------------------------


@pytest.fixture
def two_leaves(tmp_path, monkeypatch):
    """A tree of two leaves over a real manager, their father not yet built."""
    dm = manager(tmp_path)
    dm.node_metadata_func = lambda data, indexes, children: {"n": len(data[0]),
                                                             "children": children}
    tree = make_tree(dm, chunk_size=20)
    tree.update_build_params = lambda: None
    tree.chunk_feed = tree._init_chunks_layer()
    monkeypatch.setattr(_growth, "update_tree", lambda ctx, add_empty=False: None)
    for chunk in tree.chunk_feed.process([rows(0, 40)]):
        tree.add_leaf(chunk)
    monkeypatch.undo()
    return tree


def test_father_samples_its_childrens_rows_with_their_weights(two_leaves, monkeypatch):
    tree = two_leaves
    leaves = tree.tree[0]
    reads = count_calls(monkeypatch, tree.data_manager, "get_by_index")
    builds = count_calls(monkeypatch, CoresetReg, "build")
    father = tree._create_father_node(1, 0)
    assert reads == []  # both children were cached
    w = builds[0][1]["w"]
    assert w.tolist() == np.concatenate([leaf.weights for leaf in leaves]).tolist()
    assert father.n_represents == 40 and father.coreset_size == 6
    assert np.isin(father.indexes, np.concatenate([leaf.indexes for leaf in leaves])).all()
    n_rows = sum(len(leaf.indexes) for leaf in leaves)
    assert father.metadata == {"n": n_rows, "children": [{"n": 20, "children": None}] * 2}
    assert [leaf.node_id in tree._nodes_cache for leaf in leaves] == [False, False]
    assert father.node_id in tree._nodes_cache

    # Children no longer cached are read back in one read, in child order after the
    # cached ones.
    tree._nodes_cache.clear()
    second = leaves[1]
    tree._add_node_data_to_cache(second.node_id, np.arange(len(second.indexes)),
                                 np.zeros((len(second.indexes), 3)), np.zeros(len(second.indexes)),
                                 second.weights, second.indexes, None)
    tree._create_father_node(1, 0)
    assert len(reads) == 1 and reads[0][0][0].tolist() == leaves[0].indexes.tolist()
    order = builds[1][1]["X"][:, 0].tolist()
    assert order[:len(second.indexes)] == [0.0] * len(second.indexes)


@pytest.mark.parametrize("coreset_cls, coreset_params", [
    (CoresetKMeans, {"algorithm": "practical"}), (CoresetDTC, None), (CoresetLG, None),
    (CoresetReg, None), (CoresetSVD, None), (CoresetAnalytics, None)])
def test_fathers_weigh_what_their_children_represent(tmp_path, coreset_cls, coreset_params):
    """A father's weights sum to what its children represent; k-means, which puts each
    centre's missing weight on top of its draws, keeps its children's weight total
    instead, without adding its own excess on theirs level after level."""
    data = rows(0, 1600)
    tree = make_tree(manager(tmp_path), coreset_cls, coreset_size=40, chunk_size=100,
                     coreset_params=coreset_params)
    tree.build([data])
    assert len(tree.tree) == 5
    by_class = tree.is_classification
    for level_idx, level in enumerate(tree.tree[1:], start=1):
        for node_idx, node in enumerate(level):
            y = data.y[np.asarray(node.indexes)]
            want = {}
            for child in tree.tree[level_idx - 1][2 * node_idx:2 * node_idx + 2]:
                counts = child.sum_orig_weights if by_class else {0: child.sum_orig_weights}
                if coreset_cls is CoresetKMeans:
                    counts = {0: child.weights.sum()}
                for c, v in counts.items():
                    want[c] = want.get(c, 0) + v
            got = ({c: node.weights[y == c].sum() for c in np.unique(y).tolist()} if by_class
                   else {0: node.weights.sum()})
            assert got == pytest.approx(want, rel=1e-6)
    top = tree.tree[-1][0]
    assert total(top.n_represents) == 1600


def sized_blobs(seed, n=3200, k=6):
    """k blobs whose sizes fall by a factor e^4 from the largest to the smallest, and
    their centres."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=6.0, size=(k, 3))
    shares = np.exp(-4.0 * np.arange(k) / (k - 1))
    labels = rng.choice(k, size=n, p=shares / shares.sum())
    return centres[labels] + rng.normal(size=(n, 3)), centres


def kmeans_cost(X, w, centres):
    return (w * ((X[:, None, :] - centres) ** 2).sum(-1).min(axis=1)).sum()


def test_kmeans_fathers_keep_the_leaves_weight_and_cost(tmp_path):
    """Fathers sample weighted rows: a practical k-means father that drew a light row as
    often as a heavy one of its cluster left the weight its draws missed on the centres,
    and with its total scaled down to the rows represented the estimated cost fell level
    by level (mean 0.86 of the data's at the true centres, here). Every level keeps the
    leaves' weight total, extra included, and estimates the cost as the leaves do."""
    ratios = []
    for seed in range(8):
        X, centres = sized_blobs(seed)
        tree = make_tree(manager(tmp_path, name=f"dm{seed}"), CoresetKMeans, coreset_size=100,
                         chunk_size=200,
                         coreset_params={"algorithm": "practical", "k": 6, "random_state": seed})
        tree.build([Dataset(np.arange(len(X)), X, None)])
        assert len(tree.tree) == 5

        totals = [sum(node.weights.sum() for node in level) for level in tree.tree]
        assert totals[0] > len(X)  # the centres' extra weight on the leaves
        assert totals == pytest.approx([totals[0]] * len(totals), rel=1e-9)
        data_cost = kmeans_cost(X, np.ones(len(X)), centres)
        for level in tree.tree[1:]:
            idx = np.concatenate([node.indexes for node in level])
            w = np.concatenate([node.weights for node in level])
            ratios.append(kmeans_cost(X[idx], w, centres) / data_cost)
    assert 0.95 <= np.mean(ratios) <= 1.08


def test_a_kmeans_father_draws_each_cluster_to_its_own_budget(tmp_path):
    """A father's rows are weighted samples. In one joint draw each of its clusters gets
    a chance count of draws, so the weight it ends with misstates its mass (by about
    half here, the centres making up only what the draws lack), and every level above
    misstates it again. Drawn to a budget per cluster, each cluster keeps its mass. The
    leaves draw as a one-shot coreset does."""
    X, _ = sized_blobs(0, n=2000, k=6)
    w = np.random.default_rng(1).uniform(1, 20, size=len(X))

    def worst_cluster_error(by_cluster, seed):
        coreset = CoresetKMeans(algorithm="practical", k=20, random_state=seed)
        coreset.draws_from_sample = by_cluster
        idx, weights = coreset.build(X=X, w=w, coreset_size=200)
        clusters = np.asarray(coreset.pred_idxs_)
        mass = np.bincount(clusters, weights=w)
        got = np.bincount(clusters[np.asarray(idx)], weights=weights, minlength=len(mass))
        return np.max(np.abs(got[mass > 0] / mass[mass > 0] - 1))

    joint = np.median([worst_cluster_error(False, seed) for seed in range(5)])
    stratified = np.median([worst_cluster_error(True, seed) for seed in range(5)])
    assert joint > 0.25 and stratified < 0.1

    X, _ = sized_blobs(0, n=800)
    tree = make_tree(manager(tmp_path), CoresetKMeans, coreset_size=100, chunk_size=200,
                     coreset_params={"algorithm": "practical", "k": 6, "random_state": 0})
    tree.build([Dataset(np.arange(len(X)), X, None)])
    assert [[node.coreset.draws_from_sample for node in level] for level in tree.tree] == [
        [False] * 4, [True] * 2, [True]]


@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetLG, CoresetReg, CoresetSVD])
def test_fathers_draw_distinct_rows(tmp_path, coreset_cls):
    """A father draws from its children's coresets, few rows that carry most of the
    sensitivity: drawn with replacement, its 30 draws from their 60 rows would fall
    on about 22 distinct rows, and each level up on fewer again. Drawn without
    replacement, every father holds its whole size, and weighted sums stay unbiased."""
    n = 960
    data = rows(0, n)
    X, y = data.X, data.y
    dm = manager(tmp_path)
    tree = make_tree(dm, coreset_cls, coreset_size=30, chunk_size=120,
                     coreset_params={"random_state": 0})
    tree.build([Dataset(np.arange(n), X, y, None, None)])
    assert len(tree.tree) == 4
    for level in tree.tree[1:]:
        for node in level:
            assert len(np.unique(node.indexes)) == len(node.indexes) == 30
    draws = CoresetLG(random_state=1)
    draws.draws_from_sample = True
    w = np.random.default_rng(2).uniform(1, 5, size=200)
    f = np.abs(X[:200, 0]) + 1
    estimates = [f[i] @ wt for i, wt in (draws.build(X[:200], y[:200], w, coreset_size=40)
                                         for _ in range(400))]
    assert np.mean(estimates) == pytest.approx(f @ w, rel=0.02)


def test_fathers_keep_a_rare_class_of_wide_data(tmp_path):
    """On 20 columns a leaf holds its rare class at full rank, but its coreset keeps a
    few of those rows, which span few dimensions: a father that weighed its classes on
    them alone would halve the class's budget at every level (about 3.5% of the fathers'
    rows here instead of 8%). Budgeted by the mass the children found on their data,
    the fathers keep about the class's share."""
    d, n = 20, 3200
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = (rng.random(n) < 0.08).astype(np.int64)
    X[y == 1, 0] += 2
    dm = manager(tmp_path)
    dm.data_params.features = [FieldRecord(f"f{i}") for i in range(d)]
    tree = make_tree(dm, CoresetLG, coreset_size=40, chunk_size=400,
                     coreset_params={"random_state": 0})
    tree.build([Dataset(np.arange(n), X, y, None, None)])
    assert len(tree.tree) == 4
    fathers = [np.asarray(node.indexes) for level in tree.tree[1:] for node in level]
    rare = sum(int(y[ind].sum()) for ind in fathers)
    assert rare >= 0.6 * y.mean() * sum(len(ind) for ind in fathers)
    for level_idx, level in enumerate(tree.tree[1:], start=1):
        for node_idx, node in enumerate(level):
            children = tree.tree[level_idx - 1][2 * node_idx:2 * node_idx + 2]
            assert node.class_mass == pytest.approx(
                {c: sum(child.class_mass[c] for child in children) for c in (0, 1)})
    # A child without a mass (saved before nodes kept it): its father weighs the
    # classes on its own rows, as it did then.
    children = tree.tree[0][:2]
    assert _node_build.carried_class_mass(tree.settings, children) == tree.tree[1][0].class_mass
    children[1].class_mass = None
    assert _node_build.carried_class_mass(tree.settings, children) is None


def test_father_refuses_children_that_hold_a_field_for_some_rows_only(two_leaves):
    tree = two_leaves
    first = tree._get_node_data_from_cache(tree.tree[0][0].node_id, remove=False)
    tree._nodes_cache[tree.tree[0][0].node_id] = first._replace(y=None)
    with pytest.raises(ValueError, match="'y'"):
        tree._create_father_node(1, 0)


def test_father_checks_its_childrens_sequence_order(tmp_path):
    dm = manager(tmp_path, seq=True)
    tree = make_tree(dm, chunk_size=20)
    backwards = Dataset(*(None if f is None else f[::-1] for f in rows(0, 40, props=True)))
    with pytest.raises(ValueError, match="^Provided data is not sequential for father node 0 on 0"):
        tree.build([backwards])


# --- the build driver ---------------------------------------------------------------


def test_build_without_data_finishes(tmp_path, monkeypatch):
    dm = manager(tmp_path)
    tree = make_tree(dm)
    read = count_calls(monkeypatch, dm, "read_data")
    monkeypatch.setattr(utils, "evaluate_max_batch_size", lambda **kw: 777)
    for datasets in (None, []):
        tree.build(datasets)
    # Without a chunk size yet, the stored data are read as many rows as fit in memory.
    assert [call[0][0] for call in read] == [777, 777]
    assert tree.is_empty() and tree.buffer_node is None and tree.chunk_feed.build_params is None
    for size in (0, -1):
        tree.chunk_size = size
        tree.build()
        assert read[-1][0][0] == size


def test_a_layer_made_with_the_tree_as_parent_is_sized_by_the_tree(tmp_path):
    # Neither the tree nor the layer has a chunk size: the tree works one out from the
    # rows the layer buffers, and the layer cuts its chunk with it.
    from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams

    tree = make_tree(manager(tmp_path))
    layer = ChunkLayer(tree.data_manager,
                       [ChunkSensitivitiesParams(coreset_cls=CoresetReg, coreset_size=6)],
                       parent=tree)
    nodes = list(layer.process([rows(0, 5000)]))
    assert [(node.is_buffer(), len(node.dset.ind)) for node in nodes] == [(False, 5000)]
    assert layer.chunk_size == tree.chunk_size == 5000
    assert layer.get_buffer_size() == 0


@pytest.mark.parametrize("partial", [False, True])
def test_build_n_jobs_follows_the_services_rule(tmp_path, monkeypatch, feed_jobs, partial):
    """None and -1 take the usable cores, a larger count is capped to them, and what the
    services refuse is refused with their message before the tree changes."""
    from tamblewick import _bridge
    from tamblewick.common import resolve_n_jobs

    seen = feed_jobs
    monkeypatch.setattr(_bridge, "max_threads", lambda: 2)
    tree = make_tree(manager(tmp_path, n_jobs=1), chunk_size=20,
                     coreset_params={"random_state": 7})
    start = 0
    if partial:
        tree.build([rows(0, 50)], n_jobs=1)
        start = 50
    build = tree.partial_build if partial else tree.build
    for n_jobs, expected in [(None, 2), (-1, 2), (16, 2), (1, 1)]:
        seen.clear()
        if not partial:
            tree = make_tree(manager(tmp_path, n_jobs=1, name=f"dm{n_jobs}"), chunk_size=20,
                             coreset_params={"random_state": 7})
            build = tree.build
        build([rows(start, 50)], n_jobs=n_jobs)
        start += 50 if partial else 0
        assert set(seen) == {expected}, n_jobs
    before = node_fields(tree)
    for bad in (0, -5, "2"):
        with pytest.raises(Exception) as services:
            resolve_n_jobs(bad)
        with pytest.raises(type(services.value)) as raised:
            build([rows(start, 50)], n_jobs=bad)
        assert str(raised.value) == str(services.value)
        if isinstance(bad, str):  # text is refused as text, not read as the number 2
            assert raised.type is TypeError and "got str" in str(raised.value)
    assert node_fields(tree) == before


def test_build_from_stored_data(tmp_path):
    dm = manager(tmp_path)
    first = make_tree(dm, chunk_size=20, save_all=True)
    first.build([rows(0, 100)])
    again = make_tree(dm, chunk_size=25)
    again.build()
    assert [len(level) for level in again.tree] == [4, 2, 1]
    assert total(again.tree[-1][0].n_represents) == 100


def run_builds(tree, parts):
    """A build of the first part, then a partial build per further part."""
    tree.build([parts[0]])
    for part in parts[1:]:
        tree.partial_build([part])


@pytest.mark.parametrize("coreset_cls", CLASSES)
def test_builds_and_partial_builds_end_to_end(tmp_path, monkeypatch, coreset_cls):
    dm = manager(tmp_path)
    commits = count_calls(monkeypatch, dm, "commit")
    tree = make_tree(dm, coreset_cls, chunk_size=20)
    parts = [rows(0, 487), rows(487, 130, seed=1), rows(617, 95, seed=2)]
    run_builds(tree, parts)
    assert len(commits) == 3 and tree._nodes_cache == {}
    assert len(tree.tree[0]) == 712 // 20 and tree.buffer_node is not None
    assert tree.buffer_node.build_indexes.tolist() == list(range(700, 712))
    heads = tree._get_tree_heads()
    assert sum(total(n) for n in heads.values()) == 712
    assert "coreset_size" in tree.chunk_feed.build_params
    assert all(node is not None and len(node.indexes) > 0 for level in tree.tree for node in level)
    # Every selected sample was stored and reads back.
    for level in tree.tree:
        for node in level:
            assert len(dm.get_by_index(node.indexes).ind) == len(np.unique(node.indexes))


def node_fields(tree):
    nodes = [node for level in tree.tree for node in level]
    nodes += [] if tree.buffer_node is None else [tree.buffer_node]
    return [(node.indexes.tolist(), np.round(node.weights, 5).tolist(), node.n_represents,
             node.coreset_size) for node in nodes]


@pytest.mark.parametrize("coreset_cls", CLASSES)
def test_parallel_build_equals_serial_build(tmp_path, coreset_cls):
    trees = []
    for n_jobs in (1, 4):
        dm = manager(tmp_path, n_jobs=n_jobs, name=f"dm{n_jobs}")
        tree = make_tree(dm, coreset_cls, chunk_size=20,
                         coreset_params={"random_state": 7})
        run_builds(tree, [rows(0, 330), rows(330, 75, seed=4)])
        assert tree._nodes_cache == {}
        trees.append(tree)
    serial, parallel = trees
    assert [len(level) for level in parallel.tree] == [20, 10, 5, 2, 1]
    assert node_fields(parallel) == node_fields(serial)
    for node in parallel.tree[0]:
        assert len(parallel.data_manager.get_by_index(node.indexes).ind) == len(node.indexes)


def test_builds_in_two_threads_keep_their_own_n_jobs(tmp_path, monkeypatch):
    """Each build's n_jobs reaches its chunk feed and placement and limits its tasks on
    the shared pool, whatever the other build asks; the pool's size stays."""
    from tamblewick.common import ThreadPoolManager
    from tamblewick.core.tree import chunk_feed
    from tamblewick.core.tree.building import _build_driver

    seen = {"feed": [], "placement": []}
    running, most, guard = {}, {}, threading.Lock()
    feed_process, place, build_chunk = (chunk_feed.ChunkLayer.process, _build_driver.add_leaf,
                                        chunk_feed.ChunkNode.build)

    def jobs_of(n_jobs):
        return getattr(n_jobs, "n_jobs", n_jobs)

    def spied_process(self, *args, n_jobs=None, **kwargs):
        seen["feed"].append((self.data_manager, jobs_of(n_jobs)))
        return feed_process(self, *args, n_jobs=n_jobs, **kwargs)

    def spied_place(state, *args, n_jobs=None, **kwargs):
        seen["placement"].append((state.data_manager, jobs_of(n_jobs)))
        return place(state, *args, n_jobs=n_jobs, **kwargs)

    def counted_build(self):
        dm = self.data_manager
        with guard:
            running[dm] = running.get(dm, 0) + 1
            most[dm] = max(most.get(dm, 0), running[dm])
        try:
            time.sleep(0.01)  # long enough for the chunks of one build to overlap
            return build_chunk(self)
        finally:
            with guard:
                running[dm] -= 1

    monkeypatch.setattr(chunk_feed.ChunkLayer, "process", spied_process)
    monkeypatch.setattr(_build_driver, "add_leaf", spied_place)
    monkeypatch.setattr(chunk_feed.ChunkNode, "build", counted_build)
    if resolve_n_jobs(3) < 3:
        pytest.skip("two counts above 1 need a process allowed three threads")
    pool_size = ThreadPoolManager().max_workers
    # The managers' own n_jobs would say otherwise: the call's count wins.
    trees = {jobs: make_tree(manager(tmp_path, n_jobs=1, name=f"dm{jobs}"), chunk_size=20,
                             coreset_params={"random_state": 7}) for jobs in (2, 3)}
    errors = []

    def build(jobs):
        try:
            trees[jobs].build([rows(0, 330)], n_jobs=jobs)
        except BaseException as exc:  # raised below, on the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=build, args=(jobs,)) for jobs in trees]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors
    for jobs, tree in trees.items():
        dm = tree.data_manager
        assert {n for d, n in seen["feed"] if d is dm} == {jobs}
        assert {n for d, n in seen["placement"] if d is dm} == {jobs}
        assert 1 <= most[dm] <= jobs
        assert len(tree.tree[0]) == 16
    assert ThreadPoolManager().max_workers == pool_size
    serial = make_tree(manager(tmp_path, name="serial"), chunk_size=20,
                       coreset_params={"random_state": 7})
    serial.build([rows(0, 330)])
    assert node_fields(trees[2]) == node_fields(trees[3]) == node_fields(serial)


def test_parallel_build_raises_a_failed_father(tmp_path, monkeypatch):
    tree = make_tree(manager(tmp_path, n_jobs=4), chunk_size=20)

    def fail(*args):
        raise RuntimeError("father failed")

    monkeypatch.setattr(_growth, "create_father_node", fail)
    with pytest.raises(RuntimeError, match="father failed"):
        tree.build([rows(0, 90)])



def failing_at_call(monkeypatch, target, n: int, message: str) -> None:
    """Makes the `n`-th call of `target` (module, name) raise RuntimeError(message)."""
    original = getattr(*target)
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == n:
            raise RuntimeError(message)
        return original(*args, **kwargs)

    monkeypatch.setattr(*target, failing)


def test_parallel_build_raises_a_failed_leaf_without_waiting_for_its_fathers(tmp_path,
                                                                            monkeypatch):
    tree = make_tree(manager(tmp_path, n_jobs=4), chunk_size=20)
    failing_at_call(monkeypatch, (_node_build, "create_leaf_node"), 3, "leaf failed")
    with pytest.raises(RuntimeError, match="leaf failed"):
        tree.build([rows(0, 170)])
    # The leaves built before the failure go again, with the rows they stored.
    assert tree.is_empty() and tree.chunk_feed is None and tree.buffer_node is None
    assert stored_ids(tree.data_manager) == []


# --- what a run adds, and what a failed or refused run leaves -------------------------


def represented(tree):
    return sum(total(n) for n in tree._get_tree_heads().values())


def stored_ids(dm):
    return sorted(int(i) for d in dm.read_data(10_000) for i in d.ind)


@pytest.mark.parametrize("coreset_cls", [CoresetReg, CoresetDTC])
@pytest.mark.parametrize("n_rows", [1, 51, 101])
def test_a_last_chunk_of_one_row_keeps_a_sample(tmp_path, coreset_cls, n_rows):
    tree = make_tree(manager(tmp_path), coreset_cls, chunk_size=50)
    tree.build([rows(0, n_rows)])
    assert represented(tree) == n_rows
    assert len(tree.buffer_node.indexes) == 1


@pytest.mark.parametrize("manager_cls", [DataManagerHDF5, DataManagerSqlite])
def test_partial_build_starts_with_the_buffer_rows(tmp_path, manager_cls):
    def seeded(name):
        return make_tree(manager(tmp_path, name=name, manager_cls=manager_cls), chunk_size=50,
                         coreset_params={"random_state": 3})

    data = rows(0, 350)
    whole = seeded("whole")
    whole.build([data])
    parts = seeded("parts")
    parts.build([Dataset(*(None if f is None else f[:230] for f in data))])
    parts.partial_build([Dataset(*(None if f is None else f[230:] for f in data))])
    assert represented(parts) == 350
    assert node_fields(parts) == node_fields(whole)
    if manager_cls is DataManagerHDF5:
        # The former buffer's table goes: its rows live in leaves now, once. (The SQLite
        # manager keeps every row it was given once, by its index.)
        assert stored_ids(parts.data_manager) == stored_ids(whole.data_manager)


@pytest.mark.parametrize("n_jobs, failing", [
    (None, (_node_build, "create_leaf_node")), (2, (_node_build, "create_leaf_node")),
    (2, (_growth, "create_father_node"))])
def test_a_failed_partial_build_leaves_the_tree_as_it_was(tmp_path, monkeypatch, n_jobs,
                                                           failing):
    def seeded(name):
        tree = make_tree(manager(tmp_path, n_jobs=n_jobs, name=name), chunk_size=50,
                         coreset_params={"random_state": 5})
        tree.build([rows(0, 230)])
        return tree

    tree = seeded("failed")
    before = (node_fields(tree), tree.chunk_feed.get_buffer().ind.tolist(),
              stored_ids(tree.data_manager))
    original = getattr(*failing)
    calls = []

    def fails_third(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("node failed")
        return original(*args, **kwargs)

    monkeypatch.setattr(*failing, fails_third)
    with pytest.raises(RuntimeError, match="node failed"):
        tree.partial_build([rows(230, 300)])
    assert (node_fields(tree), tree.chunk_feed.get_buffer().ind.tolist(),
            stored_ids(tree.data_manager)) == before
    assert represented(tree) == 230 and tree._nodes_cache == {}

    monkeypatch.undo()
    tree.partial_build([rows(230, 300)])
    clean = seeded("clean")
    clean.partial_build([rows(230, 300)])
    assert represented(tree) == 530
    assert node_fields(tree) == node_fields(clean)
    assert stored_ids(tree.data_manager) == stored_ids(clean.data_manager)


@pytest.mark.parametrize("first, then, message", [
    (rows(0, 230), [Dataset(np.arange(230, 240), np.zeros((10, 4)), np.zeros(10))],
     "has 4 feature columns, but the tree's rows have 3"),
    (rows(0, 230), [rows(225, 20)], "these repeat: 225, 226, 227, 228, 229"),
    (rows(0, 230), [rows(230, 20)._replace(ind=np.arange(230, 249))],
     "field 'X' has 20 rows for 19 sample indices"),
    (None, [rows(0, 600)._replace(ind=np.r_[np.arange(599), 7])], "these repeat: 7$"),
    (None, [rows(0, 10), rows(10, 30), rows(40, 5), rows(45, 5)._replace(ind=np.r_[46:50, 12])],
     "these repeat: 12$"),
    # Consecutive runs with a gap filled later, then scattered indexes: only true repeats.
    (None, [rows(0, 10), rows(20, 10), rows(10, 10),
            rows(60, 5)._replace(ind=np.array([50, 53, 57, 61, 70])),
            rows(80, 5)._replace(ind=np.r_[80, 81, 15, 53, 30])],
     "these repeat: 15, 53$"),
])
def test_rows_that_do_not_fit_the_tree_are_refused(tmp_path, first, then, message):
    tree = make_tree(manager(tmp_path), chunk_size=50)
    if first is not None:
        tree.build([first])
    before = node_fields(tree) if first is not None else None
    with pytest.raises(ValueError, match=message):
        (tree.partial_build if first is not None else tree.build)(then)
    if first is not None:
        assert node_fields(tree) == before and represented(tree) == 230


def test_rows_with_missing_features_build_with_default_replacements(tmp_path):
    data = rows(0, 120)
    data.X[[3, 70], 1] = np.nan
    tree = make_tree(manager(tmp_path), chunk_size=50)
    tree.build([data])
    assert represented(tree) == 120


# --- the completion report ----------------------------------------------------------


def recorded(func, *args):
    """The telemetry attributes recorded while `func` runs, and its error if any."""
    error = None

    @telemetry.telemetry
    def call():
        func(*args)

    try:
        call()
    except Exception as exc:  # the test looks at it
        error = exc
    return telemetry._last_span()["attributes"], error


SEVEN = ["number_of_leaf_nodes", "heads_representation", "missing_removed_features_prints",
         "tree_build_params", "data_params", "missing_removed_rows", "missing_cols_stats"]


def test_report_records_the_build(tmp_path):
    dm = manager(tmp_path)
    tree = make_tree(dm, chunk_size=20)
    tree.build([rows(0, 50)])
    attributes, error = recorded(tree.finish_build, tree.chunk_feed.build_params)
    assert error is None
    assert list(attributes) == ["tree._build." + name for name in SEVEN]
    assert attributes["tree._build.number_of_leaf_nodes"] == 2
    heads = attributes["tree._build.heads_representation"]
    assert heads and all("head" in line for line in heads.split("\n"))
    assert attributes["tree._build.missing_removed_features_prints"] == "Feature removal stats:\n"
    assert "'coreset_size': 6" in attributes["tree._build.tree_build_params"]
    assert attributes["tree._build.missing_removed_rows"] == "0%"

    attributes, _ = recorded(make_tree(dm).finish_build, None)
    assert attributes["tree._build.tree_build_params"] == "{'coreset_size': 6}"
    for bad in ([("a", 1)], "x"):
        with pytest.raises(TypeError, match="tree_build_params"):
            tree.finish_build(bad)
    with pytest.raises(TypeError, match="missing_cols_stats"):
        tree.finish_build({}, missing_cols_stats=None)


def test_report_of_class_shares(tmp_path):
    tree = make_tree(manager(tmp_path), CoresetDTC)
    attributes, _ = recorded(tree.finish_build, {})
    assert attributes["tree._build.n_represents_percent"] == "{}"
    def node(counts):
        return Node(indexes=np.arange(1), weights=np.ones(1), n_represents=counts)

    tree.tree = [[node({1: 10}), node({0: 30})]]
    attributes, _ = recorded(tree.finish_build, {})
    assert attributes["tree._build.n_represents_percent"] == "{'0': 0.7500, '1': 0.2500}"
    tree.tree = [[]]
    tree.buffer_node = node({0: 1, 2: 3})
    attributes, _ = recorded(tree.finish_build, {})
    assert attributes["tree._build.n_represents_percent"] == "{'0': 0.2500, '2': 0.7500}"


@pytest.mark.parametrize("record, expected", [
    ({}, "Feature removal stats:\n"),
    ({"a": ["f1"], "b": ["f1", "f0"], "c": ["f1"], "d": []},
     "Feature removal stats:\nFeature 'f1' has been dropped in 75.00% of nodes\n"
     "Feature 'f0' has been dropped in 25.00% of nodes\n"),
])
def test_report_of_removed_features(tmp_path, record, expected):
    tree = make_tree(manager(tmp_path))
    tree._removed_features = record
    attributes, _ = recorded(tree._print_removed_features)
    assert attributes["tree._build.missing_removed_features_prints"] == expected


def test_report_checks_the_heads_sequence_order(tmp_path):
    dm = manager(tmp_path, seq=True)
    tree = make_tree(dm, chunk_size=20)
    tree.build([rows(0, 50, props=True)])
    # The buffer's values come before the leaves'.
    tree.buffer_node.statistics = pd.DataFrame({"seq": [0], "count": [10]})
    attributes, error = recorded(tree.finish_build, {})
    assert str(error) == ("Provided data is not sequential between head node 0 on level 0 "
                          "and head node 0 on level -1")
    assert list(attributes) == ["tree._build." + name for name in SEVEN[:3]]


def test_a_failed_build_puts_the_coreset_size_it_computed_back(tmp_path, monkeypatch):
    # Without a coreset size the first chunk decides it; a failed run must not leave its
    # choice for the retry, which may see other rows.
    tree = make_tree(manager(tmp_path), coreset_size=None, chunk_size=50)
    failing_at_call(monkeypatch, (_node_build, "create_leaf_node"), 2, "node failed")
    with pytest.raises(RuntimeError, match="node failed"):
        tree.build([rows(0, 200)])
    assert (tree.sample_params.coreset_size, tree.chunk_size, node_fields(tree)) == (
        None, 50, [])


# --- builds on worker processes -------------------------------------------------------


@pytest.fixture
def worker_ops(monkeypatch):
    """Parallel runs of any size hand their node work to the worker processes; yields
    the operations the workers answered, by name."""
    from tamblewick.core.tree.building import _workers

    monkeypatch.setattr(_workers, "MIN_ROWS", 0)
    monkeypatch.setattr(_workers, "MIN_JOBS", 2)
    done = []
    call = _workers._Worker.call

    def counted(self, task, *args, **kwargs):
        answer = call(self, task, *args, **kwargs)
        done.append(task.__name__)
        return answer

    monkeypatch.setattr(_workers._Worker, "call", counted)
    return done


@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetReg, CoresetKMeans])
def test_a_build_on_worker_processes_equals_the_serial_build(tmp_path, worker_ops,
                                                             coreset_cls):
    trees = []
    for n_jobs in (1, 2, 3):
        dm = manager(tmp_path, n_jobs=n_jobs, name=f"dm{n_jobs}")
        tree = make_tree(dm, coreset_cls, chunk_size=20, coreset_params={"random_state": 7})
        run_builds(tree, [rows(0, 330), rows(330, 75, seed=4)])
        assert tree._nodes_cache == {}
        trees.append(tree)
    # Chunks, leaves and fathers all went to the workers.
    assert {"chunk_task", "coreset_task"} <= set(worker_ops) and len(worker_ops) > 40
    serial = node_fields(trees[0])
    for tree in trees[1:]:
        assert node_fields(tree) == serial
        for node in tree.tree[0]:
            assert len(tree.data_manager.get_by_index(node.indexes).ind) == len(node.indexes)


# Coreset classes that fail in a worker process; a module of their own, which the
# workers import by its name (the test modules are not importable there).
_FAULTY_CORESETS = """
import multiprocessing
import os

from tamblewick.core.coreset.linreg_sampler import CoresetReg


class FailsInWorker(CoresetReg):
    def compute_sensitivities(self, *args, **kwargs):
        if multiprocessing.parent_process() is not None:
            raise ValueError("sensitivities failed in the worker")
        return super().compute_sensitivities(*args, **kwargs)


class DiesInWorker(CoresetReg):
    def compute_sensitivities(self, *args, **kwargs):
        if multiprocessing.parent_process() is not None:
            os._exit(3)
        return super().compute_sensitivities(*args, **kwargs)
"""


@pytest.fixture
def faulty_coresets(tmp_path, monkeypatch, worker_ops):
    import importlib

    from tamblewick.core.tree.building import _workers

    (tmp_path / "faulty_coresets.py").write_text(_FAULTY_CORESETS)
    monkeypatch.syspath_prepend(str(tmp_path))
    # A pool and fork server of the test's own, started where the module is found.
    server = _workers._new_server()
    monkeypatch.setattr(_workers, "_pool", None)
    monkeypatch.setattr(_workers, "_server", server)
    yield importlib.import_module("faulty_coresets")
    _workers.shutdown()
    sys.modules.pop("faulty_coresets", None)
    alive = getattr(server, "_forkserver_alive_fd", None)
    if alive is not None:
        os.close(alive)  # the test's fork server ends


@pytest.mark.parametrize("name, message", [
    ("FailsInWorker", "sensitivities failed in the worker"),
    ("DiesInWorker", r"A build worker process \(pid \d+\) ended while building a node "
                     r"\(exit code 3\)"),
], ids=["raises", "dies"])
def test_a_worker_that_fails_or_dies_leaves_the_tree_and_its_rows_as_they_were(
        tmp_path, faulty_coresets, name, message):
    from tamblewick.core.tree.building import _workers

    dm = manager(tmp_path, n_jobs=2)
    tree = make_tree(dm, getattr(faulty_coresets, name), chunk_size=20,
                     coreset_params={"random_state": 7})
    tree.build([rows(0, 90)], n_jobs=1)
    before = node_fields(tree)
    stored = sorted(dm.get_by_index(np.arange(300)).ind.tolist())
    with pytest.raises((ValueError, RuntimeError), match=message):
        tree.partial_build([rows(90, 120, seed=3)], n_jobs=2)
    assert node_fields(tree) == before
    assert sorted(dm.get_by_index(np.arange(300)).ind.tolist()) == stored
    # A worker that died is replaced: the pool keeps as many live workers.
    pids = _workers.active_pool().pids()
    assert len(pids) >= 2 and all(os.path.exists(f"/proc/{pid}") for pid in pids)


def test_a_small_parallel_build_starts_no_worker_process(tmp_path, monkeypatch):
    from tamblewick.core.tree.building import _workers

    def refused(*args, **kwargs):
        raise AssertionError("a worker pool was started for a small build")

    monkeypatch.setattr(_workers, "WorkerPool", refused)
    monkeypatch.setattr(_workers, "_pool", None)
    monkeypatch.setattr(_workers, "MIN_JOBS", 2)
    monkeypatch.setattr(_workers, "MIN_ROWS", 250_000)
    tree = make_tree(manager(tmp_path, n_jobs=4), chunk_size=20)
    tree.build([rows(0, 200)], n_jobs=4)
    assert len(tree.tree[0]) == 10 and _workers.active_pool() is None
    # Nor for rows of text, however many.
    assert _workers.pool_for(4, 10 ** 9, np.dtype(object)) is None


_POOL_LIFE = """
import os, sys
import numpy as np
from tamblewick.core.tree.building import _workers
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

_workers.MIN_ROWS = 0
_workers.MIN_JOBS = 2


def build(where):
    X = np.random.default_rng(0).normal(size=(300, 3))
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=50,
                                   working_directory=where, cache_dir=where)
    service.build(X, X.sum(axis=1), n_jobs=2, verbose=0)


build(sys.argv[1])
parents = _workers.active_pool().pids()
print("workers", *parents, flush=True)
child = os.fork()
if child == 0:
    # The parent's workers answer the parent only: the child starts its own.
    assert _workers.active_pool() is None
    build(sys.argv[2])
    assert not set(_workers.active_pool().pids()) & set(parents)
    sys.exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert all(os.path.exists(f"/proc/{pid}") for pid in parents)
build(sys.argv[3])
print("done", flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "fork") or not os.path.isdir("/proc"),
                    reason="needs fork and /proc")
def test_the_workers_end_with_their_process_and_a_forked_child_starts_its_own(tmp_path):
    dirs = [tmp_path / name for name in ("a", "b", "c")]
    for folder in dirs:
        folder.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    ran = subprocess.run([sys.executable, "-c", _POOL_LIFE, *map(str, dirs)], env=env,
                         capture_output=True, text=True, timeout=240)
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.split("\n")
    assert "done" in lines
    pids = [int(p) for p in lines[0].split()[1:]]
    assert len(pids) == 2

    def gone(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().split(") ")[1][0] in "ZX"
        except (FileNotFoundError, ProcessLookupError):
            return True

    deadline = time.monotonic() + 30
    while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert all(gone(pid) for pid in pids)
