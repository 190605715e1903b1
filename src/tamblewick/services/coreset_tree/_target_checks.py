"""What a tree service's build tells of a target of the wrong kind for its model family,
before the coreset code meets it: a regression service refuses a text target, naming
the column, and a classification service warns of a target that looks continuous."""

from __future__ import annotations

from typing import Iterator, Optional

import numpy as np

from tamblewick.utils import user_warning


def _column(target_col: Optional[str]) -> str:
    return "The target" if target_col is None else f"The target column {target_col!r}"


def _first_text(y: np.ndarray):
    """The first value of `y` that is not a number, or None."""
    for value in y.ravel():
        if isinstance(value, (str, bytes)):
            try:
                float(value)
            except ValueError:
                return value
    return None


def refuse_text_target(y, target_col: Optional[str], service: str) -> None:
    y = np.asarray(y)
    if y.dtype.kind not in "OUS":
        return
    text = _first_text(y)
    if text is not None:
        raise ValueError(
            f"{_column(target_col)} holds text ({text!r}), and {service} is a regression "
            "service: it needs a numeric target. Give a column of numbers as the target, "
            "or use a classification service (CoresetTreeServiceDTC, "
            "CoresetTreeServiceLG) for labels.")


def warn_of_continuous_target(y, target_col: Optional[str], service: str) -> None:
    """One warning when the classes of a classification build look like the values of
    a continuous target: fractional numbers, most of them distinct."""
    y = np.asarray(y)
    if y.dtype.kind != "f":
        return
    values = y[np.isfinite(y)]
    if values.size == 0 or np.all(values == np.round(values)):
        return
    n_distinct = len(np.unique(values))
    if n_distinct > 2 and n_distinct > values.size / 2:
        user_warning(
            f"{_column(target_col)} looks continuous: {n_distinct} distinct fractional "
            f"values among {values.size} rows, and {service} takes each value as a class. "
            "For a regression target use CoresetTreeServiceDTR (decision trees and "
            "boosters) or CoresetTreeServiceLR (linear regression).")


def checked_targets(datasets, *, is_classification: bool, target_col: Optional[str],
                    service: str) -> Iterator[tuple]:
    """The datasets of a supervised build as they come: a regression service's refused
    at the first one with a text target; a classification service's first one looked
    at for a continuous target."""
    first = True
    for dataset in datasets:
        y = dataset[2]
        if y is not None:
            if not is_classification:
                refuse_text_target(y, target_col, service)
            elif first:
                warn_of_continuous_target(y, target_col, service)
            first = False
        yield dataset
