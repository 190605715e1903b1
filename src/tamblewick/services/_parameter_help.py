"""The help text of every constructor parameter of the services, kept once and
assembled into each service's class docstring, so that a parameter reads the same in
every service that takes it."""

from __future__ import annotations

import inspect
import textwrap

from tamblewick._parameters import CHUNK_SAMPLE_RATIO, CHUNK_SIZE, CHUNK_SIZE_MAPPING_HELP, N_JOBS

PARAMETER_HELP = {
    "data_manager": (
        "a data-manager instance that stores the samples locally; None makes one of "
        "the configured \"default_data_manager\" (\"hdf5\" or \"sqlite\"), else of the "
        "service's own kind, in the service's cache directory."),
    "data_params": (
        "what the columns of the data are (features, target, index, categorical "
        "features, properties, sequence column) and whether the original rows are "
        "kept: a `DataParams` or a dictionary of its keywords."),
    "data_tuning_params": (
        "the candidate sampling values (`coreset_size`, `deterministic_size`, "
        "`det_weights_behaviour` and, for classification, `class_size` and "
        "`class_weight`), each a list of candidates, and for classification the "
        "`sample_all` classes shared by every tree: a `DataTuningParams` or a "
        "dictionary of its keywords. One tree is built for every combination of one "
        "candidate per list; tree 0 takes the first of each."),
    "n_instances": (
        "the number of rows that the builds will bring, an estimate being enough. "
        "With it a chunk is a tenth of them (at least 1000 rows) within what fits in "
        "memory; it is the one sizing input never deduced from the data."),
    "max_memory_gb": (
        "the most memory, in GB, that a chunk may take; without it, the memory "
        "available when the tree is sized. Only 80% of either is used."),
    "n_classes": (
        "the number of classes; deduced from the data when not given (from the first "
        "file when several files are given)."),
    "optimized_for": (
        "the one goal the trees are built for: \"training\" (coresets to train models "
        "on) or \"cleaning\" (samples to inspect for cleaning), given as a text or as "
        "a list holding that one goal; anything else raises ValueError."),
    "chunk_size": CHUNK_SIZE.help,
    "chunk_by": (
        "a function of a row, a column label or a list of labels whose value splits "
        "the rows into leaves, one per value; `chunk_size` is then ignored."),
    "coreset_params": (
        "parameters of the coreset algorithm: a coreset-parameter record or a "
        "dictionary of its keywords (\"algorithm\", \"dtype\", \"class_weight\" for "
        "classification, \"random_state\", an int seed that makes builds repeatable, "
        "and the algorithm's own)."),
    "working_directory": (
        "a local directory for intermediate data; None takes the configured one, "
        "else the current directory."),
    "cache_dir": (
        "where the data manager keeps the samples; for internal use when a saved "
        "service is loaded."),
    "node_train_function": (
        "a function of (X, y, w) and the keywords of `node_train_function_params` "
        "that trains a model on the coreset of each tree node as the tree is built; "
        "a failure leaves its message on the node instead of stopping the build."),
    "node_train_function_params": "keyword arguments for `node_train_function`.",
    "node_metadata_func": (
        "a function of the node's rows as (indices, X, y), the indices of its coreset "
        "and its children's metadata (None at a leaf), whose result is stored on the "
        "node as user metadata."),
    "chunk_sample_ratio": CHUNK_SAMPLE_RATIO.help,
    "model_cls": (
        "the scikit-learn compatible model class trained on the coreset when `fit` "
        "or a validation method gets no model instance; None keeps the service's "
        "default, {model_default}."),
    "build_w_estimation": (
        "build the training tree with sensitivity estimation switched on (and the "
        "categorical features one-hot encoded), so that estimators of new rows can "
        "be taken from its nodes."),
    "coreset_size": (
        "the number of rows to draw (an int), a share of the rows (a float in (0, "
        "1]) or, for classification, rows per class (a dictionary)."),
    "sample_all": (
        "classes all of whose samples are kept in the coreset (classification)."),
}


def _entry(name: str, text: str) -> str:
    return textwrap.fill(f"{name}: {text}", width=88, initial_indent="    ",
                         subsequent_indent="        ")


def booster_default(kind: str) -> str:
    """The help of the decision-tree services' default model, chosen per construction
    from the libraries installed (kind "Classifier" or "Regressor")."""
    return (f"the first of `XGB{kind}`, `LGBM{kind}` and `CatBoost{kind}` whose "
            f"library is installed, else scikit-learn's `GradientBoosting{kind}`")


def _model_default(cls) -> str:
    if getattr(cls, "_model_default_help", None):
        return cls._model_default_help
    model_cls = cls.__dict__.get("model_cls") or getattr(cls, "model_cls", None)
    return f"`{model_cls.__name__}`" if isinstance(model_cls, type) else "none"


def _help_of(cls, name: str) -> str:
    text = PARAMETER_HELP[name].format(model_default=_model_default(cls))
    if name == "chunk_size" and _takes_a_mapping(cls, name):
        text += " " + CHUNK_SIZE_MAPPING_HELP
    return text


def _takes_a_mapping(cls, name: str) -> bool:
    # The annotation is what the constructor's checks take (a text under postponed
    # evaluation): only a constructor annotated with dict takes a mapping.
    annotation = inspect.signature(cls.__init__).parameters[name].annotation
    return "dict" in str(annotation)


def document_parameters(cls):
    """Class decorator: `cls`'s docstring followed by a "Parameters:" section that
    lists its constructor's keywords in their order, each with its one help text; the
    texts of `cls._parameter_notes` replace those of the parameters it treats its own
    way."""
    notes = getattr(cls, "_parameter_notes", {})
    names = [p.name for p in inspect.signature(cls.__init__).parameters.values()
             if p.kind is p.KEYWORD_ONLY]
    missing = [name for name in names if name not in PARAMETER_HELP and name not in notes]
    if missing:
        raise TypeError(f"{cls.__name__}: no help text for {missing}")
    lines = [_entry(name, notes.get(name) or _help_of(cls, name)) for name in names]
    if lines:
        summary = inspect.cleandoc(cls.__doc__ or "")
        cls.__doc__ = (summary + "\n\n" if summary else "") + GUIDE_POINTER + "\n\n" \
            + "Parameters:\n" + "\n".join(lines) + "\n"
    return cls


# Where help() of a service sends a reader for the tasks, step by step.
GUIDE_POINTER = ("The user guide, docs/README.md of the source repository, shows the\n"
                 "everyday tasks step by step, with examples that run as they stand.")


def with_parameter_help(doc: str, help_text: str, before: str = None) -> str:
    """`doc` with the help of one more parameter: placed ahead of the entry of the
    parameter `before`, else at the end of the parameter list. `help_text` is indented
    as the entries of `doc` are."""
    if before is not None:
        marker = f"\n            {before}:"
        at = doc.index(marker)
        return doc[:at] + help_text + doc[at:]
    head, sep, tail = doc.partition("\n\n        Returns:")
    return head + help_text + sep + tail


# The line of an operation's help that `with_n_jobs_help` fills.
N_JOBS_MARKER = "{n_jobs}"


def with_n_jobs_help(doc: str, what: str) -> str:
    """`doc` with the entry of `n_jobs`, "the number of parallel `what`" followed by the
    one meaning of every n_jobs (N_JOBS.help), in place of the line that holds only
    N_JOBS_MARKER and indented as that line, wrapped as the other entries are."""
    lines = doc.splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.strip() == N_JOBS_MARKER)
    indent = lines[at][:len(lines[at]) - len(lines[at].lstrip())]
    lines[at] = textwrap.fill(f"n_jobs: the number of parallel {what}: {N_JOBS.help}.",
                              width=88, initial_indent=indent,
                              subsequent_indent=indent + "    ") + "\n"
    return "".join(lines)


def n_jobs_documented(what: str):
    """The decorated operation with its help's `n_jobs` entry filled by
    `with_n_jobs_help`."""
    def fill(function):
        function.__doc__ = with_n_jobs_help(function.__doc__, what)
        return function

    return fill
