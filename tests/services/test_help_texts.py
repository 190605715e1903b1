"""Every public class and method of the services has a help text, and each service's
constructor parameters are documented from the one text of each."""

import inspect
import re

import pytest

from tamblewick.services import common
from tamblewick.services._parameter_help import PARAMETER_HELP
from tamblewick.services.coreset import algs
from tamblewick.services.coreset_tree import analytics, dtc, dtr, lg, lr, pca, svd

SERVICES = [
    dtc.CoresetTreeServiceDTC, dtr.CoresetTreeServiceDTR, lg.CoresetTreeServiceLG,
    lr.CoresetTreeServiceLR, pca.CoresetTreeServicePCA, svd.CoresetTreeServiceSVD,
    analytics.CoresetTreeServiceAnalytics, algs.CoresetServiceDTC, algs.CoresetServiceLG,
    algs.CoresetServiceLR, algs.CoresetServicePCA, algs.CoresetServiceSVD,
    algs.CoresetServiceKMeans,
]


def _public_members(cls):
    for name, member in inspect.getmembers(cls):
        if name.startswith("_"):
            continue
        if isinstance(inspect.getattr_static(cls, name), (property, classmethod,
                                                           staticmethod)) \
                or inspect.isfunction(member) or inspect.ismethod(member):
            yield name, inspect.getattr_static(cls, name)


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_every_public_method_has_a_help_text(cls):
    assert (cls.__doc__ or "").strip()
    missing = []
    for name, member in _public_members(cls):
        target = member.__func__ if isinstance(member, (classmethod, staticmethod)) else (
            member.fget if isinstance(member, property) else member)
        if not (getattr(target, "__doc__", None) or "").strip():
            missing.append(name)
    assert missing == []


def test_record_classes_have_help_texts():
    for name in ("CoresetParams", "DataTuningParams", "DataTuningParamsClassification",
                 "PreprocessingParams", "FoldIterator"):
        assert (getattr(common, name).__doc__ or "").strip(), name


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_constructor_parameters_read_the_same_everywhere(cls):
    names = [p.name for p in inspect.signature(cls.__init__).parameters.values()
             if p.kind is p.KEYWORD_ONLY]
    section = cls.__doc__.split("Parameters:\n", 1)[1]
    documented = [line.split(":", 1)[0].strip() for line in section.splitlines()
                  if line.startswith("    ") and not line.startswith("     ")]
    assert documented == names
    notes = getattr(cls, "_parameter_notes", {})
    flat = " ".join(section.split())
    for name in names:
        if name not in notes and "{" not in PARAMETER_HELP[name]:
            assert f"{name}: {PARAMETER_HELP[name]}" in flat


def test_optimized_for_text_says_what_the_check_accepts():
    from tamblewick.core.tree.common import TreeOptimizedFor

    text = PARAMETER_HELP["optimized_for"]
    assert "both" not in text and "one goal" in text
    assert TreeOptimizedFor.check(["cleaning"]) == ["cleaning"]
    with pytest.raises(ValueError):
        TreeOptimizedFor.check(["training", "cleaning"])


@pytest.mark.parametrize("name", ["remove_samples", "update_targets", "update_features",
                                  "filter_out_samples", "update_dirty"])
def test_the_force_levels_are_told_as_the_tree_tells_them(name):
    """The services forward the force levels to the tree unchanged, so their help is the
    tree's own text, word for word."""
    from tamblewick.core.tree.tree import CoresetTree

    def words(method):
        doc = " ".join(method.__doc__.split())
        start = doc.index("force_resample_all:")
        return doc[start:doc.index(" None every level above the leaves", start)]

    assert words(getattr(dtc.CoresetTreeServiceDTC, name)) == words(getattr(CoresetTree, name))


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_help_points_to_the_guide_and_the_hints_resolve(cls):
    import typing

    assert "docs/README.md" in cls.__doc__
    for name, member in _public_members(cls):
        target = member.__func__ if isinstance(member, (classmethod, staticmethod)) else (
            member.fget if isinstance(member, property) else member)
        typing.get_type_hints(target)  # no name left to the type checkers alone
        returned = inspect.signature(target).return_annotation
        assert not (isinstance(returned, str) and returned[:1] in "'\""), (name, returned)


def test_every_n_jobs_is_told_in_the_same_words():
    from tamblewick.common import N_JOBS_HELP

    told = 0
    for cls in SERVICES:
        for name, member in _public_members(cls):
            if callable(member) and "n_jobs" in inspect.signature(member).parameters:
                doc = " ".join(member.__doc__.split())
                referred = re.search(r"n_jobs[\w, ]*: as in `\w+`|parameters are those of `",
                                     doc)
                assert N_JOBS_HELP in doc or referred, (cls, name)
                told += N_JOBS_HELP in doc
    assert told


def test_every_n_jobs_is_checked_by_its_one_rule():
    # A table that named the kinds of n_jobs alone would let 0 or -5 reach the pool.
    from tamblewick._parameters import N_JOBS

    checked = 0
    for cls in SERVICES:
        for name, member in _public_members(cls):
            if callable(member) and "n_jobs" in inspect.signature(member).parameters:
                constraints = getattr(member, "parameter_constraints", {})
                assert constraints.get("n_jobs") is N_JOBS, (cls, name)
                checked += 1
    assert checked
