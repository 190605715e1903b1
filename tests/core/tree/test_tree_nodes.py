"""Nodes of the coreset tree built from rows: coreset sizes, the node coreset build and
rebuild, node assembly, the node-data cache, node statistics and node models."""

import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree import _node_context
from tamblewick.core.tree.building import _node_build
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services.common import CategoricalEncoding
from tamblewick.utils import TamblewickWarning


@pytest.fixture
def dm(tmp_path):
    """A real HDF5 manager over three features, a target and a sequence property "p";
    rows with a missing feature are dropped, not filled."""
    manager = DataManagerHDF5(working_directory=tmp_path)
    manager.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
        properties=[FieldRecord("p")], cat_encoding_method=CategoricalEncoding.NOTHING,
        drop_rows_below=1.0, seq_column={"name": "p"})
    return manager


def make_tree(dm, coreset_cls=CoresetReg, coreset_size=10, **kwargs):
    params_cls = (CoresetSampleParamsClassification
                  if coreset_cls._coreset_type == "classification" else CoresetSampleParams)
    sample_params = kwargs.pop("sample_params", None) or params_cls(coreset_size=coreset_size)
    return CoresetTree(coreset_cls=coreset_cls, sample_params=sample_params,
                       data_manager=dm, **kwargs)


def rows(n, *, seed=0, missing=(), classes=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    for r in missing:
        X[r, 1] = np.nan
    return X, np.arange(n) % classes


class SelectsNothing(CoresetReg):
    """A coreset whose sampling keeps no row."""

    def sample(self, X=None, **kwargs):
        return np.array([], dtype=np.int64), np.array([], dtype=np.float64)


class Recording:
    """Records every call of a wrapped callable."""

    def __init__(self, func):
        self.func, self.calls = func, []

    def __call__(self, *args, **kwargs):
        self.calls.append(kwargs)
        return self.func(*args, **kwargs)


@pytest.fixture
def processor_calls(monkeypatch):
    spy = Recording(DataAutoProcessor)
    monkeypatch.setattr(_node_build, "DataAutoProcessor", spy)
    return spy.calls


def record_calls(monkeypatch, cls, name="build"):
    """The keywords of every call of the method `name` of `cls`."""
    calls = []
    original = getattr(cls, name)

    def method(self, *args, **kwargs):
        calls.append(kwargs)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(cls, name, method)
    return calls


# --- coreset size -------------------------------------------------------------------


@pytest.mark.parametrize("size, n_samples, expected, warned", [
    (0.6, 1000, 600, None),
    (0.8, 1000, 600, "Provided coreset_size is too big: 0.8. It will be capped to 0.6"),
    (0.5, 3, 1, None),
    (700, 1000, 600, "Provided coreset_size is too big: 700. It will be capped to 600"),
    (600, 1000, 600, None),
    # A node with rows keeps at least one.
    (5, 1, 1, "Provided coreset_size is too big: 5. It will be capped to 1"),
    (0.1, 5, 1, None),
    (0.1, 0, 0, None),
    (None, 10, None, None),
])
def test_compose_coreset_size_caps_at_sixty_percent(size, n_samples, expected, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert CoresetTree._compose_coreset_size(size, n_samples) == expected
    assert [str(w.message) for w in caught] == ([warned] if warned else [])
    if warned:
        assert caught[0].category is TamblewickWarning


@pytest.mark.parametrize("size", [-5, 0, 1.5, "10"])
def test_compose_coreset_size_refuses_what_it_cannot_read(size):
    with pytest.raises(ValueError) as info:
        CoresetTree._compose_coreset_size(size, 10)
    assert str(info.value) == f"Invalid coreset size: {size}"


# --- node coreset build -------------------------------------------------------------


@pytest.mark.parametrize("n_leaves, is_buffer, expected", [
    (1, True, 3),   # the buffer gets ceil(10 * 25 / 100)
    (0, True, 10),  # ... unless it is all the tree holds
    (1, False, 10),
])
def test_buffer_coreset_is_scaled_to_its_rows(dm, hand, n_leaves, is_buffer, expected):
    tree = make_tree(dm, chunk_size=100)
    tree.tree = [[hand.node([i]) for i in range(n_leaves)]]
    X, y = rows(25)
    coreset = tree._build_coreset(X, y.astype(float), is_buffer=is_buffer, is_leaf=True)[0]
    assert coreset.sample_kwargs["coreset_size"] == expected
    assert coreset.safe_mode is is_buffer


@pytest.mark.parametrize("is_leaf, is_buffer, keeps_class_weight", [
    (True, False, True), (False, True, True), (False, False, False)])
def test_sampling_parameters_per_kind_of_node(dm, monkeypatch, is_leaf, is_buffer,
                                              keeps_class_weight):
    builds = record_calls(monkeypatch, CoresetDTC)
    params = CoresetSampleParamsClassification(coreset_size=8, class_weight={0: 1.0, 1: 2.0})
    tree = make_tree(dm, CoresetDTC, sample_params=params)
    X, y = rows(30)
    tree._build_coreset(X, y, is_leaf=is_leaf, is_buffer=is_buffer)
    (kwargs,) = builds
    assert ("class_weight" in kwargs) is keeps_class_weight
    assert kwargs["fair"] == "training" and kwargs["coreset_size"] == 8
    assert kwargs["from_coresets"] is None
    # The tree's own record is never changed by a build.
    assert params.class_weight == {0: 1.0, 1: 2.0} and params.coreset_size == 8


def test_fair_and_children_coresets_reach_the_sampling(dm, hand, monkeypatch):
    builds = record_calls(monkeypatch, CoresetReg)
    tree = make_tree(dm, build_w_estimation=True,
                     sample_params=CoresetSampleParams(coreset_size=5, fair="cleaning"))
    children = [hand.node([0], coreset=CoresetReg()), hand.node([1], coreset=CoresetReg())]
    X, y = rows(20)
    tree._build_coreset(X, y.astype(float), children_nodes=children)
    tree._build_coreset(X, y.astype(float), children_nodes=[])
    assert builds[0]["fair"] == "cleaning"
    assert builds[0]["from_coresets"] == [c.coreset for c in children]
    assert builds[1]["from_coresets"] is None
    with pytest.raises(TypeError, match="children_nodes"):
        tree._build_coreset(X, y, children_nodes=tuple(children))


def test_processor_gets_row_positions_and_the_managers_options(dm, processor_calls):
    tree = make_tree(dm)
    X, y = rows(12)
    w = np.linspace(1, 2, 12)
    tree._build_coreset(X, y.astype(float), w)
    (call,) = processor_calls
    assert call["ind"].tolist() == list(range(12))
    assert call["weight"] is w and call["is_classification"] is False
    assert call["feature_names"] == ["f0", "f1", "f2"]
    assert (call["drop_rows_below"], call["drop_cols_above"]) == (1.0, 1.0)
    # Unset thresholds take the processor's own defaults, which accepts no None.
    dm.data_params.drop_rows_below = dm.data_params.drop_cols_above = None
    dm.data_params.features = None
    tree._build_coreset(rows(12)[0], y.astype(float))
    assert (processor_calls[1]["drop_rows_below"], processor_calls[1]["drop_cols_above"],
            processor_calls[1]["feature_names"]) == (0.0, 1.0, [])


@pytest.mark.parametrize("classification, n_represents, y, missing, expected", [
    (False, 120, None, (), 120),
    (False, 120, None, (2, 3, 5), 117),
    (True, {0: 10, 1: 5}, [0, 1, 0, 1, 0, 1], (0, 2), {0: 8, 1: 5}),
    (True, {0: 10, 1: 2}, [0, 1, 0, 1, 0, 0], (1, 3), {0: 10}),
    # Computed: the classes of the rows preprocessing kept, not of those it dropped.
    (True, None, [0, 0, 1, 1, 0, 1], (3, 5), {0: 3, 1: 1}),
    (False, None, None, (1,), 5),
])
def test_represented_rows_follow_the_rows_dropped(dm, classification, n_represents, y,
                                                  missing, expected):
    cls = CoresetDTC if classification else CoresetReg
    tree = make_tree(dm, cls, coreset_size=2)
    X, _ = rows(6, missing=missing)
    y = np.arange(6, dtype=float) if y is None else np.array(y)
    result = tree._build_coreset(X, y, n_represents=n_represents)[1]
    assert result == expected


def test_unsupervised_rows_dropped_leave_a_given_count(dm):
    tree = make_tree(dm, CoresetSVD, coreset_size=2)
    X, _ = rows(6, missing=(0, 1))
    assert tree._build_coreset(X, None, n_represents=120)[1] == 120


def test_default_coreset_params_build_with_the_class_defaults(dm):
    tree = make_tree(dm)
    assert tree.coreset_params is None
    X, y = rows(10)
    coreset = tree._build_coreset(X, y.astype(float))[0]
    assert isinstance(coreset, CoresetReg) and len(coreset.idxs) > 0


class FakeSelection:
    def __init__(self, idxs):
        self.idxs = np.asarray(idxs, dtype=np.int64)


def processed(dm, X, y):
    tree = make_tree(dm)
    return _node_build.preprocess(_node_context.of(tree), X, y, None)[0]


@pytest.mark.parametrize("missing, y, idxs, expected", [
    ((1, 3), None, [0, 2], [0, 4]),
    ((), None, [2, 0], [2, 0]),
    # A row dropped for its missing target shifts nothing after it.
    ((2, 4), [np.nan, 1, 2, 3, 4, 5], [0, 2], [1, 5]),
])
def test_selection_maps_back_to_the_rows_given(dm, missing, y, idxs, expected):
    n = 5 if y is None else len(y)
    X, _ = rows(n, missing=missing)
    y = np.arange(n, dtype=float) if y is None else np.array(y)
    dap = processed(dm, X, y)
    mapped = CoresetTree._map_to_original_indexes(FakeSelection(idxs), dap, X)
    assert mapped.tolist() == expected


def test_mapping_without_rows_or_sample_indices(dm):
    empty = CoresetTree._map_to_original_indexes(FakeSelection([]), None, np.zeros((0, 3)))
    assert empty.dtype == np.int64 and empty.size == 0

    class Listed:
        ind = None
        removed_rows = np.array([1, 3])

    mapped = CoresetTree._map_to_original_indexes(FakeSelection([0, 2]), Listed, np.zeros((5, 3)))
    assert mapped.tolist() == [0, 4]


@pytest.mark.parametrize("w, expected_weight", [(None, 5.0), ([1, 2, 3, 4, 5], 15.0)])
def test_empty_selection_keeps_one_row_with_all_the_weight(dm, w, expected_weight):
    tree = make_tree(dm, SelectsNothing)
    X, y = rows(5)
    coreset, _, _, _, mapped = tree._build_coreset(X, y.astype(float), w)
    assert coreset.idxs.tolist() == [0] and mapped.tolist() == [0]
    assert coreset.weights.tolist() == [expected_weight] == coreset.w.tolist()


def test_empty_selection_falls_on_the_first_kept_row_in_build_and_rebuild(dm):
    tree = make_tree(dm, SelectsNothing)
    X, y = rows(5, missing=(0,))
    coreset, _, _, _, mapped = tree._build_coreset(X, y.astype(float))
    assert mapped.tolist() == [1] and coreset.weights.tolist() == [4.0]
    coreset.idxs = np.array([], dtype=np.int64)
    n_rep, mapped = tree._rebuild_coreset(coreset, X, y.astype(float), idxs_removed=[],
                                          n_represents=5)
    assert mapped.tolist() == [1] and n_rep == 4


# --- node coreset rebuild -----------------------------------------------------------


def test_rebuild_resamples_the_remaining_rows(dm, monkeypatch):
    params = CoresetSampleParamsClassification(coreset_size=6, class_weight={0: 2.0})
    tree = make_tree(dm, CoresetDTC, sample_params=params, chunk_size=100)
    X, y = rows(30)
    coreset = tree._build_coreset(X, y, is_leaf=True)[0]
    calls = record_calls(monkeypatch, CoresetDTC, "rebuild")
    keep = np.setdiff1d(np.arange(30), [4, 9])
    X_left, y_left = X[keep], y[keep]
    X_left[0, 0] = np.nan  # dropped by preprocessing: the count follows it
    n_rep, mapped = tree._rebuild_coreset(coreset, X_left, y_left, idxs_removed=[4, 9],
                                          is_buffer=True, n_represents={0: 14, 1: 14})
    assert n_rep == {0: 13, 1: 14}
    assert len(mapped) > 0 and mapped.max() < 28 and 0 not in mapped.tolist()
    (kwargs,) = calls
    assert kwargs["idxs_removed"] == [4, 9] and kwargs["random_state"] is coreset.random_state
    assert kwargs["coreset_size"] == 6 and "class_weight" in kwargs and coreset.safe_mode
    # A father's resampling has no class weights; a missing count stays missing.
    n_rep, _ = tree._rebuild_coreset(coreset, X[keep], y[keep], idxs_removed=[])
    assert n_rep is None and "class_weight" not in calls[1]
    with pytest.raises(TypeError):
        tree._rebuild_coreset(coreset, X, y)


# --- node assembly ------------------------------------------------------------------


def test_empty_input_gives_an_empty_node(dm):
    tree = make_tree(dm, CoresetDTC)
    for X in (None, np.zeros((0, 3))):
        node = tree._coreset_it(np.array([], dtype=np.int64), X, None, is_leaf=True,
                                props=np.zeros((0, 1)), n_represents={0: 3})
        assert node.indexes.dtype == np.int64 and node.weights.dtype == np.float64
        assert node.is_empty() and node.coreset is None and node.model is None
        assert node.n_represents == {} == node.sum_orig_weights
        assert node.n_represents is not node.sum_orig_weights
        assert node.statistics is not None and len(node.statistics) == 0
    assert tree._removed_features == {} and tree._nodes_cache == {}
    with pytest.raises(TypeError, match="children_nodes"):
        tree._coreset_it(np.arange(3), rows(3)[0], None, children_nodes=())


def test_classification_weight_sums_and_unweighted_nodes(dm):
    tree = make_tree(dm, CoresetDTC, coreset_size=2)
    X, _ = rows(3)
    y = np.array([0, 1, 1])
    node = tree._coreset_it(np.array([7, 8, 9]), X, y, w=np.array([1.0, 2.0, 3.0]),
                            is_leaf=True)
    assert node.sum_orig_weights == {0: 1.0, 1: 5.0} and node.weighted_leaf is True
    node = tree._coreset_it(np.array([7, 8, 9]), X, y, is_leaf=True)
    assert node.sum_orig_weights is node.n_represents and node.n_represents == {0: 1, 1: 2}
    assert node.weighted_leaf is False and node.preprocessed_indexes_w is None


def test_father_keeps_all_rows_and_no_leaf_flag(dm, hand):
    tree = make_tree(dm, coreset_size=4)
    X, y = rows(10, missing=(2,))
    ind = np.arange(50, 60)
    w = np.arange(1.0, 11.0)
    node = tree._coreset_it(ind, X, y.astype(float), w, children_nodes=[hand.node([0])],
                            n_represents=10, coreset_size=4)
    assert node.build_indexes is ind and node.weighted_leaf is False
    assert node.preprocessed_indexes.tolist() == [i for i in ind.tolist() if i != 52]
    assert node.preprocessed_indexes_w.tolist() == np.delete(w, 2).tolist()
    assert node.sum_orig_weights == 55.0 and node.n_represents == 9
    assert node.statistics is None and not node.coreset.keep_selected_only


def test_cleaning_tree_samples_unweighted_and_stores_ones(dm, processor_calls):
    trained = []
    tree = make_tree(dm, optimized_for="cleaning", model_train_function=lambda X, y, w:
                     trained.append(w.copy()))
    X, y = rows(20)
    w = np.full(20, 3.0)
    node = tree._coreset_it(np.arange(20), X, y.astype(float), w, is_leaf=True)
    assert processor_calls[0]["weight"] is None
    assert node.weights.tolist() == [1.0] * len(node.indexes)
    assert trained[0].tolist() == node.weights.tolist()
    assert tree._get_node_data_from_cache(node.node_id).w.tolist() == node.weights.tolist()


SEQ_DAYS = pd.to_datetime(["2024-01-02", "2024-01-01", "2024-01-02"])


@pytest.mark.parametrize("coreset_cls", [CoresetDTC, CoresetSVD, CoresetReg, CoresetKMeans,
                                         CoresetLG])
@pytest.mark.parametrize("save_all", [False, True])
def test_leaves_from_chunk_nodes_of_the_real_chunk_layer(dm, monkeypatch, coreset_cls,
                                                         save_all):
    metadata_calls = []
    dm.node_metadata_func = lambda data, indexes, children: metadata_calls.append(
        (data, indexes, children)) or {"rows": len(data[0])}
    sensitivity_calls = []
    original = coreset_cls.sensitivity

    def sensitivity(self, *args, **kwargs):
        sensitivity_calls.append(len(args[0]))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(coreset_cls, "sensitivity", sensitivity)
    tree = make_tree(dm, coreset_cls, coreset_size=5, chunk_size=30, save_all=save_all)
    tree.update_build_params = lambda: None
    feed = tree._init_chunks_layer()
    rng = np.random.default_rng(3)
    ind = np.arange(200, 240)
    X = rng.normal(size=(40, 3))
    X[4, 2] = np.nan  # dropped by preprocessing in the chunk and again in the leaf
    w = rng.uniform(0.5, 2.0, 40)
    dataset = Dataset(ind, X, (ind % 2).astype(np.int64), w, (ind // 10)[:, None])

    nodes = []
    for chunk in feed.process([dataset], is_classification=tree.is_classification):
        n_before = len(sensitivity_calls)
        node_id = "buffer" if chunk.is_buffer() else None
        node = tree._create_leaf_node(chunk.dset, chunk.coresets[0], node_id=node_id,
                                      chunk_node_id=chunk.node_id,
                                      random_sample_indexes=chunk.dset.ind[:2])
        # Sampled from the state the chunk layer saved: no second sensitivity pass.
        assert len(sensitivity_calls) == n_before
        nodes.append((chunk, node))
    assert len(nodes) == 2

    (leaf_chunk, leaf), (buffer_chunk, buffer) = nodes
    assert buffer.node_id == "buffer" and leaf.chunk_node_id == leaf_chunk.node_id
    for chunk, node in nodes:
        chunk_ind = chunk.dset.ind
        assert np.isin(node.indexes, chunk_ind).all() and 204 not in node.indexes
        assert len(node.weights) == len(node.indexes) > 0
        assert node.random_sample_indexes.tolist() == chunk_ind[:2].tolist()
        assert node.weighted_leaf is True
        keeps_selected = not save_all and not chunk.is_buffer()
        if keeps_selected:
            assert node.build_indexes.tolist() == node.indexes.tolist()
            assert node.build_indexes is not node.indexes
        else:
            assert node.build_indexes is chunk_ind
        expected = [i for i in node.build_indexes.tolist() if i != 204]
        assert node.preprocessed_indexes.tolist() == expected
        by_index = dict(zip(ind.tolist(), w.tolist()))
        assert node.preprocessed_indexes_w.tolist() == [by_index[i] for i in expected]
        assert node.coreset.keep_selected_only is keeps_selected
        assert node.metadata == {"rows": len(chunk_ind)}
        seq = chunk_ind // 10
        assert node.statistics["seq"].tolist() == sorted(set(seq.tolist()))
        assert node.statistics["count"].sum() == len(chunk_ind)
        assert node.node_id in tree._removed_features
        entry = tree._get_node_data_from_cache(node.node_id, remove=False)
        assert entry.ind.tolist() == node.indexes.tolist()
    n_rows = [len(c.dset.ind) for c, _ in nodes]
    n_represented = [n.n_represents if isinstance(n.n_represents, int)
                     else sum(n.n_represents.values()) for _, n in nodes]
    assert n_represented == [n_rows[0] - 1, n_rows[1]]
    assert [call[2] for call in metadata_calls] == [None, None]
    assert metadata_calls[0][1] is leaf.indexes


# --- node-data cache ----------------------------------------------------------------


def test_cache_keeps_the_selected_rows_until_taken(hand):
    tree = hand.make_tree()
    X = np.arange(10.0).reshape(5, 2)
    y = np.array([0, 1, 2, 3, 4])
    props = np.array([[9], [8], [7], [6], [5]])
    w = np.array([0.5, 0.25, 0.125])
    tree._add_node_data_to_cache("a", [4, 0, 2], X, y, w, np.arange(10, 15), props)
    entry = tree._get_node_data_from_cache("a", remove=False)
    assert entry.ind.tolist() == [14, 10, 12] and entry.y.tolist() == [4, 0, 2]
    assert entry.X.tolist() == X[[4, 0, 2]].tolist() and entry.w is w
    assert entry.props.ravel().tolist() == [5, 9, 7]
    assert tree._get_node_data_from_cache("a", remove=False) is entry
    assert tree._get_node_data_from_cache("a") is entry
    assert tree._get_node_data_from_cache("a") is None
    assert tree._get_node_data_from_cache("missing", remove=False) is None


def test_cache_replaces_removes_and_clears(hand):
    tree = hand.make_tree()
    X = np.zeros((3, 2))
    tree._add_node_data_to_cache("a", [0], X, None, [1.0], np.arange(3), None)
    tree._add_node_data_to_cache("a", [1, 2], X, None, [1.0, 1.0], np.arange(3), None)
    entry = tree._get_node_data_from_cache("a", remove=False)
    assert entry.ind.tolist() == [1, 2] and entry.y is None and entry.props is None
    with pytest.raises(IndexError):
        tree._add_node_data_to_cache("a", [7], X, None, [1.0], np.arange(3), None)
    assert tree._get_node_data_from_cache("a", remove=False) is entry
    tree._remove_node_data_from_cache("missing")
    tree._add_node_data_to_cache("b", [0], X, None, [1.0], np.arange(3), None)
    tree._remove_node_data_from_cache("a")
    assert list(tree._nodes_cache) == ["b"]
    tree._clear_node_data_cache()
    tree._clear_node_data_cache()
    assert tree._nodes_cache == {}


# --- node statistics ----------------------------------------------------------------


def table(seq, count, **more):
    return pd.DataFrame({"seq": seq, "count": count, **more})


@pytest.mark.parametrize("children, expected", [
    ([None, None], None),
    ([table([3, 1, 3], [1, 2, 4]), None], table([1, 3], [2, 5])),
    ([table([5, 2], [1, 1]), table([2, 9], [3, 1])], table([2, 5, 9], [4, 1, 1])),
    ([table([1.0, np.nan], [1, 7])], table([1.0], [1])),
    ([table([1, 2], [1, 1], rows=[10, 20]), table([2], [2], rows=[5])],
     table([1, 2], [1, 3], rows=[10, 25])),
    ([table(SEQ_DAYS, [1, 1, 1]), table(SEQ_DAYS[:1], [4])],
     table(pd.to_datetime(["2024-01-01", "2024-01-02"]), [1, 6])),
])
def test_father_statistics_sum_the_childrens_tables(hand, children, expected):
    tree = hand.make_tree()
    kids = [hand.node([i], statistics=s) for i, s in enumerate(children)]
    before = [None if s is None else s.copy() for s in children]
    father = hand.node([0])
    assert tree._compute_node_statistics(father, None, None, kids, False) is father
    if expected is None:
        assert father.statistics is None
    else:
        pd.testing.assert_frame_equal(father.statistics, expected, check_dtype=False)
    for kid, saved in zip(kids, before):
        if saved is not None:
            pd.testing.assert_frame_equal(kid.statistics, saved)
            assert father.statistics is not kid.statistics


def test_leaf_statistics_come_from_the_data_manager(hand):
    calls = []

    class Manager:
        def get_node_statistics(self, X, props):
            calls.append((X, props))
            return "from the manager"

    tree = hand.make_tree(data_manager=Manager())
    node = hand.node([0])
    X, props = np.zeros((2, 1)), np.ones((2, 1))
    assert tree._compute_node_statistics(node, X, props, None, True).statistics == (
        "from the manager")
    assert calls[0][0] is X and calls[0][1] is props


# --- node models --------------------------------------------------------------------


def fails(message):
    def train(X, y, w, **kwargs):
        raise ValueError(*message)
    return train


@pytest.mark.parametrize("train, params, expected", [
    (None, {"depth": 3}, (None, None)),
    (fails(("boom",)), None, (None, "boom")),
    (fails(()), None, (None, "")),
    (lambda X, y, w: None, None, (None, None)),
    (lambda X, y, w, **kw: (X.tolist(), y, w.tolist(), kw), {},
     (([[2.0], [0.0]], None, [0.5, 0.5], {}), None)),
])
def test_node_model_results(hand, train, params, expected):
    tree = hand.make_tree(model_train_function=train, model_train_function_params=params)
    X = np.array([[0.0], [1.0], [2.0]])
    assert tree._train_node_model(X, None, np.array([0.5, 0.5]), [2, 0]) == expected


def test_node_model_gets_a_copy_of_its_parameters(hand):
    def train(X, y, w, **kwargs):
        kwargs["depth"] = 99
        return ("model", y.tolist(), kwargs)

    params = {"depth": 3}
    tree = hand.make_tree(model_train_function=train, model_train_function_params=params)
    mask = np.array([True, False, True])
    model, error = tree._train_node_model(np.zeros((3, 1)), np.array([1, 2, 3]), None, mask)
    assert model == ("model", [1, 3], {"depth": 99}) and error is None
    assert tree.model_train_function_params == {"depth": 3}


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_node_model_lets_interruptions_through(hand, interruption):
    def train(X, y, w):
        raise interruption()

    tree = hand.make_tree(model_train_function=train)
    with pytest.raises(interruption):
        tree._train_node_model(np.zeros((2, 1)), None, None, [0])
