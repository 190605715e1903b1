"""Files in Azure Blob Storage containers, addressed by URL."""

import io
import os
from typing import Iterator, List, Tuple, Union

try:
    from azure.storage.blob import BlobClient, BlobServiceClient
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        "The Azure Blob storage needs azure-storage-blob: install it with "
        "`pip install tamblewick[azure]`",
        name=exc.name,
    ) from exc

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.helpers import bytes_to_bytestream
from tamblewick.data.storage.azure_accounts import AzureAccountPaths
from tamblewick.data.storage.object_urls import (
    KeyPrefixDirectories,
    batches,
    client_creation_error,
    copy_segments,
    read_local_copy,
)
from tamblewick.data.storage.storage import Storage, add_docs_to_errors

# The most blobs one batch request of the service deletes.
_DELETE_BATCH = 256


class StorageAzureBlob(AzureAccountPaths, KeyPrefixDirectories, Storage):
    # Blobs of the configured storage account behind
    # "<protocol>://<account>.blob.<suffix>/<container>/<blob name>" URLs; a directory is a
    # name prefix ending with "/", made to exist by an empty marker blob.

    _service = "blob"

    def __init__(self):
        config = TamblewickConfiguration()
        connection_string = config.get_param(name="storage_connection_string", section="azure")
        try:
            self._process_connection_string(connection_string)
            self.client = BlobServiceClient.from_connection_string(connection_string)
        except Exception as e:
            raise client_creation_error("Azure Blob Storage", "Azure Blob Storage", e) from e

    @add_docs_to_errors
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("storage_path", storage_path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        if not local_copy_dir:
            data = self._get_blob(storage_path).download_blob().readall()
            return bytes_to_bytestream(data)
        # Copies of two containers must not meet: the container leads the copy's path.
        container_name, blob_name = self._service_parse(storage_path)
        segments = copy_segments(container_name, blob_name)
        return read_local_copy(self, storage_path, local_copy_dir, segments)

    @add_docs_to_errors
    def dump_bytes(self, data: bytes, path: str) -> None:
        check_arg_type("data", data, bytes)
        check_arg_type("path", path, str)
        self._get_blob(path).upload_blob(data, overwrite=True)

    @add_docs_to_errors
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        blob = self._get_blob(storage_path)
        with open(local_path, "rb") as f:
            blob.upload_blob(f, overwrite=True)
        return storage_path

    @add_docs_to_errors
    def remove_dir(self, dir_path: str) -> None:
        check_arg_type("dir_path", dir_path, str)
        self._remove_directory(dir_path)

    def _blobname_to_azureuri(self, container_name: str, blob_name: str) -> str:
        check_arg_type("container_name", container_name, str)
        check_arg_type("blob_name", blob_name, str)
        return self._account_url(container_name, blob_name)

    @add_docs_to_errors
    def _get_blob(self, path: str) -> BlobClient:
        check_arg_type("path", path, str)
        container_name, blob_name = self._service_parse(path)
        return self.client.get_container_client(container_name).get_blob_client(blob_name)

    def _service_parse(self, path: str) -> Tuple[str, str]:
        self._check_account(path)
        return self._parse_url(path)

    def _key_to_url(self, root: str, key: str) -> str:
        return self._blobname_to_azureuri(root, key)

    def _object_exists(self, container_name: str, blob_name: str) -> bool:
        return self._container(container_name).get_blob_client(blob_name).exists()

    def _root_exists(self, container_name: str) -> bool:
        return self._container(container_name).exists()

    def _has_keys_under(self, container_name: str, prefix: str) -> bool:
        names = self._container(container_name).list_blob_names(
            name_starts_with=prefix, results_per_page=1
        )
        return next(iter(names), None) is not None

    def _keys_under(self, container_name: str, prefix: str) -> Iterator[str]:
        yield from self._container(container_name).list_blob_names(name_starts_with=prefix)

    def _delete_keys(self, container_name: str, blob_names: List[str]) -> None:
        container = self._container(container_name)
        for batch in batches(blob_names, _DELETE_BATCH):
            container.delete_blobs(*batch)

    def _write_marker(self, dir_path: str) -> None:
        self.dump_bytes(b"", dir_path)

    def _container(self, container_name: str):
        return self.client.get_container_client(container_name)
