"""Settings of one Databricks SQL warehouse and the connection opened for one block."""

import contextlib
import dataclasses
import importlib
import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional

from tamblewick.configuration import TamblewickConfiguration

_SECTION = "databricks"

MISSING_CREDENTIALS_MESSAGE = (
    "Databricks connection requires workspace_url and api_key to be configured. "
    "Please run 'tamblewick-init' to set up your configuration file properly. "
    "For more information, use 'tamblewick-init --help'."
)
CONNECTOR_REQUIRED_MESSAGE = (
    "databricks-sql-connector package is required. "
    "Install it with: pip install databricks-sql-connector"
)

# What stands in a logged text where the access token was.
_MASK = "***"


def _configured(name: str) -> Callable[[], Optional[str]]:
    def lookup() -> Optional[str]:
        return TamblewickConfiguration().get_param_str(name, section=_SECTION)

    return lookup


@dataclass(frozen=True)
class DatabricksConnection:
    """The settings of one Databricks SQL warehouse.

    A record is made from credentials; what the caller does not give (or gives as None)
    is taken from the section "databricks" of the configuration, under the field's name.
    The configuration is only read, never written, and a record cannot be changed once
    it exists. `workspace_url` and `api_key` must be set. The access token `api_key` is
    left out of the printable form and never logged.

    `get_connection` opens a connection for the length of one `with` block; the record
    itself holds no connection.
    """

    catalog: Optional[str] = field(default_factory=_configured("catalog"))
    schema: Optional[str] = field(default_factory=_configured("schema"))
    http_path: Optional[str] = field(default_factory=_configured("http_path"))
    api_key: Optional[str] = field(default_factory=_configured("api_key"), repr=False)
    workspace_url: Optional[str] = field(default_factory=_configured("workspace_url"))

    def __post_init__(self) -> None:
        # The record is frozen for its users; construction and the connector cache are the
        # only writers, through object.__setattr__.
        object.__setattr__(self, "_dbsql", None)
        object.__setattr__(self, "_logger", logging.getLogger(__name__))
        for record_field in dataclasses.fields(self):
            if getattr(self, record_field.name) is not None:
                continue
            if record_field.default_factory is dataclasses.MISSING:
                raise ValueError(
                    "No default value or default factory for field " + record_field.name
                )
            object.__setattr__(self, record_field.name, record_field.default_factory())
        if self.workspace_url is None or self.api_key is None:
            raise ValueError(MISSING_CREDENTIALS_MESSAGE)

    @property
    def dbsql(self) -> Any:
        """The connector module `databricks.sql`, loaded on first use."""
        if self._dbsql is not None:
            return self._dbsql
        try:
            module = importlib.import_module("databricks.sql")
            from databricks.sql.exc import Error
        except ImportError as exc:
            raise ImportError(CONNECTOR_REQUIRED_MESSAGE) from exc
        object.__setattr__(self, "_dbsql_error", Error)
        object.__setattr__(self, "_dbsql", module)
        return module

    @contextlib.contextmanager
    def get_connection(self, http_path: Optional[str] = None) -> Iterator[Any]:
        """Opens a connection to the warehouse for one `with` block and closes it after.

        `http_path`, when given, is used in place of the record's own.
        """
        path = http_path if http_path is not None else self.http_path
        dbsql = self.dbsql
        try:
            connection = dbsql.connect(
                server_hostname=self.workspace_url,
                http_path=path,
                access_token=self.api_key,
                catalog=self.catalog,
                schema=self.schema,
            )
        except self._dbsql_error as error:
            self._logger.error("Error connecting to Databricks: %s", self._masked(error))
            raise
        try:
            yield connection
        finally:
            try:
                connection.close()
            except self._dbsql_error as error:
                self._logger.warning(
                    "Error closing Databricks connection: %s", self._masked(error)
                )

    def _masked(self, error: BaseException) -> str:
        # Connector messages may quote the request, token included; the log must not.
        text = str(error)
        if self.api_key:
            text = text.replace(str(self.api_key), _MASK)
        return text
