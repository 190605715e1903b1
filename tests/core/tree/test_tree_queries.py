"""Coreset queries of the tree: level coresets, generalised levels, the choice of nodes
for a sequence range, the parsing of its bounds and the validation rows kept by leaves."""

import warnings
from datetime import datetime
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.core import CoresetDTC
from tamblewick.core.common import weight_processing
from tamblewick.core.tree.changes import _sequence
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.data.common import Dataset
from tamblewick.utils import TamblewickWarning


class Rows:
    """Data manager stand-in: sample index i holds the row [i, 2 i] with target i % 2 and
    property i; it answers in ascending index order, each index once."""

    features_cols = ["a", "b"]
    n_features = 2

    def __init__(self, seq_datetime_format=None):
        self.data_params_internal = SimpleNamespace(seq_datetime_format=seq_datetime_format)

    def get_by_index(self, ind, with_props=False, with_removed=False):
        ind = np.unique(np.asarray(ind, dtype=np.int64))
        return Dataset(ind, np.c_[ind, 2 * ind].astype(float), ind % 2, None,
                       ind[:, None] if with_props else None)


def tree_of(hand, n_leaves, buffer=None, **kwargs):
    tree = hand.make_tree(n_leaves, buffer=buffer, **kwargs)
    if tree.buffer_node is not None:
        tree.buffer_node.node_id = BUFFER_NODE_ID
    tree.data_manager = Rows()
    return tree


def stats(node, seq, counts):
    node.statistics = pd.DataFrame({"seq": seq, "count": counts})
    return node


@pytest.fixture
def threshold(monkeypatch):
    """Sets the configured "data_mix_threshold" text."""
    def set_text(text):
        monkeypatch.setattr(TamblewickConfiguration, "get_param_str",
                            lambda self, name, *a, **k: text if name == "data_mix_threshold"
                            else None)
    set_text(None)
    return set_text


# --- level coresets -----------------------------------------------------------------------


@pytest.mark.parametrize("level, positions", [
    (0, [(0, 0), (2, 4)]),
    (1, [(2, 4), (1, 0), (1, 1)]),
    (2, [(2, 4), (2, 0), (2, 1), (2, 2), (2, 3)]),
])
def test_level_coreset_pools_heads_then_level_nodes(hand, threshold, level, positions):
    tree = tree_of(hand, 5)
    for node in tree.tree[2]:
        node.weights = node.weights * 3  # the root's weights tell it apart
    res = tree.get_coreset(level=level, purpose="analytics")
    nodes = [tree._get_node(r, c, root_zero=True) for r, c in positions]
    assert list(res) == ["ind", "X", "y", "w", "n_represents", "props"]
    np.testing.assert_array_equal(res["ind"], np.concatenate([n.indexes for n in nodes]))
    np.testing.assert_array_equal(res["w"], np.concatenate([n.weights for n in nodes]))
    np.testing.assert_array_equal(res["X"][:, 1], 2 * res["ind"])
    np.testing.assert_array_equal(res["props"][:, 0], res["ind"])
    assert res["n_represents"] == 10


def test_level_above_the_top_warns_and_takes_the_leaves(hand, threshold):
    tree = tree_of(hand, 5)
    with pytest.warns(TamblewickWarning) as record:
        res = tree.get_coreset(level=5)
    assert [str(w.message) for w in record] == [
        "The requested level does not exist. get_coreset returned samples for the maximal "
        "available level 2"]
    np.testing.assert_array_equal(res["ind"], [40, 41, 0, 1, 10, 11, 20, 21, 30, 31])


@pytest.mark.parametrize("kwargs, error", [
    ({"level": True}, TypeError),
    ({"level": np.int64(0)}, TypeError),
    ({"purpose": 5}, TypeError),
    ({"level": -1}, ValueError),
])
def test_level_coreset_refuses_bad_arguments(hand, threshold, kwargs, error):
    with pytest.raises(error):
        tree_of(hand, 5).get_coreset(**kwargs)


@pytest.mark.parametrize("coreset_cls, zero", [(None, 0), (CoresetDTC, {})])
def test_empty_tree_gives_the_empty_coreset(hand, threshold, capsys, coreset_cls, zero):
    res = tree_of(hand, 0, coreset_cls=coreset_cls).get_coreset()
    assert capsys.readouterr().out == "Returning empty coreset\n"
    assert res["ind"].dtype == np.int32 and res["ind"].shape == (0,)
    assert res["X"].shape == (0, 2) and res["n_represents"] == zero


def test_buffer_only_tree_gives_the_buffer(hand, threshold):
    res = tree_of(hand, 0, buffer=[5, 6, 7]).get_coreset()
    np.testing.assert_array_equal(res["ind"], [5, 6, 7])


def test_weights_are_processed_unless_for_analytics(hand, threshold):
    tree = tree_of(hand, 2, coreset_cls=CoresetDTC, coreset_params={"class_weight": {1: 4.0}})
    for node in tree.get_leaves():
        node.n_represents = node.sum_orig_weights = {0: 1, 1: 1}
    tree.tree[1][0].n_represents = tree.tree[1][0].sum_orig_weights = {0: 2, 1: 2}
    res = tree.get_coreset(level=1)
    np.testing.assert_array_equal(res["w"], np.where(res["y"] == 1, 0.25, 1.0))
    assert res["n_represents"] == {0: 2, 1: 2}
    np.testing.assert_array_equal(tree.get_coreset(level=1, purpose="analytics")["w"], 1.0)
    np.testing.assert_array_equal(
        tree.get_coreset(level=1, inverse_class_weight=False)["w"], 1.0)


def test_configured_threshold(hand, threshold, monkeypatch):
    tree = tree_of(hand, 2)
    seen = []
    monkeypatch.setattr(_sequence, "compute_seq_nodes",
                        lambda tree, *args: seen.append(args) or [])
    threshold("")
    tree.get_coreset(seq_to=3)
    threshold("abc")
    with pytest.raises(ValueError):
        tree.get_coreset()
    threshold("0.4")
    tree.get_coreset(seq_from=0)
    assert [(args[1], args[3]) for args in seen] == [([None, 3], 0.75), ([0, None], 0.4)]


def test_verbose_report(hand, threshold, capsys):
    tree = tree_of(hand, 2)
    tree.get_coreset(level=1, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [
        "level=1 [heads only] due={} (perfectly_balanced=False)",
        "level=1 [heads + level nodes] due={(1, 0): 2, (1, 1): 2} (perfectly_balanced=False)",
        "------> final coreset size: 4"]
    assert lines[3] == ("------> level=1 ---node[1,0]: n_rep=2 node_pct=0.50000 "
                        "node_pct_actual=0.50000 (len(c_intersect)=2 len(c_node)=2 "
                        "len(c_final)=4)")


def test_verbose_due_writes_per_class_counts_on_one_line(hand):
    tree = tree_of(hand, 0, coreset_cls=CoresetDTC)
    assert tree._verbose_due({(0, 0): {0: 100, 1: 200}, (2, -1): 3}) == \
        "{(0, 0): '300=(0=100,1=200)', (2, -1): 3}"
    with pytest.raises(TypeError):
        tree._verbose_due([((0, 0), 1)])


# --- generalised levels --------------------------------------------------------------------


@pytest.mark.parametrize("level, expected", [
    (0, [(1, 2), (2, 6), (0, 0)]),
    (1, [(2, 6), (1, 0), (1, 1), (1, 2)]),
    (2, [(2, i) for i in range(7)]),
])
def test_generalised_level_lists_deeper_heads_first(hand, level, expected):
    tree = tree_of(hand, 7, buffer=[])
    nodes, levels, indexes, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
    assert list(zip(levels, indexes)) == expected
    assert nodes == [tree._get_node(r, c, root_zero=True) for r, c in expected]
    assert buffer_node is tree.buffer_node


def test_generalised_level_leaves_out_empty_nodes(hand):
    tree = tree_of(hand, 4)
    tree.tree[0][1].clear()
    _, levels, indexes, buffer_node = tree.get_all_nodes_at_some_generalised_level(2)
    assert indexes == [0, 2, 3] and buffer_node is None
    assert tree._get_level_nodes(2, False, exclude_empty=False)[1] == [0, 1, 2, 3]


@pytest.mark.parametrize("n_leaves, level, highest", [(7, 3, 2), (0, 1, 0)])
def test_generalised_level_refuses_levels_past_the_leaves(hand, n_leaves, level, highest):
    with pytest.raises(ValueError) as info:
        tree_of(hand, n_leaves).get_all_nodes_at_some_generalised_level(level)
    assert str(info.value) == (
        "The provided level value is too big. Please select for the `level` parameter a "
        f"value value between 0 and {highest}.")
    with pytest.raises(ValueError):
        tree_of(hand, n_leaves).get_all_nodes_at_some_generalised_level(-1)


def test_non_empty_nodes_indexes(hand):
    nodes = [hand.node([1]), hand.node([]), hand.node([2])]
    indexes = tree_of(hand, 0)._non_empty_nodes_indexes(nodes)
    assert indexes.dtype == np.int64 and indexes.tolist() == [0, 2]
    assert tree_of(hand, 0)._non_empty_nodes_indexes([]).tolist() == []
    for bad in (tuple(nodes), None):
        with pytest.raises(TypeError, match="'nodes'.*expected list"):
            tree_of(hand, 0)._non_empty_nodes_indexes(bad)


@pytest.mark.parametrize("level, expected", [(0, 14 + 3), (1, 14 + 3), (2, 14 + 3)])
def test_tree_sum_counts_the_buffer_once_at_every_level(hand, level, expected):
    assert tree_of(hand, 7, buffer=[90, 91, 92]).get_tree_sum_build_indexes(level) == expected


# --- sequence ranges -----------------------------------------------------------------------


@pytest.fixture
def seq_tree(hand):
    """Four leaves over the sequence values 0 to 3 (leaf i holds i, leaf 3 also 4), their
    fathers and root summed from them, and a buffer node over 5 and 6."""
    tree = tree_of(hand, 4, buffer=[70, 71])
    seqs = [([0], [2]), ([1], [2]), ([2], [2]), ([3, 4], [1, 1])]
    for leaf, (seq, counts) in zip(tree.tree[0], seqs):
        stats(leaf, seq, counts)
    stats(tree.tree[1][0], [0, 1], [2, 2])
    stats(tree.tree[1][1], [2, 3, 4], [2, 1, 1])
    stats(tree.tree[2][0], [0, 1, 2, 3, 4], [2, 2, 2, 1, 1])
    stats(tree.buffer_node, [5, 6], [1, 1])
    return tree


def chosen(tree, record):
    return [tree._where_is_node(n.node_id, root_zero=True) for n in record["nodes"]]


def counts(record):
    return [record[k] for k in ("total", "selected", "extra", "leftout")]


@pytest.mark.parametrize("bounds, threshold, positions, expected", [
    ((None, None), 0.75, [(0, 0), (-1, 0)], [10, 10, 0, 0]),
    ((0, 1), 0.75, [(1, 0)], [4, 4, 0, 0]),            # wholly inside: taken whole
    ((0, 3), 0.5, [(1, 0), (2, 2), (2, 3)], [8, 7, 1, 0]),  # mixed fathers split
    ((0, 3), 0.6, [(1, 0), (2, 2)], [6, 6, 0, 1]),
    ((3, 1), 0.5, [], [0, 0, 0, 0]),                   # bounds crossed: nothing
    ((4, 5), 0.5, [(2, 3), (-1, 0)], [4, 2, 2, 0]),    # the buffer is never split
    ((2, 2), 0.5, [(2, 2)], [2, 2, 0, 0]),
])
def test_range_selection(seq_tree, bounds, threshold, positions, expected):
    record = seq_tree._compute_seq_nodes(seq_tree._get_tree_heads(), bounds, (False, False),
                                         threshold)
    assert chosen(seq_tree, record) == positions and counts(record) == expected


def test_range_selection_strict_bounds_and_added_record(seq_tree):
    record = seq_tree._compute_seq_nodes([(2, 2)], (2, 2), (True, False), 0.5)
    assert record["nodes"] == [] and counts(record) == [0, 0, 0, 0]
    again = seq_tree._compute_seq_nodes([seq_tree.tree[0][0]], (0, 0), (False, False), 0.5,
                                        result=record)
    assert again is record and counts(record) == [2, 2, 0, 0]
    assert seq_tree._compute_seq_nodes([], (0, 0), (False, False), 0.5)["nodes"] == []
    with pytest.raises(ValueError):
        seq_tree._compute_seq_nodes([], (0,), (False, False), 0.5)


def test_range_selection_of_a_zero_count_node_and_a_node_without_statistics(seq_tree):
    seq_tree.tree[0][0].statistics["count"] = 0
    assert seq_tree._compute_seq_nodes([(2, 0)], (None, None), (False, False), 0.5)[
        "nodes"] == []
    seq_tree.tree[0][1].statistics = None
    with pytest.raises(ValueError, match=r"\(2, 1\)"):
        seq_tree._compute_seq_nodes([(2, 1)], (0, 1), (False, False), 0.5)


def test_range_selection_debug_lines(seq_tree, capsys):
    seq_tree._TW_DEBUG_MODE = True
    seq_tree._compute_seq_nodes([(1, 1)], (3, None), (False, False), 0.5)
    assert capsys.readouterr().out.splitlines() == [
        "NOT SELECTED -> Node (1, 1) (2 - 4) contains 50.00% of samples within the given "
        "time range (range: 3 - None)",
        "NOT SELECTED -> Node (2, 2) (2 - 2) contains no samples within the given time range "
        "(range: 3 - None) so we're not checking its children.",
        "SELECTED -> Node (2, 3) (3 - 4) contains all samples within the given time range "
        "(range: 3 - None)"]


def test_numeric_zero_bounds_select_the_nodes_holding_zero(seq_tree, threshold):
    res = seq_tree.get_coreset(level=2, seq_from=0, seq_to=0)
    np.testing.assert_array_equal(res["ind"], seq_tree.tree[0][0].indexes)


@pytest.mark.parametrize("record, message", [
    ({"total": 200, "selected": 200, "extra": 0, "leftout": 50},
     "Performing fit on a Coreset representing 200 data instances. 0.00% of the included "
     "data falls outside of the defined sequences. 25.00% of the data was excluded"),
    ({"total": 0, "selected": 0, "extra": 0, "leftout": 7},
     "Performing fit on a Coreset representing 0 data instances. 0.00% of the included "
     "data falls outside of the defined sequences. 0.00% of the data was excluded"),
    ({"total": 10, "selected": 10, "extra": 0, "leftout": 0}, None),
])
def test_selection_warning(hand, monkeypatch, capsys, record, message):
    tree = tree_of(hand, 0)
    tree._TW_DEBUG_MODE = True
    monkeypatch.setattr(_sequence, "select_seq_nodes", lambda *args: {"nodes": ["n"], **record})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tree.compute_seq_nodes([], [None, None], [False, False], 0.5) == ["n"]
        assert tree.compute_seq_nodes([], [None, None], [False, False], 0.5, "fit") == ["n"]
    texts = [str(w.message) for w in caught]
    if message is None:
        assert texts == []
    else:
        assert len(texts) == 1 and texts[0].startswith(message)
        assert texts[0].endswith("to control this behavior.")
    assert capsys.readouterr().out == "FINISHED, returning selected nodes\n" * 2


# --- sequence bounds ------------------------------------------------------------------------

DAY1, DAY2 = datetime(2024, 1, 1), datetime(2024, 1, 2)


@pytest.mark.parametrize("fmt, bounds, expected", [
    (None, (None, None), (None, None)),
    ("%Y-%m-%d", (None, None), (None, None)),
    ("%Y-%m-%d", ("2024-01-01", "2024-01-02"), (DAY1, DAY2)),
    ("%Y-%m-%d", ("", 0), (None, None)),
    ("%Y-%m-%d", (DAY1, DAY2), (DAY1, DAY2)),
    ("%Y-%m-%d", ("2024-01-01", DAY2), (DAY1, DAY2)),
    ("%Y-%m-%d", (DAY1, None), (DAY1, None)),
    ("%Y-%m-%d", (None, DAY2), (None, DAY2)),
    (None, (0, 5), (0, 5)),
    ("%Y-%m-%d", ("2024-01-01", "2024-01-01"), (DAY1, DAY1)),
    ("%d-%m-%Y", ("02-01-2024", "01-02-2024"), (DAY2, datetime(2024, 2, 1))),  # parsed order
])
def test_bounds_parsing(hand, fmt, bounds, expected):
    tree = tree_of(hand, 0)
    tree.data_manager = Rows(fmt)
    assert tree._transform_seq_params(*bounds) == expected


@pytest.mark.parametrize("fmt, bounds, message", [
    ("%Y-%m-%d", ("2024-01-02", "2024-01-01"),
     "`seq_to` value must be greater than or equal to `seq_from`."),
    (None, (5, 0), "`seq_to` value must be greater than or equal to `seq_from`."),
    ("%Y-%m-%d", ("2024/01/01", None),
     "When `seq_column` is datetime, `seq_from` and `seq_to` must both be either datetime "
     "or string in the provided datetime format."),
    ("%Y-%m-%d", ("2024-01-01x", None), "When `seq_column` is datetime"),
    ("%Y-%m-%d", (DAY1, "2024-01-02"), ""),
    ("%Y-%m-%d", (7, None), ""),
])
def test_bounds_parsing_refusals(hand, fmt, bounds, message):
    tree = tree_of(hand, 0)
    tree.data_manager = Rows(fmt)
    with pytest.raises(ValueError) as info:
        tree._transform_seq_params(*bounds)
    assert str(info.value).startswith(message) and (message or str(info.value) == "")


# --- validation rows -------------------------------------------------------------------------


@pytest.mark.parametrize("n_leaves, address, leaves", [
    (7, (0, 0), [0, 1, 2, 3]), (7, (0, 1), [4, 5, 6]), (7, (1, 1), [2, 3]), (7, (1, 3), [6]),
    (7, (2, 5), [5]), (5, (0, 1), [4]), (5, (1, 3), []),
])
def test_leaves_under_a_node(hand, n_leaves, address, leaves):
    tree = tree_of(hand, n_leaves)
    assert tree.get_node_corresponding_leaves(*address) == [tree.tree[0][i] for i in leaves]


@pytest.fixture
def sampled(hand):
    """Three leaves keeping validation samples of 5 indexes, none and 9 indexes."""
    tree = tree_of(hand, 3, buffer=[80])
    for leaf, kept in zip(tree.tree[0], [np.arange(100, 105), None, np.arange(200, 209)]):
        leaf.random_sample_indexes = kept
    tree.buffer_node.random_sample_indexes = np.array([300, 301])
    return tree


def test_random_draw_takes_the_share_of_each_leaf(sampled):
    leaves = sampled.tree[0]
    assert sampled._total_chunk_data_size(leaves) == 14
    drawn = sampled._get_random_sample(leaves, 0.5).ind
    assert len(drawn) == 2 + 4 and set(drawn[:2]) < set(range(100, 105))
    res = sampled._get_random_sample(leaves, 0.1)
    assert isinstance(res, Dataset) and len(res.ind) == 0 and res.X.shape == (0, 2)


@pytest.mark.parametrize("p, text", [(0.0, "0.0"), (1.0, "1.0"), (-0.25, "-0.25"),
                                     (float("nan"), "nan")])
def test_random_draw_refuses_shares_outside_zero_and_one(sampled, p, text):
    with pytest.raises(ValueError) as info:
        sampled._get_random_sample(sampled.tree[0], p)
    assert str(info.value) == ("leaf_sample_percentage must be a float between 0 and 1 (0 "
                               f"and 1 are excluded). The provided value was {text}.")


def test_chunk_data_for_nodes(sampled, monkeypatch):
    from tamblewick.core.tree.queries import _validation

    monkeypatch.setattr(_validation, "evaluate_max_batch_size", lambda n, available, dtype: 3)
    assert sampled.get_random_sample_percentage(None, [1, -1, 1], [2, 0]) == 3 / 11
    assert len(sampled.get_chunk_data_for_nodes(0, 0).ind) == 3
    full = sampled.get_chunk_data_for_nodes(0, 0, random_sample_percentage=1.0)
    np.testing.assert_array_equal(full.ind, range(100, 105))
    np.testing.assert_array_equal(
        sampled.get_chunk_data_for_nodes(-1, 0, random_sample_percentage=0.1).ind, [300, 301])
    with pytest.raises(TypeError, match="random_sample_percentage"):
        sampled.get_chunk_data_for_nodes(1, 0, random_sample_percentage=1)
    with pytest.raises(TypeError, match="init_level"):
        sampled.get_chunk_data_for_nodes(True, 0)
    with pytest.raises(ValueError, match="0.0"):
        sampled.get_chunk_data_for_nodes(1, 0, random_sample_percentage=0.0)
    sampled.buffer_node.random_sample_indexes = None
    with pytest.raises(ValueError, match="Level -1"):
        sampled.get_chunk_data_for_nodes(-1, 0)
    monkeypatch.setattr(sampled, "buffer_node", None)
    assert sampled.get_random_sample_percentage(None, [-1], [0]) == 1.0  # no rows there


# --- weight processing -----------------------------------------------------------------------


@pytest.mark.parametrize("class_weight, is_classification, inverse, expected", [
    ({1: 4.0}, True, True, [1.0, 0.5, 8.0]),
    ("balanced", True, True, [1 / 1.5, 2 / 0.75, 8 / 1.5]),
    ({1: 4.0}, True, False, [1.0, 2.0, 8.0]),
    ({1: 4.0}, False, True, [1.0, 2.0, 8.0]),
    (None, True, True, [1.0, 2.0, 8.0]),
])
def test_weight_processing(class_weight, is_classification, inverse, expected):
    w = np.array([1, 2, 8])
    out = weight_processing(w=w, sum_orig_weights={0: 2, 1: 4}, y=np.array([0, 1, 0]),
                            class_weight=class_weight, is_classification=is_classification,
                            inverse_class_weight=inverse)
    np.testing.assert_allclose(out, expected)
    assert out.dtype == np.float64 and out is not w


# --- end to end over a real HDF5 file -------------------------------------------------------


def day_tree(tmp_path, chunk_size):
    """A tree over six days of 20 rows each (day d holds the sample indexes 20 d to
    20 d + 19), the day a text property that is the sequence column."""
    from tamblewick.core.coreset.linreg_sampler import CoresetReg
    from tamblewick.core.tree.tree import CoresetTree
    from tamblewick.core.types import CoresetSampleParams
    from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField
    from tamblewick.services.common import CategoricalEncoding

    dm = DataManagerHDF5(working_directory=tmp_path / "dm", verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
        properties=[FieldRecord("day")], cat_encoding_method=CategoricalEncoding.NOTHING,
        seq_column={"name": "day", "granularity": "D"})
    dm.data_params_internal.seq_datetime_format = "%Y-%m-%d"
    tree = CoresetTree(coreset_cls=CoresetReg, sample_params=CoresetSampleParams(coreset_size=5),
                       data_manager=dm, chunk_size=chunk_size)
    rng = np.random.default_rng(0)
    tree.build([Dataset(np.arange(20 * d, 20 * d + 20), rng.normal(size=(20, 3)),
                        rng.normal(size=20), None,
                        np.full((20, 1), f"2024-01-0{d + 1}", dtype=object))
                for d in range(6)])
    return tree


def test_range_coreset_of_a_tree_of_one_chunk_a_day(tmp_path, threshold):
    tree = day_tree(tmp_path, chunk_size=0)
    assert [len(level) for level in tree.tree] == [6, 3, 1]
    for level in range(3):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            res = tree.get_coreset(level=level, seq_from="2024-01-02", seq_to="2024-01-03",
                                   purpose="fit")
        assert len(res["ind"]) and set(res["ind"] // 20) <= {1, 2}
        assert res["n_represents"] == 40
        assert set(res["props"][:, 0]) <= {"2024-01-02", "2024-01-03"}


def test_range_coreset_of_chunks_mixing_days_warns(tmp_path, threshold):
    tree = day_tree(tmp_path, chunk_size=30)
    with pytest.warns(TamblewickWarning) as record:
        res = tree.get_coreset(level=2, seq_from="2024-01-02", seq_to="2024-01-03",
                               purpose="fit")
    leftout = int(30 * (10 / 30)) / 30 * 100
    assert str(record[0].message).startswith(
        "Performing fit on a Coreset representing 30 data instances. 0.00% of the included "
        f"data falls outside of the defined sequences. {leftout:.2f}% of the data was excluded")
    assert set(res["ind"] // 20) <= {1, 2} and res["n_represents"] == 30


# --- range queries after repairs --------------------------------------------------------


def repaired_tree(tmp_path, manager_cls, seq_name="day", chunk_size=10, coreset_size=4,
                  days=None, save_all=False, n=40):
    """A regression tree over `n` rows, row i on day i // 5 (a numeric property "day", or
    the feature "f2" with `seq_name` "f2"), or with `days` (text dates, one dataset a day
    of ten rows, chunk_size 0) on day i // 10."""
    from tamblewick.core.coreset.linreg_sampler import CoresetReg
    from tamblewick.core.tree.tree import CoresetTree
    from tamblewick.core.types import CoresetSampleParams
    from tamblewick.data import DataParams, FieldRecord, TargetField
    from tamblewick.services.common import CategoricalEncoding

    dm = manager_cls(working_directory=tmp_path / "dm", verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y"),
        properties=[FieldRecord("day")], cat_encoding_method=CategoricalEncoding.NOTHING,
        seq_column={"name": seq_name, "granularity": "D" if days else None})
    if days:
        dm.data_params_internal.seq_datetime_format = "%Y-%m-%d"
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=dm, save_all=save_all,
                       sample_params=CoresetSampleParams(coreset_size=coreset_size),
                       chunk_size=0 if days else chunk_size, coreset_params={"random_state": 0})
    rng = np.random.default_rng(0)
    ind = np.arange(n)
    X = rng.normal(size=(n, 3))
    X[:, 2] = ind // 5
    props = (np.array([days[i // 10] for i in ind], dtype=object) if days
             else (ind // 5).astype(float))[:, None]
    data = Dataset(ind, X, rng.normal(size=n), None, props)
    per_day = [np.flatnonzero(ind // 10 == d) for d in range(len(days))] if days else [ind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.build([Dataset(*(f[rows] if f is not None else None for f in data))
                    for rows in per_day])
    return tree


MANAGER_CLASSES = ["DataManagerHDF5", "DataManagerSqlite"]


def manager_class(name):
    from tamblewick.data import DataManagerHDF5
    from tamblewick.data.sql import DataManagerSqlite
    return {"DataManagerHDF5": DataManagerHDF5, "DataManagerSqlite": DataManagerSqlite}[name]


@pytest.mark.parametrize("manager", MANAGER_CLASSES)
def test_a_range_query_after_a_removal_counts_the_live_rows_only(tmp_path, threshold, manager):
    tree = repaired_tree(tmp_path, manager_class(manager))
    tree.remove_samples(list(range(5)), None, None, False)    # day 0 gone
    for level in range(tree.get_max_level() + 1):
        with warnings.catch_warnings():
            warnings.simplefilter("error")    # the leaf of days 0 and 1 lies in the range
            res = tree.get_coreset(level, seq_from=1.0, seq_to=7.0, purpose="fit")
        assert res["n_represents"] == 35 and not set(res["ind"]) & set(range(5))


@pytest.mark.parametrize("save_all", [False, True], ids=["selected", "save_all"])
def test_a_range_query_follows_rows_moved_to_another_day(tmp_path, threshold, save_all):
    from tamblewick.data import DataManagerHDF5

    tree = repaired_tree(tmp_path, DataManagerHDF5, seq_name="f2", save_all=save_all)
    moved = np.arange(10, 15)                          # day 2 becomes day 7
    X = np.c_[np.zeros((5, 2)), np.full(5, 7.0)]
    tree.update_features(moved, X, ["f0", "f1", "f2"], None, None, False)
    for node in [*tree.tree[0], tree.tree[-1][0]]:
        assert node.statistics["count"].sum() == node.n_represents_total
    root = tree.tree[-1][0].statistics.set_index("seq")["count"]
    assert root.get(2.0, 0) == 0 and root[7.0] == 10
    record = tree._compute_seq_nodes([(0, 0)], [2.0, 3.0], [False, False], 0.75)
    assert record["selected"] + record["leftout"] == 5    # day 3 alone
    # The leaf that keeps only its samples still knows the day of each of its rows.
    tree.remove_samples(moved.tolist(), None, None, False)
    assert tree.tree[-1][0].statistics.set_index("seq")["count"][7.0] == 5


DAYS = ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04"]


@pytest.mark.parametrize("manager", MANAGER_CLASSES)
def test_a_range_over_a_leaf_without_a_stored_sample(tmp_path, threshold, capsys, manager):
    tree = repaired_tree(tmp_path, manager_class(manager), coreset_size=3, days=DAYS)
    assert [len(level) for level in tree.tree] == [4, 2, 1]
    stored = tree.tree[0][0].indexes.tolist()
    live = 10 - len(stored)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.remove_samples(stored, None, None, False)
    for level in range(3):
        # The father of days 0 and 1 stands for the leaf where its range fits.
        res = tree.get_coreset(level, seq_from=DAYS[0], seq_to=DAYS[1])
        assert res["n_represents"] == live + 10 and len(res["ind"])
        with pytest.warns(UserWarning, match=f"^{live} live rows of the tree have no stored"):
            res = tree.get_coreset(level, seq_from=DAYS[0], seq_to=DAYS[0], purpose="fit")
        assert res["n_represents"] == 0
