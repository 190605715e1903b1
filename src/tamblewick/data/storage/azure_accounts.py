"""What the Azure storages share: the account a storage connection string names, the
test that a storage URL names that account, and the operations both do alike on URLs."""

import os
from typing import Tuple, Union
from urllib.parse import urlparse

from tamblewick._argcheck import check_arg_type
from tamblewick.data.storage.object_urls import (
    download_replacing,
    join_url,
    parse_storage_url,
)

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


class AzureAccountPaths:
    """URL operations of a storage on `<protocol>://<account>.<service>.<suffix>/<root>/<path>`
    URLs of the configured account (`_service` is the storage's service label), and the
    download that goes through its `is_file` and `read_bytes`."""

    _service = None

    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        if not self.is_file(storage_path):
            raise FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory.")

        def download(target: str) -> None:
            data = self.read_bytes(storage_path).getvalue()
            with open(target, "wb") as f:
                f.write(data)

        return download_replacing(local_path, download)

    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return path.startswith(self.endpoint_protocol)

    def joinpath(self, dir_path: str, path: str) -> str:
        check_arg_type("dir_path", dir_path, str)
        check_arg_type("path", path, str)
        return join_url(dir_path, path)

    def _parse_url(self, path: str) -> Tuple[str, str]:
        check_arg_type("path", path, str)
        path_parts = parse_storage_url(path).path.lstrip("/").split("/", 1)
        return path_parts[0], path_parts[1]

    def _account_url(self, root: str, key: str) -> str:
        return (f"{self.endpoint_protocol}://{self.account_name}.{self._service}."
                f"{self.endpoint_suffix}/{root}/{key}")

    def _process_connection_string(self, connection_string) -> None:
        self.endpoint_protocol, self.endpoint_suffix, self.account_name = (
            parse_connection_string(connection_string)
        )

    def _check_account(self, path: str) -> None:
        # The client serves every URL from the configured account: another account's URL
        # would read, write or delete the wrong data.
        check_account_url(path, self.endpoint_protocol, self.account_name, self._service,
                          self.endpoint_suffix)
