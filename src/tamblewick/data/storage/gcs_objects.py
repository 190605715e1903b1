"""Objects in Google Cloud Storage buckets, addressed by gs:// URL."""

import io
import os
from typing import Iterator, List, Tuple, Union

try:
    from google.cloud import storage
    from google.cloud.storage.blob import Blob
    from google.oauth2.credentials import Credentials
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        "The GCS storage needs google-cloud-storage and google-auth: install them with "
        "`pip install tamblewick[gcp]`",
        name=exc.name,
    ) from exc

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.helpers import bytes_to_bytestream
from tamblewick.data.storage.object_urls import (
    KeyPrefixDirectories,
    client_creation_error,
    copy_segments,
    download_replacing,
    join_url,
    read_local_copy,
    split_netloc_url,
)
from tamblewick.data.storage.storage import Storage, add_docs_to_errors

_USER_INFO_KEYS = ("quota_project_id", "client_id", "client_secret", "refresh_token")


def _not_a_file(storage_path: str) -> FileNotFoundError:
    return FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory")


def _download_handle(blob: Blob) -> Blob:
    """The blob of this name and generation, downloaded from the address the client
    library forms from the name. The link the service sent along is not used: a service
    that puts a name holding "%" into it unencoded would serve another name, or none."""
    return blob.bucket.blob(blob.name, generation=blob.generation)


class StorageGCP(KeyPrefixDirectories, Storage):
    # Blobs of Google Cloud Storage buckets behind "gs://<bucket>/<blob name>" URLs; a
    # directory is a name prefix ending with "/", made to exist by an empty marker blob.

    def __init__(self):
        config = TamblewickConfiguration()
        user_info = {key: config.get_param(key, "gcp") for key in _USER_INFO_KEYS}
        credentials = Credentials.from_authorized_user_info(user_info)
        try:
            self.client = storage.Client(
                project=user_info["quota_project_id"], credentials=credentials
            )
        except Exception as e:
            raise client_creation_error("GCP storage", "GCP storage", e) from e

    @add_docs_to_errors
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("storage_path", storage_path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        if not local_copy_dir:
            blob = self._get_blob(storage_path)
            if blob is None:
                raise _not_a_file(storage_path)
            return bytes_to_bytestream(_download_handle(blob).download_as_bytes())
        # Copies of two buckets must not meet: the bucket leads the copy's path.
        bucket_name, blob_name = self._parse_url(storage_path)
        segments = copy_segments(bucket_name, blob_name)
        return read_local_copy(self, storage_path, local_copy_dir, segments)

    @add_docs_to_errors
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        self._create_blob(storage_path).upload_from_filename(local_path)
        return storage_path

    @add_docs_to_errors
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        if not self.is_file(storage_path):
            raise _not_a_file(storage_path)

        def download(target: str) -> None:
            blob = self._get_blob(storage_path)
            if blob is None:  # removed since the test
                raise _not_a_file(storage_path)
            _download_handle(blob).download_to_filename(target)

        return download_replacing(local_path, download)

    @add_docs_to_errors
    def dump_bytes(self, data: bytes, storage_path: str) -> None:
        check_arg_type("data", data, bytes)
        check_arg_type("storage_path", storage_path, str)
        self._create_blob(storage_path).upload_from_string(data)

    def joinpath(self, dir_path: str, blob_name: str) -> str:
        check_arg_type("dir_path", dir_path, str)
        check_arg_type("blob_name", blob_name, str)
        return join_url(dir_path, blob_name)

    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return path.startswith("gs://")

    def _parse_url(self, path: str) -> Tuple[str, str]:
        check_arg_type("path", path, str)
        return split_netloc_url(path)

    def _blobname_to_gcpurl(self, blob_name: str, bucket_name: str) -> str:
        check_arg_type("blob_name", blob_name, str)
        check_arg_type("bucket_name", bucket_name, str)
        return "gs://" + bucket_name + "/" + blob_name

    @add_docs_to_errors
    def _create_blob(self, path: str) -> Blob:
        check_arg_type("path", path, str)
        bucket_name, blob_name = self._parse_url(path)
        return self.client.get_bucket(bucket_name).blob(blob_name)

    @add_docs_to_errors
    def _get_blob(self, path: str) -> Blob:
        check_arg_type("path", path, str)
        bucket_name, blob_name = self._parse_url(path)
        return self.client.get_bucket(bucket_name).get_blob(blob_name)

    def _key_to_url(self, root: str, key: str) -> str:
        return self._blobname_to_gcpurl(key, root)

    def _object_exists(self, bucket_name: str, blob_name: str) -> bool:
        return self.client.bucket(bucket_name).blob(blob_name).exists()

    def _root_exists(self, bucket_name: str) -> bool:
        return self.client.bucket(bucket_name).exists()

    def _has_keys_under(self, bucket_name: str, prefix: str) -> bool:
        blobs = self.client.list_blobs(bucket_name, prefix=prefix, max_results=1)
        return next(iter(blobs), None) is not None

    def _keys_under(self, bucket_name: str, prefix: str) -> Iterator[str]:
        for blob in self.client.bucket(bucket_name).list_blobs(prefix=prefix):
            yield blob.name

    def _delete_keys(self, bucket_name: str, blob_names: List[str]) -> None:
        # A blob deleted by someone else since the listing is gone as asked.
        self.client.get_bucket(bucket_name).delete_blobs(blob_names, on_error=lambda blob: None)

    def _write_marker(self, dir_path: str) -> None:
        self.dump_bytes(b"", dir_path)
