"""A service with several trees (one per data-tuning candidate) feeds one data manager to
each tree in turn: a build that fails in any tree leaves every tree and the stored rows
as they were, and a node removal through one tree spares the rows the others read."""

import os
import warnings

import numpy as np
import pytest

from tamblewick.core.tree.building import _node_build
from tamblewick.core.tree.queries import _queries
from tamblewick.data import DataManagerHDF5
from tamblewick.data.sql import DataManagerSqlite
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

SERVICES = [CoresetTreeServiceDTC, CoresetTreeServiceLR]


class Injected(RuntimeError):
    pass


def service_of(cls, manager, sizes=(5, 8)):
    return cls(data_params={"target": {"name": "y"}}, optimized_for="training",
               chunk_size=20, data_tuning_params={"coreset_size": list(sizes)},
               coreset_params={"random_state": 3}, data_manager=manager)


def rows(start, n, shift=0.0, seed=None):
    rng = np.random.default_rng(start if seed is None else seed)
    X = rng.normal(size=(n, 3)) + shift
    y = (X[:, 0] > shift).astype(int)
    return X, y, np.arange(start, start + n)


def counts(tree):
    found = []
    for level in range(tree.get_max_level() + 1):
        nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
        found.append(sum(np.sum(list(n.n_represents.values())) if isinstance(
            n.n_represents, dict) else n.n_represents
            for n in [*nodes, *([buffer_node] if buffer_node is not None else [])]))
    return [int(c) for c in found]


def coresets(service):
    """Every tree's coreset at every level: the samples, their weights and the stored
    features read for them."""
    found = []
    for i, tree in enumerate(service.trees):
        for level in range(tree.get_max_level() + 1):
            coreset = service.get_coreset(tree_idx=i, level=level)
            order = np.argsort(coreset["ind"])
            found.append((i, level, coreset["ind"][order].tolist(),
                          np.round(np.asarray(coreset["w"], float)[order], 6).tolist(),
                          np.round(np.asarray(coreset["X"], float)[order], 5).tolist()))
    return found


def stored(service, n):
    found = service.data_manager.get_by_index(np.arange(n), with_removed=True)
    order = np.argsort(found.ind)
    return found.ind[order].tolist(), np.round(np.asarray(found.X, float)[order], 5).tolist()


def failing_in(monkeypatch, target: int, after_leaves: int = 1):
    """Fails the leaf build of the `target`-th tree (in the order the build reaches them)
    once it has built `after_leaves` leaves."""
    create = _node_build.create_leaf_node
    seen, built = [], {}

    def create_leaf_node(ctx, *args, **kwargs):
        # A node context is made for each node; the tree's structure stays.
        tree = ctx.structure
        if not any(tree is t for t in seen):
            seen.append(tree)
        position = next(i for i, t in enumerate(seen) if t is tree)
        built[position] = built.get(position, 0) + 1
        if position == target and built[position] > after_leaves:
            raise Injected("injected")
        return create(ctx, *args, **kwargs)

    monkeypatch.setattr(_node_build, "create_leaf_node", create_leaf_node)


def tree_coresets(service, i):
    return [found for found in coresets(service) if found[0] == i]


def feed(service, partial, data, n_jobs=None):
    X, y, ind = data
    (service.partial_build if partial else service.build)(X, y, indices=ind, n_jobs=n_jobs,
                                                          verbose=0)


@pytest.mark.parametrize("target", [0, 1, 2], ids=["first", "second", "third"])
@pytest.mark.parametrize("partial", [False, True], ids=["build", "partial_build"])
@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_failure_in_any_tree_leaves_every_tree_and_the_rows_as_they_were(
        isolated_config, new_manager, monkeypatch, cls, partial, target):
    sizes = (5, 8, 6)
    clean, failing = service_of(cls, new_manager(), sizes), service_of(cls, new_manager(), sizes)
    first = rows(0, 100)
    if partial:
        for service in (clean, failing):
            feed(service, False, first)
        before = coresets(failing), stored(failing, 145)
    start = 100 if partial else 0
    with monkeypatch.context() as patch:
        failing_in(patch, target)
        with pytest.raises(Injected):
            # Rows of another content: what the retry reads must be the retry's.
            feed(failing, partial, rows(start, 45, shift=3.0))
    if partial:
        assert (coresets(failing), stored(failing, 145)) == before
    else:
        assert failing.trees == []
    # The retry adds each row once, as a service that never failed does.
    for service in (failing, clean):
        feed(service, partial, rows(start, 45))
    total = 145 if partial else 45
    assert [set(counts(tree)) for tree in failing.trees] == [{total}] * 3
    assert coresets(failing) == coresets(clean)
    assert stored(failing, 145) == stored(clean, 145)


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_node_removal_through_one_tree_spares_the_rows_the_others_read(
        isolated_config, new_manager, cls):
    service = service_of(cls, new_manager())
    feed(service, False, rows(0, 99))    # four leaves of 20 and 19 buffered rows a tree
    other = tree_coresets(service, 1)
    service.trees[0].remove_nodes([(0, 1)])
    assert counts(service.trees[0])[-1] == 79
    assert tree_coresets(service, 1) == other
    # Removed through the other tree as well, the chunk can be fed again, corrected,
    # under the same sample indices; every tree then reads the new rows.
    service.trees[1].remove_nodes([(0, 1)])
    corrected = rows(20, 20, shift=10.0, seed=1)
    feed(service, True, corrected)
    for i, tree in enumerate(service.trees):
        assert counts(tree)[-1] == 99
        coreset = service.get_coreset(tree_idx=i, level=0)
        new = np.isin(coreset["ind"], corrected[2])
        X = np.asarray(coreset["X"], float)
        assert new.any() and np.all(X[new][:, 0] > 5) and np.all(X[~new][:, 0] < 5)



@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_removals_and_updates_reach_every_tree_of_the_service(isolated_config, new_manager,
                                                              cls):
    service = service_of(cls, new_manager())
    feed(service, False, rows(0, 95))     # four leaves of 20, 15 buffered rows a tree
    buffered, stored = 90, int(service.trees[1].tree[0][0].indexes[0])
    # The first tree's removal marks hide the rows from the second tree's reads.
    service.remove_samples([buffered, stored])
    filtered = set()

    def filter_function(ind, X, y, props):
        filtered.update(ind[ind % 7 == 3].tolist())
        return ind[ind % 7 == 3]

    # The filter sees every tree's stored rows before the first tree removes any.
    service.filter_out_samples(filter_function)
    for tree in service.trees:
        assert set(counts(tree)) == {95 - 2 - len(filtered)}
        kept = {int(i) for level in tree.tree for n in level for i in n.indexes}
        assert not kept & {buffered, stored, *filtered}
    # Each tree stores its own copy of a sample; an update changes every copy, so that
    # the second tree reads it once the first tree's copy is gone.
    updated = int(service.trees[1].tree[0][1].indexes[0])
    service.update_features([updated], [[7.0, 7.0, 7.0]])
    service.trees[0].remove_nodes([(0, 1)])
    coreset = service.get_coreset(tree_idx=1, level=service.trees[1].get_max_level())
    at = list(coreset["ind"]).index(updated)
    assert np.allclose(np.asarray(coreset["X"], float)[at], 7.0)


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_buffer_removed_through_one_tree_keeps_the_others_buffered_rows(
        isolated_config, new_manager, cls):
    service = service_of(cls, new_manager())
    feed(service, False, rows(0, 95))
    service.trees[0].remove_nodes([(0, -1)])
    feed(service, True, rows(95, 10))     # the trees' buffers differ now
    loaded = cls.load(service.save(isolated_config.tmp / "saves"))
    feed(loaded, True, rows(105, 30))
    assert [set(counts(tree)) for tree in loaded.trees] == [{120}, {135}]


def father_weights(tree):
    """(level, position, weight sum, what the father stands for) of every father that
    holds samples."""
    return [(level, k, round(float(np.sum(n.weights)), 6),
             round(float(np.sum(list(n.sum_orig_weights.values()))
                         if isinstance(n.sum_orig_weights, dict) else n.sum_orig_weights), 6))
            for level, nodes in enumerate(tree.tree) if level > 0
            for k, n in enumerate(nodes) if len(n.indexes)]


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_father_left_with_one_child_weighs_what_it_stands_for(isolated_config, cls):
    service = service_of(cls, None, sizes=(8,))
    feed(service, False, rows(0, 80))     # four leaves of 20: fathers of 40, a root of 80
    tree = service.trees[0]
    tree.remove_nodes([(0, 1)])
    found = father_weights(tree)
    assert [(level, k) for level, k, _, _ in found] == [(1, 0), (1, 1), (2, 0)]
    assert [w for *_, w, _ in found] == [20.0, 40.0, 60.0]
    assert all(w == stands_for for *_, w, stands_for in found)


# --- random sequences: the tree's promise, kept by every tree of the service ---------------


class ServiceRun:
    """A service of several trees under test, with what its caller knows: the rows fed,
    and per tree the rows it no longer stands for (node removals through one tree)."""

    def __init__(self, cls, manager, tmp_path, n_trees, n_jobs):
        self.cls, self.tmp_path, self.n_jobs = cls, tmp_path, n_jobs
        self.classification = cls is CoresetTreeServiceDTC
        self.service = cls(data_params={"target": {"name": "y"}}, optimized_for="training",
                           chunk_size=10, coreset_params={"random_state": 5},
                           data_tuning_params={"coreset_size": [5, 7, 4][:n_trees]},
                           data_manager=manager)
        self.rng = np.random.default_rng(1)
        self.fed = 0
        self.features = {}
        # Per tree: the ids it stands for.
        self.live = [set() for _ in range(n_trees)]

    @property
    def trees(self):
        return self.service.trees

    def rows_at(self, ind, shift=0.0):
        ind = np.asarray(ind)
        X = self.rng.normal(size=(len(ind), 3)) + shift
        y = (X[:, 1] > shift).astype(int) if self.classification else X[:, 1] * 2.0
        return X, y, ind

    def take(self, data, trees):
        X, _, ind = data
        self.features.update(zip(ind.tolist(), X))
        for i in trees:
            self.live[i] |= set(ind.tolist())

    def feed(self, n, partial=True):
        ind = np.arange(self.fed, self.fed + n)
        data = self.rows_at(ind)
        feed(self.service, partial and bool(self.trees), data, self.n_jobs)
        self.fed += n
        self.take(data, range(len(self.live)))

    def held(self, i=0):
        """The live stored samples of tree `i`: the root's first, then the leaves', then
        the buffered ones."""
        tree = self.trees[i]
        top = [int(j) for n in tree.tree[-1] for j in n.indexes]
        leaves = [int(j) for n in tree.tree[0] for j in n.indexes]
        buffered = [] if tree.buffer is None else [int(j) for j in tree.buffer.ind]
        return [j for j in dict.fromkeys(top + leaves + buffered)
                if all(j in live for live in self.live)]

    def represented(self, node):
        ids = [np.asarray(found) for found in (node.build_indexes, node.represented_indexes)
               if found is not None]
        return {int(j) for found in ids for j in found}

    def forget(self, ids):
        for live in self.live:
            live -= set(ids)

    # --- the steps --------------------------------------------------------------------

    def step(self, name, arg):
        service = self.service
        if name == "partial_build":
            self.feed(arg)
        elif name == "remove":
            ids = self.held()[:2] + self.held()[-2:]
            if ids:
                service.remove_samples(ids)
                self.forget(ids)
        elif name == "update_features":
            ids = np.array(self.held()[1:4])
            if len(ids):
                X = self.rng.normal(size=(len(ids), 3))
                service.update_features(ids, X)
                self.features.update(zip(ids.tolist(), X))
        elif name == "update_targets":
            ids = np.array(self.held()[:3])
            if len(ids):
                y = (self.rng.integers(0, 2, len(ids)) if self.classification
                     else self.rng.normal(size=len(ids)))
                service.update_targets(ids, y)
        elif name == "filter":
            chosen = []

            def filter_function(ind, X, y, props):
                picked = ind[ind % 7 == 3]
                chosen.extend(picked.tolist())
                return picked

            service.filter_out_samples(filter_function)
            self.forget(chosen)
        elif name == "filter_mask":
            chosen = []

            def mask(ind, X, y, props):
                picked = np.asarray(X)[:, 0] > 1.2
                chosen.extend(np.asarray(ind)[picked].tolist())
                return picked

            service.filter_out_samples(mask)
            self.forget(chosen)
        elif name == "failing_repair":
            return self.failing_repair(*arg)
        elif name == "remove_nodes":
            i, level, index = arg
            tree = self.trees[i % len(self.trees)]
            if level >= len(tree.tree) or not tree.tree[level]:
                return False
            self.remove_nodes(i % len(self.trees), [(level, index % len(tree.tree[level]))])
        elif name == "remove_buffer":
            i = arg % len(self.trees)
            if self.trees[i].buffer_node is None:
                return False
            self.remove_nodes(i, [(0, -1)])
        elif name == "refeed":
            return self.refeed(*arg)
        elif name == "failing_partial_build":
            self.failing_partial_build(*arg)
        elif name == "save_load":
            self.service = self.cls.load(service.save(self.tmp_path / "saves"))
        return True

    def remove_nodes(self, i, positions):
        tree = self.trees[i]
        gone = set()
        for level, index in positions:
            if level == 0:
                gone |= self.represented(tree._get_node(0, index, root_zero=False))
        tree.remove_nodes(positions)
        self.live[i] -= gone

    def refeed(self, i, index, alone):
        """Removes the leaf `index` of tree `i` from every tree (the leaves that hold its
        rows), then feeds its rows again, corrected, under the same ids: to tree `i`
        alone through `service.trees[i]`, or to every tree through the service."""
        i = i % len(self.trees)
        leaves = self.trees[i].tree[0]
        if not leaves:
            return False
        ids = self.represented(leaves[index % len(leaves)]) & self.live[i]
        if not ids:
            return False
        for j, tree in enumerate(self.trees):
            positions = [(0, k) for k, leaf in enumerate(tree.tree[0])
                         if self.represented(leaf) & ids]
            if positions:
                self.remove_nodes(j, positions)
        data = self.rows_at(sorted(ids), shift=10.0)
        if alone:
            X, y, ind = data
            self.trees[i].partial_build([(ind, X, y)])
            self.take(data, [i])
        else:
            feed(self.service, True, data, self.n_jobs)
            self.take(data, range(len(self.trees)))
        return True

    def failing_partial_build(self, target, n):
        """A partial build of `n` rows (enough for two leaves a tree) that fails in tree
        `target` at its second leaf: every tree and the stored rows stay as they were,
        and the retry, with the rows corrected, goes through."""
        before = self.snapshot()
        ind = np.arange(self.fed, self.fed + n)
        with pytest.MonkeyPatch.context() as patch:
            failing_in(patch, target % len(self.trees))
            with pytest.raises(Injected):
                feed(self.service, True, self.rows_at(ind, shift=3.0), self.n_jobs)
        assert self.snapshot() == before, "a failed build changed a tree or its rows"
        self.feed(n)

    def failing_repair(self, target, name):
        """The repair `name` failing in tree `target` once that tree's nodes were
        recomputed: every tree and the stored rows stay as they were, and the same
        repair then goes through."""
        if name != "filter_mask" and not self.held():
            return False
        before = self.snapshot()
        with pytest.MonkeyPatch.context() as patch:
            failing_repair_in(patch, self.service, target % len(self.trees))
            with pytest.raises(Injected):
                self.step(name, None)
        assert self.snapshot() == before, f"a failed {name} changed a tree or its rows"
        return self.step(name, None)

    def snapshot(self):
        described = []
        ids = set()
        for tree in self.trees:
            nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
            described.append([None if n is None else (
                np.asarray(n.indexes).tolist(), np.round(np.asarray(n.weights, float), 6).tolist(),
                str(n.n_represents), bool(n.dirty)) for n in nodes])
            ids |= {int(j) for n in nodes if n is not None for j in n.indexes}
            # The buffered rows too, as the manager gives them.
            buffered = [tree.buffer.ind if tree.buffer is not None else None,
                        None if tree.buffer_node is None else tree.buffer_node.build_indexes]
            ids |= {int(j) for found in buffered if found is not None for j in found}
        stored = self.service.data_manager.get_by_index(sorted(ids)) if ids else None
        rows = [] if stored is None else sorted(
            zip(np.asarray(stored.ind).tolist(),
                np.round(np.asarray(stored.X, float), 5).tolist()))
        return described, rows

    # --- the checks -------------------------------------------------------------------

    def father_weights(self, tree):
        """As `father_weights`; a classifier's per class, over the classes among the
        father's samples (a class it drew no sample of cannot weigh anything)."""
        if not self.classification:
            return father_weights(tree)
        found = []
        for level, nodes in enumerate(tree.tree[1:], start=1):
            for k, n in enumerate(nodes):
                if not len(n.indexes):
                    continue
                rows = self.service.data_manager.get_by_index(np.asarray(n.indexes))
                w = dict(zip(np.asarray(n.indexes).tolist(), np.asarray(n.weights, float)))
                for label in set(np.asarray(rows.y).tolist()):
                    weighs = sum(w[j] for j, c in zip(np.asarray(rows.ind).tolist(),
                                                      np.asarray(rows.y).tolist()) if c == label)
                    found.append((level, (k, label), round(weighs, 6),
                                  round(float(n.sum_orig_weights.get(label, 0)), 6)))
        return found

    def check(self, after):
        for i, tree in enumerate(self.trees):
            missing = _queries.unsampled_rows(tree.structure)
            for level, counted in enumerate(counts(tree)):
                assert counted + missing == len(self.live[i]), (
                    f"tree {i} level {level} after {after}")
            assert not tree.is_dirty(), after
            nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
            kept = {int(j) for n in nodes if n is not None for j in n.indexes}
            assert kept <= self.live[i], (
                f"tree {i} holds rows it no longer stands for after {after}")
            for level, k, weighs, stands_for in self.father_weights(tree):
                assert abs(weighs - stands_for) <= 1e-4 * max(1.0, stands_for), (
                    f"tree {i} father ({level}, {k}) weighs {weighs} for {stands_for} "
                    f"after {after}")
            found = self.service.get_coreset(tree_idx=i, level=0)
            assert set(np.asarray(found["ind"]).tolist()) <= self.live[i], after
            for j, x in zip(np.asarray(found["ind"]).tolist(), np.asarray(found["X"], float)):
                assert np.allclose(x, self.features[j], atol=1e-5), (
                    f"tree {i} reads row {j} as stored by another build after {after}")


# Run more by hand with TAMBLEWICK_SERVICE_SEQUENCES=200 (each seed picks its class,
# manager, number of trees and n_jobs in turn).
N_SEQUENCES = int(os.environ.get("TAMBLEWICK_SERVICE_SEQUENCES", "16"))
COMBINATIONS = [(cls, manager, n_trees, n_jobs) for n_jobs in (None, 2)
                for n_trees in (2, 3) for manager in (DataManagerHDF5, DataManagerSqlite)
                for cls in SERVICES]
RANDOM_STEPS = ["partial_build", "remove", "update_features", "update_targets", "filter",
                "filter_mask", "remove_nodes", "remove_buffer", "refeed",
                "failing_partial_build", "failing_repair"]
FAILING_REPAIRS = ["remove", "filter", "filter_mask", "update_features", "update_targets"]


def random_sequence(seed):
    """The class, manager, number of trees, n_jobs and steps of sequence `seed`: a
    build, then 8 to 16 random steps with a save and load at a random point."""
    rng = np.random.default_rng(seed)
    steps = [("partial_build", int(rng.integers(30, 60)))]
    for _ in range(int(rng.integers(8, 17))):
        name = str(rng.choice(RANDOM_STEPS))
        arg = None
        if name == "partial_build":
            arg = int(rng.integers(1, 30))
        elif name == "remove_nodes":
            arg = tuple(int(v) for v in rng.integers(0, 4, 3))
        elif name == "remove_buffer":
            arg = int(rng.integers(0, 3))
        elif name == "refeed":
            arg = (int(rng.integers(0, 3)), int(rng.integers(0, 4)), bool(rng.integers(2)))
        elif name == "failing_partial_build":
            arg = (int(rng.integers(0, 3)), int(rng.integers(20, 40)))
        elif name == "failing_repair":
            arg = (int(rng.integers(0, 3)), str(rng.choice(FAILING_REPAIRS)))
        steps.append((name, arg))
    steps.insert(int(rng.integers(1, len(steps) + 1)), ("save_load", None))
    return (*COMBINATIONS[seed % len(COMBINATIONS)], steps)


def run_sequence(isolated_config, seed, cls, manager_cls, n_trees, n_jobs, steps):
    run = ServiceRun(cls, manager_cls(), isolated_config.tmp, n_trees, n_jobs)
    done, step = [], None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for step in steps:
                if run.step(*step):
                    done.append(step)
                    run.check(f"{step[0]} {step[1]}")
    except BaseException:
        print(f"seed {seed}: {cls.__name__}, {manager_cls.__name__}, {n_trees} trees, "
              f"n_jobs={n_jobs}")
        print("steps:", done if done and done[-1] is step else [*done, step])
        raise


# --- the filter's answer, the indices given, and repairs that fail in one tree ---------------


def live_ids(tree):
    return {int(j) for level in tree.tree for n in level for j in n.indexes} | (
        set() if tree.buffer is None else {int(j) for j in tree.buffer.ind})


@pytest.mark.parametrize("sizes", [(5,), (5, 8)], ids=["one tree", "two trees"])
def test_a_filter_mask_removes_the_rows_it_marks_and_other_answers_are_refused(
        isolated_config, new_manager, sizes):
    service = service_of(CoresetTreeServiceLR, new_manager(), sizes)
    X, y, ind = rows(0, 95)
    feed(service, False, (X, y, ind))
    before = coresets(service)
    for answer, error, message in [
            (lambda ind: None, TypeError, "it returned None"),
            (lambda ind: 7, TypeError, "it returned a int"),
            (lambda ind: np.ones(len(ind) + 1, bool), ValueError, "a boolean mask of"),
            (lambda ind: np.stack([ind, ind]), ValueError, r"an array of shape \(2, ")]:
        with pytest.raises(error, match="^filter_function must return the sample indices "
                                        f"to remove .*{message}"):
            service.filter_out_samples(lambda ind, X, y, props, answer=answer: answer(ind))
    assert coresets(service) == before
    offered, chosen = set(), set()

    def mask(ind, X, y, props):
        offered.update(np.asarray(ind).tolist())
        chosen.update(np.asarray(ind)[np.asarray(X)[:, 0] > 1.2].tolist())
        return np.asarray(X)[:, 0] > 1.2

    service.filter_out_samples(mask)
    assert chosen and offered - chosen
    for tree in service.trees:
        assert set(counts(tree)) == {95 - len(chosen)}
        # The chosen rows go, and only they: True and False are no sample indices.
        assert not live_ids(tree) & chosen
    live = set(np.asarray(service.data_manager.get_by_index(np.arange(95)).ind).tolist())
    assert live & offered == offered - chosen


@pytest.mark.parametrize("sizes", [(5,), (5, 8)], ids=["one tree", "two trees"])
def test_indices_that_are_no_list_of_sample_indices_are_refused_by_name(
        isolated_config, new_manager, sizes):
    service = service_of(CoresetTreeServiceLR, new_manager(), sizes)
    feed(service, False, rows(0, 95))
    before = coresets(service)
    cases = [(None, TypeError, "got None"), (7, TypeError, "got int 7"),
             (np.array([[1, 2], [3, 4]]), ValueError, r"got an array of shape \(2, 2\)"),
             ([10 ** 30], ValueError, r"of 64-bit integers; these are out of range: \[10{30}")]
    for indices, error, message in cases:
        rule = "takes the sample indices as a list or one-dimensional array"
        with pytest.raises(error, match=f"^remove_samples {rule}.*{message}"):
            service.remove_samples(indices)
        with pytest.raises(error, match=f"^update_targets {rule}.*{message}"):
            service.update_targets(indices, [1.0])
        with pytest.raises(error, match=f"^update_features {rule}.*{message}"):
            service.update_features(indices, [[1.0, 1.0, 1.0]])
        with pytest.raises(error, match=f"^remove_samples {rule}.*{message}"):
            service.trees[0].remove_samples(indices, None, None, False)
    assert coresets(service) == before


def failing_repair_in(patch, service, target: int):
    """Fails the repair of tree `target` once its nodes were recomputed."""
    from tamblewick.core.tree.changes import _updates

    update = _updates.update
    structure = service.trees[target].structure

    def failing(state, *args, **kwargs):
        update(state, *args, **kwargs)
        if state.structure is structure:
            raise Injected("injected")

    patch.setattr(_updates, "update", failing)


def repair(service, name):
    stored_id = int(service.trees[0].tree[0][1].indexes[0])
    if name == "remove_samples":
        service.remove_samples([3, 25, 90, stored_id])
    elif name == "filter_mask":
        service.filter_out_samples(lambda ind, X, y, props: np.asarray(X)[:, 0] > 1.0)
    elif name == "filter_indices":
        service.filter_out_samples(lambda ind, X, y, props: ind[ind % 7 == 3])
    elif name == "update_targets":
        service.update_targets([3, 25, 90, stored_id], [5.0, -5.0, 5.0, 5.0])
    elif name == "update_features":
        service.update_features([3, 25, 90, stored_id], np.full((4, 3), 4.0))
    elif name == "update_dirty":
        service.update_dirty(force_resample_all=0)


REPAIRS = ["remove_samples", "filter_mask", "filter_indices", "update_targets",
           "update_features", "update_dirty"]


@pytest.mark.parametrize("target", [0, 2], ids=["first", "third"])
@pytest.mark.parametrize("name", REPAIRS)
def test_a_repair_that_fails_in_any_tree_changes_no_tree(isolated_config, new_manager,
                                                         monkeypatch, name, target):
    sizes = (5, 8, 6)
    clean, failing = service_of(CoresetTreeServiceLR, new_manager(), sizes), \
        service_of(CoresetTreeServiceLR, new_manager(), sizes)
    for service in (clean, failing):
        feed(service, False, rows(0, 95))
        if name == "update_dirty":
            service.remove_samples([4, 30], force_do_nothing=True)
    before = coresets(failing), stored(failing, 95), [t.is_dirty() for t in failing.trees]
    with monkeypatch.context() as patch:
        failing_repair_in(patch, failing, target)
        with pytest.raises(Injected):
            repair(failing, name)
    assert (coresets(failing), stored(failing, 95),
            [t.is_dirty() for t in failing.trees]) == before
    # The retry converges on what a service that never failed holds.
    for service in (failing, clean):
        repair(service, name)
    assert coresets(failing) == coresets(clean)
    assert stored(failing, 95) == stored(clean, 95)


@pytest.mark.parametrize("seed", range(N_SEQUENCES))
def test_random_sequences_keep_the_promise_in_every_tree(isolated_config, seed):
    run_sequence(isolated_config, seed, *random_sequence(seed))


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_failed_partial_build_after_a_refeed_a_filter_and_a_load_keeps_the_buffered_rows(
        isolated_config, cls):
    steps = [("partial_build", 45), ("refeed", (0, 1, False)), ("filter", None),
             ("save_load", None), ("failing_partial_build", (2, 30))]
    run_sequence(isolated_config, None, cls, DataManagerHDF5, 3, None, steps)
