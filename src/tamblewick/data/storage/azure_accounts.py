"""What the Azure storages share: the account a storage connection string names, and the
test that a storage URL names that account."""

from typing import Tuple
from urllib.parse import urlparse

# Host-name suffix of the public cloud's storage endpoints, used when a connection string
# names none.
PUBLIC_ENDPOINT_SUFFIX = "core.windows.net"

NO_ACCOUNT_MESSAGE = (
    "Storage connection string doesn't contain account name. Please check the storage "
    "connection string in tamblewick config or use tamblewick.cli to reconfigure the storage "
    "connection string."
)


def parse_connection_string(connection_string: str) -> Tuple[str, str, str]:
    """(endpoint protocol, endpoint suffix, account name) of a storage connection string.

    Fields are `key=value` pieces between ";"; a later field replaces an earlier one of the
    same key, and a value is cut at its first "=" (the credentials fields, which may hold
    "=", are the client's to read). Empty pieces are skipped: standard strings end with ";".
    Raises ValueError when the string names no account.
    """
    fields = {}
    for piece in connection_string.split(";"):
        if not piece:
            continue
        parts = piece.split("=")
        fields[parts[0]] = parts[1]
    # "DefaultEndpointsProtocol" is the standard name; the singular one is accepted too.
    protocol = fields.get(
        "DefaultEndpointsProtocol", fields.get("DefaultEndpointProtocol", "https")
    )
    suffix = fields.get("EndpointSuffix", PUBLIC_ENDPOINT_SUFFIX)
    account_name = fields.get("AccountName")
    if not account_name:
        raise ValueError(NO_ACCOUNT_MESSAGE)
    return protocol, suffix, account_name


def check_account_url(path: str, protocol: str, account_name: str, service: str,
                      suffix: str) -> None:
    """Refuse a URL whose scheme and host are not the configured account's endpoint for
    `service` ("blob", "file"): the client would serve it from the configured account."""
    parsed = urlparse(path)
    host = f"{account_name}.{service}.{suffix}"
    if parsed.scheme.lower() != protocol.lower() or parsed.netloc.lower() != host.lower():
        raise ValueError(
            f"URL {path} names the endpoint {parsed.scheme}://{parsed.netloc}, not the "
            f"configured account's {protocol}://{host}"
        )
