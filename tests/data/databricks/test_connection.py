import dataclasses
import logging
import sys

import pytest

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.databricks.connection import DatabricksConnection

from .conftest import TOKEN, WORKSPACE, StandInError

MISSING = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'tamblewick-init' to set up your configuration file properly. For more information, "
    "use 'tamblewick-init --help'."
)
NO_CONNECTOR = (
    "databricks-sql-connector package is required. Install it with: pip install "
    "databricks-sql-connector"
)
LOGGER = "tamblewick.data.databricks.connection"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def test_fields_come_from_configuration_unless_given(databricks_config):
    conn = DatabricksConnection()
    assert (conn.catalog, conn.schema, conn.http_path) == (None, None, None)
    assert (conn.api_key, conn.workspace_url) == (TOKEN, WORKSPACE)

    # None counts as omitted; given values win, an empty text included.
    given = DatabricksConnection("cat", None, "", api_key="mine", workspace_url=None)
    assert dataclasses.astuple(given) == ("cat", None, "", "mine", WORKSPACE)


def test_configured_values_arrive_as_text(isolated_config):
    TamblewickConfiguration(
        config_dict={"databricks": {"workspace_url": 42, "api_key": "", "catalog": 1.5}}
    )
    conn = DatabricksConnection()
    # An empty token passes the check: only a missing one fails.
    assert (conn.workspace_url, conn.api_key, conn.catalog) == ("42", "", "1.5")


@pytest.mark.parametrize("present", ["workspace_url", "api_key"])
def test_missing_credential_fails_and_file_stays(isolated_config, present):
    config_file = isolated_config.home / ".tamblewick.config"
    config_file.write_text(f"[databricks]\n{present} = value\nhttp_path = /sql/1\n")
    before = config_file.read_bytes()

    with pytest.raises(ValueError) as error:
        DatabricksConnection()
    assert str(error.value) == MISSING

    both = DatabricksConnection(workspace_url="w", api_key="k")
    assert both.http_path == "/sql/1"
    assert config_file.read_bytes() == before


def test_printable_form_equality_and_no_changes(databricks_config):
    conn = DatabricksConnection(catalog="c")
    assert TOKEN not in repr(conn) and TOKEN not in str(conn)
    assert repr(conn) == (
        f"DatabricksConnection(catalog='c', schema=None, http_path=None, "
        f"workspace_url='{WORKSPACE}')"
    )
    assert conn == DatabricksConnection(catalog="c")
    assert conn != DatabricksConnection(catalog="c", api_key="other")
    with pytest.raises(dataclasses.FrozenInstanceError):
        conn.api_key = "changed"


def test_without_connector_record_is_made_and_connecting_fails(
    databricks_config, monkeypatch, log, request
):
    for name in ("databricks", "databricks.sql", "databricks.sql.exc"):
        monkeypatch.setitem(sys.modules, name, None)  # blocks the import
    conn = DatabricksConnection()

    for _ in range(2):
        with pytest.raises(ImportError) as error:
            with conn.get_connection():
                pass
        assert str(error.value) == NO_CONNECTOR
    assert log.records == []

    # Nothing was kept of the failed loads: once the connector is there, it is used.
    warehouse = request.getfixturevalue("warehouse")
    with conn.get_connection() as connection:
        assert connection is warehouse.connections[0]
    assert conn.dbsql is sys.modules["databricks.sql"]
    assert conn._dbsql_error is StandInError


@pytest.mark.parametrize(
    "field_path, argument, expected",
    [(None, None, None), ("/sql/field", None, "/sql/field"),
     ("/sql/field", "/sql/arg", "/sql/arg"), ("/sql/field", "", "")],
)
def test_connect_arguments(databricks_config, warehouse, field_path, argument, expected):
    conn = DatabricksConnection(catalog="cat", schema="sch", http_path=field_path)
    with conn.get_connection(argument) as connection:
        assert not connection.closed
    assert connection.closed
    assert connection.kwargs == {
        "server_hostname": WORKSPACE, "http_path": expected, "access_token": TOKEN,
        "catalog": "cat", "schema": "sch",
    }


def test_connect_error_is_logged_without_token_and_raised(databricks_config, warehouse, log):
    failure = StandInError(f"bad token {TOKEN}")
    warehouse.connect_error = failure
    with pytest.raises(StandInError) as error:
        with DatabricksConnection().get_connection():
            pytest.fail("the block must not run")
    assert error.value is failure
    assert [(r.levelno, r.getMessage()) for r in log.records] == [
        (logging.ERROR, "Error connecting to Databricks: bad token ***")
    ]

    log.clear()
    warehouse.connect_error = RuntimeError("not the connector's")
    with pytest.raises(RuntimeError):
        with DatabricksConnection().get_connection():
            pass
    assert log.records == []


@pytest.mark.parametrize("block_error", [None, KeyError("inside")])
def test_close_error_is_a_warning(databricks_config, warehouse, log, block_error):
    warehouse.close_error = StandInError(f"closing with {TOKEN}")
    conn = DatabricksConnection()
    if block_error is None:
        with conn.get_connection():
            pass
    else:
        with pytest.raises(KeyError) as error:
            with conn.get_connection():
                raise block_error
        assert error.value is block_error
    assert warehouse.connections[0].closed
    [record] = log.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "Error closing Databricks connection: closing with ***"
    assert all(TOKEN not in r.getMessage() for r in log.records)


def test_block_error_closes_and_passes_other_close_errors(databricks_config, warehouse, log):
    conn = DatabricksConnection()
    failure = ValueError("inside")
    with pytest.raises(ValueError) as error:
        with conn.get_connection():
            raise failure
    assert error.value is failure
    assert warehouse.connections[0].closed

    warehouse.close_error = OSError("socket")
    with pytest.raises(OSError):
        with conn.get_connection():
            pass
    assert log.records == []
