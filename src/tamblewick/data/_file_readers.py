"""Reading files in parts with readers that have no keyword for it.

pandas reads Parquet, Feather and ORC files whole, but the formats themselves come in
parts (row groups, record batches, stripes), so a build takes them a part at a time
through pyarrow, the library pandas reads them with, and holds one part in memory rather
than the whole file. A reader given as `reader_f` is recognised by identity (pandas' own
function, not a wrapper of it). Keywords that a read in parts does not pass on as pandas
would, and files that pyarrow cannot open in parts, are left to the reader, which reads
them whole.
"""

from __future__ import annotations

from typing import Callable, Iterator, Optional

import pandas as pd

# Bytes a Parquet file is read by.
_READ_BUFFER = 1 << 20


def _parquet_parts(source, columns, rows: int):
    import pyarrow.parquet as pq

    # Column chunks read through a small buffer, not fetched whole (nor the whole file
    # ahead of the reads): a row group's columns are then never all in memory at once.
    parquet = pq.ParquetFile(source, pre_buffer=False, buffer_size=_READ_BUFFER)
    # The index columns pandas stored come with the columns asked for, as pandas reads them.
    return parquet.schema_arrow, parquet.iter_batches(batch_size=rows, columns=columns,
                                                      use_pandas_metadata=True)


def _feather_parts(source, columns, rows: int):
    import pyarrow as pa
    import pyarrow.ipc as ipc

    reader = ipc.open_file(pa.memory_map(source) if isinstance(source, str) else source)
    schema = reader.schema
    if columns is not None:
        missing = set(columns) - set(schema.names)
        if missing:
            raise KeyError(f"No columns {sorted(missing)} in the file")
        # In the file's order, as pandas gives them.
        columns = [name for name in schema.names if name in set(columns)]
        schema = pa.schema([schema.field(c) for c in columns], metadata=schema.metadata)
    parts = (reader.get_batch(i) for i in range(reader.num_record_batches))
    return schema, parts if columns is None else (part.select(columns) for part in parts)


def _orc_parts(source, columns, rows: int):
    import pyarrow.orc as orc

    orc_file = orc.ORCFile(source)
    return orc_file.schema, (orc_file.read_stripe(i, columns=columns)
                             for i in range(orc_file.nstripes))


def _readers():
    """Each reader read in parts: how its file's parts are opened, and the keywords that
    pass on to them (with the values they may take, where not any)."""
    return {
        pd.read_parquet: (_parquet_parts, {"columns": None, "engine": ("auto", "pyarrow")}),
        pd.read_feather: (_feather_parts, {"columns": None}),
        pd.read_orc: (_orc_parts, {"columns": None}),
    }


def _reader_entry(reader_f: Callable):
    return next((entry for reader, entry in _readers().items() if reader_f is reader), None)


def read_in_parts(reader_f: Callable, source, reader_kwargs: dict,
                  rows: int) -> Optional[Iterator[pd.DataFrame]]:
    """The frames of the file at `source` (a path or an open binary file), of about `rows`
    rows where the format lets the reader choose, as `reader_f` gives the whole file,
    one part read at a time. None where `reader_f` is no reader of a format in parts, or
    where its keywords or the file leave it to `reader_f`."""
    entry = _reader_entry(reader_f)
    if entry is None:
        return None
    open_parts, passed_on = entry
    for name, value in reader_kwargs.items():
        allowed = passed_on.get(name, ())
        if name not in passed_on or (allowed is not None and value not in allowed):
            return None
    try:
        import pyarrow as pa

        schema, parts = open_parts(source, reader_kwargs.get("columns"), rows)
    except Exception:  # no pyarrow, or a file it cannot open in parts: the reader's own
        if hasattr(source, "seek"):
            source.seek(0)
        return None
    return _frames(pa, schema, parts)


def _frames(pa, schema, parts) -> Iterator[pd.DataFrame]:
    # A RangeIndex is stored as its bounds only, or not at all: each part gets its own
    # stretch of the index the whole file would have.
    meta = schema.pandas_metadata or {}
    index_columns = meta.get("index_columns", [])
    ranged = not index_columns or (len(index_columns) == 1 and isinstance(
        index_columns[0], dict) and index_columns[0].get("kind") == "range")
    stored = index_columns[0] if ranged and index_columns else {}
    start, step = stored.get("start", 0), stored.get("step", 1)
    for part in parts:
        frame = pa.Table.from_batches([part]).replace_schema_metadata(
            schema.metadata).to_pandas()
        if ranged:
            frame.index = pd.RangeIndex(start, start + step * len(frame), step,
                                        name=stored.get("name"))
            start += step * len(frame)
        yield frame
