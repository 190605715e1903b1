"""What a tree promises through every sequence of builds and repairs, with the real coreset
classes and both data managers: every generalised level (and the buffer) stands for
exactly the live rows, a repair leaves nothing dirty, and no removed sample stays in a
coreset."""

import warnings

import numpy as np
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.data.sql import DataManagerSqlite
from tamblewick.services.common import CategoricalEncoding

CLASSES = [CoresetDTC, CoresetLG, CoresetReg, CoresetKMeans, CoresetSVD, CoresetAnalytics]
MANAGERS = [DataManagerHDF5, DataManagerSqlite]


def total(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


class Run:
    """A tree under test with what its caller knows: the rows fed and removed."""

    def __init__(self, coreset_cls, manager_cls, tmp_path, n_jobs):
        self.cls = coreset_cls
        self.classification = coreset_cls._coreset_type == "classification"
        dm = manager_cls(working_directory=tmp_path, verbose=0, n_jobs=n_jobs)
        dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(3)],
                                    target=TargetField("y"),
                                    cat_encoding_method=CategoricalEncoding.NOTHING)
        params = (CoresetSampleParamsClassification if self.classification
                  else CoresetSampleParams)(coreset_size=10)
        self.tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=50,
                                sample_params=params, coreset_params={"random_state": 5}
                                if coreset_cls is not CoresetAnalytics else None)
        self.rng = np.random.default_rng(1)
        self.fed, self.live, self.removed = 0, 0, set()

    def rows(self, n):
        X = self.rng.normal(size=(n, 3))
        if self.cls is CoresetAnalytics:
            X = np.round(X)   # repeated rows for the distinct-row counts
        y = (X[:, 1] > 0).astype(np.int64) if self.classification else X[:, 1] * 2.0
        ind = np.arange(self.fed, self.fed + n)
        self.fed += n
        self.live += n
        return Dataset(ind, X, y)

    # --- what the sequences pick ------------------------------------------------------

    def held(self):
        """Stored live samples, those of the root first, then the buffered ones."""
        tree = self.tree
        top = [int(i) for n in tree.tree[-1] for i in n.indexes]
        leaves = [int(i) for n in tree.tree[0] for i in n.indexes]
        buffered = tree.chunk_feed.get_buffer()
        buffered = [] if buffered is None else buffered.ind.tolist()
        return list(dict.fromkeys(top + leaves + buffered))

    def remove(self, ids, **force):
        self.tree.remove_samples(ids, force.get("all"), force.get("recalc"), False)
        self.removed |= set(ids)
        self.live -= len(set(ids))

    # --- the steps --------------------------------------------------------------------

    def step(self, name, arg=None):
        tree = self.tree
        if name == "build":
            tree.build([self.rows(arg)])
        elif name == "partial_build":
            tree.partial_build([self.rows(arg)])
        elif name == "remove":
            held = self.held()
            buffered = tree.chunk_feed.get_buffer()
            extra = [int(buffered.ind[-1])] if buffered is not None and len(buffered.ind) else []
            # A leaf row outside the leaf's coreset, which is not stored.
            leaf = tree.tree[0][-1]
            unstored = np.setdiff1d(leaf.represented_indexes, leaf.indexes)
            extra += [int(unstored[0])] if len(unstored) else []
            self.remove(list(dict.fromkeys(held[:2] + held[-3:-1] + extra)), **(arg or {}))
        elif name == "update_targets":
            ids = np.array(self.held()[:4])
            y = tree._get_by_index(ids).y
            tree.update_targets(ids, 1 - y if self.classification else y + 5.0,
                                None, None, False)
        elif name == "update_features":
            ids = np.array(self.held()[1:4])
            tree.update_features(ids, self.rng.normal(size=(len(ids), 3)),
                                 ["f0", "f1", "f2"], None, None, False)
        elif name == "filter":
            chosen = []

            def filter_function(ind, X, y, props):
                picked = ind[ind % 7 == 3]
                chosen.extend(picked.tolist())
                return picked

            tree.filter_out_samples(filter_function, None, None, False)
            self.removed |= set(chosen)
            self.live -= len(set(chosen))
        elif name == "remove_from":
            # The first selected row of the node at (level, index), levels from the leaves.
            level, index = arg
            self.remove([int(tree.tree[level][index].indexes[0])])
        elif name == "empty_buffer":
            # Every buffered row: the buffer node is left with nothing to sample.
            buffered = tree.chunk_feed.get_buffer().ind.tolist()
            if arg == "filter":
                tree.filter_out_samples(lambda ind, X, y, props: ind[np.isin(ind, buffered)],
                                        None, None, False)
                self.removed |= set(buffered)
                self.live -= len(buffered)
            else:
                self.remove(buffered, **(arg or {}))
        elif name == "remove_all":
            # Every row the tree still stands for: each node is left with nothing.
            buffered = tree.chunk_feed.get_buffer()
            live = [np.asarray(leaf.indexes if leaf.represented_indexes is None
                               else leaf.represented_indexes) for leaf in tree.tree[0]]
            live += [[] if buffered is None else buffered.ind]
            self.remove(np.unique(np.concatenate(live)).astype(int).tolist(), **(arg or {}))
        elif name == "remove_nodes":
            level, index = arg
            if level == 0:
                self.live -= total(tree.tree[0][index].n_represents)
            tree.remove_nodes([arg])

    def check(self, after):
        tree = self.tree
        for level in range(tree.get_max_level() + 1):
            nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
            counted = sum(total(n.n_represents) for n in nodes)
            if buffer_node is not None:
                counted += total(buffer_node.n_represents)
            assert counted == self.live, f"level {level} after {after}"
        assert not tree.is_dirty(), after
        nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
        kept = {int(i) for n in nodes if n is not None for i in n.indexes}
        assert not kept & self.removed, after
        # The top node is built from live rows only (a stale copy of a child's sample
        # would bring removed rows back).
        top = {int(i) for level in tree.tree[-1:] for n in level
               for i in np.asarray(n.build_indexes)}
        assert not top & self.removed, after


SEQUENCE = [
    ("build", 230), ("remove", None), ("partial_build", 121), ("update_targets", None),
    ("update_features", None), ("filter", None), ("remove", {"recalc": 0}),
    ("remove_nodes", (1, 0)), ("remove_from", (1, 0)), ("remove", {"all": -1}),
    ("partial_build", 51), ("empty_buffer", "filter"), ("remove_nodes", (0, 1)),
    ("remove", {"recalc": -1}), ("partial_build", 20), ("empty_buffer", {"all": 0}),
    ("remove_all", None),
]


@pytest.mark.parametrize("n_jobs", [None, 2], ids=["serial", "parallel"])
@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("coreset_cls", CLASSES, ids=lambda c: c.__name__)
def test_every_level_stands_for_the_live_rows(tmp_path, coreset_cls, manager_cls, n_jobs):
    if n_jobs and manager_cls is DataManagerSqlite and coreset_cls is not CoresetDTC:
        pytest.skip("the parallel intake is the same for every class; one SQLite case runs")
    run = Run(coreset_cls, manager_cls, tmp_path, n_jobs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, arg in SEQUENCE:
            run.step(name, arg)
            run.check(f"{name} {arg}")


def test_rows_a_leaf_does_not_store_are_still_known_after_a_save(tmp_path):
    run = Run(CoresetDTC, DataManagerHDF5, tmp_path, None)
    run.step("build", 100)
    saved = run.tree.get_tree_data(allow_pickle=False)
    restored = CoresetTree(coreset_cls=CoresetDTC, data_manager=run.tree.data_manager,
                           tree_data=saved, chunk_size=50)
    leaf = restored.tree[0][0]
    unstored = int(np.setdiff1d(leaf.represented_indexes, leaf.indexes)[0])
    before = total(leaf.n_represents)
    restored.remove_samples([unstored], None, None, False)
    assert total(restored.tree[0][0].n_represents) == before - 1
    assert total(restored.tree[1][0].n_represents) == 99 and not restored.is_dirty()


@pytest.mark.parametrize("n_jobs", [None, 2], ids=["serial", "parallel"])
@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_a_father_grouped_again_leaves_no_stale_rows_for_the_next_build(tmp_path, manager_cls,
                                                                         n_jobs):
    run = Run(CoresetReg, manager_cls, tmp_path, n_jobs)
    run.tree.tree_params.chunk_size = 10
    run.tree.sample_params.coreset_size = 5
    run.step("build", 30)
    run.step("remove_nodes", (1, 0))   # the father is grouped again over its leaves
    gone = int(run.tree.tree[1][0].indexes[0])
    run.step("remove_from", (1, 0))
    run.step("partial_build", 10)      # a new root over that father and a new one
    root = run.tree.tree[-1][0]
    assert gone not in set(np.asarray(root.build_indexes).tolist())
    run.check("partial_build")


def _snapshot(tree):
    nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
    stored = tree._get_by_index(np.arange(60), with_removed=True)
    return ([(n.node_id, np.asarray(n.indexes).tolist(), np.round(n.weights, 9).tolist(),
              str(n.n_represents), n.dirty) for n in nodes],
            sorted(np.asarray(tree.data_manager.get_removed()).tolist()),
            stored.ind.tolist(), np.round(stored.X, 9).tolist(), stored.y.tolist(),
            tree.chunk_feed.get_buffer().y.tolist())


@pytest.mark.parametrize("call", ["remove", "update_targets", "update_features"])
@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_a_failing_repair_leaves_the_tree_and_its_stored_rows_as_before(
        tmp_path, monkeypatch, manager_cls, call):
    from tamblewick.core.tree import _updates

    run = Run(CoresetDTC, manager_cls, tmp_path, None)
    run.tree.tree_params.chunk_size = 16
    run.step("build", 40)            # two leaves, their father, 8 buffered rows
    ids = [int(run.tree.tree[1][0].indexes[0]), 35]
    before = _snapshot(run.tree)
    resample = _updates.process_node_resampling

    def fail_on_the_buffer(tree, node, **kwargs):
        if node is tree.buffer_node:
            raise RuntimeError("injected")
        resample(tree, node=node, **kwargs)

    monkeypatch.setattr(_updates, "process_node_resampling", fail_on_the_buffer)
    tree, y = run.tree, np.array([1, 1])
    attempt = {"remove": lambda: tree.remove_samples(ids, -1, None, False),
               "update_targets": lambda: tree.update_targets(ids, 1 - y, -1, None, False),
               "update_features": lambda: tree.update_features(
                   ids, np.ones((2, 3)), ["f0", "f1", "f2"], -1, None, False)}[call]
    with pytest.raises(RuntimeError, match="injected"):
        attempt()
    assert _snapshot(tree) == before
    monkeypatch.undo()
    attempt()
    assert not tree.is_dirty()
