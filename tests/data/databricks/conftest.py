"""A stand-in for the Databricks SQL connector's DB-API surface: no warehouse can be
reached from the tests, so `databricks.sql` and `databricks.sql.exc` are replaced by small
modules that serve a table held in memory and record what they were asked."""

import sys
import types

import pytest

TOKEN = "dapi-0123456789abcdef"
WORKSPACE = "adb-42.azuredatabricks.net"


class StandInError(Exception):
    """The connector's base error class."""


class Cursor:
    def __init__(self, warehouse):
        self.warehouse = warehouse
        self.description = None
        self.closed = False
        self._rows = []

    def execute(self, query):
        self.warehouse.queries.append(query)
        if self.warehouse.execute_error is not None:
            raise self.warehouse.execute_error
        if self.warehouse.columns is not None:
            self.description = [(name, "string", None, None, None, None, None)
                                for name in self.warehouse.columns]
        self._rows = list(self.warehouse.rows)

    def fetchmany(self, size):
        self.warehouse.fetch_sizes.append(size)
        batch, self._rows = self._rows[:size], self._rows[size:]
        return batch

    def close(self):
        self.closed = True


class Connection:
    def __init__(self, warehouse, kwargs):
        self.warehouse = warehouse
        self.kwargs = kwargs
        self.cursors = []
        self.closed = False

    def cursor(self):
        cursor = Cursor(self.warehouse)
        self.cursors.append(cursor)
        return cursor

    def close(self):
        self.closed = True
        if self.warehouse.close_error is not None:
            raise self.warehouse.close_error


class Warehouse:
    """What the stand-in connector serves, and the record of the calls it got."""

    def __init__(self):
        self.columns = None
        self.rows = []
        self.connect_error = None
        self.execute_error = None
        self.close_error = None
        self.connections = []
        self.queries = []
        self.fetch_sizes = []

    def connect(self, **kwargs):
        if self.connect_error is not None:
            raise self.connect_error
        connection = Connection(self, kwargs)
        self.connections.append(connection)
        return connection


@pytest.fixture
def warehouse(monkeypatch):
    warehouse = Warehouse()
    package = types.ModuleType("databricks")
    sql = types.ModuleType("databricks.sql")
    exc = types.ModuleType("databricks.sql.exc")
    exc.Error = StandInError
    sql.connect = warehouse.connect
    sql.exc = exc
    package.sql = sql
    for name, module in (("databricks", package), ("databricks.sql", sql),
                         ("databricks.sql.exc", exc)):
        monkeypatch.setitem(sys.modules, name, module)
    return warehouse


@pytest.fixture
def databricks_config(isolated_config, monkeypatch):
    """Section "databricks" holding only the workspace and the token."""
    monkeypatch.setenv("TAMBLEWICK_DATABRICKS__WORKSPACE_URL", WORKSPACE)
    monkeypatch.setenv("TAMBLEWICK_DATABRICKS__API_KEY", TOKEN)
    return isolated_config
