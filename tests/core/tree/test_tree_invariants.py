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


def save_and_load(tree, tmp_path):
    """A tree like `tree` loaded from its saved dictionary, over its data manager saved
    to a new folder of `tmp_path` and loaded from there."""
    dm = tree.data_manager
    folder = tmp_path / f"saved-{len(list(tmp_path.glob('saved-*')))}"
    folder.mkdir()
    schema = dm.save(str(folder))
    loaded = type(dm).load(type(dm).schema_cls(**schema), working_directory=tmp_path,
                           load_dir=str(folder))
    loaded.n_jobs = dm.n_jobs
    return CoresetTree(coreset_cls=tree.coreset_cls, data_manager=loaded,
                       tree_data=tree.get_tree_data(allow_pickle=False),
                       chunk_size=tree.chunk_size, leaf_factor=tree.leaf_factor,
                       sample_params=tree.sample_params, coreset_params=tree.coreset_params)


class Run:
    """A tree under test with what its caller knows: the rows fed and removed."""

    def __init__(self, coreset_cls, manager_cls, tmp_path, n_jobs, chunk_size=50,
                 coreset_size=10, leaf_factor=2):
        self.cls = coreset_cls
        self.classification = coreset_cls._coreset_type == "classification"
        dm = manager_cls(working_directory=tmp_path, verbose=0, n_jobs=n_jobs)
        dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(3)],
                                    target=TargetField("y"),
                                    cat_encoding_method=CategoricalEncoding.NOTHING)
        params = (CoresetSampleParamsClassification if self.classification
                  else CoresetSampleParams)(coreset_size=coreset_size)
        self.tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm,
                                chunk_size=chunk_size, leaf_factor=leaf_factor,
                                sample_params=params, coreset_params={"random_state": 5}
                                if coreset_cls is not CoresetAnalytics else None)
        self.tmp_path = tmp_path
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
        buffered = tree.buffer
        buffered = [] if buffered is None else buffered.ind.tolist()
        return list(dict.fromkeys(top + leaves + buffered))

    def remove(self, ids, **force):
        self.tree.remove_samples(ids, force.get("all"), force.get("recalc"), False)
        self.removed |= set(ids)
        self.live -= len(set(ids))

    # --- the steps --------------------------------------------------------------------

    def save_and_load(self):
        """The tree and its data manager saved and loaded again, as a service does
        between calls: the loaded tree has no chunk layer, only what was stored."""
        self.tree = save_and_load(self.tree, self.tmp_path)

    def step(self, name, arg=None):
        tree = self.tree
        if name == "save_load":
            self.save_and_load()
        elif name == "build":
            tree.build([self.rows(arg)])
        elif name == "partial_build":
            tree.partial_build([self.rows(arg)])
        elif name == "remove":
            held = self.held()
            buffered = tree.buffer
            extra = [int(buffered.ind[-1])] if buffered is not None else []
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
        elif name == "remove_nodes":
            level, index = arg
            if level == 0:
                self.live -= total(tree.tree[0][index].n_represents)
            tree.remove_nodes([arg])

    def counts(self):
        tree, counts = self.tree, []
        for level in range(tree.get_max_level() + 1):
            nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
            counted = sum(total(n.n_represents) for n in nodes)
            if buffer_node is not None:
                counted += total(buffer_node.n_represents)
            counts.append(counted)
        return counts

    def check(self, after):
        tree = self.tree
        for level, counted in enumerate(self.counts()):
            assert counted == self.live, f"level {level} after {after}"
        assert not tree.is_dirty(), after
        nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
        kept = {int(i) for n in nodes if n is not None for i in n.indexes}
        assert not kept & self.removed, after


SEQUENCE = [
    ("build", 230), ("save_load", None), ("remove", None), ("partial_build", 121),
    ("update_targets", None), ("update_features", None), ("filter", None),
    ("remove", {"recalc": 0}), ("remove_nodes", (1, 0)), ("save_load", None),
    ("remove", {"all": -1}), ("partial_build", 51),
    ("remove_nodes", (0, 1)), ("remove", {"recalc": -1}),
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


# --- a loaded tree: what it was given stays in reach ----------------------------------


def _tree_state(tree):
    return ([[(n.indexes.tolist(), total(n.n_represents)) for n in level]
             for level in tree.tree],
            None if tree.buffer_node is None else tree.buffer_node.indexes.tolist())


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_a_failed_partial_build_of_a_loaded_tree_keeps_its_rows(tmp_path, manager_cls,
                                                                monkeypatch):
    from tamblewick.core.tree import _build_driver

    runs = []
    for name in ("failing", "clean"):
        (tmp_path / name).mkdir()
        runs.append(Run(CoresetDTC, manager_cls, tmp_path / name, None))
        runs[-1].step("build", 30)          # the buffer is the only stored table
        runs[-1].step("save_load")
    failing = runs[0]
    buffered = failing.tree.buffer.ind.tolist()
    rows = failing.rows(40)

    def fail(*args, **kwargs):
        raise RuntimeError("injected")

    with monkeypatch.context() as patch:
        patch.setattr(_build_driver, "finish_build", fail)
        with pytest.raises(RuntimeError, match="injected"):
            failing.tree.partial_build([rows])
    assert failing.tree.buffer.ind.tolist() == buffered
    assert failing.counts() == [30]
    failing.tree.partial_build([rows])
    runs[1].step("partial_build", 40)
    assert _tree_state(failing.tree) == _tree_state(runs[1].tree)
    failing.check("the retry")


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("coreset_cls", [CoresetReg, CoresetDTC, CoresetKMeans],
                         ids=lambda c: c.__name__)
def test_a_father_over_a_leaf_that_lost_its_selected_rows(tmp_path, coreset_cls,
                                                          manager_cls):
    # The father joins what its children have cached with rows read back for the
    # children the load emptied the cache of; one child brings no row at all.
    run = Run(coreset_cls, manager_cls, tmp_path, None, chunk_size=3, coreset_size=2,
              leaf_factor=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run.step("build", 4)
        run.step("save_load")
        run.step("partial_build", 1)
        run.remove(run.tree.tree[0][0].indexes.tolist())
        run.step("partial_build", 4)
        assert len(run.tree.tree) == 2
        # The levels' counts are the leaf's own matter; here the father is built of
        # integer sample indexes and every level can be read.
        father = run.tree.tree[1][0]
        assert father.indexes.dtype.kind == "i" and not run.tree.is_dirty()
        for level in range(run.tree.get_max_level() + 1):
            served = set(np.asarray(run.tree.get_coreset(level)["ind"]).tolist())
            assert served and not served & run.removed


def test_partial_build_refuses_sample_indices_the_tree_holds(tmp_path):
    run = Run(CoresetDTC, DataManagerHDF5, tmp_path, None)
    run.step("build", 230)
    before = _tree_state(run.tree)
    again = run.rows(60)._replace(ind=np.arange(60))
    with pytest.raises(ValueError, match=r"seen these sample indices already: "
                                         r"0, 1, 2, 3, 4, 5, 6, 7, 8, 9$"):
        run.tree.partial_build([run.rows(10), again])
    assert _tree_state(run.tree) == before
    assert len(run.tree.data_manager.get_by_index(np.arange(230, 300)).ind) == 0
    # The buffer's own rows are fed again, and new ones after a load are taken.
    run.fed, run.live = 230, 230
    run.step("save_load")
    run.step("partial_build", 70)
    run.check("new rows")


def test_a_loaded_tree_without_buffer_refuses_rows_of_another_width(tmp_path):
    run = Run(CoresetDTC, DataManagerHDF5, tmp_path, None)
    run.step("build", 100)
    run.step("save_load")
    wide = Dataset(np.arange(100, 110), np.zeros((10, 4)), np.zeros(10, dtype=np.int64))
    with pytest.raises(ValueError, match="has 4 feature columns, but the tree's rows have 3"):
        run.tree.partial_build([wide])
    assert run.counts() == [100, 100]
