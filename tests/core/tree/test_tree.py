"""The coreset tree's skeleton: goals, construction, parameters, nodes, navigation, the
walk over its heads, its node texts and its reads through the data manager."""

import dataclasses
import inspect
import os
import pathlib
import pickle
import subprocess
import sys
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tamblewick
from tamblewick.core import CoresetDTC
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.pca_sampler import CoresetPCA
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.chunk_feed import ChunkLayer
from tamblewick.core.tree.common import TreeOptimizedFor, TreeParams
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data.common import Dataset
from tamblewick.data.manager import DataManagerBase

GOALS = "optimized_for must be one of ('training', 'cleaning'), got "


# --- goals ----------------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    ("training", ["training"]),
    ("cleaning", ["cleaning"]),
    (["cleaning"], ["cleaning"]),
    (("training", "training"), ["training"]),
])
def test_check_returns_the_one_goal(value, expected):
    assert TreeOptimizedFor.check(value) == expected


@pytest.mark.parametrize("value, tail", [
    ("Training", "Training"),
    ([], "[]"),
    (["foo"], "foo"),
])
def test_check_refuses_what_is_not_one_goal(value, tail):
    with pytest.raises(ValueError) as info:
        TreeOptimizedFor.check(value)
    assert str(info.value) == GOALS + tail


def test_check_refuses_two_goals_and_no_collection():
    with pytest.raises(ValueError, match=r"got \['\w+', '\w+'\]$"):
        TreeOptimizedFor.check(["training", "cleaning"])
    with pytest.raises(TypeError):
        TreeOptimizedFor.check(None)


def test_shared_names_load_without_the_tree():
    # The chunk layer imports the shared names; that must not load the tree (whose
    # module imports the chunk layer).
    code = ("import sys, tamblewick.core.tree.common, tamblewick.core.tree.chunk_feed;"
            "assert 'tamblewick.core.tree.tree' not in sys.modules;"
            "from tamblewick.core.tree import TreeOptimizedFor;"
            "assert TreeOptimizedFor.training == 'training'")
    src = str(pathlib.Path(tamblewick.__file__).parents[1])
    subprocess.run([sys.executable, "-c", code], check=True,
                   env={**os.environ, "PYTHONPATH": src})


def test_the_moved_records_answer_at_their_public_paths_and_in_old_pickles():
    # Node and TreeOptimizedFor live below the tree module; code, and pickles written
    # while they lived in it, still find them there.
    from tamblewick.core import tree as package
    from tamblewick.core.tree import tree as tree_module

    assert tree_module.Node is Node and tree_module.TreeOptimizedFor is TreeOptimizedFor
    assert package.TreeOptimizedFor is TreeOptimizedFor
    node = Node(np.array([3, 4]), np.array([1.0, 2.0]), [(0, 1), (1, 1)], node_id="n")
    written = pickle.dumps(node, protocol=2)
    assert b"tamblewick.core.tree._node\nNode" in written
    old = pickle.loads(written.replace(b"tamblewick.core.tree._node\n",
                                       b"tamblewick.core.tree.tree\n"))
    assert type(old) is Node and old.node_id == "n" and old.n_represents == {0: 1, 1: 1}
    np.testing.assert_array_equal(old.indexes, [3, 4])


def _public_members(cls):
    for name, member in vars(cls).items():
        # A record's generated constructor takes its fields, which the class text names.
        if name.startswith("_") and (name != "__init__" or dataclasses.is_dataclass(cls)):
            continue
        function = getattr(member, "fget", None) or getattr(member, "__func__", member)
        if inspect.isfunction(function):
            yield name, function


@pytest.mark.parametrize("cls", [TreeOptimizedFor, Node, CoresetTree])
def test_every_public_member_has_help_naming_its_parameters(cls):
    assert cls.__doc__
    for name, function in _public_members(cls):
        doc = inspect.getdoc(function) or ""
        assert doc, f"{cls.__name__}.{name} has no help text"
        params = [p for p in inspect.signature(function).parameters if p != "self"]
        unnamed = [p for p in params if p.lstrip("_") not in doc and p != "_TW_DEBUG_MODE"]
        assert unnamed == [], f"{cls.__name__}.{name} does not explain {unnamed}"


def _parameter_entries(doc):
    """Each parameter a help text's Parameters section explains, with its whole entry."""
    entries, names, inside = {}, [], False
    for line in doc.splitlines():
        if line and not line.startswith(" "):
            inside, names = line.startswith("Parameters"), []
        elif inside and line.startswith("    ") and not line.startswith("     "):
            names = line.split(": ", 1)[0].strip().split(", ")
            entries.update(dict.fromkeys(names, line.strip()))
        elif inside and line.strip():
            for name in names:
                entries[name] += " " + line.strip()
    return entries


# Parameters whose meaning changes with the method that takes them.
_MEANING_BY_METHOD = {"level", "X", "indices", "chunk_node", "coreset", "purpose"}


def test_shared_help_is_filled_in_and_reads_the_same_in_every_method():
    readings = {}
    for cls in (Node, CoresetTree):
        for name, member in vars(cls).items():
            function = getattr(member, "fget", None) or getattr(member, "__func__", member)
            doc = (inspect.getdoc(function) or "") if inspect.isfunction(function) else ""
            unfilled = [line for line in doc.splitlines()
                        if line.strip().startswith("{") and line.strip().endswith("}")]
            assert unfilled == [], f"{cls.__name__}.{name} shows {unfilled}"
            if not name.startswith("_"):
                for param, entry in _parameter_entries(doc).items():
                    readings.setdefault(param, {})[name] = entry
    differing = {param: by_method for param, by_method in readings.items()
                 if len(set(by_method.values())) > 1 and param not in _MEANING_BY_METHOD}
    assert differing == {}
    assert len(readings["force_do_nothing"]) == 4 and len(readings["allow_pickle"]) == 2


# --- construction ---------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, name, given", [
    ({"chunk_size": 10.0}, "chunk_size", "float"),
    ({"coreset_params": OrderedDict()}, "coreset_params", "collections.OrderedDict"),
    ({"leaf_factor": True}, "leaf_factor", "bool"),
    ({"num_cores": np.int64(2)}, "num_cores", "numpy.int64"),
    ({"model_train_function_params": []}, "model_train_function_params", "list"),
    ({"optimized_for": None}, "optimized_for", "NoneType"),
    ({"max_memory_gb": 1.5}, "max_memory_gb", "float"),
])
def test_constructor_refuses_wrong_types(kwargs, name, given):
    expected = {"coreset_params": "dict", "model_train_function_params": "dict",
                "optimized_for": "str"}.get(name, "int")
    with pytest.raises(TypeError) as info:
        CoresetTree(coreset_cls=CoresetReg, **kwargs)
    assert str(info.value) == (f"Argument '{name}' has incorrect type "
                               f"(expected {expected}, got {given})")


def test_constructor_refuses_a_leaf_factor_below_two():
    with pytest.raises(ValueError, match="^leaf_factor must be at least 2$"):
        CoresetTree(coreset_cls=CoresetReg, leaf_factor=1)


def test_per_class_sizes_need_a_classification_tree():
    with pytest.raises(ValueError, match="^Multi coreset size is allowed for classification"):
        CoresetTree(coreset_cls=CoresetReg,
                    sample_params=CoresetSampleParamsClassification(class_size={0: 5}))
    CoresetTree(coreset_cls=CoresetReg, sample_params=CoresetSampleParamsClassification())
    assert CoresetTree(coreset_cls=CoresetLG, sample_params=CoresetSampleParamsClassification(
        class_size={0: 5}))._is_multi_coreset_size


class DerivedLG(CoresetLG):
    pass


@pytest.mark.parametrize("coreset_cls, params, solver_added", [
    (CoresetLG, {"algorithm": "unified"}, True),
    (CoresetDTC, {"algorithm": "unified"}, True),
    (DerivedLG, {"algorithm": "unified"}, False),
    (CoresetLG, {"algorithm": "lightweight"}, False),
    (CoresetLG, {}, False),
    (CoresetLG, None, False),
    (CoresetReg, {"algorithm": "unified"}, False),
])
def test_cleaning_adjusts_the_callers_records(coreset_cls, params, solver_added):
    before = None if params is None else dict(params)
    sample_params = CoresetSampleParamsClassification()
    tree = CoresetTree(coreset_cls=coreset_cls, sample_params=sample_params,
                       coreset_params=params, optimized_for="cleaning")
    assert sample_params.deterministic_size == 1.0
    assert tree.coreset_params is params
    expected = None if before is None else {**before, **({"solver": "cleaning"}
                                                        if solver_added else {})}
    assert params == expected


def test_training_changes_no_record():
    params, sample_params = {"algorithm": "unified"}, CoresetSampleParamsClassification()
    CoresetTree(coreset_cls=CoresetLG, sample_params=sample_params, coreset_params=params,
                optimized_for="anything")
    assert params == {"algorithm": "unified"} and sample_params.deterministic_size is None


@pytest.mark.parametrize("coreset_cls, record_cls", [
    (CoresetLG, CoresetSampleParamsClassification),
    (CoresetReg, CoresetSampleParams),
])
def test_default_sample_params_follow_the_coreset_type(coreset_cls, record_cls):
    assert type(CoresetTree(coreset_cls=coreset_cls).sample_params) is record_cls


@pytest.mark.parametrize("coreset_size, given, expected", [
    (100, None, False), (None, None, True), (0, None, True), (100, True, True),
    (None, False, False),
])
def test_mutable_coreset_size_defaults_from_the_size(coreset_size, given, expected):
    tree = CoresetTree(coreset_cls=CoresetReg, is_mutable_coreset_size=given,
                       sample_params=CoresetSampleParams(coreset_size=coreset_size))
    assert tree.tree_params.is_mutable_coreset_size is expected


def test_new_tree_state_and_params():
    tree = CoresetTree(coreset_cls=CoresetReg, chunk_size=100, tree_data={})
    assert tree.tree == [[]] and tree.buffer_node is None and tree.chunk_feed is None
    assert tree.seen_cleaning_samples.shape == (0,) and tree.save_all is False
    assert len(tree.tree_id) == 32 and int(tree.tree_id, 16) >= 0
    assert tree.tree_id != CoresetTree(coreset_cls=CoresetReg).tree_id
    assert CoresetTree.tree_params_cls is TreeParams
    params = tree.get_params()
    assert list(params)[0] == "sample_params"
    assert params == {"sample_params": tree.sample_params.to_dict(), "chunk_size": 100,
                      "num_cores": 1, "leaf_factor": 2, "model_train_function": None,
                      "model_train_function_params": None, "optimized_for": "training",
                      "max_memory_gb": None, "is_mutable_coreset_size": True,
                      "save_all": False}


def test_chunk_layer_is_configured_from_the_tree_and_not_kept(hand):
    manager = object()
    tree = hand.make_tree(chunk_size=50, data_manager=manager, coreset_params={"a": 1})
    first, second = tree._init_chunks_layer(), tree._init_chunks_layer()
    assert isinstance(first, ChunkLayer) and first is not second and tree.chunk_feed is None
    assert (first.chunk_size, first.data_manager, first.parent) == (50, manager, tree)
    (params,) = first.chunk_coreset_params
    assert params.coreset_params is tree.coreset_params and params.coreset_cls is CoresetReg
    assert params.coreset_size is None  # not the record's default
    tree.tree_params.chunk_size = 1.5  # past the setter, which keeps whole numbers
    with pytest.raises(TypeError, match="'chunk_size'"):
        tree._init_chunks_layer()


def test_reset_keeps_buffer_and_seen_samples(hand):
    tree = hand.make_tree(5, buffer=[90, 91])
    buffer_node, seen = tree.buffer_node, tree.seen_cleaning_samples
    tree._reset_tree()
    assert tree.tree == [[]] and tree.buffer_node is buffer_node
    assert tree.seen_cleaning_samples is seen


# --- parameters and properties -----------------------------------------------------------


@pytest.mark.parametrize("value, reads", [(None, True), (0, True), (False, False), (True, True)])
def test_mutable_coreset_size_reads_false_only_for_false(value, reads):
    tree = CoresetTree(coreset_cls=CoresetReg)
    tree.is_mutable_coreset_size = value
    assert tree.tree_params.is_mutable_coreset_size is value
    assert tree.is_mutable_coreset_size is reads


@pytest.mark.parametrize("value, stored", [("512", 512), (99.9, 99), (None, None), (True, 1)])
def test_chunk_size_setter_converts_to_int(value, stored):
    tree = CoresetTree(coreset_cls=CoresetReg, chunk_size=7)
    tree.chunk_size = value
    assert tree.chunk_size == stored and type(tree.chunk_size) is type(stored)


def test_chunk_size_setter_keeps_the_old_value_on_failure():
    tree = CoresetTree(coreset_cls=CoresetReg, chunk_size=7)
    with pytest.raises(ValueError):
        tree.chunk_size = "abc"
    assert tree.chunk_size == 7


def test_coreset_size_setter_writes_both_records():
    tree = CoresetTree(coreset_cls=CoresetReg)
    tree.coreset_size = 500
    assert (tree.tree_params.coreset_size, tree.sample_params.coreset_size) == (500, 500)
    tree.sample_params.coreset_size = 30
    assert tree.coreset_size == 30 and tree.tree_params.coreset_size == 500
    tree.coreset_size = 0.2
    assert (tree.tree_params.coreset_size, tree.sample_params.coreset_size) == (0, 0)
    assert "coreset_size" not in tree.tree_params.to_dict()


def test_optional_sample_fields_read_none_when_absent():
    tree = CoresetTree(coreset_cls=CoresetReg, sample_params=SimpleNamespace(coreset_size=5))
    assert tree.fair is None and tree.class_size is None
    tree.sample_params = CoresetSampleParamsClassification(class_size={0: 2}, fair="training")
    assert tree.class_size == {0: 2} and tree.fair == "training"


@pytest.mark.parametrize("coreset_cls, expected", [
    (CoresetLG, True), (CoresetDTC, True), (CoresetDTR, False), (CoresetReg, False),
    (CoresetPCA, False), (CoresetSVD, False), (CoresetAnalytics, False),
])
def test_is_classification_reads_the_class(coreset_cls, expected):
    assert CoresetTree(coreset_cls=coreset_cls).is_classification is expected


@pytest.mark.parametrize("goal, cleaning", [("cleaning", True), ("training", False), ("x", False)])
def test_goal_tests(goal, cleaning):
    tree = CoresetTree(coreset_cls=CoresetReg, optimized_for=goal)
    assert tree.is_optimized_for_cleaning is cleaning
    assert tree.is_optimized_for_training is not cleaning


def test_counts_read_through_to_the_data_manager(tmp_path):
    manager = DataManagerBase(working_directory=tmp_path, n_instances=100, n_classes=3)
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=manager)
    assert (tree.n_features, tree.n_instances, tree.n_classes) == (None, 100, 3)
    manager.n_features = 4
    assert tree.n_features == 4 and manager.data_params_internal.n_features == 4


def test_buffer_and_emptiness(hand):
    tree = CoresetTree(coreset_cls=CoresetReg)
    assert tree.is_empty()
    assert tree.buffer is None
    with pytest.raises(AttributeError):
        tree.get_buffer_size()
    for levels in (None, []):
        tree.tree = levels
        assert tree.is_empty()
    only_buffer = hand.make_tree(buffer=[5, 6, 7])
    manager = SimpleNamespace(get_removed=lambda: np.array([6]))
    only_buffer.chunk_feed = ChunkLayer(data_manager=manager)
    ind = np.array([5, 6, 7])
    only_buffer.chunk_feed.set_buffer(Dataset(ind=ind, X=np.zeros((3, 2))))
    assert only_buffer.is_empty() and only_buffer.get_buffer_size() == 3
    assert only_buffer.buffer.ind.tolist() == [5, 7]  # removed samples left out


# --- nodes ----------------------------------------------------------------------------


def test_node_normalisation():
    a = Node(indexes=np.array([]), weights=np.array([]), n_represents=[[0, 5], [1, 7], [0, 6]])
    assert a.n_represents == {0: 6, 1: 7} and a.sum_orig_weights is a.n_represents
    assert len(a.node_id) == 32 and a.node_id == a.node_id.lower() and int(a.node_id, 16) >= 0
    b = Node(np.array([]), np.array([]), 12, 3.5, node_id="")
    assert (b.n_represents, b.sum_orig_weights) == (12, 3.5) and b.node_id != a.node_id
    c = Node(np.array([]), np.array([]), {0: 1}, [[0, 0.5]], node_id="buffer")
    assert c.sum_orig_weights == {0: 0.5} and c.node_id == "buffer"
    assert not c.dirty and c.coreset is None
    assert [Node(np.array([]), np.array([]), n).n_represents_total
            for n in ({0: 5, 1: 7}, {}, 9)] == [12, 0, 9]


def test_clear_empties_the_node_in_place(hand):
    class Recorder(CoresetBase):
        cleared = 0

        def clear(self):
            Recorder.cleared += 1

    counts = {0: 5, 1: 7}
    stats = pd.DataFrame({"seq": [1, 2], "count": [3, 4], "other": [5.0, 6.0]})
    n = hand.node([1, 2, 3], n_represents=counts, coreset=Recorder(), dirty=True,
                  statistics=stats, coreset_size=3, random_sample_indexes=np.array([9]))
    node_id = n.node_id
    n.clear()
    assert n.is_empty() and n.n_represents is counts and counts == {0: 0, 1: 0}
    assert n.sum_orig_weights is counts
    assert n.statistics is stats and stats["count"].tolist() == [0, 0]
    assert stats["other"].tolist() == [5.0, 6.0]
    assert Recorder.cleared == 1 and not n.dirty
    assert (n.node_id, n.coreset_size) == (node_id, 3)
    for field in ("indexes", "build_indexes", "preprocessed_indexes", "random_sample_indexes"):
        assert getattr(n, field).dtype == np.int64 and len(getattr(n, field)) == 0
    assert n.weights.dtype == np.float64
    plain = hand.node([1], n_represents=4, sum_orig_weights=2.5)
    plain.clear()  # no coreset: a node made for a chunk without rows
    assert (plain.n_represents, plain.sum_orig_weights) == (0, 0)


def test_node_text(hand):
    n = hand.node([1, 2, 3], n_represents={0: 2, 1: 3})
    n.build_indexes = np.arange(5)
    assert str(n) == "Node(len(indexes)=3, len(build_indexes)=5) self.n_represents={0: 2, 1: 3}"
    empty = Node(np.array([]), np.array([]), 0)
    assert str(empty) == "Node(len(indexes)=0, len(build_indexes)=0) self.n_represents=0"


@pytest.mark.parametrize("a, b, total", [
    ({0: 2}, {1: 3}, {0: 2, 1: 3}),
    ({0: 2, 1: 1}, {1: 3}, {0: 2, 1: 4}),
    ({}, {}, {}),
    (4, 5, 9),
])
def test_add_n_represents(a, b, total):
    before = (dict(a) if isinstance(a, dict) else a, dict(b) if isinstance(b, dict) else b)
    assert CoresetTree._add_n_represents(a, b) == total
    assert (a, b) == before


def test_n_represents_arithmetic_edges():
    for a, b in (({0: 1}, 1), (1, {0: 1})):
        with pytest.raises(TypeError):
            CoresetTree._add_n_represents(a, b)
    assert CoresetTree._divide_n_represents({0: 3, 1: 6}, 3) == {0: 1.0, 1: 2.0}
    assert CoresetTree._divide_n_represents(7, 2) == 3.5
    tree = CoresetTree(coreset_cls=CoresetLG)
    first, second = tree._init_n_represents(), tree._init_n_represents()
    assert first == {} and first is not second
    assert CoresetTree(coreset_cls=CoresetReg)._init_n_represents() == 0


# --- navigation -----------------------------------------------------------------------


def test_max_level(hand):
    assert hand.make_tree().get_max_level() == 0
    assert hand.make_tree(1).get_max_level() == 0
    five = hand.make_tree(5)
    assert [len(level) for level in five.tree] == [5, 2, 1] and five.get_max_level() == 2


@pytest.mark.parametrize("args, expected", [
    ((1, 2), [(0, 4)]),
    ((1, 3), []),
    ((0, 9), []),
    ((2, 9, True), []),
])
def test_children_as_nodes(hand, args, expected):
    tree = hand.make_tree(5)
    positions = {id(n): (lv, i) for lv, level in enumerate(tree.tree) for i, n in enumerate(level)}
    assert [positions[id(n)] for n in tree.get_children(*args)] == expected


def test_children_as_positions_and_negative_levels(hand):
    tree = hand.make_tree(5)
    assert tree.get_children(1, 2, as_idx=True) == [(0, 4), (0, 5)]
    assert tree.get_children(0, 0, root_zero=True, as_idx=True) == [(1, 0), (1, 1)]
    for level, root_zero in ((-1, False), (-2, True)):
        with pytest.raises(IndexError, match="^Negative index$"):
            tree.get_children(level, 0, root_zero=root_zero)
    tree.tree[0][5:] = [None]  # a leaf still being built
    assert tree.get_children(1, 2) == [tree.tree[0][4]]


def test_parent(hand):
    tree = hand.make_tree(9, leaf_factor=3)
    assert tree._get_parent(0, 7, as_idx=True) == (1, 2)
    assert tree._get_parent(0, 7) is tree.tree[1][2]
    assert tree._get_parent(2, 0) is None  # top level
    five = hand.make_tree(5)
    assert five._get_parent(0, 4) is None  # incomplete group


def test_get_node(hand):
    tree = hand.make_tree(5, buffer=[90])
    for level, root_zero in ((0, False), (2, True), (7, False)):
        assert tree._get_node(level, -1, root_zero) is tree.buffer_node
    assert tree._get_node(-1, 0, False) is tree.tree[2][0]
    assert tree._get_node(-1, 0, True) is tree.tree[0][0]
    assert tree._get_node(1, 1, True) is tree.tree[1][1]
    for bad in (0.0, np.int64(0), True):
        with pytest.raises(TypeError, match="'level'"):
            tree._get_node(bad, -1, False)
    with pytest.raises(TypeError, match="'index'"):
        tree._get_node(0, None, False)
    with pytest.raises(IndexError):
        tree._get_node(0, 5, False)
    tree.buffer_node = None
    assert tree._get_node(0, -3, False) is None


def test_where_is_node(hand):
    tree = hand.make_tree(5)
    assert tree._where_is_node("buffer") == (-1, 0)
    leaf = tree.tree[0][3]
    assert tree._where_is_node(leaf.node_id) == (0, 3)
    assert tree._where_is_node(leaf.node_id, root_zero=True) == (2, 3)
    tree.tree[0][1] = None
    assert tree._where_is_node(leaf.node_id) == (0, 3)
    with pytest.raises(StopIteration):
        tree._where_is_node("nowhere")
    assert CoresetTree._is_buffer_node("buffer") and not CoresetTree._is_buffer_node(None)


def test_leaves(hand):
    tree = hand.make_tree(3, buffer=[])
    for leaf in tree.tree[0]:
        leaf.clear()
    assert tree.get_leaves() == []
    assert tree.get_leaves(include_empty=True) == tree.tree[0]
    assert tree.get_leaves(with_buffer=True, include_empty=True)[-1] is tree.buffer_node
    assert tree.get_leaves(with_buffer=True) == []  # an empty buffer node too
    only_buffer = hand.make_tree(buffer=[1])
    assert only_buffer.get_leaves(with_buffer=True) == [only_buffer.buffer_node]
    tree.tree[0][1] = None
    assert len(tree.get_leaves(include_empty=True)) == 3 and tree.get_leaves() == []


# --- tree heads -----------------------------------------------------------------------


def test_heads_in_chunk_order(hand):
    tree = hand.make_tree(7, buffer=[70, 71, 72])
    heads = tree._get_tree_heads()
    assert list(heads) == [(0, 0), (1, 2), (2, 6), (2, -1)]
    assert heads[(2, -1)] == 3 and heads[(0, 0)] == 8
    assert list(tree._get_tree_heads(with_buffer=False)) == [(0, 0), (1, 2), (2, 6)]
    assert list(hand.make_tree(3)._get_tree_heads()) == [(0, 0), (1, 2)]
    assert list(hand.make_tree(1)._get_tree_heads()) == [(0, 0)]
    assert list(hand.make_tree(6, leaf_factor=3)._get_tree_heads()) == [(0, 0), (0, 1)]


def test_heads_of_a_tree_without_leaves(hand):
    assert hand.make_tree()._get_tree_heads() == {}
    reset = hand.make_tree(buffer=[1, 2])
    assert reset._get_tree_heads() == {(0, -1): 2}
    reset.tree = []
    assert reset._get_tree_heads() == {(-1, -1): 2}
    reset.buffer_node.clear()
    assert reset._get_tree_heads() == {}


def test_empty_heads_and_head_values(hand):
    tree = hand.make_tree(3, coreset_cls=CoresetLG)
    for level in tree.tree:
        for n in level:
            n.n_represents = {0: len(n.indexes)}
    tree.tree[-1][0].clear()
    assert list(tree._get_tree_heads()) == [(1, 2)]  # nothing below the empty main head
    heads = tree._get_tree_heads(get_empty=True)
    assert list(heads) == [(0, 0), (1, 2)]
    assert heads[(1, 2)] is tree.tree[0][2].n_represents


def test_subtree_walk_from_an_inner_node(hand):
    tree = hand.make_tree(7)
    visited, heads = tree._traverse_tree(1, 1)
    assert visited == {(1, 1), (2, 2), (2, 3)} and heads == {}
    with pytest.raises(TypeError, match="'node_idx'"):
        tree._traverse_tree(0, np.int64(0))
    with pytest.raises(TypeError, match="'heads'"):
        tree._traverse_orphans(OrderedDict())


def test_walk_lines_come_in_printing_order(hand):
    tree = hand.make_tree(3, buffer=[30, 31])
    lines = []
    _, heads = tree._traverse_tree(print_lines=lines)
    tree._traverse_orphans(heads, print_lines=lines)
    tree._traverse_buffer(heads, print_lines=lines)
    ids = [line.split(" --- ")[0].strip() for line in lines[:-1]]
    assert ids == ["(head)\n0.0.head", "1.0", "1.1", "(head)\n          1.2.head",
                   "(head)\n          1.buffer.head"]
    assert lines[-1] == "idxs_buffer='only buffer node available'"
    tree.chunk_feed = ChunkLayer(data_manager=SimpleNamespace(get_removed=lambda: []))
    tree.chunk_feed.set_buffer(Dataset(ind=np.array([30, 31]), X=np.zeros((2, 1))))
    lines = []
    tree._traverse_buffer({}, print_lines=lines)
    assert lines[-1] == "idxs_buffer=array([30, 31])"


# --- node texts -----------------------------------------------------------------------


def test_node_ids():
    assert CoresetTree._node_id_str(True, 0, 0) == "0.0.head"
    assert CoresetTree._node_id_str(False, 2, 1) == "2.1"
    assert CoresetTree._node_id_str(True, 2, -1) == "2.buffer.head"
    assert CoresetTree._node_idx_str(0) == "0"
    for args in ((True, 1.0, 0), (True, 0, np.int64(1))):
        with pytest.raises(TypeError):
            CoresetTree._node_id_str(*args)


def test_print_lines(hand):
    tree = hand.make_tree()
    leaf = hand.node([11, 95, 40], n_represents=100)
    assert tree._generate_print_line(False, 1, leaf, "1.0") == (
        " " * 10 + "1.0 --- c_size=3 [min_idx=11, max_idx=95], n_represents=100")
    head = tree._generate_print_line(True, 3, hand.node([4.0, 97.0], dtype=np.float64), "3.1.head")
    assert head == (" " * 30 + "(head)\n" + " " * 30
                    + "3.1.head --- c_size=2 [min_idx=4.0, max_idx=97.0], n_represents=2")
    narrow = hand.node([1, 2], dtype=np.int32)
    assert tree._generate_print_line(False, -1, narrow, "x") == "x --- c_size=2, n_represents=2"
    with pytest.raises(TypeError, match="'node_id_str'"):
        tree._generate_print_line(False, 0, leaf, None)


def test_print_line_model_part(hand):
    tree = hand.make_tree(coreset_cls=CoresetLG, model_train_function=lambda X, y, w: None)
    trained = hand.node([1], n_represents={1: 1, 0: 2}, model="m")
    failed = hand.node([], n_represents={}, model_err="training failed")
    assert tree._generate_print_line(True, 0, trained, "0.0.head").endswith(
        "n_represents=3=(0=2,1=1), model=OK")
    assert tree._generate_print_line(False, 0, failed, "0.1") == (
        "0.1 --- c_size=0, n_represents=0=(), model=ABSENT (training failed)")
    assert tree._generate_print_line(False, 0, Node(np.array([]), np.array([]), {}), "0.2"
                                     ).endswith("model=ABSENT (None)")


@pytest.mark.parametrize("coreset_cls, n_rep, multiline, text", [
    (CoresetLG, {1: 70, 0: 30}, False, "100=(0=30,1=70)"),
    (CoresetLG, {1: 70, 0: 30}, True, "100=\n(0=30,\n1=70)"),
    (CoresetLG, {}, False, "0=()"),
    (CoresetLG, {}, True, "0=\n()"),
    (CoresetLG, {"a": 2.5}, True, "2.5=\n(a=2.5)"),
    (CoresetReg, 500, True, "500"),
])
def test_n_represents_text(coreset_cls, n_rep, multiline, text):
    assert CoresetTree(coreset_cls=coreset_cls)._to_n_represents_str(n_rep, multiline) == text


# --- data access ----------------------------------------------------------------------


class MemoryManager(DataManagerBase):
    """Rows kept in memory and returned in ascending index order (not the caller's),
    each once; it cannot read by node unless given `by_node`."""

    def __init__(self, ind, n_features=2, dtype=np.float32, removed=(), by_node=None):
        super().__init__()
        self.ind = np.asarray(ind, dtype=np.int64)
        self.X = (self.ind[:, None] + np.arange(n_features)).astype(dtype)
        self.removed = set(removed)
        self.calls = []
        if by_node is not None:
            self._get_by_nodes = lambda nodes, **kw: by_node

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        self.calls.append((indices, with_props, with_removed))
        wanted = set(np.asarray(indices).tolist())
        keep = [i for i, v in enumerate(self.ind.tolist())
                if v in wanted and (with_removed or v not in self.removed)]
        return Dataset(ind=self.ind[keep], X=self.X[keep], y=self.ind[keep] % 2)


def test_rows_follow_the_callers_order_with_extra_arrays():
    manager = MemoryManager([3, 7])
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=manager)
    dataset, extra = tree.get_by_index([7, 3, 7, 9], np.array(["a", "b", "c", "d"]))
    assert dataset.ind.tolist() == [7, 3, 7] and dataset.X[:, 0].tolist() == [7, 3, 7]
    assert dataset.y.tolist() == [1, 1, 1] and extra.tolist() == ["a", "b", "c"]
    assert manager.calls == [([7, 3, 7, 9], False, False)]
    weights = [0.5, 0.25]
    dataset, same, none = tree._get_by_index([7, 3], weights, None)
    assert dataset.ind.tolist() == [7, 3] and same is weights and none is None
    assert isinstance(tree._get_by_index([3]), Dataset)
    with pytest.raises(ValueError, match="Arrays must have the same length"):
        tree._get_by_index([3, 7], [1])


def test_removed_samples_are_left_out_unless_asked_for():
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=MemoryManager([3, 7], removed=[3]))
    assert tree._get_by_index([3, 7]).ind.tolist() == [7]
    assert tree._get_by_index([3, 7], with_removed=True).ind.tolist() == [3, 7]


def test_large_indices_need_no_position_table():
    big = 10 ** 12
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=MemoryManager([big + 5, 3]))
    assert tree._get_by_index([big + 5, 3]).ind.tolist() == [big + 5, 3]


@pytest.mark.parametrize("ind", [[], [42]])
def test_empty_result_keeps_the_feature_columns(ind):
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=MemoryManager([3, 7], n_features=4))
    dataset = tree._get_by_index(ind)
    assert dataset.X.shape == (0, 4) and dataset.X.dtype == np.float64
    assert dataset.ind.shape == (0,) and dataset.y.shape == (0,)


def test_rows_by_node(hand):
    answer = Dataset(ind=np.array([1]), X=np.zeros((1, 2)))
    nodes = [hand.node([7, 3], chunk_node_id="a"), hand.node([8], chunk_node_id="buffer")]
    reading = CoresetTree(coreset_cls=CoresetReg,
                          data_manager=MemoryManager([3, 7, 8], by_node=answer))
    assert reading._get_by_nodes(nodes) is answer
    fallback = CoresetTree(coreset_cls=CoresetReg, data_manager=MemoryManager([3, 7, 8]))
    assert fallback._get_by_nodes(nodes, True).ind.tolist() == [7, 3, 8]
    assert fallback.data_manager.calls[-1][1:] == (True, False)


def test_rows_by_node_from_an_hdf5_manager(tmp_path, hand):
    from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField

    manager = DataManagerHDF5(working_directory=tmp_path)
    manager.data_params = DataParams(features=[FieldRecord("f0"), FieldRecord("f1")],
                                     target=TargetField("y", "int64"))
    for node_id, ind in (("a", [5, 1]), ("b", [9])):
        ind = np.array(ind)
        X = np.column_stack([ind, -ind]).astype(float)
        manager.save_selected_samples_async(Dataset(ind=ind, X=X, y=ind % 2), None,
                                            node_id=node_id)
    tree = CoresetTree(coreset_cls=CoresetReg, data_manager=manager)
    rows = tree._get_by_nodes([hand.node([5, 1], chunk_node_id="a"),
                               hand.node([9], chunk_node_id="b")])
    assert sorted(rows.ind.tolist()) == [1, 5, 9]
    dataset, extra = tree._get_by_index([9, 4, 1], np.array([0.1, 0.2, 0.3]))
    assert dataset.ind.tolist() == [9, 1] and dataset.X[:, 1].tolist() == [-9.0, -1.0]
    assert extra.tolist() == [0.1, 0.3]
