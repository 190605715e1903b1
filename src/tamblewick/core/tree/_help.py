"""The help texts that several of the tree's methods share, each written once, and the
decorator that fills them into a method's help."""

from __future__ import annotations

import textwrap

from tamblewick._parameters import N_JOBS_HELP

# Each text fills the lines of a method's help that hold only its marker, "{datasets}"
# for `_DATASETS_HELP` and so on.
_DATASETS_HELP = """\
datasets: an iterable of `Dataset`s (or tuples of their fields); the data
    manager's stored data when None or empty."""
_BUILD_N_JOBS_HELP = "\n    ".join(textwrap.wrap(
    "n_jobs: the workers of this build, its chunks and fathers built at most that many "
    f"at once: {N_JOBS_HELP}.", width=76))
_FORCE_LEVELS_HELP = """\
force_resample_all: the deepest level, counted from the top, whose dirty nodes get a
    fresh coreset: -1 every level above the leaves (the leaves too when the tree saves
    all rows), None no level.
force_sensitivity_recalc: the deepest level, counted from the top, whose dirty nodes
    are resampled around the rows that changed: -1 every level, None every level above
    the leaves (the leaves too when the tree saves all rows)."""
_FORCE_DO_NOTHING_HELP = """\
force_do_nothing: true to only mark the nodes dirty, for a later `update_dirty`."""
_FORCE_LEVEL_ERRORS_HELP = """\
TypeError: a force level that is not an int or None.
RuntimeError: a force level deeper than the tree ("No resampling below leaf level")."""
_SAMPLE_INDICES_HELP = "indices: the sample indices."
_NO_LIVE_SAMPLE_ERROR_HELP = "ValueError: an index the tree holds no live sample for."
_TOP_LEVEL_HELP = "level: the level, counted from the top (0 the top)."
_LEVEL_RANGE_ERROR_HELP = "ValueError: `level` is negative or below the leaves."
_N_FEATURES_OUT_HELP = "n_features_out: the features a row will have; the data manager's when None."
_CHUNK_CORESET_HELP = "coreset: the chunk's coreset; the chunk node's first one when None."
_CHUNK_VALIDATION_ROWS_HELP = """\
random_sample_indexes: the chunk's rows kept for validation, stored beside the
    coreset's."""
_WITH_BUFFER_HELP = "with_buffer: add the buffer node, when there is one, at the end."
_INCLUDE_EMPTY_HELP = """\
include_empty: keep empty leaves (and the slots of leaves still being built)."""
_PLOT_PATH_HELP = "path: a local or cloud directory; None to draw without saving."
_PLOT_NAME_HELP = """name: the file's name (".png" is added); by default the time and the tree."""
_ALLOW_PICKLE_HELP = """\
allow_pickle: true to leave arrays as arrays, false to write them as plain lists (for a
    text form)."""

_SHARED_HELP = {
    "datasets": _DATASETS_HELP,
    "build n_jobs": _BUILD_N_JOBS_HELP,
    "force levels": _FORCE_LEVELS_HELP,
    "force do nothing": _FORCE_DO_NOTHING_HELP,
    "force level errors": _FORCE_LEVEL_ERRORS_HELP,
    "sample indices": _SAMPLE_INDICES_HELP,
    "no live sample error": _NO_LIVE_SAMPLE_ERROR_HELP,
    "top level": _TOP_LEVEL_HELP,
    "level range error": _LEVEL_RANGE_ERROR_HELP,
    "n_features_out": _N_FEATURES_OUT_HELP,
    "chunk coreset": _CHUNK_CORESET_HELP,
    "chunk validation rows": _CHUNK_VALIDATION_ROWS_HELP,
    "with_buffer": _WITH_BUFFER_HELP,
    "include_empty": _INCLUDE_EMPTY_HELP,
    "plot path": _PLOT_PATH_HELP,
    "plot name": _PLOT_NAME_HELP,
    "allow_pickle": _ALLOW_PICKLE_HELP,
}


def filled_help(function):
    """Writes the shared help texts into `function`'s help, each in place of a line that
    holds only its marker and indented as that line; an unknown marker is a KeyError, so
    a misspelt one fails at import rather than showing in the help."""
    lines = function.__doc__.splitlines(keepends=True)
    for number, line in enumerate(lines):
        marker = line.strip()
        if marker.startswith("{") and marker.endswith("}"):
            indent = line[:len(line) - len(line.lstrip())]
            ending = line[len(line.rstrip("\r\n")):]
            lines[number] = textwrap.indent(_SHARED_HELP[marker[1:-1]], indent) + ending
    function.__doc__ = "".join(lines)
    return function
