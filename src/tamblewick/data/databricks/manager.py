"""Runs SQL queries on a Databricks warehouse and hands their results on in chunks."""

import numbers
from typing import Iterator, Optional

import pandas as pd

from tamblewick.data.databricks.connection import DatabricksConnection

# Rows fetched per chunk when the caller names no positive row count.
DEFAULT_CHUNK_SIZE = 100_000


class DatabricksQueryManager:
    """Reads the results of queries through one `DatabricksConnection`."""

    def __init__(self, *, connection: DatabricksConnection):
        self.connection = connection

    def get_data(self, query: str, chunk_size: Optional[int] = None) -> Iterator[pd.DataFrame]:
        """Yields the result of `query` as DataFrames of at most `chunk_size` rows.

        The query is the caller's own SQL and runs as given. Nothing connects before the
        first frame is drawn; the cursor and the connection are closed when the last
        frame has been drawn or the stream is closed early. A `chunk_size` of None, 0 or
        below (the build's markers for chunks that follow the input) fetches
        DEFAULT_CHUNK_SIZE rows at a time.
        """
        if chunk_size is not None and (
            isinstance(chunk_size, bool) or not isinstance(chunk_size, numbers.Integral)
        ):
            raise TypeError(
                f"chunk_size must be an integer or None, got {type(chunk_size).__name__}"
            )
        rows_per_chunk = DEFAULT_CHUNK_SIZE
        if chunk_size is not None and chunk_size > 0:
            rows_per_chunk = int(chunk_size)
        return self._chunks(query, rows_per_chunk)

    def _chunks(self, query: str, rows_per_chunk: int) -> Iterator[pd.DataFrame]:
        with self.connection.get_connection() as connection:
            cursor = connection.cursor()
            try:
                cursor.execute(query)
                if cursor.description is None:
                    # A statement without a result set.
                    return
                columns = [column[0] for column in cursor.description]
                while True:
                    rows = cursor.fetchmany(rows_per_chunk)
                    if not rows:
                        return
                    yield pd.DataFrame.from_records(list(rows), columns=columns)
            finally:
                cursor.close()
