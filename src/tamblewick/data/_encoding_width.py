"""The width that one-hot encoding gives a text or category column, checked before a build encodes
anything: a column of many distinct values becomes as many columns, and the cost of the
sensitivities grows with the square of the encoded width (its memory) and its cube (its
time), whatever the number of rows."""

from __future__ import annotations

from typing import Dict, Optional

from tamblewick._memory import available_memory
from tamblewick.utils import user_warning

# A text column is wide when it has more distinct values than a tenth of the rows, or
# than this many, and at least as many as the smallest bound.
MAX_ONE_HOT_VALUES = 1_000
MIN_ONE_HOT_BOUND = 100
ROWS_PER_ONE_HOT_VALUE = 10
# The sensitivities hold about five square matrices of float64 of the encoded width at
# their peak (the Gram matrix, its eigenvectors and the factors made of them), as the
# peak memory of one-hot encoded date columns of 1,000 and 2,000 values shows.
_BYTES_PER_SQUARED_COLUMN = 5 * 8


def one_hot_bound(n_rows: int) -> int:
    """The most distinct values a one-hot encoded column may have for `n_rows` rows
    without a warning."""
    return min(MAX_ONE_HOT_VALUES, max(MIN_ONE_HOT_BOUND, n_rows // ROWS_PER_ONE_HOT_VALUE))


def encoding_memory(width: int) -> int:
    """Bytes that the sensitivities of rows of `width` encoded columns need."""
    return _BYTES_PER_SQUARED_COLUMN * (width + 1) ** 2


def wide_column_message(name, n_values: int, n_rows: int, width: int) -> str:
    return (f"The column {str(name)!r} has {n_values:,} distinct values in {n_rows:,} "
            f"rows: one-hot encoding, the default, makes it {n_values:,} columns, "
            f"{width:,} encoded columns in all, which slows the build and the fit down (a "
            f"column is wide above a tenth of the rows, at least {MIN_ONE_HOT_BOUND:,} and "
            f"at most {MAX_ONE_HOT_VALUES:,} values: {one_hot_bound(n_rows):,} here). Set "
            "\"cat_encoding_method\": \"TE\" (or \"MIXED\") in the data parameters to "
            "encode it as one number column, group its values into fewer, or leave it out "
            "of the features.")


def check_one_hot_widths(values_per_column: Dict[str, int], n_rows: int, n_columns: int,
                         told: set, chunk_rows: Optional[int] = None) -> None:
    """Warns once per wide column (`told` holds the columns already named), and refuses
    with MemoryError, before anything is encoded, rows whose encoded width would not fit
    in memory. A chunk of `chunk_rows` rows (all `n_rows` when None) holds at most that
    many values of a column, which bounds the width each chunk is encoded with."""
    width = n_columns + sum(n - 1 for n in values_per_column.values())
    wide = {name: n for name, n in values_per_column.items() if n > one_hot_bound(n_rows)}
    if not wide:
        return
    in_chunk = n_rows if not chunk_rows else min(n_rows, chunk_rows)
    need = encoding_memory(n_columns + sum(min(n, in_chunk) - 1
                                           for n in values_per_column.values()))
    room = available_memory()
    if room is not None and need > room:
        name, n_values = max(wide.items(), key=lambda item: item[1])
        raise MemoryError(
            wide_column_message(name, n_values, n_rows, width)
            + f" The encoding would need about {need / 2**30:,.1f} GiB of memory, and "
            f"{room / 2**30:,.1f} GiB is available, so the build does not start.")
    for name, n_values in wide.items():
        if name not in told:
            told.add(name)
            user_warning(wide_column_message(name, n_values, n_rows, width))
