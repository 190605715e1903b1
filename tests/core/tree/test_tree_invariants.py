"""What a tree promises through every sequence of builds and repairs, with the real coreset
classes and both data managers: every generalised level (and the buffer) stands for
exactly the live rows, a repair leaves nothing dirty, and no removed sample stays in a
coreset."""

import io
import os
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree.queries import _queries
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.data import helpers as data_helpers
from tamblewick.data.sql import DataManagerSqlite
from tamblewick.services.common import CategoricalEncoding
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json

CLASSES = [CoresetDTC, CoresetLG, CoresetReg, CoresetKMeans, CoresetSVD, CoresetAnalytics]
MANAGERS = [DataManagerHDF5, DataManagerSqlite]


def total(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


def save_and_load(tree, tmp_path):
    """A tree like `tree` loaded from its saved dictionary (through JSON, as a service
    saves it), over its data manager saved to a new folder of `tmp_path` and loaded
    from there: the loaded tree has no chunk layer, only what was stored."""
    dm = tree.data_manager
    n = len(list(tmp_path.glob('saved-*')))
    folder, work_dir = tmp_path / f"saved-{n}", tmp_path / f"loaded-{n}"
    folder.mkdir()
    work_dir.mkdir()
    schema = dm.save(str(folder))
    data = load_keyed_json(io.BytesIO(data_helpers.jsonobj_to_bytes(
        tree.get_tree_data(allow_pickle=False), cls=JSONEncoderKeyed)))
    loaded = type(dm).load(type(dm).schema_cls(**schema), working_directory=work_dir,
                           load_dir=str(folder))
    loaded.n_jobs = dm.n_jobs
    return CoresetTree(coreset_cls=tree.coreset_cls, data_manager=loaded, tree_data=data,
                       chunk_size=tree.chunk_size, leaf_factor=tree.leaf_factor,
                       sample_params=tree.sample_params, coreset_params=tree.coreset_params)


class Run:
    """A tree under test with what its caller knows: the rows fed and removed."""

    def __init__(self, coreset_cls, manager_cls, tmp_path, n_jobs, chunk_size=50,
                 coreset_size=10, leaf_factor=2, seq=None, **options):
        self.cls = coreset_cls
        self.classification = coreset_cls._coreset_type == "classification"
        # A sequence column "day" as a property: "numeric" (five rows a day), or
        # "datetime" (25 rows a day, one chunk a day with chunk_size 0).
        self.seq = seq
        if seq == "datetime":
            chunk_size = 0
        dm = manager_cls(working_directory=tmp_path, verbose=0, n_jobs=n_jobs)
        dm.data_params = DataParams(
            features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
            properties=[FieldRecord("day")] if seq else None,
            seq_column={"name": "day", "granularity": "D" if seq == "datetime" else None}
            if seq else None, cat_encoding_method=CategoricalEncoding.NOTHING)
        if seq == "datetime":
            dm.data_params_internal.seq_datetime_format = "%Y-%m-%d"
        params = (CoresetSampleParamsClassification if self.classification
                  else CoresetSampleParams)(coreset_size=coreset_size)
        self.tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm,
                                chunk_size=chunk_size, leaf_factor=leaf_factor,
                                sample_params=params, coreset_params={"random_state": 5}
                                if coreset_cls is not CoresetAnalytics else None, **options)
        self.tmp_path = tmp_path
        self.rng = np.random.default_rng(1)
        # `removed`: ids no coreset may hold any more (removed rows, rows of removed
        # leaves, rows of a former build).
        self.fed, self.live, self.removed = 0, 0, set()
        # The class of every row fed (classification), as relabels leave it.
        self.labels = {}
        # The features last fed or set for every id: what the stored rows must hold.
        self.features = {}

    def rows(self, n):
        ind = np.arange(self.fed, self.fed + n)
        self.fed += n
        return self.rows_at(ind)

    def rows_at(self, ind, shift=0.0):
        """New rows under the ids `ind`, their features moved by `shift`."""
        ind = np.asarray(ind)
        X = self.rng.normal(size=(len(ind), 3)) + shift
        if self.cls is CoresetAnalytics:
            X = np.round(X)   # repeated rows for the distinct-row counts
        y = (X[:, 1] > shift).astype(np.int64) if self.classification else X[:, 1] * 2.0
        self.live += len(ind)
        self.features.update(zip(ind.tolist(), X))
        if self.classification:
            self.labels.update(zip(ind.tolist(), y.tolist()))
        if self.seq == "numeric":
            return Dataset(ind, X, y, None, (ind // 5).astype(np.float64)[:, None])
        if self.seq == "datetime":
            days = [str(self.day(i).date()) for i in ind.tolist()]
            return Dataset(ind, X, y, None, np.array(days, dtype=object)[:, None])
        return Dataset(ind, X, y)

    def day(self, i):
        """The sequence value of row `i`, as the node statistics hold it."""
        if self.seq == "numeric":
            return float(i // 5)
        return pd.Timestamp("2024-01-01") + pd.Timedelta(days=i // 25)

    def datasets(self, n):
        """`n` new rows as the builds take them: one dataset, or one a day."""
        rows = self.rows(n)
        if self.seq != "datetime":
            return [rows]
        days = rows.ind // 25
        return [Dataset(*(None if f is None else f[days == d] for f in rows))
                for d in np.unique(days)]

    # --- what the sequences pick ------------------------------------------------------

    def held(self):
        """Stored live samples, those of the root first, then the buffered ones."""
        tree = self.tree
        top = [int(i) for n in tree.tree[-1] for i in n.indexes]
        leaves = [int(i) for n in tree.tree[0] for i in n.indexes]
        return list(dict.fromkeys(top + leaves + self.buffered()))

    def buffered(self):
        """The live buffered ids: the chunk layer's, or the stored ones on a loaded tree."""
        rows = self.tree.buffer
        return [] if rows is None else [int(i) for i in rows.ind]

    def represented(self, node):
        """The ids a leaf (or the buffer node) stands for."""
        ids = [np.asarray(found) for found in (node.build_indexes, node.represented_indexes)
               if found is not None]
        return {int(i) for found in ids for i in found}

    def save_load(self):
        self.tree = save_and_load(self.tree, self.tmp_path)

    def remove(self, ids, **force):
        self.tree.remove_samples(ids, force.get("all"), force.get("recalc"), False)
        self.removed |= set(ids)
        self.live -= len(set(ids))

    # --- the steps --------------------------------------------------------------------

    def step(self, name, arg=None):
        tree = self.tree
        if name in REPAIR_STEPS:
            REPAIR_STEPS[name](self, arg)
        elif name == "build":
            if self.fed:
                # A new build over a built tree: the former rows are no part of it.
                self.removed |= set(range(self.fed))
                self.live = 0
            tree.build(self.datasets(arg))
        elif name == "partial_build":
            tree.partial_build(self.datasets(arg))
        elif name == "save_load":
            self.save_load()
        elif name == "remove":
            held = self.held()
            buffered = self.buffered()
            extra = buffered[-1:]
            # A leaf row outside the leaf's coreset, which is not stored.
            leaf = tree.tree[0][-1] if tree.tree[0] else None
            unstored = ([] if leaf is None or leaf.represented_indexes is None
                        else np.setdiff1d(leaf.represented_indexes, leaf.indexes))
            extra += [int(unstored[0])] if len(unstored) else []
            self.remove(list(dict.fromkeys(held[:2] + held[-3:-1] + extra)), **(arg or {}))
        elif name == "update_targets":
            ids = np.array(self.held()[:4])
            # Buffered rows outside the buffer's coreset are not stored: new targets are
            # drawn rather than read back.
            y = (self.rng.integers(0, 2, len(ids)) if self.classification
                 else self.rng.normal(size=len(ids)) + 5.0)
            tree.update_targets(ids, y, None, None, False)
            if self.classification:
                self.labels.update(zip(ids.tolist(), y.tolist()))
        elif name == "relabel":
            self.relabel()
        elif name == "update_features":
            ids = np.array(self.held()[1:4])
            X = self.rng.normal(size=(len(ids), 3))
            tree.update_features(ids, X, ["f0", "f1", "f2"], None, None, False)
            self.features.update(zip(ids.tolist(), X))
        elif name == "filter":
            chosen = []

            def filter_function(ind, X, y, props):
                picked = ind[ind % 7 == 3]
                chosen.extend(picked.tolist())
                return picked

            force = arg or {}
            tree.filter_out_samples(filter_function, force.get("all"), force.get("recalc"),
                                    False)
            self.removed |= set(chosen)
            self.live -= len(set(chosen))
        elif name == "remove_dirty":
            # Removals that recompute nothing, repaired by one update_dirty afterwards.
            held = self.held()
            ids = list(dict.fromkeys(held[:2] + held[-3:-1]))
            tree.remove_samples(ids, None, None, True)
            self.removed |= set(ids)
            self.live -= len(ids)
            tree.update_dirty(None, None)
        elif name == "remove_from":
            # The first selected row of the node at (level, index), levels from the leaves.
            level, index = arg
            self.remove([int(tree.tree[level][index].indexes[0])])
        elif name == "empty_buffer":
            # Every buffered row: the buffer node is left with nothing to sample.
            buffered = self.buffered()
            if arg == "filter":
                tree.filter_out_samples(lambda ind, X, y, props: ind[np.isin(ind, buffered)],
                                        None, None, False)
                self.removed |= set(buffered)
                self.live -= len(buffered)
            else:
                self.remove(buffered, **(arg or {}))
        elif name == "remove_all":
            # Every row the tree still stands for: each node is left with nothing.
            live = [np.asarray(leaf.indexes if leaf.represented_indexes is None
                               else leaf.represented_indexes) for leaf in tree.tree[0]]
            live += [self.buffered()]
            self.remove(np.unique(np.concatenate(live)).astype(int).tolist(), **(arg or {}))
        elif name == "remove_selected":
            # Every row the leaf `arg` keeps in its coreset: without save_all it has no
            # stored row left to draw from.
            self.remove([int(i) for i in tree.tree[0][arg].indexes])
        elif name == "remove_nodes":
            self.remove_nodes([arg])
        elif name == "remove_buffer":
            self.remove_nodes([(0, -1)])
        elif name == "remove_leaves":
            self.remove_nodes([(0, i) for i in range(len(tree.tree[0]))])

    def check_father_weights(self, after):
        """A father's weights sum (per class) to what its children stand for, whether it
        was resampled or kept its sample through the repair."""
        tree = self.tree
        if tree.is_optimized_for_cleaning or self.cls is CoresetKMeans:
            return    # ones, or cluster centres weighed beyond their rows
        for level_index, level in enumerate(tree.tree[1:], start=1):
            for node_index, node in enumerate(level):
                if node is None or node.is_empty():
                    continue
                children = tree.get_children(level_index, node_index)
                if any(np.array_equal(node.indexes, child.indexes) for child in children):
                    continue    # a copy of its one non-empty child, weights and all
                if not self.classification:
                    assert float(np.sum(node.weights)) == pytest.approx(
                        node.sum_orig_weights, rel=1e-6), f"a father's weights after {after}"
                    continue
                weighed = {}
                for i, weight in zip(np.asarray(node.indexes).tolist(), node.weights):
                    label = self.labels[i]
                    weighed[label] = weighed.get(label, 0.0) + float(weight)
                for label, weight in weighed.items():
                    assert weight == pytest.approx(node.sum_orig_weights[label], rel=1e-6), (
                        f"class {label} of a father weighs {weight} for "
                        f"{node.sum_orig_weights[label]} after {after}")

    def relabel(self):
        """Flips the class of rows of every kind: stored and unstored rows of the first
        leaf, a row of the root's sample and a buffered row."""
        tree = self.tree
        ids = []
        if tree.tree[0]:
            leaf = tree.tree[0][0]
            stored = [int(i) for i in leaf.indexes]
            ids += stored[:1] + sorted(self.represented(leaf) - set(stored))[:3]
        ids += [int(i) for i in tree.tree[-1][0].indexes[:1]] if tree.tree[-1] else []
        ids += self.buffered()[:1]
        ids = [i for i in dict.fromkeys(ids) if i not in self.removed]
        if not ids or not self.classification:
            return
        y = np.array([1 - self.labels[i] for i in ids], dtype=np.int64)
        tree.update_targets(np.array(ids), y, None, None, False)
        self.labels.update(zip(ids, y.tolist()))

    def remove_nodes(self, positions):
        tree = self.tree
        live, removed = self.live, set(self.removed)
        for level, index in positions:
            if level == 0:
                node = tree._get_node(0, index, root_zero=False)
                live -= total(node.n_represents)
                removed |= self.represented(node)
        tree.remove_nodes(positions)
        # Counted only once the call went through: a failed one changes nothing.
        self.live, self.removed = live, removed

    def counts(self):
        """What each generalised level (with the buffer) stands for, from the top."""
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
        # The one documented gap: a leaf whose stored rows were all removed before it has
        # a father stands for rows no coreset can draw (the tree warns of them).
        missing = _queries.unsampled_rows(tree.structure)
        for level, counted in enumerate(self.counts()):
            assert counted + missing == self.live, f"level {level} after {after}"
        assert not tree.is_dirty(), after
        nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
        kept = {int(i) for n in nodes if n is not None for i in n.indexes}
        assert not kept & self.removed, after
        check_stored_rows(self, kept, after)
        if self.classification and not missing:
            self.check_classes(after)
        self.check_father_weights(after)
        if self.seq and not missing:
            self.check_sequence(after)
        if self.seq == "datetime":
            self.check_day_ranges(after)

    def live_ids(self):
        return [i for i in range(self.fed) if i not in self.removed]

    def check_sequence(self, after):
        """Every generalised level's statistics count the live rows of each sequence
        value, and a range query over the middle of the live days accounts for every
        live row in it (chosen, left out with a mixed node, or warned of)."""
        tree = self.tree
        live = {}
        for i in self.live_ids():
            live[self.day(i)] = live.get(self.day(i), 0) + 1
        for level in range(tree.get_max_level() + 1):
            nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
            counted = {}
            for node in [*nodes, *([buffer_node] if buffer_node is not None else [])]:
                if node.statistics is None:
                    continue
                for seq, n in zip(node.statistics["seq"], node.statistics["count"]):
                    counted[seq] = counted.get(seq, 0) + int(n)
            assert {k: v for k, v in counted.items() if v} == live, f"level {level} after {after}"
        if not live:
            return
        days = sorted(live)
        lo, hi = days[len(days) // 4], days[(3 * len(days)) // 4]
        in_range = sum(n for day, n in live.items() if lo <= day <= hi)
        for level in range(tree.get_max_level() + 1):
            due = _queries.level_due(tree.structure, level)
            record = tree._compute_seq_nodes(list(due), [lo, hi], [False, False], 0.75)
            accounted = record["selected"] + record["leftout"] + record.get("unsampled", 0)
            # Each mixed node's share is truncated: the two ends of the range may lose one.
            assert abs(accounted - in_range) <= 2, f"range at level {level} after {after}"

    def check_day_ranges(self, after):
        """With one chunk a day, a range of days stands for exactly its live rows at every
        level: the coreset's n_represents and the rows it warns no stored sample can stand
        for add up to them, and it holds no sample of another day nor a removed one."""
        tree, days = self.tree, {}
        for i in self.live_ids():
            days.setdefault(self.day(i), 0)
            days[self.day(i)] += 1
        known = sorted(days)
        if not known:
            return
        ranges = {(known[0], known[-1]), (known[0], known[0]), (known[-1], known[-1]),
                  (known[len(known) // 3], known[len(known) // 2]),
                  (known[1 % len(known)], known[min(6, len(known) - 1)])}
        for lo, hi in sorted(ranges):
            wanted = sum(n for day, n in days.items() if lo <= day <= hi)
            for level in range(tree.get_max_level() + 1):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    result = tree.get_coreset(level, seq_from=str(lo.date()),
                                              seq_to=str(hi.date()))
                warned = sum(int(str(w.message).split()[0]) for w in caught
                             if "no stored sample left" in str(w.message))
                where = f"days {lo.date()} to {hi.date()} at level {level} after {after}"
                assert total(result["n_represents"]) + warned == wanted, where
                ids = np.asarray(result["ind"]).astype(int).tolist()
                assert all(lo <= self.day(i) <= hi for i in ids), where
                assert not set(ids) & self.removed, where

    def check_classes(self, after):
        """Every generalised level counts each class as the live rows hold it; a father's
        weights sum per class to what its children stand for, and no sample weighs 0."""
        tree = self.tree
        live = {}
        for i, label in self.labels.items():
            if i not in self.removed:
                live[label] = live.get(label, 0) + 1
        for level in range(tree.get_max_level() + 1):
            nodes, _, _, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
            counted = {}
            for node in [*nodes, *([buffer_node] if buffer_node is not None else [])]:
                for label, n in node.n_represents.items():
                    counted[label] = counted.get(label, 0) + n
            assert {k: v for k, v in counted.items() if v} == live, f"level {level} after {after}"
        for level in tree.tree:
            for node in level:
                if node is None or node.is_empty():
                    continue
                assert np.all(np.asarray(node.weights) > 0), f"a weight of 0 after {after}"


def check_stored_rows(run, kept, after):
    """Every sample a coreset holds, and every buffered row, is stored with the features
    last fed or set for it: a corrected chunk fed again is the one read."""
    ids = sorted(kept)
    stored = run.tree.data_manager.get_by_index(ids) if ids else None
    assert stored is None or sorted(np.asarray(stored.ind).tolist()) == ids, after
    for found in (stored, run.tree.buffer):
        if found is None:
            continue
        for i, x in zip(np.asarray(found.ind).tolist(), np.asarray(found.X, dtype=float)):
            assert np.allclose(x, run.features[i], atol=1e-5), f"row {i} after {after}"


# --- repair steps: a corrected chunk fed again, repairs that fail half-way --------------


def refeed(run, index):
    """Removes the leaf `index` (the buffer node for -1) and feeds its live rows again,
    corrected, under the same ids."""
    tree = run.tree
    if run.seq:
        return    # a sequence tree takes rows in the order of their days only
    if index == -1:
        if tree.buffer_node is None:
            return
        ids, position = run.buffered(), (0, -1)
    else:
        if not tree.tree[0]:
            return
        position = (0, index % len(tree.tree[0]))
        ids = sorted(run.represented(tree.tree[0][position[1]]) - run.removed)
    run.remove_nodes([position])
    if ids:
        tree.partial_build([run.rows_at(ids, shift=10.0)])
        run.removed -= set(ids)


class Injected(RuntimeError):
    pass


def _fail(*args, **kwargs):
    raise Injected("injected")


def _injections(run, where):
    """(target, name, replacement) of a failure injected into a node removal: a father's
    coreset build, a read of the data manager, or the deletion of the removed rows."""
    from tamblewick.core.tree import _data_access
    from tamblewick.core.tree.building import _growth

    return {"build": (_growth, "create_father_node", _fail),
            "read": (run.tree.data_manager, "get_by_index", _fail),
            "store": (_data_access, "drop_rows", _fail)}[where]


def _failing_then_clean(run, attempt, *injections):
    """Runs `attempt` with the failures injected; a failed attempt must leave the tree and
    its stored rows as they were, and the same call, repeated without them, goes through."""
    before = snapshot(run)
    try:
        with pytest.MonkeyPatch.context() as patch:
            for target, name, replacement in injections:
                patch.setattr(target, name, replacement)
            attempt()
        return
    except Injected:
        pass
    assert snapshot(run) == before, "a failed repair changed the tree or its rows"
    attempt()


def failing_remove_nodes(run, arg):
    level, index, where = arg
    tree = run.tree
    if level >= len(tree.tree) or not tree.tree[level]:
        return
    position = (level, index % len(tree.tree[level]))
    _failing_then_clean(run, lambda: run.remove_nodes([position]), _injections(run, where))


def failing_update_dirty(run, arg):
    """Marks some rows removed with nothing recomputed, then has `update_dirty` fail on a
    father (or the buffer node), after the leaves below it were settled."""
    from tamblewick.core.tree.changes import _updates

    held = run.held()
    if len(held) < 5:
        return
    run.tree.remove_samples(held[:2] + held[-2:], None, None, True)
    run.removed |= set(held[:2] + held[-2:])
    run.live -= 4
    process = _updates.process_samples_on_node

    def fail_above_the_leaves(state, level_index, node_index, node, *args, **kwargs):
        if level_index > 0 or kwargs.get("is_buffer_node"):
            raise Injected("injected")
        return process(state, level_index, node_index, node, *args, **kwargs)

    _failing_then_clean(run, lambda: run.tree.update_dirty(None, None),
                        (_updates, "process_samples_on_node", fail_above_the_leaves))


REPAIR_STEPS = {"refeed": refeed, "failing_remove_nodes": failing_remove_nodes,
                "failing_update_dirty": failing_update_dirty}


SEQUENCE = [
    ("build", 230), ("save_load", None), ("remove", None), ("remove_selected", 0),
    ("partial_build", 121), ("update_targets", None), ("update_features", None),
    ("refeed", 1), ("failing_remove_nodes", (1, 0, "build")), ("failing_update_dirty", None),
    ("refeed", -1), ("save_load", None), ("refeed", -1), ("failing_remove_nodes", (0, 2, "read")),
    ("failing_remove_nodes", (0, 0, "store")), ("filter", None),
    ("remove", {"recalc": 0}), ("remove_nodes", (1, 0)), ("save_load", None),
    ("remove_from", (1, 0)), ("remove", {"all": -1}), ("partial_build", 51),
    ("empty_buffer", "filter"), ("remove_nodes", (0, 1)), ("remove", {"recalc": -1}),
    ("partial_build", 20), ("empty_buffer", {"all": 0}), ("save_load", None),
    ("update_targets", None), ("remove_nodes", (1, 0)), ("build", 150),
    ("partial_build", 70), ("remove_buffer", None), ("partial_build", 40),
    ("remove_leaves", None), ("partial_build", 40), ("remove", None), ("remove_all", None),
]
# Relabels of stored, unstored and buffered rows, and repairs with a force level, whose
# fathers below that level keep their samples.
SEQUENCE += [
    ("build", 230), ("relabel", None), ("remove", {"recalc": 0}), ("relabel", None),
    ("save_load", None), ("relabel", None), ("remove", {"all": 1}), ("filter", None),
    ("relabel", None), ("remove", {"recalc": 1, "all": 0}),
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


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetReg], ids=lambda c: c.__name__)
@pytest.mark.parametrize("seq", ["numeric", "datetime"])
def test_every_level_counts_the_live_rows_of_each_sequence_value(tmp_path, seq, coreset_cls,
                                                                manager_cls):
    run = Run(coreset_cls, manager_cls, tmp_path, None, seq=seq)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, arg in SEQUENCE:
            if name == "remove_buffer" and run.tree.buffer_node is None:
                continue    # one chunk a day: no buffer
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


# --- leaves left without a stored row ------------------------------------------------------


def small_run(tmp_path, coreset_cls=CoresetReg, **options):
    run = Run(coreset_cls, DataManagerHDF5, tmp_path, None, coreset_size=2, **options)
    run.step("build", 102)    # two leaves of 50 under the root, 2 buffered rows
    return run


@pytest.mark.parametrize("coreset_cls", [CoresetReg, CoresetDTC], ids=lambda c: c.__name__)
def test_a_leaf_whose_stored_rows_are_all_removed_is_stood_for_by_its_father(tmp_path,
                                                                             coreset_cls):
    run = small_run(tmp_path, coreset_cls)
    tree = run.tree
    with warnings.catch_warnings():
        warnings.simplefilter("error")    # the father stands for the rows: nothing to warn
        run.step("remove_selected", 0)
    assert tree.tree[0][0].lacks_sample()
    assert run.counts() == [100, 100]
    root, buffer_node = tree.tree[1][0], tree.buffer_node
    leaves = tree.get_coreset(level=1)
    assert sorted(leaves["ind"].tolist()) == sorted([*root.indexes, *buffer_node.indexes])
    assert total(leaves["n_represents"]) == 100
    run.check("remove_selected")


@pytest.mark.parametrize("step, counts, unsampled", [
    (("remove_buffer", None), [98, 98], 0),
    (("remove_nodes", (1, 0)), [100, 100], 0),    # the root grouped again over both leaves
    (("remove_nodes", (0, 1)), [2], 48),          # the leaf is left without a father
], ids=["buffer", "root", "sibling"])
def test_node_removal_keeps_a_leaf_that_has_live_rows_but_no_sample(tmp_path, step, counts,
                                                                    unsampled):
    run = small_run(tmp_path)
    run.step("remove_selected", 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run.step(*step)
    warned = [str(w.message) for w in caught if "no stored sample left" in str(w.message)]
    assert len(warned) == (1 if unsampled else 0)
    assert run.counts() == counts and _queries.unsampled_rows(run.tree.structure) == unsampled
    run.check(step)


def test_a_leaf_that_stores_every_row_draws_again(tmp_path):
    run = small_run(tmp_path, save_all=True)
    run.step("remove_selected", 0)
    assert len(run.tree.tree[0][0].indexes) == 2 and run.counts() == [100, 100]
    run.check("remove_selected")


def test_a_leaf_without_a_father_left_without_stored_rows_is_warned_of(tmp_path):
    run = small_run(tmp_path)
    run.step("partial_build", 48)     # a third leaf, no father yet
    with pytest.warns(UserWarning, match="48 live rows .* no stored sample left"):
        run.step("remove_selected", 2)
    assert run.counts() == [100, 100] and run.live == 148
    run.check("remove_selected")
    run.step("partial_build", 50)     # the group is complete: its father stands for them
    assert run.counts() == [198, 198, 198] and _queries.unsampled_rows(run.tree.structure) == 0
    run.check("partial_build")


def test_removing_the_cleaning_samples_keeps_every_level_whole(tmp_path):
    run = Run(CoresetDTC, DataManagerHDF5, tmp_path, None, optimized_for="cleaning")
    run.step("build", 230)
    run.remove(run.tree.get_cleaning_samples(size=40)["idx"].tolist())
    assert run.counts() == [190, 190, 190]
    run.check("remove")


# --- random sequences --------------------------------------------------------------------

# Run more by hand with TAMBLEWICK_TREE_SEQUENCES=300 (each seed picks its class, manager
# and n_jobs, so any number of seeds covers them all in turn).
N_SEQUENCES = int(os.environ.get("TAMBLEWICK_TREE_SEQUENCES", "36"))
COMBINATIONS = [(cls, manager, n_jobs) for n_jobs in (None, 2) for manager in MANAGERS
                for cls in CLASSES]
RANDOM_STEPS = ["partial_build", "remove", "update_targets", "update_features", "filter",
                "remove_nodes", "remove_buffer", "remove_leaves", "build", "bad_remove",
                "remove_selected"]
RANDOM_STEPS += ["relabel", "remove_forced"]
# Trees of a few rows a chunk, so that long sequences reach several levels cheaply.
SEQUENCE_TREE = {"chunk_size": 10, "coreset_size": 5}


def repair_step_arg(rng, name):
    """The argument of a repair step drawn for a random sequence."""
    if name == "refeed":
        return int(rng.integers(-1, 4))
    if name == "failing_remove_nodes":
        return (int(rng.integers(0, 3)), int(rng.integers(0, 4)),
                str(rng.choice(["build", "read", "store"])))
    return None


def random_sequence(seed, drawn=RANDOM_STEPS):
    """The class, manager, n_jobs and steps of sequence `seed`: a build, then 10 to 20
    random steps of `drawn` and the repair steps, with a save and load at a random
    point."""
    rng = np.random.default_rng(seed)
    steps = [("build", int(rng.integers(20, 60)))]
    for _ in range(int(rng.integers(10, 21))):
        name = str(rng.choice(drawn + list(REPAIR_STEPS)))
        arg = repair_step_arg(rng, name)
        if name in ("partial_build", "build"):
            arg = int(rng.integers(1, 30))
        elif name == "remove":
            arg = [None, {"all": -1}, {"recalc": 0}, {"recalc": -1}][int(rng.integers(4))]
        elif name in ("remove_nodes", "remove_selected"):
            arg = (int(rng.integers(0, 3)), int(rng.integers(0, 4)))
        elif name in ("remove_forced", "filter_forced"):
            arg = (int(rng.integers(0, 4)), [None, 0, 1][int(rng.integers(3))])
        steps.append((name, arg))
    steps.insert(int(rng.integers(1, len(steps) + 1)), ("save_load", None))
    return (*COMBINATIONS[seed % len(COMBINATIONS)], steps)


def snapshot(run):
    """What a refused or failed call must leave as it was: the nodes (their samples,
    weights, counts and dirty flags), the buffered rows, the removal marks and the stored
    rows of the samples the tree holds."""
    tree = run.tree
    nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
    described = [None if n is None else (
        n.node_id, np.asarray(n.indexes).tolist(),
        np.round(np.asarray(n.weights, float), 6).tolist(), str(n.n_represents),
        str(n.sum_orig_weights), bool(n.dirty)) for n in nodes]
    ids = sorted({int(i) for n in nodes if n is not None for i in n.indexes} | set(run.held()))
    stored = tree.data_manager.get_by_index(ids) if ids else None
    rows = [] if stored is None else sorted(
        zip(np.asarray(stored.ind).tolist(), np.round(np.asarray(stored.X, float), 6).tolist()))
    removed = sorted(np.asarray(tree.data_manager.get_removed()).tolist())
    return described, rows, run.buffered(), removed


def random_step(run, name, arg):
    """Runs a step of a random sequence; False when the tree has nothing it applies to."""
    tree = run.tree
    if name in ("remove_nodes", "remove_selected"):
        level, index = arg
        if name == "remove_selected":
            level = 0
        if level >= len(tree.tree) or not tree.tree[level]:
            return False
        arg = (level, index % len(tree.tree[level]))
    elif name == "remove_buffer" and tree.buffer_node is None:
        return False
    elif name == "remove_leaves" and not tree.tree[0]:
        return False
    elif (name in ("remove", "update_targets", "update_features", "remove_forced",
                   "remove_dirty") and len(run.held()) < 5):
        return False
    if name in ("remove_forced", "filter_forced"):
        # Force levels that lie in the tree: the levels below them keep their samples.
        n_levels = tree.get_max_level() + 1
        recalc, full = arg
        name, arg = name.split("_")[0], {"recalc": recalc % n_levels,
                                         "all": None if full is None else full % n_levels}
    if name == "bad_remove":
        before = snapshot(run)
        with pytest.raises(ValueError):
            tree.remove_samples([10 ** 9], None, None, False)
        assert snapshot(run) == before, "a refused removal changed the tree or its rows"
        return True
    run.step(name, arg[1] if name == "remove_selected" else arg)
    return True


def sequence_kind(seed):
    """The sequence column of sequence `seed`: none, numeric or dates, in turn over the
    runs of the class combinations."""
    return [None, "numeric", "datetime"][(seed // 2) % 3]


def run_random_sequence(tmp_path, seed, seq, drawn=RANDOM_STEPS):
    """Runs sequence `seed`, checking the promise after every step it could take; a
    failure prints what reproduces it."""
    coreset_cls, manager_cls, n_jobs, steps = random_sequence(seed, drawn)
    run = Run(coreset_cls, manager_cls, tmp_path, n_jobs, seq=seq, **SEQUENCE_TREE)
    done, step = [], None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for step in steps:
                if random_step(run, *step):
                    done.append(step)
                    run.check(f"{step[0]} {step[1]}")
    except BaseException:
        print(f"seed {seed}: {coreset_cls.__name__}, {manager_cls.__name__}, n_jobs={n_jobs}, "
              f"seq={seq}")
        print("steps:", done if done and done[-1] is step else [*done, step])
        raise


@pytest.mark.parametrize("seed", range(N_SEQUENCES))
def test_random_sequences_keep_the_promise(tmp_path, seed):
    run_random_sequence(tmp_path, seed, sequence_kind(seed))


# Sequences of one chunk a day, whose day ranges are checked after every step; filters
# with force levels and removals repaired later join the steps. More by hand with
# TAMBLEWICK_DAY_SEQUENCES (each seed picks its class, manager and n_jobs in turn).
N_DAY_SEQUENCES = int(os.environ.get("TAMBLEWICK_DAY_SEQUENCES", str(len(COMBINATIONS))))
DAY_STEPS = RANDOM_STEPS + ["filter_forced", "remove_dirty"]


@pytest.mark.parametrize("seed", range(N_DAY_SEQUENCES))
def test_random_day_sequences_keep_the_promise(tmp_path, seed):
    run_random_sequence(tmp_path, seed, "datetime", DAY_STEPS)


@pytest.mark.parametrize("n_jobs", [None, 2], ids=["serial", "parallel"])
@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("steps", [
    # The last day's leaf, without a father, loses every stored row.
    [("build", 57), ("remove_selected", 2)],
    # A father of a day that lost its stored rows and of a few rows of the next day.
    [("build", 30), ("remove_selected", 0)],
    [("build", 130), ("filter", {"recalc": 0, "all": 1}), ("remove_nodes", (1, 0)),
     ("save_load", None), ("remove_selected", 1)],
    [("build", 130), ("remove_dirty", None), ("remove_selected", 4), ("remove_dirty", None)],
], ids=["orphan", "father", "filter-father-load", "dirty"])
def test_a_day_range_stands_for_its_live_rows_after_repairs(tmp_path, steps, manager_cls,
                                                            n_jobs):
    run = Run(CoresetKMeans, manager_cls, tmp_path, n_jobs, seq="datetime")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, arg in steps:
            run.step(name, arg)
            run.check(f"{name} {arg}")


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
    from tamblewick.core.tree.changes import _updates

    run = Run(CoresetDTC, manager_cls, tmp_path, None)
    run.tree.tree_params.chunk_size = 16
    run.step("build", 40)            # two leaves, their father, 8 buffered rows
    ids = [int(run.tree.tree[1][0].indexes[0]), 35]
    before = _snapshot(run.tree)
    resample = _updates.process_node_resampling

    def fail_on_the_buffer(state, node, **kwargs):
        if node is state.structure.buffer_node:
            raise RuntimeError("injected")
        resample(state, node=node, **kwargs)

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


# --- a loaded tree: what it was given stays in reach ----------------------------------


def _tree_state(tree):
    return ([[(n.indexes.tolist(), total(n.n_represents)) for n in level]
             for level in tree.tree],
            None if tree.buffer_node is None else tree.buffer_node.indexes.tolist())


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_a_failed_partial_build_of_a_loaded_tree_keeps_its_rows(tmp_path, manager_cls,
                                                                monkeypatch):
    from tamblewick.core.tree.building import _build_driver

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
def test_a_failed_build_leaves_no_rows_of_its_own(tmp_path, manager_cls, monkeypatch):
    from tamblewick.core.tree.building import _build_driver

    run = Run(CoresetReg, manager_cls, tmp_path, None, chunk_size=6, coreset_size=3)
    with monkeypatch.context() as patch:
        patch.setattr(_build_driver, "finish_build", _fail)
        with pytest.raises(Injected):
            run.tree.build([run.rows(20)])
    # A build from the stored data finds none of the failed one's rows.
    run.tree.build()
    assert run.counts() == [0]
    run.fed = run.live = 0
    run.step("build", 20)              # three leaves of 6, 2 buffered rows
    before = snapshot(run)
    with monkeypatch.context() as patch:
        patch.setattr(_build_driver, "finish_build", _fail)
        with pytest.raises(Injected):
            run.tree.partial_build([run.rows(10)])
    assert snapshot(run) == before
    assert len(run.tree.data_manager.get_by_index(np.arange(20, 30)).ind) == 0
    run.live -= 10
    run.check("the failed partial build")


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_a_new_build_under_the_former_sample_indices_is_refused(tmp_path, manager_cls):
    run = Run(CoresetReg, manager_cls, tmp_path, None, chunk_size=10, coreset_size=5)
    run.step("build", 45)              # four leaves, 5 buffered rows
    before = snapshot(run)
    rng = np.random.default_rng(7)
    for ids in (np.arange(45), np.arange(8, 12), np.arange(43, 50)):
        # The data manager keeps the first rows of an index: these would read the old.
        with pytest.raises(ValueError, match="earlier build of the tree") as refused:
            run.tree.build([Dataset(ids, rng.normal(size=(len(ids), 3)) + 10.0, ids * 1.0)])
        assert str(int(ids[0])) in str(refused.value)
        assert snapshot(run) == before
    # Once the tree's nodes (and their stored rows) are removed, the indices are free.
    run.step("remove_leaves")
    run.step("remove_buffer")
    run.tree.build([run.rows_at(np.arange(45), shift=10.0)])
    run.removed -= set(range(45))
    run.check("a new build under freed indices")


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


# --- classes through relabels --------------------------------------------------------


@pytest.mark.parametrize("save_all", [False, True], ids=["selected", "save_all"])
@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetLG], ids=lambda c: c.__name__)
def test_a_relabel_moves_the_rows_between_the_classes_of_every_level(tmp_path, coreset_cls,
                                                                     manager_cls, save_all):
    run = Run(coreset_cls, manager_cls, tmp_path, None, chunk_size=3, coreset_size=4,
              save_all=save_all)
    X = run.rng.normal(size=(24, 3))
    y = np.array([0] * 12 + [1] * 12)
    run.labels, run.features = dict(enumerate(y.tolist())), dict(enumerate(X))
    run.fed = run.live = 24
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run.tree.build([Dataset(np.arange(24), X, y)])
        run.tree.update_targets(np.arange(6), np.ones(6, dtype=np.int64), None, None, False)
    run.labels.update(dict.fromkeys(range(6), 1))
    for level in range(run.tree.get_max_level() + 1):
        nodes = run.tree.get_all_nodes_at_some_generalised_level(level)[0]
        counted = {k: sum(n.n_represents.get(k, 0) for n in nodes) for k in (0, 1)}
        assert counted == {0: 6, 1: 18}, f"level {level}"
    run.check("update_targets")


# --- force levels ----------------------------------------------------------------------


@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetReg], ids=lambda c: c.__name__)
def test_a_father_below_the_force_level_weighs_what_it_stands_for(tmp_path, coreset_cls):
    run = Run(coreset_cls, DataManagerHDF5, tmp_path, None, chunk_size=20, coreset_size=6)
    run.step("build", 80)          # four leaves, two fathers, the root
    gone = [int(i) for i in run.tree.tree[0][0].indexes[:2]]
    run.remove(gone, recalc=0)     # only the root is resampled
    father = run.tree.tree[1][0]
    assert total(father.n_represents) == 38 and not set(gone) & set(father.indexes.tolist())
    assert float(np.sum(father.weights)) == pytest.approx(38)
    run.check("remove")            # per class too, and the root's 78
    assert float(np.sum(run.tree.tree[2][0].weights)) == pytest.approx(78)


@pytest.mark.parametrize("manager_cls", MANAGERS, ids=lambda c: c.__name__)
def test_removals_after_a_relabel_sample_every_class_with_live_weights(tmp_path, manager_cls):
    # Stale per-class totals once gave a father's class a negative or zero weight, and
    # the next removal's resampling refused it.
    rng = np.random.default_rng(0)
    run = Run(CoresetDTC, manager_cls, tmp_path, None, chunk_size=3, coreset_size=4,
              save_all=True)
    X, y = rng.normal(size=(24, 3)), np.array([0] * 12 + [1] * 12)
    run.labels, run.fed, run.live = dict(enumerate(y.tolist())), 24, 24
    run.features = dict(enumerate(X))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run.tree.build([Dataset(np.arange(24), X, y)])
        ids = rng.choice(24, 6, replace=False)
        run.tree.update_targets(ids, 1 - y[ids], None, None, False)
        run.labels.update(zip(ids.tolist(), (1 - y[ids]).tolist()))
        for _ in range(4):
            held = [i for leaf in run.tree.tree[0] for i in leaf.indexes.tolist()]
            run.remove([int(i) for i in rng.choice(held, 2, replace=False)], recalc=-1)
            run.check("remove")
