import pandas as pd
import pytest

from tamblewick.data.databricks.connection import DatabricksConnection
from tamblewick.data.databricks.manager import DEFAULT_CHUNK_SIZE, DatabricksQueryManager

from .conftest import StandInError


@pytest.fixture
def manager(databricks_config, warehouse):
    warehouse.columns = ["id", "name"]
    warehouse.rows = [(i, f"n{i}") for i in range(25)]
    return DatabricksQueryManager(connection=DatabricksConnection())


def test_query_result_in_chunks(manager, warehouse):
    query = "SELECT id, name FROM t WHERE name = 'it''s'"
    frames = manager.get_data(query, chunk_size=10)
    assert warehouse.connections == []  # nothing connects before the first draw

    frames = list(frames)
    assert [len(frame) for frame in frames] == [10, 10, 5]
    assert all(list(frame.columns) == ["id", "name"] for frame in frames)
    pd.testing.assert_frame_equal(
        pd.concat(frames, ignore_index=True),
        pd.DataFrame({"id": range(25), "name": [f"n{i}" for i in range(25)]}),
    )
    assert warehouse.queries == [query]
    [connection] = warehouse.connections
    assert connection.closed and connection.cursors[0].closed


def test_early_close_closes_cursor_and_connection(manager, warehouse):
    frames = manager.get_data("SELECT 1", chunk_size=10)
    assert len(next(frames)) == 10
    [connection] = warehouse.connections
    assert not connection.closed
    frames.close()
    assert connection.closed and connection.cursors[0].closed


@pytest.mark.parametrize("chunk_size, fetched", [(None, DEFAULT_CHUNK_SIZE),
                                                  (0, DEFAULT_CHUNK_SIZE),
                                                  (-1, DEFAULT_CHUNK_SIZE), (7, 7)])
def test_rows_per_fetch(manager, warehouse, chunk_size, fetched):
    frames = list(manager.get_data("SELECT 1", chunk_size=chunk_size))
    assert sum(len(frame) for frame in frames) == 25
    assert set(warehouse.fetch_sizes) == {fetched}


@pytest.mark.parametrize("chunk_size", [2.5, "10", True])
def test_chunk_size_must_be_an_integer(manager, warehouse, chunk_size):
    with pytest.raises(TypeError, match="chunk_size must be an integer or None"):
        manager.get_data("SELECT 1", chunk_size=chunk_size)
    assert warehouse.connections == []


def test_failed_query_closes_cursor_and_connection(manager, warehouse):
    warehouse.execute_error = StandInError("syntax")
    with pytest.raises(StandInError):
        next(manager.get_data("SELEC 1"))
    [connection] = warehouse.connections
    assert connection.closed and connection.cursors[0].closed


def test_statement_without_result_set_yields_nothing(manager, warehouse):
    warehouse.columns = None
    assert list(manager.get_data("CREATE TABLE t (a INT)")) == []
    assert warehouse.connections[0].closed
