"""Growth of the coreset tree: levels and fathers, leaf and buffer placement in serial and
parallel mode, the sizing step and the sequence checks."""

import threading
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree import utils
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.building import _build_driver, _growth, _node_build
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParamsClassification
from tamblewick.data import Dataset


class Manager:
    """A data manager that answers what placement and sizing ask of it."""

    def __init__(self, n_jobs=None, n_instances=None, seq_column=None):
        self.n_jobs, self.n_instances, self.n_classes = n_jobs, n_instances, None
        self.n_features_expected = 3
        self.data_params = SimpleNamespace(seq_column=seq_column)
        self.saved = []

    def save_selected_samples_async(self, dataset, indices, node_id=None, is_buffer=False):
        self.saved.append(node_id)


class Chunk:
    """A chunk node as placement reads it."""

    def __init__(self, node_id="chunk"):
        self.dset = Dataset(np.arange(4), np.zeros((4, 3)))
        self.coresets = ["first record"]
        self.node_id = node_id
        self.indices = np.array([], dtype=np.int64)
        self.saves = []

    def add_indices(self, indices):
        self.indices = np.concatenate([self.indices, indices])

    def save(self, data_manager, save_all=False):
        self.saves.append(save_all)


def leaf(i=0):
    return Node(indexes=np.array([i]), weights=np.ones(1), n_represents=1)


def rowless_leaf(tree, **kw):
    return leaf(kw["dataset"].ind[0])


# The fathers built, by the structure of the tree they were built for.
_fathers_of = {}


def create_father(ctx, level, fs_idx):
    _fathers_of[id(ctx.structure)].append((level, fs_idx))
    return leaf(fs_idx)


@pytest.fixture
def rowless_nodes(monkeypatch):
    """Leaves built without rows, fathers that record their positions, no sizing."""
    monkeypatch.setattr(_growth, "create_father_node", create_father)
    monkeypatch.setattr(_node_build, "create_leaf_node", rowless_leaf)
    monkeypatch.setattr(_build_driver, "update_build_params", lambda *state: None)


def tree_for_growth(leaf_factor=2, manager=None, **kwargs):
    kwargs.setdefault("coreset_cls", CoresetReg)
    tree = CoresetTree(leaf_factor=leaf_factor, data_manager=manager or Manager(), **kwargs)
    tree.fathers = _fathers_of[id(tree.structure)] = []
    return tree


def sizes(tree):
    return [len(level) for level in tree.tree]


# --- serial growth ------------------------------------------------------------------


@pytest.mark.usefixtures("rowless_nodes")
@pytest.mark.parametrize("leaf_factor, n_leaves, expected, fathers", [
    (2, 1, [1], []),
    (2, 3, [3, 1], [(1, 0)]),
    (2, 4, [4, 2, 1], [(1, 0), (1, 2), (2, 0)]),
    (2, 8, [8, 4, 2, 1], None),
    (3, 9, [9, 3, 1], [(1, 0), (1, 3), (1, 6), (2, 0)]),
])
def test_serial_placement_grows_levels_and_fathers(leaf_factor, n_leaves, expected, fathers):
    tree = tree_for_growth(leaf_factor)
    for _ in range(n_leaves):
        tree.add_leaf(Chunk(), leaf_index=99)  # serial placement reads no index
    assert sizes(tree) == expected
    if fathers is not None:
        assert tree.fathers == fathers


@pytest.mark.usefixtures("rowless_nodes")
def test_growth_catches_up_and_only_adds():
    tree = tree_for_growth(2)
    tree.tree = [[leaf(i) for i in range(8)]]
    tree._update_tree(add_empty=True)
    assert sizes(tree) == [8, 4, 2, 1] and tree.fathers == []
    assert all(node is None for level in tree.tree[1:] for node in level)
    # Five leaves with their fathers in place: nothing is missing.
    tree.tree = [[leaf(i) for i in range(5)], [leaf(0), leaf(2)], [leaf(0)]]
    tree._update_tree()
    assert sizes(tree) == [5, 2, 1] and tree.fathers == []
    tree.tree = [[leaf(0), leaf(1)], [leaf(0), leaf(1)]]
    with pytest.raises(AssertionError):
        tree._update_tree()
    for levels in ([], [[]]):
        tree.tree = levels
        tree._update_tree()
        assert tree.tree == levels


@pytest.mark.usefixtures("rowless_nodes")
def test_taking_a_chunk_in_records_saves_and_uses_the_given_record(monkeypatch):
    manager = Manager()
    tree = tree_for_growth(2, manager, save_all=True)
    records = []
    monkeypatch.setattr(_node_build, "create_leaf_node",
                        lambda tree, **kw: records.append(kw) or leaf(7))
    chunk = Chunk("c1")
    node = tree.add_leaf(chunk, coreset="given record", random_sample_indexes=[1])
    assert records == [{"dataset": chunk.dset, "coreset": "given record",
                        "chunk_node_id": "c1", "random_sample_indexes": [1]}]
    # The rows kept for validation are stored beside the coreset's, to be read back.
    assert chunk.indices.tolist() == [7, 1] and chunk.saves == [True]
    assert tree.tree[0] == [node]

    monkeypatch.setattr(_node_build, "create_leaf_node", rowless_leaf)
    multi = tree_for_growth(2, Manager(), is_multitree=True)
    chunk = Chunk()
    multi.add_leaf(chunk)
    assert chunk.indices.tolist() == [0] and chunk.saves == []


@pytest.mark.usefixtures("rowless_nodes")
def test_buffer_placement_replaces_the_buffer_node_outside_the_levels(monkeypatch):
    tree = tree_for_growth(2)
    calls = []
    monkeypatch.setattr(_build_driver, "update_build_params", lambda *state: calls.append("sizing"))
    made = []

    def buffer_leaf(tree, **kw):
        made.append(kw)
        return Node(indexes=np.arange(2), weights=np.ones(2), n_represents=2,
                    node_id=kw["node_id"], chunk_node_id=kw["chunk_node_id"])

    monkeypatch.setattr(_node_build, "create_leaf_node", buffer_leaf)
    tree.add_buffer_node(Chunk("buffer"))
    first = tree.buffer_node
    assert first.node_id == first.chunk_node_id == "buffer" and made[0]["coreset"] == "first record"
    tree.add_buffer_node(Chunk("buffer"))
    assert tree.buffer_node is not first and tree.tree == [[]]
    tree.add_buffer_node(None)
    assert tree.buffer_node is None and calls == ["sizing"] * 3


# --- parallel placement -------------------------------------------------------------


class FakePool:
    def __init__(self):
        self.lock = threading.RLock()
        self.queued = []
        self.running = False

    def add_to_queue(self, *args, submitter=None, share=None):
        self.queued.append(args)
        self.submitter = submitter
        self.share = share

    def has_running_tasks(self):
        return self.running


@pytest.fixture
def pool(monkeypatch):
    fake = FakePool()
    monkeypatch.setattr(_build_driver, "ThreadPoolManager", lambda: fake)
    return fake


@pytest.mark.usefixtures("rowless_nodes")
def test_parallel_placement_reserves_slots_and_queues_fathers(pool):
    tree = tree_for_growth(2, Manager(n_jobs=4), chunk_size=100)
    leaf3 = tree.add_leaf(Chunk(), leaf_index=3)
    assert tree.tree == [[None, None, None, leaf3], [None, None], [None]]
    assert [q[2:] for q in pool.queued] == [(2, 1, 1), (3, 2, 0)]
    # Placed on its own, a leaf takes the data manager's jobs as its fathers' limit.
    assert pool.share.n_jobs == 4
    task, check = pool.queued[0][:2]
    assert check(1, 1) is False
    tree.add_leaf(Chunk(), leaf_index=2)
    assert check(1, 1) is True and tree.fathers == []
    # A leaf below the level's length fills its slot and grows nothing.
    for i in (0, 1):
        tree.add_leaf(Chunk(), leaf_index=i)
    assert sizes(tree) == [4, 2, 1]
    for task, check, _order, level, idx in sorted(pool.queued, key=lambda q: q[2]):
        assert check(level, idx)
        task(level, idx)
    assert sorted(tree.fathers) == [(1, 0), (1, 2), (2, 0)]
    assert all(node is not None for level in tree.tree for node in level)


@pytest.mark.usefixtures("rowless_nodes")
def test_readiness_waits_for_memory_only_while_work_runs(pool, monkeypatch):
    tree = tree_for_growth(2, Manager(n_jobs=4), chunk_size=100)
    tree.add_leaf(Chunk(), leaf_index=0)
    tree.add_leaf(Chunk(), leaf_index=1)
    check = pool.queued[0][1]
    monkeypatch.setattr(utils, "evaluate_max_batch_size", lambda **kw: 50)
    pool.running = True
    assert check(1, 0) is False
    pool.running = False
    assert check(1, 0) is True
    with pytest.raises(AssertionError):
        check(0, 0)


@pytest.mark.parametrize("leaf_factor, n_leaves", [(2, 16), (3, 27), (4, 10)])
def test_every_father_is_named_once_by_the_leaf_completing_its_group(leaf_factor, n_leaves):
    named = [pair for i in range(n_leaves)
             for pair in utils.get_parent_nodes_for_leaf(leaf_factor=leaf_factor, leaf_index=i)]
    expected = []
    level, count = 1, n_leaves // leaf_factor
    while count:
        expected += [(level, j) for j in range(count)]
        level, count = level + 1, count // leaf_factor
    assert sorted(named) == expected
    assert list(utils.get_parent_nodes_for_leaf(leaf_factor=2, leaf_index=3)) == [(1, 1), (2, 0)]


# --- sizing -------------------------------------------------------------------------


class Feed:
    def __init__(self, buffered=5):
        self.chunk_size = None
        self.buffered = buffered

    def get_buffer_size(self):
        return self.buffered


@pytest.fixture
def sizing(monkeypatch):
    calls = []

    def calc(**kwargs):
        calls.append(kwargs)
        return 100, {"training": 10, "cleaning": 20}, {"memory_rows": None, "source": "memory"}

    monkeypatch.setattr(utils, "calc_chunks_params", calc)
    return calls


def sized_tree(**kwargs):
    tree = CoresetTree(coreset_cls=kwargs.pop("coreset_cls", CoresetReg),
                       data_manager=Manager(), **kwargs)
    tree.chunk_feed = Feed()
    return tree


def test_sizing_sets_chunk_size_and_coreset_size_once(sizing):
    tree = sized_tree()
    tree.update_build_params()
    assert sizing[0] == {"chunk_size": None, "coreset_size": None, "n_instances": None,
                         "buffer_size": 5, "n_features": 3, "n_classes": None,
                         "max_memory_gb": None, "dtype": "float32", "class_size_exists": False,
                         "n_features_informative": None}
    assert tree.chunk_size == 100 == tree.chunk_feed.chunk_size
    assert tree.coreset_size == 10 and tree.is_mutable_coreset_size is False
    tree._update_chunks_params(200, 30)
    assert tree.chunk_size == 200 and tree.coreset_size == 10

    multi = sized_tree(is_multitree=True, optimized_for="cleaning",
                       coreset_params={"dtype": "float64"})
    multi.update_build_params()
    assert multi.chunk_size == 100 and multi.chunk_feed.chunk_size is None
    assert multi.coreset_size == 20 and sizing[-1]["dtype"] == "float64"


def test_sizing_leaves_what_it_may_not_change(sizing):
    empty = sized_tree()
    empty.chunk_feed.buffered = 0
    empty.update_build_params()
    assert sizing == [] and empty.chunk_size is None

    fixed = sized_tree(is_mutable_coreset_size=False)
    fixed.update_build_params()
    assert fixed.chunk_size == 100 and fixed.coreset_size is None

    by_class = sized_tree(coreset_cls=_classification_cls(),
                          sample_params=CoresetSampleParamsClassification(class_size={0: 5}))
    by_class.update_build_params()
    assert len(sizing) == 1 and by_class.chunk_size is None

    # An empty class-size mapping does not decide the sizes, but counts as given.
    empty_classes = sized_tree(coreset_cls=_classification_cls(),
                               sample_params=CoresetSampleParamsClassification(class_size={}))
    empty_classes.update_build_params()
    assert sizing[-1]["class_size_exists"] is True


def _classification_cls():
    from tamblewick.core import CoresetDTC

    return CoresetDTC


@pytest.mark.parametrize("given, expected", [
    (dict(chunk_size=0), (0, 24)),
    (dict(chunk_size=-1, n_instances=5000), (-1, 2000)),
    (dict(chunk_size=500), (500, 300)),
    (dict(n_instances=50_000), (5000, 2000)),
    (dict(n_instances=3000), (1000, 600)),
    (dict(buffer_size=200), (200, 120)),
    (dict(chunk_size=500, coreset_size=0.2), (500, 0.2)),
    (dict(chunk_size=500, class_size_exists=True), (500, None)),
])
def test_chunk_and_coreset_sizes_from_the_data(given, expected):
    arguments = dict(chunk_size=None, coreset_size=None, n_instances=None, buffer_size=40,
                     n_features=50, n_classes=2, max_memory_gb=None)
    chunk_size, coreset_sizes, _ = utils.calc_chunks_params(**{**arguments, **given})
    assert (chunk_size, coreset_sizes["training"]) == expected
    assert coreset_sizes["cleaning"] == coreset_sizes["training"]


def test_default_coreset_size_counts_text_columns_by_what_they_tell():
    # 6 numbers and text columns of 10, 100 and 1,000 values: 1,116 encoded columns, 52
    # counted (6 + 4 + 10 + 32); the encoded width still sizes the chunks by memory.
    arguments = dict(chunk_size=None, coreset_size=None, n_instances=100_000, buffer_size=0,
                     n_classes=2, max_memory_gb=None)
    wide = utils.calc_chunks_params(n_features=1116, **arguments)
    counted = utils.calc_chunks_params(n_features=1116, n_features_informative=52, **arguments)
    assert wide[1]["training"] == 6000 and counted[1]["training"] == 20 * 52 * 2
    assert counted[2]["memory_rows"] == wide[2]["memory_rows"]


def test_chunks_fit_in_the_memory_limit():
    chunk_size, _, about = utils.calc_chunks_params(
        chunk_size=None, coreset_size=None, n_instances=10 ** 9, buffer_size=0,
        n_features=1000, n_classes=2, max_memory_gb=1, dtype="float64")
    assert chunk_size == about["memory_rows"] <= int(0.8 * 2 ** 30 / 8000)


# --- fathers ------------------------------------------------------------------------


def child(coreset_size=10, n_represents=4, sum_orig_weights=None, **fields):
    return Node(indexes=np.arange(2), weights=np.ones(2), n_represents=n_represents,
                sum_orig_weights=sum_orig_weights, coreset_size=coreset_size, **fields)


@pytest.mark.parametrize("leaf_factor, child_sizes, expected", [
    (3, [1000, 1000, 999], 999),
    (4, [500, 500], 250),
    (2, [500, None], None),
    (2, [0, 500], None),
])
def test_father_coreset_size(leaf_factor, child_sizes, expected):
    from tamblewick.core.tree.building._growth import father_coreset_size

    assert father_coreset_size([child(s) for s in child_sizes], leaf_factor) == expected


def test_all_my_sons_sums_what_the_children_stand_for():
    tree = tree_for_growth(2, coreset_cls=_classification_cls())
    a, b = child(n_represents={"a": 3}, sum_orig_weights={"a": 1.5}), \
        child(n_represents={"a": 2, "b": 5})
    tree.tree = [[a, b, child()]]
    n_represents, sum_orig_weights, children = tree._all_my_sons(1, 0)
    assert n_represents == {"a": 5, "b": 5} and sum_orig_weights == {"a": 3.5, "b": 5}
    assert children == [a, b]
    with pytest.raises(AssertionError, match="Leaf level has no sons"):
        tree._all_my_sons(0, 0)
    with pytest.raises(TypeError, match="'level'.*expected int, got bool"):
        tree._all_my_sons(True, 0)


# --- sequence checks ----------------------------------------------------------------


def seq_node(lo, hi, node_id=None):
    return Node(indexes=np.arange(1), weights=np.ones(1), n_represents=1, node_id=node_id,
                statistics=pd.DataFrame({"seq": [lo, hi], "count": [1, 1]}))


def test_sequence_checks_name_the_first_pair_out_of_order():
    tree = tree_for_growth(2)
    nodes = [seq_node(0, 1), seq_node(1, 2), seq_node(1, 3), seq_node(0, 1)]
    tree.tree = [nodes]
    for ok in ([], nodes[:1], nodes[:2]):
        assert tree._check_data_is_sequential(ok) is True
    with pytest.raises(ValueError) as error:
        tree._check_data_is_sequential(nodes)
    assert str(error.value) == ("Provided data is not sequential for father node 1 on 0 "
                                "level(s) above the leaf level Coresets.")

    tree.tree = [[seq_node(0, 1), seq_node(2, 3), seq_node(4, 5)], [seq_node(0, 3)]]
    tree.buffer_node = seq_node(3, 6, node_id="buffer")
    with pytest.raises(ValueError) as error:
        tree._check_tree_is_sequential()
    assert str(error.value) == ("Provided data is not sequential between head node 2 on "
                                "level 1 and head node 0 on level -1")
