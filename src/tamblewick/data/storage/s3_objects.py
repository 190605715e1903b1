"""Objects in Amazon S3 buckets, addressed by s3:// URL."""

import io
import os
import tempfile
from typing import Iterator, List, Tuple, Union

try:
    import boto3
    from botocore.exceptions import ClientError
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        "The S3 storage needs boto3: install it with `pip install tamblewick[aws]`",
        name=exc.name,
    ) from exc

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.storage.object_urls import (
    KeyPrefixDirectories,
    batches,
    client_creation_error,
    copy_segments,
    download_replacing,
    join_url,
    read_local_copy,
    split_netloc_url,
)
from tamblewick.data.storage.storage import Storage, add_docs_to_errors

# S3 deletes at most this many keys in one request.
_DELETE_BATCH = 1000

# Codes with which S3 answers a HEAD request for a key or bucket that is not there.
_NOT_FOUND_CODES = frozenset({"404", "NoSuchKey", "NoSuchBucket", "NotFound"})


def _found(head_request) -> bool:
    """Whether a HEAD request finds what it asks for; other refusals raise."""
    try:
        head_request()
    except ClientError as error:
        if str(error.response.get("Error", {}).get("Code")) in _NOT_FOUND_CODES:
            return False
        raise
    return True


class StorageAWS(KeyPrefixDirectories, Storage):
    # Objects of S3 buckets behind "s3://<bucket>/<key>" URLs; a directory is a key prefix
    # ending with "/", made to exist by an empty marker object under that prefix.

    def __init__(self):
        config = TamblewickConfiguration()
        access_key_id = config.get_param(name="access_key_id", section="aws")
        secret_access_key = config.get_param(name="secret_access_key", section="aws")
        region = config.get_param(name="region", section="aws")
        try:
            self.client = boto3.client(
                "s3",
                aws_access_key_id=access_key_id,
                aws_secret_access_key=secret_access_key,
                region_name=region,
            )
        except Exception as e:
            raise client_creation_error("S3", "AWS S3", e) from e

    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("storage_path", storage_path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        bucket, obj_key = self._parse_url(storage_path)
        # Copies of two buckets must not meet: the bucket leads the copy's path.
        segments = copy_segments(bucket, obj_key)
        if local_copy_dir:
            return read_local_copy(self, storage_path, local_copy_dir, segments)
        with tempfile.TemporaryDirectory() as temporary:
            return read_local_copy(self, storage_path, temporary, segments)

    @add_docs_to_errors
    def dump_bytes(self, data: bytes, storage_path: str) -> str:
        check_arg_type("data", data, bytes)
        check_arg_type("storage_path", storage_path, str)
        bucket, object_key = self._parse_url(storage_path)
        with tempfile.TemporaryFile("wb+") as f:
            f.write(data)
            f.seek(0)
            self.client.upload_fileobj(f, bucket, object_key)
        return storage_path

    @add_docs_to_errors
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        bucket, object_key = self._parse_url(storage_path)
        self.client.upload_file(local_path, bucket, object_key)
        return storage_path

    @add_docs_to_errors
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        if not self.is_file(storage_path):
            raise FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory.")
        bucket, obj_key = self._parse_url(storage_path)
        return download_replacing(
            local_path, lambda target: self.client.download_file(bucket, obj_key, target)
        )

    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return path.startswith("s3://")

    # S3 adds the credentials hint to the errors of `mkdir` itself as well.
    mkdir = add_docs_to_errors(KeyPrefixDirectories.mkdir)

    def joinpath(self, dir_path: str, obj_key: str) -> str:
        check_arg_type("dir_path", dir_path, str)
        check_arg_type("obj_key", obj_key, str)
        return join_url(dir_path, obj_key)

    def _parse_url(self, path: str) -> Tuple[str, str]:
        check_arg_type("path", path, str)
        return split_netloc_url(path)

    def _objkey_to_s3url(self, obj_key: str, bucket_name: str) -> str:
        check_arg_type("obj_key", obj_key, str)
        check_arg_type("bucket_name", bucket_name, str)
        return "s3://" + bucket_name + "/" + obj_key

    def _key_to_url(self, root: str, key: str) -> str:
        return self._objkey_to_s3url(key, root)

    def _object_exists(self, bucket_name: str, obj_key: str) -> bool:
        return _found(lambda: self.client.head_object(Bucket=bucket_name, Key=obj_key))

    def _root_exists(self, bucket_name: str) -> bool:
        return _found(lambda: self.client.head_bucket(Bucket=bucket_name))

    def _has_keys_under(self, bucket_name: str, prefix: str) -> bool:
        response = self.client.list_objects_v2(Bucket=bucket_name, Prefix=prefix, MaxKeys=1)
        return "Contents" in response

    def _keys_under(self, bucket_name: str, prefix: str) -> Iterator[str]:
        pages = self.client.get_paginator("list_objects_v2").paginate(
            Bucket=bucket_name, Prefix=prefix
        )
        for page in pages:
            for item in page.get("Contents", ()):
                yield item["Key"]

    def _delete_keys(self, bucket_name: str, keys: List[str]) -> None:
        for batch in batches(keys, _DELETE_BATCH):
            response = self.client.delete_objects(
                Bucket=bucket_name,
                Delete={"Objects": [{"Key": key} for key in batch], "Quiet": True},
            )
            errors = response.get("Errors")
            if errors:
                first = errors[0]
                raise OSError(
                    f"Could not remove {len(errors)} objects of {bucket_name}, first "
                    f"{first.get('Key')}: {first.get('Code')} {first.get('Message')}"
                )

    def _write_marker(self, dir_path: str) -> None:
        bucket_name, obj_key = self._parse_url(dir_path)
        self.client.put_object(Bucket=bucket_name, Key=obj_key)
