"""A coreset tree shown to people: its text and its plot, a graph drawn with the Graphviz
`dot` layout and saved as a PNG through the storage router.

Levels are counted from the top here, as in the walk over the heads, which hands every
node it visits to a `Drawing`: the line and graph builders below.
"""

from __future__ import annotations

import io
import math
import pathlib
import sys
import time
from typing import Optional, Tuple

from packaging.version import Version

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree import _heads
from tamblewick.core.tree.presentation import _node_text
from tamblewick.core.types import CoresetSampleParamsClassification
from tamblewick.data.storage.storage_router import StorageManager

HEADER_RULE = "=" * 20
ORPHANS_PREFIX = "-" * 20 + " Orphans: "
BUFFER_PREFIX = "-" * 20 + " Buffer: "
DOT_HINT = " [HINT: Graphviz 'dot' executable not found in the OS path]"
NO_BUFFER_ROWS = "only buffer node available"

# Figure size, in inches. The cap keeps the figure within 65536 pixels a side at 300 dpi.
DPI = 300
MAX_SIZE_INCHES = math.floor(65536 / DPI) - 1
HEIGHT_PER_TREE_LEVEL = 2.4
WIDTH_PER_LEAF = 2
MIN_HEIGHT = 8.0
MIN_WIDTH = 16.0

HEAD_COLOR = "lightslategrey"
NODE_COLOR = "lightsteelblue"
BUFFER_COLOR = "mediumturquoise"
HIDDEN_COLOR = "gainsboro"
LEAF_COLOR = "pink"
NODE_SIZE = 5000
HIDDEN_SIZE = 500
LEAF_SIZE = 2500

# Before 2.8.6 NetworkX handed edge widths on as the text they were stored as.
_NUMERIC_WIDTHS_SINCE = Version("2.8.6")

_MISSING_PLOT_EXTRA = ("Plotting the tree needs networkx, pydot and matplotlib: install the "
                       "'plot' extra (pip install 'tamblewick[plot]'); missing: {}")


# --- text ------------------------------------------------------------------------------


def tree_description(settings) -> str:
    params = settings.sample_params
    coreset_size = params.coreset_size
    if isinstance(params, CoresetSampleParamsClassification) and params.class_size is not None:
        coreset_size = sum(params.class_size.values())
    return (f"{settings.optimized_for} tree, {settings.coreset_cls.__name__}, "
            f"coreset_size={coreset_size}, chunk_size={settings.chunk_size}")


def tree_text(structure, settings, chunk_feed) -> str:
    """The printed tree; the buffer node's line lists the rows `chunk_feed` buffers."""
    header = f"{HEADER_RULE} {tree_description(settings)} {HEADER_RULE}"
    lines = [header]
    drawing = Drawing(settings, chunk_feed, lines)
    _, heads = _heads.traverse_tree(structure, drawing=drawing)
    lines.append(ORPHANS_PREFIX + "-" * (len(header) - len(ORPHANS_PREFIX)))
    _heads.traverse_orphans(structure, heads=heads, drawing=drawing)
    lines.append(BUFFER_PREFIX + "-" * (len(header) - len(BUFFER_PREFIX)))
    _heads.traverse_buffer(structure, heads=heads, drawing=drawing)
    lines.append("=" * len(header))
    return "\n".join(lines)


class Drawing:
    """What the walk over the heads draws of each node it visits: its line of the printed
    tree on `lines`, its graph nodes and edges on `graph`; either may be None. The
    settings say how counts and models are shown; the buffer node's line lists the rows
    `chunk_feed` buffers, when there is a feed with a buffer."""

    def __init__(self, settings, chunk_feed=None, lines: Optional[list] = None, graph=None):
        check_arg_type("print_lines", lines, list, allow_none=True)
        self.settings, self.chunk_feed = settings, chunk_feed
        self.lines, self.graph = lines, graph

    def node(self, node, level: int, node_id_str: str, is_head: bool, is_orphan_head: bool,
             father: Optional[str], is_leaf: bool) -> Optional[str]:
        """Draws a node of a head's subtree; returns its graph label, which its children's
        edges start from (None without a graph)."""
        if self.lines is not None:
            self.lines.append(_node_text.print_line(self.settings, is_head, level, node,
                                                    node_id_str))
        graph = self.graph
        if graph is None:
            return None
        graph_n_rep_str, graph_node_str = graph_strs(self.settings, node, node_id_str)
        add_standard_node(graph=graph, node=graph_node_str, is_head=is_head)
        if is_orphan_head:
            add_hidden_nodes(graph=graph, node_to=graph_node_str, node_id=node_id_str,
                             level=level)
        if father is not None:
            add_standard_edge(graph=graph, node_from=father, node_to=graph_node_str)
        if is_leaf:
            add_leaf(graph=graph, node_from=graph_node_str,
                     leaf_to=node_id_str + ".leaf\n#samples=" + graph_n_rep_str)
        return graph_node_str

    def buffer(self, buffer_node, level: int, node_id_str: str) -> None:
        """Draws the buffer node, with the indices of the rows the chunk layer buffers."""
        if self.lines is not None:
            self.lines.append(_node_text.print_line(self.settings, True, level, buffer_node,
                                                    node_id_str))
            feed = self.chunk_feed
            idxs = (feed.get_buffer().ind if feed is not None and feed.has_buffer()
                    else NO_BUFFER_ROWS)
            self.lines.append("idxs_buffer=" + repr(idxs))
        if self.graph is not None:
            _, graph_node_str = graph_strs(self.settings, buffer_node, node_id_str)
            add_buffer_node(graph=self.graph, node_buffer=graph_node_str)
            add_hidden_nodes(graph=self.graph, node_to=graph_node_str, node_id=node_id_str,
                             level=level)


# --- plot ------------------------------------------------------------------------------


def _plot_libraries():
    # Loaded here, not with the tree, so that the tree works without the plot extra.
    try:
        import matplotlib.pyplot as plt
        import networkx as nx
        import pydot  # noqa: F401  (the layout needs it; name it when it is missing)
        from networkx.drawing.nx_pydot import graphviz_layout
    except ImportError as error:
        raise ImportError(_MISSING_PLOT_EXTRA.format(error.name or error)) from error
    return nx, graphviz_layout, plt


def figure_size(n_levels: int, n_leaves: int) -> Tuple[float, float]:
    """(width, height) in inches: room for every level and every leaf, with a floor and
    a cap."""
    height = HEIGHT_PER_TREE_LEVEL * (n_levels + 1)
    height = min(height if height > MIN_HEIGHT else MIN_HEIGHT, MAX_SIZE_INCHES)
    width = WIDTH_PER_LEAF * (n_leaves + 1)
    width = min(width if width > MIN_WIDTH else MIN_WIDTH, MAX_SIZE_INCHES)
    return width, height


def plot_file_name(settings, name: Optional[str]) -> str:
    if name:
        return name if name.endswith(".png") else name + ".png"
    millis = round(time.time() * 1000)
    return f"tree_plot_{millis}_{tree_description(settings)}.png"


def plot(structure, settings, path=None, name: Optional[str] = None):
    check_arg_type("name", name, str, allow_none=True)
    nx, graphviz_layout, plt = _plot_libraries()
    graph = nx.DiGraph()
    drawing = Drawing(settings, graph=graph)
    _, heads = _heads.traverse_tree(structure, drawing=drawing)
    _heads.traverse_orphans(structure, heads=heads, drawing=drawing)
    _heads.traverse_buffer(structure, heads=heads, drawing=drawing)
    edges = graph.edges
    edge_colors = [edges[edge]["color"] for edge in edges]
    edge_widths = [edges[edge]["width"] for edge in edges]
    node_colors = [graph.nodes[node]["node_color"] for node in graph.nodes]
    node_sizes = [graph.nodes[node]["node_size"] for node in graph.nodes]
    # A tree without levels has no leaf level to count.
    levels = structure.levels
    n_leaves = len(levels[0]) if levels else 0
    width, height = figure_size(len(levels), n_leaves)
    pos = graphviz_layout(graph, prog="dot")
    plt.figure(figsize=(width, height))
    plt.title(tree_description(settings))
    nx.draw(graph, pos=pos, font_size=9, font_color="midnightblue", node_color=node_colors,
            edge_color=edge_colors, width=edge_widths, node_size=node_sizes, node_shape="s",
            with_labels=True, style="solid", arrows=True)
    f_name = plot_file_name(settings, name)
    if path is None:
        return None
    storage_router = StorageManager()
    if not storage_router.is_dir(path):
        raise FileNotFoundError(f"Path {path} doesn't exist or is not a directory")
    full_path = storage_router.joinpath(path, f_name)
    # Rendered in memory, so that a cloud directory takes the image in one write.
    buffer = io.BytesIO()
    plt.savefig(buffer, bbox_inches="tight")
    storage_router.dump_bytes(buffer.getvalue(), full_path)
    if storage_router.is_local(full_path):
        full_path = pathlib.Path(full_path)
    return full_path


def safe_plot(structure, settings, path=None, name: Optional[str] = None):
    try:
        return plot(structure, settings, path, name)
    except FileNotFoundError as error:
        message = f"Plotting failed: {error}"
        if "'dot'" in message or '"dot"' in message:
            message += DOT_HINT
        print(message, file=sys.stderr)
        return None


# --- graph elements --------------------------------------------------------------------


def _edge_width(width: float):
    import networkx

    if Version(networkx.__version__) < _NUMERIC_WIDTHS_SINCE:
        return str(width)
    return width


def graph_strs(settings, node, node_id_str: str) -> Tuple[str, str]:
    """(n_represents text, label) of a tree node; the label is also its graph key."""
    check_arg_type("node_id_str", node_id_str, str)
    graph_n_rep_str = _node_text.n_represents_text(node.n_represents, True,
                                                   settings.is_classification)
    graph_model_str = ""
    if settings.model_train_function:
        graph_model_str = " [N/A]" if node.model is None else " [M]"
    graph_node_str = (f"{node_id_str}{graph_model_str}\nc_size={node.indexes.shape[0]}"
                      f"\nn_rep={graph_n_rep_str}")
    return graph_n_rep_str, graph_node_str


def add_standard_node(graph, node: str, is_head=False) -> None:
    check_arg_type("node", node, str)
    graph.add_node(node, node_color=HEAD_COLOR if is_head else NODE_COLOR,
                   node_size=NODE_SIZE)


def add_standard_edge(graph, node_from: str, node_to: str) -> None:
    check_arg_type("node_from", node_from, str)
    check_arg_type("node_to", node_to, str)
    graph.add_edge(node_from, node_to, color="black", width=_edge_width(1.5))


def add_hidden_nodes(graph, node_to: str, node_id: str, level: int) -> None:
    """A chain of `level` small grey nodes from the top row down to `node_to`, so that a
    node without a father in the drawing stands at its own depth."""
    check_arg_type("node_to", node_to, str)
    check_arg_type("node_id", node_id, str)
    check_arg_type("level", level, int)
    for row in range(level):
        hidden_from = f"{row}.hidden.\n{node_id}"
        graph.add_node(hidden_from, node_color=HIDDEN_COLOR, node_size=HIDDEN_SIZE)
        if row == level - 1:
            hidden_to = node_to
        else:
            hidden_to = f"{row + 1}.hidden.\n{node_id}"
            graph.add_node(hidden_to, node_color=HIDDEN_COLOR, node_size=HIDDEN_SIZE)
        graph.add_edge(hidden_from, hidden_to, color=HIDDEN_COLOR, width=_edge_width(0.5))


def add_buffer_node(graph, node_buffer: str) -> None:
    check_arg_type("node_buffer", node_buffer, str)
    graph.add_node(node_buffer, node_color=BUFFER_COLOR, node_size=NODE_SIZE)


def add_leaf(graph, node_from: str, leaf_to: str) -> None:
    check_arg_type("node_from", node_from, str)
    check_arg_type("leaf_to", leaf_to, str)
    graph.add_node(leaf_to, node_color=LEAF_COLOR, node_size=LEAF_SIZE)
    graph.add_edge(node_from, leaf_to, color="red", width=_edge_width(0.5))
