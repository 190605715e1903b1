"""The arguments of a cleaning-samples query: the `size` and `class_size` it asks for,
checked, keyed by labels of the target's type, and resolved into the counts, the classes
to choose from and the classes kept whole.

Plain functions; `CoresetServiceBase.validate_cleaning_samples_arguments` calls them."""

from __future__ import annotations

from typing import Any, Dict, Optional, Union

import numpy as np

from tamblewick._parameters import CLASS_SIZE, CLEANING_SIZE


def check_cleaning_arguments(is_classification: bool, size: Optional[int],
                             class_size: Optional[Dict[Any, Union[int, str]]]) -> None:
    """Refuses a `size` or `class_size` that no cleaning query can take."""
    CLEANING_SIZE.check_kind("size", size)
    CLASS_SIZE.check_kind("class_size", class_size)
    CLEANING_SIZE.check_value("size", size)
    if size is None:
        if not is_classification:
            raise ValueError("`size` must be provided.")
        if not class_size:
            raise ValueError("Either `class_size` or `size` must be provided.")
    CLASS_SIZE.check_value("class_size", class_size)


def cast_class_size_keys(class_size: dict, target_dtype, y_mixed_types: bool) -> dict:
    """`class_size` keyed by labels of the target's type (text labels of an integer
    target become integers), so that they name the stored classes."""
    keys = np.array(list(class_size))
    if target_dtype is None or y_mixed_types:
        return class_size
    target_dtype = np.dtype(target_dtype)
    if target_dtype.kind == keys.dtype.kind:
        return class_size
    try:
        converted = list(keys.astype(target_dtype))
    except Exception as exc:
        raise ValueError(
            f"Cannot convert `class_size` keys. Expected {target_dtype.name} got "
            f"{keys.dtype.name} instead."
        ) from exc
    return dict(zip(converted, class_size.values()))


def resolve_class_sizes(is_classification: bool, size: Optional[int],
                        class_size: Optional[dict]) -> tuple:
    """(size, class sizes without the "all" and "any" entries, the classes to choose
    from or None, the classes kept whole or None) of checked arguments."""
    classes = None
    sample_all = None
    if class_size and any(v == "any" for v in class_size.values()):
        classes = list(class_size)
        class_size = {k: v for k, v in class_size.items() if v != "any"}
    if class_size and any(v == "all" for v in class_size.values()):
        sample_all = [k for k, v in class_size.items() if v == "all"]
        class_size = {k: v for k, v in class_size.items() if v != "all"}
    if not size and not class_size and sample_all:
        classes = sample_all
    if (class_size or sample_all or classes) and not is_classification:
        raise ValueError("`class_size and sample_all can only be used in classification tasks")
    return size, class_size, classes, sample_all
