"""Files on Azure file shares, addressed by URL."""

import io
import os
from typing import List, Union

try:
    from azure.storage.fileshare import ShareDirectoryClient, ShareFileClient, ShareServiceClient
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        "The Azure file-share storage needs azure-storage-file-share: install it with "
        "`pip install tamblewick[azure]`",
        name=exc.name,
    ) from exc

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.helpers import bytes_to_bytestream
from tamblewick.data.storage.azure_accounts import AzureAccountPaths
from tamblewick.data.storage.object_urls import (
    ObjectStorePaths,
    client_creation_error,
    copy_segments,
    read_local_copy,
)
from tamblewick.data.storage.storage import Storage, add_docs_to_errors


class StorageAzureFile(AzureAccountPaths, ObjectStorePaths, Storage):
    # Files and real directories of the configured account's file shares, behind
    # "<protocol>://<account>.file.<suffix>/<share>/<path in the share>" URLs; a share's
    # root is written with its closing "/".

    _service = "file"

    def __init__(self) -> None:
        config = TamblewickConfiguration()
        connection_string = config.get_param(name="storage_connection_string", section="azure")
        try:
            self._process_connection_string(connection_string)
            self.client = ShareServiceClient.from_connection_string(connection_string)
        except Exception as e:
            raise client_creation_error("Azure File Storage", "Azure File Storage", e) from e

    @add_docs_to_errors
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("storage_path", storage_path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        if not local_copy_dir:
            data = self._get_file(storage_path).download_file().readall()
            return bytes_to_bytestream(data)
        # Refused before the copy's directories are made; the share leads the copy's path,
        # so the same path in two shares has two copies.
        self._check_account(storage_path)
        share_name, file_name = self._parse_url(storage_path)
        segments = copy_segments(share_name, file_name)
        return read_local_copy(self, storage_path, local_copy_dir, segments)

    @add_docs_to_errors
    def dump_bytes(self, data: bytes, path: str) -> None:
        check_arg_type("data", data, bytes)
        check_arg_type("path", path, str)
        self._get_file(path).upload_file(data)

    @add_docs_to_errors
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        file_client = self._get_file(storage_path)
        with open(local_path, "rb") as f:
            file_client.upload_file(f)
        return storage_path

    @add_docs_to_errors
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        check_arg_type("dir_path", dir_path, str)
        if not self.exists(dir_path):
            raise FileNotFoundError(f"Path {dir_path} could not be found")
        if self.is_file(dir_path):
            return [dir_path]
        share_name, _ = self._parse_url(dir_path)
        dir_client = self._get_dir(dir_path)
        paths = []
        if not dir_client.exists():
            # The directory went, or became a file, after the first test.
            file_client = self._get_file(dir_path)
            if file_client.exists():
                paths.append("/".join(file_client.file_path))
        else:
            for entry in list(dir_client.list_directories_and_files()):
                if entry["is_directory"]:
                    if include_dirs:
                        sub = dir_client.get_subdirectory_client(entry["name"])
                        paths.append(sub.directory_path)
                else:
                    paths.append("/".join(dir_client.get_file_client(entry["name"]).file_path))
        urls = (self._filename_to_azureuri(share_name, path) for path in paths)
        return list(dict.fromkeys(urls))

    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        if not path:
            return False
        return self.is_file(path) or self.is_dir(path)

    @add_docs_to_errors
    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return self._get_dir(path).exists()

    @add_docs_to_errors
    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        # A URL ending with "/" names a directory only.
        if not path or path.endswith("/"):
            return False
        return self._get_file(path).exists()

    @add_docs_to_errors
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        if self.exists(dir_path) and not exist_ok:
            raise FileExistsError(f"Path {dir_path} already exists")
        parent = self.parent(dir_path)
        if not parents and not self.exists(parent):
            raise FileNotFoundError(f"Path {parent} doesn't exist")
        # The share's root first, so that each directory is made inside an existing one.
        for ancestor in reversed(self.parents(dir_path)):
            if not self.exists(ancestor):
                self._get_dir(ancestor).create_directory()
        dir_client = self._get_dir(dir_path)
        if not dir_client.exists():
            dir_client.create_directory()

    @add_docs_to_errors
    def remove_dir(self, dir_path: str) -> None:
        check_arg_type("dir_path", dir_path, str)
        self._check_account(dir_path)
        share_name, file_name = self._parse_url(dir_path)
        if not file_name.strip("/"):
            # The service keeps a share's root directory: its content would be deleted
            # and the removal then reported as a failure.
            raise ValueError(f"Path is the root of share {share_name}, which is not removed: "
                             f"{dir_path}")
        if not self.is_dir(dir_path):
            raise ValueError("Path is not a dir: " + dir_path)
        self._delete_tree(self._get_dir(dir_path))

    @add_docs_to_errors
    def _remove_dir_client(self, dir_client: ShareDirectoryClient) -> None:
        self._delete_tree(dir_client)

    def _delete_tree(self, dir_client: ShareDirectoryClient) -> None:
        # Depth-first, the directory last. The listing is read whole first: deleting
        # entries while its pages are fetched could skip some.
        for entry in list(dir_client.list_directories_and_files()):
            if entry["is_directory"]:
                self._remove_dir_client(dir_client.get_subdirectory_client(entry["name"]))
            else:
                dir_client.get_file_client(entry["name"]).delete_file()
        dir_client.delete_directory()

    def _filename_to_azureuri(self, share_name: str, file_name: str) -> str:
        check_arg_type("share_name", share_name, str)
        check_arg_type("file_name", file_name, str)
        return self._account_url(share_name, file_name)

    @add_docs_to_errors
    def _get_file(self, path: str) -> ShareFileClient:
        check_arg_type("path", path, str)
        self._check_account(path)
        share_name, file_name = self._parse_url(path)
        return self.client.get_share_client(share_name).get_file_client(file_name)

    @add_docs_to_errors
    def _get_dir(self, path: str) -> ShareDirectoryClient:
        check_arg_type("path", path, str)
        self._check_account(path)
        share_name, dir_name = self._parse_url(path)
        return self.client.get_share_client(share_name).get_directory_client(dir_name)

    def _key_to_url(self, root: str, key: str) -> str:
        return self._filename_to_azureuri(root, key)
