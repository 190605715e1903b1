import re
import threading

import numpy as np
import pytest

from tamblewick.common import ThreadPoolManager
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.tree import chunk_feed
from tamblewick.core.tree.chunk_feed import (
    BUFFER_NODE_ID,
    ChunkLayer,
    ChunkNode,
    ChunkSensitivitiesParams,
    exclude_removed,
)
from tamblewick.core.tree.common import BUFFER_NODE_ID as TREE_BUFFER_NODE_ID
from tamblewick.data.common import DataParams, DataParamsInternal, Dataset, FieldRecord
from tamblewick.data.manager import DataManagerBase


class FakeManager:
    """The data-manager surface the chunk layer uses, with stored chunks in memory."""

    def __init__(self, n_jobs=None, verbose=0, n_instances=None, removed=(), stored=None):
        self.n_jobs, self.verbose, self.n_instances = n_jobs, verbose, n_instances
        self.data_params = DataParams(features=[FieldRecord("a"), FieldRecord("b")],
                                      drop_rows_below=0.0, drop_cols_above=1.0)
        self.data_params_internal = DataParamsInternal(categorical_features_=[],
                                                       array_features_=[])
        self.removed = np.asarray(removed)
        self.stored = stored or {}
        self.reads = []
        self.saved = []

    def cat_encoding_config_clear(self):
        return {}

    def array_encoding_config(self):
        return {}

    processor_options = DataManagerBase.processor_options

    def get_removed(self):
        return self.removed

    def get_by_nodes(self, nodes, **kwargs):
        self.reads.append((list(nodes), kwargs))
        return self.stored[nodes[0]]

    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        self.saved.append((dataset, indices, node_id, is_buffer))


class SizingTree:
    """An owner's sizing step that counts its calls and may set the layer's chunk size."""

    def __init__(self, chunk_size=None):
        self.chunk_size = chunk_size
        self.calls = 0

    def resize(self, layer):
        self.calls += 1
        if self.chunk_size is not None:
            layer.chunk_size = self.chunk_size


def rows(start, n, *, y=True, w=None, props=False):
    """n rows with sample indexes start, start + 1, ...; feature values follow them."""
    ind = np.arange(start, start + n)
    X = np.column_stack([ind, -ind]).astype(np.float32)
    return Dataset(ind=ind, X=X, y=(ind % 2).astype(np.float64) if y else None,
                   sample_weight=w, props=ind[:, None].copy() if props else None)


class AbsSum(CoresetBase):
    """Sensitivity: the sum of a row's absolute values; records its instances."""

    made = []

    def __init__(self, *, random_state=None, **params):
        super().__init__(random_state=random_state)
        self.params = params
        self.seen = None
        AbsSum.made.append(self)

    def sensitivity(self, X, y=None, w=None):
        self.seen = (X, y, w)
        return np.abs(X).sum(axis=1)


class Failing(AbsSum):
    def sensitivity(self, X, y=None, w=None):
        raise RuntimeError("sensitivity failed")


@pytest.fixture(autouse=True)
def _fresh_records(processor):
    AbsSum.made = []


def params(cls=AbsSum, **coreset_params):
    return [ChunkSensitivitiesParams(coreset_params=coreset_params or None, coreset_cls=cls)]


def layer(chunk_size=10, dm=None, cls=AbsSum, **kwargs):
    dm = dm if dm is not None else FakeManager()
    parent = kwargs.pop("parent", SizingTree())
    return ChunkLayer(dm, params(cls), chunk_size, parent, resize=parent.resize, **kwargs)


# --- chunk nodes -----------------------------------------------------------------------

def test_node_ids_and_fresh_state():
    ids = [ChunkNode(rows(0, 1), iter(params()), node_id=v).node_id for v in (None, "", None)]
    assert all(re.fullmatch(r"[0-9a-f]{32}", i) for i in ids) and len(set(ids)) == 3
    node = ChunkNode(rows(0, 1), (p for p in params()), node_id="abc")
    assert node.node_id == "abc" and isinstance(node.params, list) and len(node.params) == 1
    assert node.indices.dtype == np.int64 and node.indices.size == 0
    assert node.coresets == [] and node.sensitivities == [] and not node.is_buffer()
    assert BUFFER_NODE_ID == TREE_BUFFER_NODE_ID == "buffer"


@pytest.mark.parametrize("value", [[], type("D", (dict,), {})()])
def test_tree_build_params_must_be_exactly_a_dict(value):
    with pytest.raises(TypeError, match="tree_build_params.*expected dict"):
        ChunkNode(rows(0, 1), params(), tree_build_params=value)
    assert ChunkNode(rows(0, 1), params(), tree_build_params={}).tree_build_params == {}


def test_build_runs_preprocessing_then_sensitivities(processor):
    dm = FakeManager()
    data = rows(0, 4, w=np.ones(4), props=True)
    data.X[1, 0] = np.nan                     # dropped for a missing feature
    data.y[2] = np.nan                        # removed for a missing target
    class_weight = {0: 1.0, 1: 3.0}
    node = ChunkNode(data, params(class_weight=class_weight), node_id="n",
                     data_manager=dm).build()

    (call,) = processor.calls
    assert call["class_weights"] is class_weight
    assert call["feature_names"] == ["a", "b"]
    assert (call["drop_rows_below"], call["drop_cols_above"]) == (0.0, 1.0)
    (coreset,) = AbsSum.made
    assert coreset.params == {"class_weight": class_weight} and not coreset.safe_mode
    # The node keeps the rows the target stage left, the feature-dropped row included.
    assert node.dset.ind.tolist() == [0, 1, 3] and node.dset.props.ravel().tolist() == [0, 1, 3]
    entry = node.coresets[0]
    assert entry.removed_rows.tolist() == [1] and entry.n_features == 2
    assert entry.params is node.params[0]
    X_seen, y_seen, w_seen = coreset.seen
    assert X_seen[:, 0].tolist() == [0, 3] and y_seen.tolist() == [0, 1] and len(w_seen) == 2
    assert np.asarray(entry.coreset["sensitivities"]).tolist() == [0.0, 6.0]


def test_build_chains_configurations_and_without_any_changes_nothing(processor):
    node = ChunkNode(rows(0, 3), params() + params(), data_manager=FakeManager())
    node.dset.y[0] = np.nan
    assert node.build() is node and len(node.coresets) == 2
    # The second preprocessing starts from the rows the first one left.
    assert len(processor.calls[0]["X"]) == 3 and len(processor.calls[1]["X"]) == 2
    assert [len(c.coreset["sensitivities"]) for c in node.coresets] == [2, 2]
    assert AbsSum.made[0].params == {}           # empty coreset_params: no arguments
    assert processor.calls[0]["class_weights"] is None

    bare = ChunkNode(rows(0, 3), [], data_manager=FakeManager())
    assert bare.build() is bare and bare.coresets == [] and processor.calls[2:] == []


def test_buffer_node_is_safe_and_saves_as_buffer():
    dm = FakeManager()
    for node_id, is_buffer in ((BUFFER_NODE_ID, True), ("n1", False)):
        node = ChunkNode(rows(0, 2), params(), node_id=node_id, data_manager=dm).build()
        assert node.is_buffer() is is_buffer
        assert node.coresets[0].coreset["safe_mode"] is is_buffer
        node.save(dm)
        assert dm.saved[-1][2:] == (node_id, is_buffer)


def test_add_indices_and_save_selection():
    dm = FakeManager()
    node = ChunkNode(rows(0, 10), params())
    node.add_indices(np.array([5, 3]))
    node.add_indices(np.array([3, 9]))
    assert node.indices.tolist() == [5, 3, 3, 9]
    node.save(dm)
    node.save(dm, save_all=True)
    assert dm.saved[0][0] is node.dset and dm.saved[0][1] is node.indices
    assert dm.saved[1][1] is None
    assert ChunkNode(rows(0, 0), params()).is_empty() and not node.is_empty()


def test_exclude_removed():
    data = rows(1, 3)
    ind = data.ind
    for nothing in (None, []):
        assert exclude_removed(nothing, ind) is ind
        same_ind, same = exclude_removed(nothing, ind, data)
        assert same_ind is ind and same is data
    kept_ind, kept = exclude_removed([2, 99], ind, data)
    assert kept_ind.tolist() == [1, 3] and kept.X[:, 0].tolist() == [1, 3]
    assert kept.sample_weight is None and kept.props is None
    none_ind, none_left = exclude_removed([1, 2, 3], ind, data)
    assert none_ind.size == 0 and none_left.X.shape == (0, 2) and none_left.y.size == 0


# --- the layer ------------------------------------------------------------------------

def test_new_layer():
    new = ChunkLayer(FakeManager())
    assert (new.buffer, new.build_params, new.chunk_index) == (None, None, 0)
    assert not new.has_buffer() and new.get_buffer_size() == 0 and new.get_buffer() is None
    new.update_buffer([1], y=np.array([1.0]))
    new.remove_from_buffer([1])
    assert new.buffer is None
    new.set_buffer(rows(0, 0))
    assert new.buffer is not None and not new.has_buffer() and new.get_buffer_size() == 0


@pytest.mark.parametrize("kwargs, name", [
    ({"chunk_size": True}, "chunk_size"), ({"chunk_size": 10.0}, "chunk_size"),
    ({"chunk_index": "1"}, "chunk_index"),
])
def test_layer_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'.*expected int, got"):
        ChunkLayer(FakeManager(), **kwargs)


def test_chunks_leaf_indices_and_the_buffer_node(capsys):
    dm = FakeManager(verbose=1, n_instances=30)
    parent = SizingTree(chunk_size=10)          # the tree sizes the chunks
    feed = layer(None, dm, parent=parent)
    gen = feed.process([rows(0, 25), rows(25, 7)])
    assert feed.buffer is None and parent.calls == 0      # lazy until asked
    out = list(gen)

    assert [n.dset.ind[[0, -1]].tolist() for n in out] == [[0, 9], [10, 19], [20, 29],
                                                            [30, 31]]
    assert [n.is_buffer() for n in out] == [False, False, False, True]
    assert parent.calls == 2 and feed.chunk_index == 3
    assert feed.buffer.ind.tolist() == [30, 31]            # the buffer rows stay
    lines = capsys.readouterr().out.splitlines()
    assert [re.search(r"#(\d+)", line).group(1) for line in lines] == ["1", "2", "3"]
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Completed chunk #1 out of 3 chunks, "
                    r".*\(chunk was built in \d+\.\d{3} seconds\)", lines[0])

    # The next run goes on from the buffered rows and the chunk count.
    more = list(feed.process([rows(32, 8)], create_buffer=False))
    assert [n.dset.ind[[0, -1]].tolist() for n in more] == [[30, 39]]
    assert feed.chunk_index == 4 and not feed.has_buffer()


def test_chunk_index_given_at_construction_numbers_the_first_chunk(capsys):
    feed = layer(10, FakeManager(verbose=1), chunk_index=5)
    list(feed.process([rows(0, 10)]))
    assert "Completed chunk #6," in capsys.readouterr().out


def test_build_params():
    feed = layer(10)
    data = Dataset(ind=np.arange(100), X=np.zeros((100, 10), np.float32))
    gen = feed.process([data], is_classification=True)
    next(gen)
    assert list(feed.build_params) == [
        "number_of_features", "number_of_features_orig", "number_of_samples", "chunk_size",
        "targets_unique_count", "size_bytes", "size_MB"]
    assert feed.build_params["size_bytes"] == 4800
    assert feed.build_params["targets_unique_count"] == 0
    assert (feed.build_params["number_of_features"], feed.build_params["number_of_samples"],
            feed.build_params["chunk_size"]) == (10, 100, 10)

    mb = Dataset(ind=np.arange(1024), X=np.zeros((1024, 254), np.float32),
                 orig=np.zeros((1024, 3), np.int8))
    list(layer(0).process([mb._replace(orig=None)]))
    feed = layer(0)
    list(feed.process([mb._replace(orig=None)]))
    assert feed.build_params["size_MB"] == "1.0"
    list(feed.process([mb]))
    assert feed.build_params["number_of_features_orig"] == 3


@pytest.mark.parametrize("is_classification, counts", [(True, [2, 3]), (False, [0, 0])])
def test_distinct_targets(is_classification, counts):
    feed = layer(0)
    first = Dataset(np.arange(3), np.zeros((3, 2)), np.array([1.0, 2.0, np.nan]))
    second = Dataset(np.arange(3, 6), np.zeros((3, 2)), np.array([2.0, 3.0, np.inf]))
    seen = []
    for _ in feed.process([first, second], is_classification=is_classification):
        seen.append(feed.build_params["targets_unique_count"])
    assert seen == counts


def test_text_targets_are_counted():
    feed = layer(None)
    data = Dataset(np.arange(4), np.zeros((4, 2)), np.array(["a", "b", None, "a"],
                                                            dtype=object))
    list(feed.process([data], is_classification=True, create_buffer=False))
    assert feed.build_params["targets_unique_count"] == 2


def test_chunk_size_zero_takes_each_dataset_whole():
    feed = layer(None)
    feed.set_buffer(rows(0, 3))
    feed.chunk_size = 0
    out = list(feed.process([rows(3, 4), rows(7, 2)]))
    assert [n.dset.ind.tolist() for n in out] == [[0, 1, 2, 3, 4, 5, 6], [7, 8]]
    assert feed.buffer is None


def test_chunk_size_that_is_no_row_count_cuts_nothing():
    for size in (None, -1):
        feed = layer(size)
        out = list(feed.process([rows(0, 12), rows(12, 3)]))
        assert len(out) == 1 and out[0].is_buffer() and len(out[0].dset.ind) == 15


def test_exact_chunk_leaves_an_empty_buffer_that_the_next_dataset_replaces():
    feed = layer(10)
    assert len(list(feed.process([rows(0, 20)]))) == 2
    assert feed.buffer is not None and feed.buffer.X.shape[0] == 0 and not feed.has_buffer()
    # Joined, a dataset without targets would be refused; it replaces the empty buffer.
    assert list(feed.process([rows(20, 3, y=False)], create_buffer=False)) == []
    assert feed.buffer.ind.tolist() == [20, 21, 22] and feed.buffer.y is None


def test_no_dataset_gives_only_the_buffer_node():
    feed = layer(10)
    list(feed.process([rows(0, 4)], create_buffer=False))
    params_before = feed.build_params
    (node,) = feed.process([])
    assert node.is_buffer() and feed.build_params is params_before
    assert list(feed.process([], create_buffer=False)) == []
    with pytest.raises(TypeError):
        next(feed.process())


@pytest.mark.parametrize("first_w, second_w, dtype", [
    (None, np.full(3, 2, np.float32), np.float32),
    (np.full(3, 2, np.float64), None, np.float64),
])
def test_missing_weights_become_ones(first_w, second_w, dtype):
    feed = layer(100)
    list(feed.process([rows(0, 3, w=first_w), rows(3, 3, w=second_w)], create_buffer=False))
    w = feed.buffer.sample_weight
    assert w.dtype == dtype and w.tolist() == [1, 1, 1, 2, 2, 2][::1 if first_w is None else -1]


def test_a_dataset_with_other_fields_is_refused_before_the_buffer_changes():
    feed = layer(100)
    list(feed.process([rows(0, 3)], create_buffer=False))
    held = feed.buffer
    for other, field in ((rows(3, 2, y=False), "y"), (rows(3, 2, props=True), "props")):
        with pytest.raises(ValueError, match=f"'{field}'"):
            list(feed.process([other._replace(sample_weight=np.ones(2))]))
        assert feed.buffer is held


def test_a_failed_build_puts_its_rows_back():
    feed = layer(4, cls=Failing)
    with pytest.raises(RuntimeError, match="sensitivity failed"):
        list(feed.process([rows(0, 6)]))
    assert feed.buffer.ind.tolist() == list(range(6)) and feed.chunk_index == 0
    feed.chunk_coreset_params = params()
    out = list(feed.process([rows(6, 2)]))
    assert [n.dset.ind.tolist() for n in out] == [[0, 1, 2, 3], [4, 5, 6, 7]]


def test_serial_callback_sees_each_node_before_it_is_yielded():
    seen = []
    feed = layer(5)
    for node in feed.process([rows(0, 12)], after_create_leaf_node=lambda n, i: seen.append(
            (n, i))):
        assert seen[-1] == (node, None)
    assert len(seen) == 3 and seen[-1][0].is_buffer()


@pytest.mark.parametrize("n_instances, chunk_size, index, total", [
    (1000, 300, 0, " out of 3 chunks"), (1000, 300, 2, " out of 3 chunks"),
    (1000, 300, 3, ""), (None, 300, 0, ""), (1000, 0, 0, ""), (1000, None, 0, ""),
])
def test_progress_total(tty_stdout, n_instances, chunk_size, index, total):
    feed = layer(10, FakeManager(verbose=1, n_instances=n_instances))
    feed.build_params = {} if chunk_size is None else {"chunk_size": chunk_size}
    feed._print_progress(0.0004, index)
    line = tty_stdout.readouterr().out
    assert f"Completed chunk #{index + 1}{total}, " in line
    assert line.endswith("(chunk was built in 0.000 seconds)\x1b[0m\n")


@pytest.mark.parametrize("carried, total", [(0, ""), (250, " out of 3 chunks")])
def test_progress_total_counts_the_rows_carried_over(tty_stdout, carried, total):
    dm = FakeManager(verbose=1)
    dm.build_rows = 650  # the rows of this run as given
    feed = layer(10, dm, carried_rows=carried)
    feed.build_params = {"chunk_size": 300}
    feed._print_progress(0.0004, 2)
    assert f"Completed chunk #3{total}, " in tty_stdout.readouterr().out


def test_progress_is_plain_text_off_a_terminal(capsys, monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    feed = layer(10, FakeManager(verbose=1, n_instances=None))
    feed._print_progress(0.0004, 0)
    line = capsys.readouterr().out
    assert "\x1b" not in line and line.endswith("(chunk was built in 0.000 seconds)\n")


def test_quiet_paths_print_nothing(capsys):
    for verbose in (0, 2):
        feed = layer(10, FakeManager(verbose=verbose))
        node = feed._rebuild_node(rows(0, 3), "abc")
        assert node.node_id == "abc" and node.coresets
        list(feed.process([rows(0, 3)]))             # the buffer node only
    list(layer(10, FakeManager(verbose=0)).process([rows(0, 10)]))
    assert capsys.readouterr().out == ""


def test_create_buffer_node():
    calls = []
    feed = layer(10)
    assert feed.create_buffer_node(calls.append) is None
    feed.set_buffer(rows(0, 0))
    assert feed.create_buffer_node(calls.append) is None and calls == []
    feed.set_buffer(rows(0, 3))
    node = feed.create_buffer_node(lambda n, i: calls.append((n, i)))
    assert calls == [(node, None)] and node.node_id == "buffer" and node.is_buffer()
    assert feed.buffer.ind.tolist() == [0, 1, 2]


# --- buffer maintenance ---------------------------------------------------------------

def buffered(ind, removed=(), stored=None):
    feed = layer(100, FakeManager(removed=removed, stored=stored))
    ind = np.asarray(ind)
    feed.set_buffer(Dataset(ind, np.column_stack([ind, ind]).astype(float),
                            ind.astype(float), None, ind[:, None]))
    return feed


def test_update_buffer():
    feed = buffered([3, 5, 7])
    X_before = feed.buffer.X
    feed.update_buffer(np.array([7, 3, 9]), y=np.array([70.0, 30.0, 90.0]))
    assert feed.buffer.y.tolist() == [30, 5, 70] and feed.buffer.X is X_before
    assert feed.buffer.X[:, 0].tolist() == [3, 5, 7]
    feed.update_buffer(np.array([5]), X=np.array([[50.0, 51.0]]))
    assert feed.buffer.X.tolist() == [[3, 3], [50, 51], [7, 7]]
    assert feed.buffer.y.tolist() == [30, 5, 70]


def test_update_buffer_leaves_the_callers_arrays_alone():
    # Frames hand out read-only views; writable arrays must not change under the user.
    X, y = np.arange(6, dtype=float).reshape(3, 2), np.array([1.0, 2.0, 3.0])
    X_view, y_view = X.view(), y.view()
    X_view.setflags(write=False)
    feed = layer(100, FakeManager())
    feed.set_buffer(Dataset(np.array([3, 5, 7]), X_view, y, None, None))
    feed.update_buffer(np.array([5]), X=np.array([[50.0, 51.0]]), y=np.array([20.0]))
    assert feed.buffer.X[1].tolist() == [50, 51] and feed.buffer.y.tolist() == [1, 20, 3]
    assert X.tolist() == [[0, 1], [2, 3], [4, 5]] and y_view.tolist() == [1, 2, 3]


def test_get_buffer_leaves_removed_samples_out():
    feed = buffered([1, 2, 3, 4, 5], removed=[2, 4])
    got = feed.get_buffer()
    assert got.ind.tolist() == [1, 3, 5] and got.X.shape == (3, 2)
    assert feed.get_buffer_size() == 5 and feed.buffer.X.shape[0] == 5
    assert buffered([1, 2]).get_buffer() is not None
    everything = buffered([1, 2], removed=[1, 2]).get_buffer()
    assert everything is not None and everything.X.shape[0] == 0


def test_remove_from_buffer():
    feed = buffered([3, 5, 7])
    feed.remove_from_buffer([5, 9])
    assert feed.buffer.ind.tolist() == [3, 7] and feed.buffer.props.ravel().tolist() == [3, 7]
    feed.remove_from_buffer([3, 7])
    assert feed.buffer is not None and not feed.has_buffer()


def test_rebuild():
    stored = {"c1": rows(100, 4)}
    feed = buffered([1, 2, 3], removed=[2], stored=stored)
    with pytest.raises(TypeError, match="'chunk_ids'.*expected list, got tuple"):
        feed.rebuild(("c1",))
    gen = feed.rebuild(["buffer", "c1"])
    assert feed.data_manager.reads == []
    first, second = gen
    assert first.is_buffer() and first.dset.ind.tolist() == [1, 3]
    assert second.node_id == "c1" and second.dset.ind.tolist() == [100, 101, 102, 103]
    assert feed.data_manager.reads == [(["c1"], {"with_props": False})]
    assert list(feed.rebuild([])) == []


def test_chunks_are_read_by_index_where_the_manager_cannot_read_by_node():
    class ByIndexOnly(FakeManager):
        def get_by_nodes(self, nodes, **kwargs):
            raise NotImplementedError("cannot read samples by node")

        def get_by_index(self, ind, **kwargs):
            self.reads.append((np.asarray(ind).tolist(), kwargs))
            held = rows(100, 4)
            keep = np.isin(held.ind, ind)
            return Dataset(*(None if f is None else f[keep] for f in held))

    feed = layer(100, ByIndexOnly())
    built = list(feed.rebuild(["c1"], build_indexes=[np.array([103, 101])]))
    assert built[0].dset.ind.tolist() == [103, 101]
    chosen = feed.filter_out_samples(lambda ind, X, y, props: ind[ind > 101], ["c1"],
                                     build_indexes=[np.array([101, 102, 103])])
    assert chosen.tolist() == [102, 103]
    assert feed.data_manager.reads[-1] == ([101, 102, 103], {"with_props": True,
                                                             "with_removed": False})


def test_filter_out_samples():
    stored = {"c1": rows(0, 6), "buffer": rows(90, 2)}
    feed = buffered([4, 6, 8], removed=[6], stored=stored)
    offered = []

    def pick(ind, X, y, props):
        offered.append(ind.tolist())
        return [i for i in ind if i in (4, 8)]

    result = feed.filter_out_samples(pick, ["c1", "buffer"])
    # The buffer is offered once, as held and without its removed sample.
    assert offered == [[0, 1, 2, 3, 4, 5], [4, 8]]
    assert result.tolist() == [4.0, 4.0, 8.0] and result.dtype.kind == "f"
    assert feed.data_manager.reads == [(["c1"], {"with_props": True})]

    offered.clear()
    assert feed.filter_out_samples(pick, ["buffer"], with_buffer=False).size == 0
    assert offered == [[90, 91]]
    assert feed.filter_out_samples(pick, [], with_buffer=False).size == 0


# --- parallel chunking ----------------------------------------------------------------

@pytest.fixture
def pool():
    manager = ThreadPoolManager(max_workers=4)
    yield manager
    manager.wait_all(timeout=30)


def test_parallel_chunks_reach_the_callback_with_their_leaf_index(pool):
    got = {}
    lock = threading.Lock()

    def placed(node, index):
        with lock:
            got[index] = node

    feed = layer(10, FakeManager(n_jobs=2), chunk_index=3)
    out = list(feed.process([rows(0, 25), rows(25, 20)], after_create_leaf_node=placed))
    assert out[:4] == [None] * 4 and out[4].is_buffer()
    assert feed.chunk_index == 7
    pool.wait_all(timeout=30)
    assert None in got and sorted(i for i in got if i is not None) == [3, 4, 5, 6]
    assert [got[i].dset.ind[0] for i in (3, 4, 5, 6)] == [0, 10, 20, 30]


def test_a_failed_parallel_chunk_is_raised_by_its_run_and_its_rows_stay_buffered(pool):
    feed = layer(10, FakeManager(n_jobs=2), cls=Failing)
    with pytest.raises(RuntimeError, match="sensitivity failed"):
        list(feed.process([rows(0, 20), rows(20, 5)], after_create_leaf_node=None))
    # Every row is back, in intake order, ahead of the rows that were left over.
    assert feed.buffer.ind.tolist() == list(range(25))
    # The failure was this run's: a later, unrelated wait raises nothing.
    pool.wait_all(timeout=30)


def test_only_the_failed_parallel_chunks_return_to_the_buffer(pool):
    class FailsOnSecond(AbsSum):
        def sensitivity(self, X, y=None, w=None):
            if 10 <= X[0, 0] < 20:
                raise RuntimeError("second chunk failed")
            return super().sensitivity(X, y, w)

    placed = []
    feed = layer(10, FakeManager(n_jobs=2), cls=FailsOnSecond)
    with pytest.raises(RuntimeError, match="second chunk failed"):
        list(feed.process([rows(0, 33)], after_create_leaf_node=lambda n, i: placed.append(i)))
    assert sorted(placed) == [0, 2]
    assert feed.buffer.ind.tolist() == list(range(10, 20)) + [30, 31, 32]


def test_parallel_chunking_reads_no_further_ahead_than_the_jobs_take(pool):
    built = []

    class Slow(AbsSum):
        def sensitivity(self, X, y=None, w=None):
            threading.Event().wait(0.01)
            return super().sensitivity(X, y, w)

    feed = layer(5, FakeManager(n_jobs=2), cls=Slow)
    ahead = []
    for queued, _ in enumerate(feed.process([rows(0, 100)], create_buffer=False,
                                            after_create_leaf_node=lambda n, i: built.append(i)),
                               start=1):
        ahead.append(queued - len(built))
    pool.wait_all(timeout=30)
    assert len(built) == 20 and max(ahead) <= 4


def test_chunks_too_large_for_memory_run_alone(pool, monkeypatch):
    monkeypatch.setattr(chunk_feed, "evaluate_max_batch_size", lambda **kw: 1)
    running, peak = [0], [0]
    lock = threading.Lock()

    class Slow(AbsSum):
        def sensitivity(self, X, y=None, w=None):
            with lock:
                running[0] += 1
                peak[0] = max(peak[0], running[0])
            threading.Event().wait(0.02)
            with lock:
                running[0] -= 1
            return super().sensitivity(X, y, w)

    feed = layer(5, FakeManager(n_jobs=4), cls=Slow)
    list(feed.process([rows(0, 30)], create_buffer=False))
    pool.wait_all(timeout=30)
    assert len(AbsSum.made) == 6 and peak[0] == 1
