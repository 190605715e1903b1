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

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.storage.object_urls import (
    ObjectStorePaths,
    copy_segments,
    download_replacing,
    join_url,
    read_local_copy,
    split_netloc_url,
)
from tamblewick.data.storage.storage import Storage, add_docs_to_errors, check_arg_type

# S3 deletes at most this many keys in one request.
_DELETE_BATCH = 1000

# Codes with which S3 answers a HEAD request for a key or bucket that is not there.
_NOT_FOUND_CODES = frozenset({"404", "NoSuchKey", "NoSuchBucket", "NotFound"})


def _is_not_found(error: ClientError) -> bool:
    return str(error.response.get("Error", {}).get("Code")) in _NOT_FOUND_CODES


class StorageAWS(ObjectStorePaths, Storage):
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
            msg = (
                "Exception while creating S3 client. Check Tamblewick config fileor use the "
                "`tamblewick-init` command to configure credentials for AWS S3.\n"
            )
            msg += str(e)
            raise Exception(msg) from e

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

    @add_docs_to_errors
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        check_arg_type("dir_path", dir_path, str)
        if not self.exists(dir_path):
            raise FileNotFoundError(f"Path {dir_path} could not be found")
        # A URL that names both an object and a prefix lists as the directory.
        if not self.is_dir(dir_path):
            return [dir_path]
        bucket_name, obj_key = self._parse_url(dir_path)
        prefix = _directory_prefix(obj_key)
        children = {}
        listed = False
        for key in self._keys_under(bucket_name, prefix):
            listed = True
            if key == prefix:
                continue  # the directory's own marker
            child, below, _ = key[len(prefix) :].partition("/")
            if below and not include_dirs:
                continue
            children[self._objkey_to_s3url(prefix + child, bucket_name)] = None
        if not listed and prefix:
            # Emptied between the test and the listing.
            raise FileNotFoundError(f"Path: {dir_path} could not be found.")
        return list(children)

    @add_docs_to_errors
    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return self.is_file(path) or self._names_directory(path)

    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        # Through `exists`, whose errors carry the credentials hint; a URL ending with "/"
        # is never a file there, so only the keys under it are looked for.
        return self.exists(path.rstrip("/") + "/")

    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        bucket_name, obj_key = self._parse_url(path)
        # Only an object with exactly this key is a file: "data" is none beside "data.csv",
        # and a key ending with "/" names a directory (its marker is no file).
        if not obj_key or obj_key.endswith("/"):
            return False
        try:
            self.client.head_object(Bucket=bucket_name, Key=obj_key)
        except ClientError as error:
            if _is_not_found(error):
                return False
            raise
        return True

    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return path.startswith("s3://")

    @add_docs_to_errors
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        dir_path = dir_path.rstrip("/") + "/"
        existing = self.exists(dir_path)
        if existing and not exist_ok:
            raise FileExistsError(f"Path {dir_path} already exists")
        parent = self.parent(dir_path)
        if not parents and not self.exists(parent):
            raise FileNotFoundError(f"Path {parent} doesn't exist")
        bucket_name, obj_key = self._parse_url(dir_path)
        if not obj_key:
            # A bucket root has no marker to write, and buckets are not made here.
            if not existing:
                raise FileNotFoundError(f"Path {dir_path} doesn't exist")
            return
        self.client.put_object(Bucket=bucket_name, Key=obj_key)

    @add_docs_to_errors
    def remove_dir(self, path: str) -> None:
        check_arg_type("path", path, str)
        bucket_name, obj_key = self._parse_url(path)
        if not obj_key:
            raise ValueError(f"Path is the root of bucket {bucket_name}, which is not removed: "
                             f"{path}")
        if not self.is_dir(path):
            raise ValueError("Path is not a dir: " + path)
        # Every key is listed before the first deletion, so that deleting cannot disturb
        # the paging of the listing.
        keys = list(self._keys_under(bucket_name, _directory_prefix(obj_key)))
        for start in range(0, len(keys), _DELETE_BATCH):
            batch = keys[start : start + _DELETE_BATCH]
            response = self.client.delete_objects(
                Bucket=bucket_name,
                Delete={"Objects": [{"Key": key} for key in batch], "Quiet": True},
            )
            errors = response.get("Errors")
            if errors:
                first = errors[0]
                raise OSError(
                    f"Could not remove {len(errors)} objects of {path}, first "
                    f"{first.get('Key')}: {first.get('Code')} {first.get('Message')}"
                )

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

    def _names_directory(self, path: str) -> bool:
        # Whether the URL names a directory: a key lies under it, or it is the root of an
        # existing bucket.
        bucket_name, obj_key = self._parse_url(path)
        if not obj_key:
            try:
                self.client.head_bucket(Bucket=bucket_name)
            except ClientError as error:
                if _is_not_found(error):
                    return False
                raise
            return True
        response = self.client.list_objects_v2(
            Bucket=bucket_name, Prefix=_directory_prefix(obj_key), MaxKeys=1
        )
        return "Contents" in response

    def _keys_under(self, bucket_name: str, prefix: str) -> Iterator[str]:
        pages = self.client.get_paginator("list_objects_v2").paginate(
            Bucket=bucket_name, Prefix=prefix
        )
        for page in pages:
            for item in page.get("Contents", ()):
                yield item["Key"]


def _directory_prefix(obj_key: str) -> str:
    # The root's prefix is empty: every key of the bucket lies under it.
    return obj_key.rstrip("/") + "/" if obj_key else ""
