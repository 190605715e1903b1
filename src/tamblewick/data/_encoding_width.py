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


def _size_text(n_bytes: float) -> str:
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n_bytes >= size:
            return f"{n_bytes / size:,.1f} {unit}"
    return f"{n_bytes:,.0f} bytes"


def wide_column_message(name, n_values: int, n_rows: int, width: int,
                        chunk_width: Optional[int] = None, in_chunk: Optional[int] = None,
                        date_example=None) -> str:
    """The warning of a wide column: what one-hot encoding makes of it, what that costs
    the sensitivities of a chunk (`chunk_width` encoded columns of `in_chunk` rows), and
    the ways out; for a column of texts shaped like dates (`date_example` one of them),
    that reading it as dates is the way."""
    text = (f"The column {str(name)!r} has {n_values:,} distinct values in {n_rows:,} "
            f"rows: one-hot encoding, the default, makes it {n_values:,} columns, "
            f"{width:,} encoded columns in all, which slows the build and the fit down (a "
            f"column is wide above a tenth of the rows, at least {MIN_ONE_HOT_BOUND:,} and "
            f"at most {MAX_ONE_HOT_VALUES:,} values: {one_hot_bound(n_rows):,} here).")
    if chunk_width is not None and in_chunk is not None:
        without = chunk_width - (min(n_values, in_chunk) - 1)
        text += (f" Each chunk of up to {in_chunk:,} rows is then {chunk_width:,} columns "
                 f"wide, against {without:,} without this column: its sensitivities need "
                 f"about {_size_text(encoding_memory(chunk_width))} of memory (against "
                 f"{_size_text(encoding_memory(without))}), and their time grows with the "
                 "cube of the width.")
    if date_example is not None:
        return text + (
            f" Its values look like dates (such as {str(date_example)!r}): read it as dates "
            "with pd.to_datetime (`pd.read_csv(..., parse_dates=[...])`, or "
            "`reader_kwargs={\"parse_dates\": [...]}` for a file build), and it is one "
            "number column that models can split and weigh; or leave it out of the "
            "features.")
    return text + (
        " Set \"cat_encoding_method\": \"TE\" (or \"MIXED\") in the data parameters to "
        "encode it as one number column, group its values into fewer, or leave it out "
        "of the features (an identifier, a code of every row, tells a model nothing).")


def check_one_hot_widths(values_per_column: Dict[str, int], n_rows: int, n_columns: int,
                         told: set, chunk_rows: Optional[int] = None,
                         dates: Optional[Dict[str, object]] = None) -> None:
    """Warns once per wide column (`told` holds the columns already named), and refuses
    with MemoryError, before anything is encoded, rows whose encoded width would not fit
    in memory. A chunk of `chunk_rows` rows (all `n_rows` when None) holds at most that
    many values of a column, which bounds the width each chunk is encoded with. `dates`
    maps the columns of texts shaped like dates to one of their texts."""
    dates = dates or {}
    width = n_columns + sum(n - 1 for n in values_per_column.values())
    wide = {name: n for name, n in values_per_column.items() if n > one_hot_bound(n_rows)}
    if not wide:
        return
    in_chunk = n_rows if not chunk_rows else min(n_rows, chunk_rows)
    chunk_width = n_columns + sum(min(n, in_chunk) - 1 for n in values_per_column.values())
    need = encoding_memory(chunk_width)
    room = available_memory()
    if room is not None and need > room:
        name, n_values = max(wide.items(), key=lambda item: item[1])
        raise MemoryError(
            wide_column_message(name, n_values, n_rows, width, date_example=dates.get(name))
            + f" The encoding would need about {need / 2**30:,.1f} GiB of memory, and "
            f"{room / 2**30:,.1f} GiB is available, so the build does not start.")
    for name, n_values in wide.items():
        if name not in told:
            told.add(name)
            user_warning(wide_column_message(name, n_values, n_rows, width, chunk_width,
                                             in_chunk, dates.get(name)))
