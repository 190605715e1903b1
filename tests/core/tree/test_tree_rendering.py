"""The coreset tree shown as text and as a plot saved through the storage router."""

import pathlib
import re

import numpy as np
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.tree.presentation import _rendering
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification

EXAMPLE_TEXT = """\
==================== training tree, CoresetDTC, coreset_size=20, chunk_size=100 ====================
(head)
0.0.head --- c_size=20 [min_idx=4, max_idx=197], n_represents=200=(0=115,1=85), model=OK
          1.0 --- c_size=20 [min_idx=1, max_idx=98], n_represents=100=(0=60,1=40), model=OK
          1.1 --- c_size=20 [min_idx=103, max_idx=199], n_represents=100=(0=55,1=45), model=ABSENT (training failed)
-------------------- Orphans: ----------------------------------------------------------------------
          (head)
          1.2.head --- c_size=20 [min_idx=201, max_idx=296], n_represents=100=(0=70,1=30), model=OK
-------------------- Buffer: -----------------------------------------------------------------------
          (head)
          1.buffer.head --- c_size=4 [min_idx=300, max_idx=303], n_represents=4=(0=3,1=1), model=OK
idxs_buffer=array([300, 301, 302, 303])
===================================================================================================="""  # noqa: E501

# pydot's parser, loaded with the layout, still uses pyparsing's older names.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:pydot")

DOT_HINT = " [HINT: Graphviz 'dot' executable not found in the OS path]"


# --- text -------------------------------------------------------------------------------


def test_worked_example_text_and_print(hand, capsys):
    tree = hand.example_tree()
    text = tree.to_string()
    assert text == EXAMPLE_TEXT and len(text.split("\n")) == 13
    assert tree.print() is None
    assert capsys.readouterr().out == EXAMPLE_TEXT + "\n"


@pytest.mark.parametrize("levels, buffer, expected_middle", [
    ([[]], None, []),
    ([], None, []),
    ([[]], [5, 6], ["(head)", "0.buffer.head --- c_size=2 [min_idx=5, max_idx=6], n_represents=2",
                    "idxs_buffer='only buffer node available'"]),
    ([], [5, 6], ["(head)", "-1.buffer.head --- c_size=2 [min_idx=5, max_idx=6], n_represents=2",
                  "idxs_buffer='only buffer node available'"]),
    ([[]], [], []),  # a buffer node without indexes is not shown
])
def test_trees_without_nodes(hand, levels, buffer, expected_middle):
    tree = hand.make_tree(buffer=buffer)
    tree.tree = levels
    lines = tree.to_string().split("\n")
    header = lines[0]
    assert header == ("==================== training tree, CoresetReg, coreset_size=None, "
                      "chunk_size=None ====================")
    assert lines[1] == "-------------------- Orphans: " + "-" * (len(header) - 30)
    assert lines[2] == "-------------------- Buffer: " + "-" * (len(header) - 29)
    assert lines[3:-1] == expected_middle
    assert lines[-1] == "=" * len(header)
    assert {len(line) for line in lines[1:3] + lines[-1:]} == {len(header)}


def test_empty_top_node_is_still_a_head(hand):
    tree = hand.make_tree(2)
    tree.tree[-1][0].clear()
    assert tree.to_string().split("\n")[2] == "0.0.head --- c_size=0, n_represents=0"


@pytest.mark.parametrize("coreset_cls, params, kwargs, description", [
    (CoresetLG, CoresetSampleParamsClassification(coreset_size=7, class_size={0: 10, 1: 15}),
     {"chunk_size": 50}, "training tree, CoresetLG, coreset_size=25, chunk_size=50"),
    (CoresetLG, CoresetSampleParamsClassification(coreset_size=7), {},
     "training tree, CoresetLG, coreset_size=7, chunk_size=None"),
    (CoresetReg, CoresetSampleParams(coreset_size=0.2), {"optimized_for": "cleaning"},
     "cleaning tree, CoresetReg, coreset_size=0.2, chunk_size=None"),
])
def test_description(coreset_cls, params, kwargs, description):
    tree = CoresetTree(coreset_cls=coreset_cls, sample_params=params, **kwargs)
    assert tree._tree_desc_header() == description
    assert tree.to_string().startswith("=" * 20 + " " + description + " " + "=" * 20 + "\n")


# --- graph elements ---------------------------------------------------------------------


@pytest.fixture
def nx():
    return pytest.importorskip("networkx", reason="the plot extra is not installed")


def _attrs(graph):
    return ({n: (d["node_color"], d["node_size"]) for n, d in graph.nodes(data=True)},
            {(a, b): (d["color"], d["width"]) for a, b, d in graph.edges(data=True)})


def test_hidden_chain(nx):
    graph = nx.DiGraph()
    graph.add_node("to", node_color="x", node_size=1)
    CoresetTree._add_plot_hidden_nodes(graph=graph, node_to="to", node_id="2.5", level=3)
    nodes, edges = _attrs(graph)
    hidden = ["0.hidden.\n2.5", "1.hidden.\n2.5", "2.hidden.\n2.5"]
    assert nodes == {"to": ("x", 1), **{h: ("gainsboro", 500) for h in hidden}}
    assert edges == {(hidden[0], hidden[1]): ("gainsboro", 0.5),
                     (hidden[1], hidden[2]): ("gainsboro", 0.5),
                     (hidden[2], "to"): ("gainsboro", 0.5)}
    for level in (0, -2):
        empty = nx.DiGraph()
        CoresetTree._add_plot_hidden_nodes(graph=empty, node_to="to", node_id="1.1", level=level)
        assert len(empty) == 0
    one = nx.DiGraph()
    CoresetTree._add_plot_hidden_nodes(graph=one, node_to="to", node_id="1.1", level=1)
    assert list(one.edges) == [("0.hidden.\n1.1", "to")]


def test_node_edge_buffer_and_leaf_elements(nx):
    graph = nx.DiGraph()
    CoresetTree._add_plot_standard_node(graph=graph, node="a")
    CoresetTree._add_plot_standard_node(graph=graph, node="h", is_head=True)
    CoresetTree._add_plot_buffer_node(graph=graph, node_buffer="b")
    CoresetTree._add_plot_standard_edge(graph=graph, node_from="h", node_to="a")
    CoresetTree._add_plot_leaf(graph=graph, node_from="a", leaf_to="a.leaf")
    nodes, edges = _attrs(graph)
    assert nodes == {"a": ("lightsteelblue", 5000), "h": ("lightslategrey", 5000),
                     "b": ("mediumturquoise", 5000), "a.leaf": ("pink", 2500)}
    assert edges == {("h", "a"): ("black", 1.5), ("a", "a.leaf"): ("red", 0.5)}


@pytest.mark.parametrize("version, thick, thin", [
    ("2.8.5", "1.5", "0.5"),
    ("2.8.6", 1.5, 0.5),
    ("3.1", 1.5, 0.5),
    ("2.10", 1.5, 0.5),  # a newer release, though it sorts before 2.8.6 as text
])
def test_edge_widths_follow_the_networkx_version(nx, monkeypatch, version, thick, thin):
    monkeypatch.setattr(nx, "__version__", version)
    graph = nx.DiGraph()
    CoresetTree._add_plot_standard_edge(graph=graph, node_from="a", node_to="b")
    CoresetTree._add_plot_hidden_nodes(graph=graph, node_to="b", node_id="1.1", level=1)
    CoresetTree._add_plot_leaf(graph=graph, node_from="b", leaf_to="c")
    widths = [w for *_, w in graph.edges(data="width")]
    assert widths == [thick, thin, thin]
    assert all(type(w) is type(thick) for w in widths)


@pytest.mark.parametrize("operation, kwargs, name", [
    (CoresetTree._add_plot_standard_node, {"node": 1}, "node"),
    (CoresetTree._add_plot_standard_edge, {"node_from": None, "node_to": "b"}, "node_from"),
    (CoresetTree._add_plot_hidden_nodes, {"node_to": "a", "node_id": "1", "level": 1.0}, "level"),
    (CoresetTree._add_plot_buffer_node, {"node_buffer": b"b"}, "node_buffer"),
    (CoresetTree._add_plot_leaf, {"node_from": None, "leaf_to": None}, "node_from"),
    (CoresetTree._add_plot_leaf, {"node_from": "a", "leaf_to": 3}, "leaf_to"),
])
def test_elements_refuse_what_is_not_text(nx, operation, kwargs, name):
    graph = nx.DiGraph()
    with pytest.raises(TypeError, match=f"'{name}'"):
        operation(graph=graph, **kwargs)
    assert len(graph) == 0


def test_node_labels(hand):
    plain = hand.make_tree()
    node = hand.node(np.arange(120), n_represents=5000)
    assert plain._graph_strs(node, "1.2") == ("5000", "1.2\nc_size=120\nn_rep=5000")
    trained = hand.make_tree(coreset_cls=CoresetLG, model_train_function=lambda X, y, w: None)
    per_class = hand.node([1, 2], n_represents={1: 2000, 0: 3000}, model="m")
    n_rep, label = trained._graph_strs(per_class, "0.0.head")
    assert n_rep == "5000=\n(0=3000,\n1=2000)"
    assert label == "0.0.head [M]\nc_size=2\nn_rep=5000=\n(0=3000,\n1=2000)"
    untrained = hand.node([1], n_represents={0: 1})
    assert trained._graph_strs(untrained, "1.3")[1].startswith("1.3 [N/A]\n")
    with pytest.raises(TypeError, match="'node_id_str'"):
        plain._graph_strs(node, 1)


# --- plot -------------------------------------------------------------------------------


@pytest.fixture
def plt():
    pytest.importorskip("networkx", reason="the plot extra is not installed")
    pytest.importorskip("pydot", reason="the plot extra is not installed")
    matplotlib = pytest.importorskip("matplotlib", reason="the plot extra is not installed")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


@pytest.fixture
def dot(plt):
    import shutil

    if shutil.which("dot") is None:
        pytest.skip("Graphviz 'dot' is not installed (tools/setup.sh test installs it)")
    return plt


def test_plot_saves_a_png(hand, dot, tmp_path):
    tree = hand.example_tree()
    result = tree.plot(tmp_path, "report")
    assert result == tmp_path / "report.png" and isinstance(result, pathlib.Path)
    image = dot.imread(result)
    assert image.ndim == 3 and image.shape[0] > 100
    # The figure stays open, sized for two levels and three leaves, titled by the tree.
    figure = dot.gcf()
    assert tuple(figure.get_size_inches()) == (16.0, 8.0)
    assert figure.axes[0].get_title() == tree._tree_desc_header()
    assert tree.plot(str(tmp_path), "report.PNG") == tmp_path / "report.PNG.png"
    assert tree.plot(tmp_path, "again.png") == tmp_path / "again.png"
    result.write_bytes(b"old")
    assert tree.plot(tmp_path, "report") == result  # replaced, not refused
    assert result.read_bytes().startswith(b"\x89PNG")


def test_plot_default_name(hand, dot, tmp_path):
    tree = hand.make_tree(1)
    for name in (None, ""):
        result = tree.plot(tmp_path, name)
        assert re.fullmatch(r"tree_plot_\d{13}_training tree, CoresetReg, coreset_size=None, "
                            r"chunk_size=None\.png", result.name)
        assert result.exists()


def test_plot_without_path_writes_nothing(hand, dot, monkeypatch):
    def refuse():
        raise AssertionError("the storage router was used")

    monkeypatch.setattr(_rendering, "StorageManager", refuse)
    figures = len(dot.get_fignums())
    assert hand.make_tree(3, buffer=[7]).plot() is None
    assert len(dot.get_fignums()) == figures + 1
    # A tree without levels has no leaf level to size the figure by, nor a failure.
    no_levels = hand.make_tree(buffer=[7])
    no_levels.tree = []
    assert no_levels.plot() is None
    assert tuple(dot.gcf().get_size_inches()) == (16.0, 8.0)


def test_plot_hands_a_cloud_directory_one_write(hand, dot, monkeypatch):
    calls = []

    class Router:
        def is_dir(self, path):
            calls.append(("is_dir", path))
            return True

        def joinpath(self, dir_path, path):
            calls.append(("joinpath", dir_path, path))
            return dir_path.rstrip("/") + "/" + path

        def dump_bytes(self, data, path):
            calls.append(("dump_bytes", data[:4], path))

        def is_local(self, path):
            calls.append(("is_local", path))
            return False

    monkeypatch.setattr(_rendering, "StorageManager", Router)
    result = hand.make_tree(3).plot("s3://bkt/plots/", "tree")
    assert result == "s3://bkt/plots/tree.png"
    assert calls == [("is_dir", "s3://bkt/plots/"), ("joinpath", "s3://bkt/plots/", "tree.png"),
                     ("dump_bytes", b"\x89PNG", result), ("is_local", result)]


@pytest.mark.parametrize("make_path", [
    lambda tmp: tmp / "missing",
    lambda tmp: tmp / "file.txt",
])
def test_plot_into_what_is_not_a_directory(hand, dot, tmp_path, make_path):
    (tmp_path / "file.txt").write_text("x")
    path = make_path(tmp_path)
    figures = len(dot.get_fignums())
    with pytest.raises(FileNotFoundError) as info:
        hand.make_tree(2).plot(path, "p")
    assert str(info.value) == f"Path {path} doesn't exist or is not a directory"
    assert len(dot.get_fignums()) == figures + 1  # drawn before the directory is checked
    assert not (tmp_path / "missing").exists()


def test_plot_refuses_a_name_that_is_not_text(hand, plt):
    figures = len(plt.get_fignums())
    for operation in (CoresetTree.plot, CoresetTree.safe_plot):
        with pytest.raises(TypeError, match="'name'"):
            operation(hand.make_tree(2), None, 5)
    assert len(plt.get_fignums()) == figures


def test_safe_plot_reports_a_missing_dot(hand, plt, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert hand.make_tree(2).safe_plot(tmp_path, "p") is None
    err = capsys.readouterr().err
    assert err.startswith("Plotting failed: ") and err.endswith(DOT_HINT + "\n")
    assert err.count("\n") == 1
    assert not (tmp_path / "p.png").exists()
    with pytest.raises(FileNotFoundError, match="dot"):
        hand.make_tree(2).plot(tmp_path, "p")


def test_safe_plot_reports_a_missing_directory(hand, dot, tmp_path, capsys):
    missing = tmp_path / "missing"
    assert hand.make_tree(2).safe_plot(missing) is None
    assert capsys.readouterr().err == (
        f"Plotting failed: Path {missing} doesn't exist or is not a directory\n")
    assert hand.make_tree(2).safe_plot(tmp_path, "ok") == tmp_path / "ok.png"


def test_a_path_of_no_storage_kind_reaches_the_caller(hand, dot):
    for operation in (CoresetTree.plot, CoresetTree.safe_plot):
        with pytest.raises(ValueError, match="supported cload storage solutions.*: ftp://x$"):
            operation(hand.make_tree(2), "ftp://x", "p")


def test_plot_without_the_extra(hand, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "networkx", None)
    with pytest.raises(ImportError, match="'plot' extra.*networkx"):
        hand.make_tree(2).plot()


@pytest.mark.parametrize("n_levels, n_leaves, size", [
    (1, 1, (16.0, 8.0)),
    (2, 7, (16.0, 8.0)),
    (3, 8, (18, 9.6)),
    (89, 107, (216, 216.0)),
    (90, 108, (217, 217)),
    (1000, 10 ** 6, (217, 217)),
])
def test_figure_size(n_levels, n_leaves, size):
    assert _rendering.figure_size(n_levels, n_leaves) == pytest.approx(size)


@pytest.fixture
def built(tmp_path):
    """Builds a tree of `n_rows` rows in chunks of 10 over a real HDF5 manager."""
    from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
    from tamblewick.services.common import CategoricalEncoding

    def build(n_rows, coreset_cls=CoresetReg, **kwargs):
        dm = DataManagerHDF5(working_directory=tmp_path / f"dm{n_rows}", verbose=0)
        dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(3)],
                                    target=TargetField("y"),
                                    cat_encoding_method=CategoricalEncoding.NOTHING)
        classification = coreset_cls._coreset_type == "classification"
        params_cls = CoresetSampleParamsClassification if classification else CoresetSampleParams
        tree = CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=10,
                           sample_params=params_cls(coreset_size=3), **kwargs)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(n_rows, 3))
        y = (X[:, 0] > 0).astype(np.int64) if classification else X[:, 1] * 2.0
        tree.build([Dataset(np.arange(n_rows), X, y)])
        return tree

    return build


def test_built_tree_plots_wider_with_more_leaves(built, dot, tmp_path):
    big = built(205)
    assert len(big.tree[0]) == 20 and big.buffer_node is not None
    wide = dot.imread(big.plot(tmp_path, "wide"))
    narrow = dot.imread(built(40).plot(tmp_path, "narrow"))
    assert wide.ndim == 3 and wide.shape[1] > narrow.shape[1]


def test_built_tree_text_and_explanation(built):
    tree = built(35, CoresetDTC, model_train_function=lambda X, y, w: float(np.mean(y)))
    lines = tree.to_string().split("\n")
    assert lines[0] == ("==================== training tree, CoresetDTC, coreset_size=3, "
                        "chunk_size=10 ====================")
    ids = [line.split(" --- ")[0].strip() for line in lines if " --- " in line]
    assert ids == ["0.0.head", "1.0", "1.1", "1.2.head", "1.buffer.head"]
    assert lines[-2] == "idxs_buffer=array([30, 31, 32, 33, 34])"
    assert all(line.endswith("model=OK") for line in lines if " --- " in line)
    # Each node's model is its share of class 1, which the scoring function returns.
    metadata, explanation, leaf_id = tree.explain(np.zeros((1, 3)), lambda X, model: model)
    assert explanation.startswith("---------- Explanation Start ----------\n==> Explaining")
    level, index = leaf_id.split(".")
    leaf = tree._get_node(int(level), -1 if index == "buffer" else int(index), True)
    assert metadata is leaf.metadata
    assert explanation.split("\n")[-2] == f"Best score: {leaf.model if leaf.model > 0 else 0}"
