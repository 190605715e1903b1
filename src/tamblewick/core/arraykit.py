"""Array helpers whose results do not depend on the installed NumPy and pandas releases:
distinct values and rows, membership and selection by sample index, index shifting after
deletions, grouping by label, stacking with a dtype, probability normalisation and
conversion to plain values.

Functions whose behaviour depends on a library release read its ``__version__`` at every
call, so the branch taken always follows the library the host has loaded. The work that
grows with the data (row hashing, membership, lookups by label, shifting, grouping) runs
in the engine; NumPy and pandas calls that define a result are kept as they are.
"""

from __future__ import annotations

import warnings
from typing import Dict, Iterable, Literal, Tuple, Union, overload

import numpy as np
import pandas as pd
from packaging.version import Version

from tamblewick import _bridge, _engine

__all__ = [
    "to_plain",
    "unique",
    "pd_factorize",
    "unique_1d_pd",
    "unique_2d_hash",
    "check_same_length",
    "argisin",
    "isin_select",
    "expand_and_select",
    "setdiff1d",
    "intersect1d",
    "reindex_after_delete",
    "delete_and_shift",
    "shift_indexes",
    "group_by_label",
    "check_random_state",
    "filter_missing_and_inf",
    "np_hstack",
    "np_concatenate",
    "normalize_probs",
]

_kernels = _engine.arrays


def _pandas_older_than(release: str) -> bool:
    return Version(pd.__version__) < Version(release)


def _numpy_older_than(release: str) -> bool:
    return Version(np.__version__) < Version(release)


# ---------------------------------------------------------------------------------------
# Conversions for the engine's integer kernels.

def _int64_labels(x) -> np.ndarray | None:
    """x as a C-contiguous int64 array when its values are integers that int64 holds
    exactly (an empty array of any numeric dtype qualifies: it holds no value); else
    None, and the caller takes the general NumPy or pandas path."""
    arr = np.asarray(x)
    kind = arr.dtype.kind
    if (kind in "iu" and np.can_cast(arr.dtype, np.int64)) or (arr.size == 0 and kind in "biuf"):
        return np.ascontiguousarray(arr, dtype=np.int64)
    return None


def _shift_dtype(*arrays: np.ndarray) -> type:
    """The kernel type of position arithmetic: int64 for integer positions, else float64."""
    if all(_int64_labels(a) is not None for a in arrays):
        return np.int64
    return np.float64


def _flat(x: np.ndarray, dtype) -> np.ndarray:
    return np.ascontiguousarray(x, dtype=dtype).reshape(-1)


# ---------------------------------------------------------------------------------------
# Distinct values and factorisation.

def unique(X, return_counts: bool = False, return_index: bool = False,
           return_inverse: bool = False):
    """Distinct values of one-dimensional data. With no flag: the distinct values in order
    of first appearance. Otherwise a tuple: the sorted distinct values, then the first
    indexes, the inverse and the counts, each when asked for. A missing value is one
    distinct value of its own."""
    if not (return_inverse or return_index or return_counts):
        return pd.unique(X)
    if _pandas_older_than("1.1.2"):
        return unique_1d_pd(X, return_inverse=return_inverse, return_index=return_index,
                            return_counts=return_counts)
    inv, uniq = pd_factorize(X)
    res = (uniq,)
    if return_index:
        # Walking the input backwards, the write that remains for each value is the one
        # of its first occurrence.
        idx = np.zeros(len(uniq), dtype=int)
        idx[inv[::-1]] = np.arange(len(inv) - 1, -1, -1)
        res += (idx,)
    if return_inverse:
        res += (inv,)
    if return_counts:
        res += (np.bincount(inv),)
    return res


def pd_factorize(a):
    """pandas' factorisation with sorted distinct values, keeping a missing value as a
    value of its own, under the keyword that the installed pandas understands."""
    if not _pandas_older_than("2"):
        return pd.factorize(a, True, use_na_sentinel=None)
    return pd.factorize(a, True, na_sentinel=None)


def _lookup_by_label(series: pd.Series, labels):
    if _pandas_older_than("2.0"):
        return series.loc[labels]
    return series[labels]


def unique_1d_pd(a, return_inverse: bool = False, return_index: bool = False,
                 return_counts: bool = False):
    """Distinct values through a categorical Series, for pandas releases whose
    factorisation cannot keep missing values; there a missing value is neither a distinct
    value nor counted, and its inverse code is -1."""
    a = np.asarray(a)
    if a.dtype == bool:
        return np.unique(a, return_index=return_index, return_inverse=return_inverse,
                         return_counts=return_counts)
    s = pd.Series(a).astype("category")
    uniq = s.cat.categories
    res = (np.asarray(uniq),)
    if return_index:
        first_appearances = s[~s.duplicated()]
        fp_rev = pd.Series(first_appearances.index, index=first_appearances.values)
        res += (np.asarray(_lookup_by_label(fp_rev, uniq).values),)
    if return_inverse:
        res += (s.cat.codes.values,)
    if return_counts:
        res += (np.asarray(_lookup_by_label(s.value_counts(), uniq).values),)
    return res[0] if len(res) == 1 else res


def _row_keys_source(a: np.ndarray) -> np.ndarray:
    """The array whose row bytes identify the rows of a. Object arrays hold references,
    whose bytes say nothing about the values: their values are factorised per column and
    the codes stand in for them."""
    if not a.dtype.hasobject:
        return np.ascontiguousarray(a)
    cols = a.reshape(len(a), int(np.prod(a.shape[1:], dtype=np.int64)))
    codes = np.empty(cols.shape, dtype=np.int64)
    for j in range(cols.shape[1]):
        codes[:, j] = pd.factorize(cols[:, j])[0]
    return codes


def unique_2d_hash(a: np.ndarray, return_inverse: bool = False, return_index: bool = False,
                   return_counts: bool = False) -> tuple:
    """Distinct rows of an array (elements, for a one-dimensional one), always as a tuple:
    the distinct rows ordered by the 64-bit hash key of their bytes, then the first
    indexes, the inverse and the counts, each when asked for. Rows that share a key but
    differ in their bytes stay apart."""
    if a.ndim == 0:
        raise TypeError("iteration over a 0-d array")
    src = _row_keys_source(a)
    n_rows = src.shape[0]
    row_bytes = src.itemsize * int(np.prod(src.shape[1:], dtype=np.int64))
    first, inverse, counts = _kernels.distinct_rows(src.reshape(-1).view(np.uint8), n_rows,
                                                    row_bytes)
    res = (a[first],)
    if return_index:
        res += (first,)
    if return_inverse:
        res += (inverse,)
    if return_counts:
        res += (counts,)
    return res


# ---------------------------------------------------------------------------------------
# Membership tests and selection by label.

def check_same_length(*arrays, allow_None: bool = True) -> None:
    """Raises ValueError unless every member that is not None has the length of the first
    such member (None members are refused unless allow_None)."""
    if len(arrays) == 0:
        raise ValueError("At least one array required as input")
    if len(arrays) == 1:
        return None
    length = None
    for a in arrays:
        if a is None:
            if not allow_None:
                raise ValueError("Found array that is None")
            continue
        if length is None:
            length = len(a)
        elif len(a) != length:
            raise ValueError(f"Arrays must have the same length. {len(a)} != {length}")
    return None


def argisin(element, test_elements, assume_unique: bool = True,
            invert: bool = False) -> np.ndarray:
    """Ascending positions of the elements whose value occurs in test_elements (does not
    occur, with invert)."""
    e, t = _int64_labels(element), _int64_labels(test_elements)
    if e is not None and t is not None and e.ndim == 1:
        # Exact membership whether or not the inputs repeat values.
        return _kernels.isin_positions(e, t.reshape(-1), bool(invert))
    mask = np.isin(element, test_elements, assume_unique=assume_unique, invert=invert)
    return np.argwhere(mask).ravel()


_ENGINE_ISIN_KWARGS = frozenset({"assume_unique", "invert"})


def _rows_in(idxs: np.ndarray, test_idxs: np.ndarray, isin_kwargs: dict):
    if idxs.dtype.hasobject or test_idxs.dtype.hasobject:
        unique_idxs = set(test_idxs)
        return np.array([i in unique_idxs for i in idxs], dtype=bool)
    e, t = _int64_labels(idxs), _int64_labels(test_idxs)
    if e is not None and t is not None and e.ndim == 1 and _ENGINE_ISIN_KWARGS.issuperset(
            isin_kwargs):
        invert = bool(isin_kwargs.get("invert", False))
        return _kernels.isin_mask(e, t.reshape(-1), invert).view(bool)
    return np.isin(idxs, test_idxs, **isin_kwargs)


def isin_select(*arrays, idxs, test_idxs, return_index: bool = True, **isin_kwargs):
    """Keeps the rows of the parallel arrays whose label (idxs) occurs in test_idxs. When
    both label arrays have the same count nothing is selected and the arrays come back as
    given. Returns the arrays, and with return_index also the kept labels."""
    idxs = np.asarray(idxs)
    test_idxs = np.asarray(test_idxs)
    check_same_length(*arrays, idxs, allow_None=True)
    if test_idxs.shape[0] == idxs.shape[0]:
        selected = arrays
    else:
        active_idxs = _rows_in(idxs, test_idxs, isin_kwargs)
        selected = [None if a is None else np.asarray(a)[active_idxs] for a in arrays]
        idxs = idxs[active_idxs]
    return (selected, idxs) if return_index else selected


def _integer_labels(x: np.ndarray, name: str) -> np.ndarray:
    labels = _int64_labels(x)
    if labels is None and x.dtype.kind == "u" and np.max(x) <= np.iinfo(np.int64).max:
        # Unsigned indexes (as stored by a data file) are fine while int64 holds them.
        labels = np.ascontiguousarray(x, dtype=np.int64)
    if labels is None:
        raise TypeError(f"{name} must hold integer sample indexes, got dtype {x.dtype}")
    return labels.reshape(-1)


def expand_and_select(*arrays, sel_idxs, orig_idxs=None, sel_in_orig: bool = False) -> list:
    """Rows of the parallel arrays picked by label: orig_idxs labels their rows, sel_idxs
    names the rows wanted, in the wanted order (a label wanted twice gives its row twice).
    Wanted labels absent from orig_idxs are dropped unless sel_in_orig promises there are
    none. Without orig_idxs, sel_idxs are row positions."""
    if len(arrays) == 0:
        raise ValueError("At least one array required as input")
    sel_idxs = np.asarray(sel_idxs)
    if sel_idxs.size == 0:
        return [None if a is None else np.array([], dtype=a.dtype) for a in arrays]
    if orig_idxs is None:
        return [None if a is None else np.asarray(a)[sel_idxs] for a in arrays]
    check_same_length(*arrays, orig_idxs, allow_None=True)
    orig_idxs = np.asarray(orig_idxs)
    if orig_idxs.size == 0:
        return [None if a is None else np.asarray([]) for a in arrays]
    positions = _kernels.select_positions(_integer_labels(orig_idxs, "orig_idxs"),
                                          _integer_labels(sel_idxs, "sel_idxs"),
                                          bool(sel_in_orig))
    return [None if a is None else np.asarray(a)[positions] for a in arrays]


def _set_membership(a, b, assume_unique, keep_duplicates, *, invert: bool) -> np.ndarray:
    a = np.asarray(a)
    b = np.asarray(b)
    ea, eb = _int64_labels(a), _int64_labels(b)
    on_engine = ea is not None and eb is not None
    if keep_duplicates:
        if on_engine and a.ndim == 1 and b.ndim == 1:
            return a[_kernels.isin_mask(ea, eb, invert).view(bool)]
        mask = pd.Series(a).isin(pd.Series(b))
        return a[~mask if invert else mask]
    if on_engine:
        # A difference keeps a's order and repeats when a is promised distinct, as
        # NumPy's does; an intersection is always sorted and distinct.
        distinct_sorted = not (invert and assume_unique)
        values = _kernels.isin_values(ea.reshape(-1), eb.reshape(-1), invert, distinct_sorted)
        dtype = a.dtype if invert else np.result_type(a, b)
        return values.astype(dtype, copy=False)
    if invert:
        return np.setdiff1d(a, b, assume_unique=assume_unique)
    return np.intersect1d(a, b, assume_unique=assume_unique)


def setdiff1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False) -> np.ndarray:
    """Elements of a not in b: NumPy's set difference, or with keep_duplicates the
    elements of a in their order, repeats included."""
    return _set_membership(a, b, assume_unique, keep_duplicates, invert=True)


def intersect1d(a, b, assume_unique: bool = False, keep_duplicates: bool = False) -> np.ndarray:
    """Elements of a also in b: NumPy's set intersection, or with keep_duplicates the
    elements of a in their order, repeats included."""
    return _set_membership(a, b, assume_unique, keep_duplicates, invert=False)


# ---------------------------------------------------------------------------------------
# Index shifting after deletions.

def reindex_after_delete(idxs, idxs_deleted):
    """Lowers, in place, every position by the number of distinct deleted positions at or
    below it, and returns idxs itself."""
    deleted = np.asarray(idxs_deleted)
    dtype = _shift_dtype(idxs, deleted)
    shifted = _kernels.shift_positions(_flat(idxs, dtype), _flat(deleted, dtype),
                                       "down_at_below")
    idxs[...] = shifted.reshape(np.shape(idxs))
    return idxs


def delete_and_shift(idxs, deleted) -> np.ndarray:
    """The distinct positions of idxs that were not deleted, ascending, renumbered to
    address the sequence without the deleted positions."""
    idxs = np.asarray(idxs)
    deleted = np.asarray(deleted)
    dtype = _shift_dtype(idxs, deleted)
    out = _kernels.delete_and_shift(_flat(idxs, dtype), _flat(deleted, dtype))
    return out.astype(idxs.dtype, copy=False)


def shift_indexes(a, b, down: bool = True) -> np.ndarray:
    """A copy of the positions a moved down after the positions b were deleted, or up
    after they were inserted (down false)."""
    a = np.array(a)
    b = np.asarray(b)
    dtype = _shift_dtype(a, b)
    how = "down_below" if down else "up_at_below"
    out = _kernels.shift_positions(_flat(a, dtype), _flat(b, dtype), how)
    return out.astype(a.dtype, copy=False).reshape(a.shape)


# ---------------------------------------------------------------------------------------
# Grouping by label, random state and finite values.

def _is_missing(value) -> bool:
    flag = pd.isna(value)
    return isinstance(flag, (bool, np.bool_)) and bool(flag)


@overload
def group_by_label(a: np.ndarray, labels: np.ndarray,
                   return_idxs: Literal[False] = False) -> Dict: ...


@overload
def group_by_label(a: np.ndarray, labels: np.ndarray,
                   return_idxs: Literal[True]) -> Tuple[Dict, Dict]: ...


def group_by_label(a: np.ndarray, labels: np.ndarray,
                   return_idxs: bool = False) -> Union[Dict, Tuple[Dict, Dict]]:
    """The rows of a split by the parallel labels: a dictionary from each distinct label,
    in order of first occurrence, to the rows where labels equals it; with return_idxs
    also a dictionary from each label to its positions (as NumPy's nonzero gives them)."""
    if len(a) != len(labels):
        raise ValueError("`a` and `labels` must have the same length")
    selections: Dict = {}
    positions: Dict = {} if return_idxs else None
    keys = unique(labels)
    # Hash-based codes in order of first occurrence; missing values get no code and are
    # matched by equality below, which a NaN never satisfies and a None does.
    codes = pd.factorize(labels)[0]
    n_groups = sum(1 for k in keys if not _is_missing(k))
    offsets, order = _kernels.group_positions(np.ascontiguousarray(codes, dtype=np.int64),
                                              n_groups)
    group = 0
    for label in keys:
        if _is_missing(label):
            where = np.nonzero(labels == label)
        else:
            where = (order[offsets[group]:offsets[group + 1]],)
            group += 1
        selections[label] = a[where]
        if return_idxs:
            positions[label] = where
    if return_idxs:
        return selections, positions
    return selections


def check_random_state(random_state: Union[int, np.random.Generator] = None
                       ) -> np.random.Generator:
    """A NumPy Generator from None (fresh entropy), an int seed or a Generator (returned
    as it is)."""
    # Narrower than the engine bridge's rule (a NumPy integer is refused here), with its
    # own error; the resolution itself is the bridge's.
    if random_state is not None and not isinstance(random_state, (int, np.random.Generator)):
        raise ValueError("Random state must be np.random.Generator or int ")
    return _bridge.as_generator(random_state)


def filter_missing_and_inf(a):
    """The elements of a that are neither missing nor infinite, in their order."""
    mask = ~pd.isna(a) & (a != float("inf")) & (a != float("-inf"))
    return a[mask]


# ---------------------------------------------------------------------------------------
# Stacking, probability normalisation and plain values.

def np_hstack(tup, *, dtype=None) -> np.ndarray:
    """NumPy's hstack with a dtype on every NumPy release."""
    if _numpy_older_than("1.24.0"):
        return np.hstack(tup).astype(dtype)
    return np.hstack(tup, dtype=dtype)


def np_concatenate(arrays, axis=None, out=None, *, dtype=None,
                   casting="same_kind") -> np.ndarray:
    """NumPy's concatenate with dtype and casting on every NumPy release; the default axis
    None joins the flattened inputs."""
    if _numpy_older_than("1.20.0"):
        if casting != "same_kind":
            # Callers filter this warning by its message, reported where it is raised.
            warnings.warn(  # noqa: B028
                f"`casting` parameter is not the default: {casting:}. Ignoring it.")
        return np.concatenate(arrays, axis=axis, out=out).astype(dtype)
    return np.concatenate(arrays, axis=axis, out=out, dtype=dtype, casting=casting)


def normalize_probs(p: Iterable) -> np.ndarray:
    """Probabilities proportional to p after replacing infinite entries by a large finite
    value and NaN and zero entries by the dtype's epsilon. A floating NumPy array passed
    in holds the replacements afterwards."""
    p = np.asarray(p)
    if len(p) == 0:
        return np.array([])
    info = np.finfo(p.dtype)
    eps = info.eps
    # Large enough to dominate, small enough that the sum of n of them stays finite.
    p[p == np.inf] = (info.max - 1) / (len(p) * 1.01)
    p[np.isnan(p)] = eps
    p[p == 0] = eps
    return p / np.sum(p)


def to_plain(value):
    """Arrays as lists and NumPy scalars (bools included) as host values, through lists,
    tuples (which become lists) and dictionaries, all new: the form JSON writes.

    `_to_python_obj` below differs on purpose: its callers rely on a dictionary being
    changed in place, tuples staying tuples and NumPy bools kept."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {k: to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    return value


def _to_python_obj(a):
    """NumPy values nested in lists, tuples and dictionaries as plain host values, for
    JSON; a dictionary is converted in place and returned."""
    if isinstance(a, np.ndarray):
        return a.tolist()
    if isinstance(a, list):
        return [_to_python_obj(item) for item in a]
    if isinstance(a, tuple):
        return tuple(_to_python_obj(item) for item in a)
    if isinstance(a, dict):
        for key in list(a.keys()):
            new_key = _to_python_obj(key)
            value = _to_python_obj(a[key])
            a.pop(key)
            a[new_key] = value
        return a
    if isinstance(a, np.integer):
        return int(a)
    if isinstance(a, np.floating):
        return float(a)
    return a
