"""The process-wide storage router: picks the storage that serves a path by its form."""

import importlib
import io
import os
import re
from typing import List, Optional, Tuple, Union

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.data.storage.storage import Storage

# A URL scheme before ":/". One letter is a Windows drive ("C:/data"), not a scheme.
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]+):/")

# Kind key -> (backend module, backend class), in the order in which kinds are listed.
_BACKENDS = {
    "aws": ("tamblewick.data.storage.s3_objects", "StorageAWS"),
    "gcp": ("tamblewick.data.storage.gcs_objects", "StorageGCP"),
    "azure_blob": ("tamblewick.data.storage.azure_blobs", "StorageAzureBlob"),
    "azure_file": ("tamblewick.data.storage.azure_fileshare", "StorageAzureFile"),
    "local": ("tamblewick.data.storage.local_files", "StorageLocal"),
}


def pathlike_to_str_args(func):
    """Let `func` take path objects wherever it takes path strings."""

    def wrapper(*args, **kwargs):
        args = tuple(str(a) if isinstance(a, os.PathLike) else a for a in args)
        kwargs = {k: str(v) if isinstance(v, os.PathLike) else v for k, v in kwargs.items()}
        return func(*args, **kwargs)

    return wrapper


def _azure_service(path: str):
    """The service label of an Azure storage URL's host ("blob", "file"), else None.

    An Azure endpoint host reads `<account>.<service>.<suffix>`. Only the host is read:
    ".blob." or ".file." in the URL's path or query must not pick the backend.
    """
    for scheme in ("http", "https"):
        if _has_scheme(path, scheme):
            rest = path[len(scheme) + 3 :]
            break
    else:
        return None
    end = len(rest)
    for stop in "/?#":
        pos = rest.find(stop)
        if pos != -1:
            end = min(end, pos)
    host = rest[:end].rpartition("@")[2].partition(":")[0]
    account, _, remainder = host.partition(".")
    service, _, suffix = remainder.partition(".")
    if not account or not suffix:
        return None
    return service


def _scheme(path: str) -> Optional[str]:
    """The lower-cased URL scheme of `path`, None for a plain path."""
    match = _SCHEME.match(path)
    return match.group(1).lower() if match else None


def _has_scheme(path: str, scheme: str) -> bool:
    # A scheme is one word whatever its case ("S3://" is "s3://"), and always has "//".
    return _scheme(path) == scheme and path[len(scheme) + 1 : len(scheme) + 3] == "//"


def _file_url_path(path: str) -> Optional[str]:
    """The local path of a "file://" URL (no host, or "localhost"), else None."""
    if not _has_scheme(path, "file"):
        return None
    rest = path[len("file://") :]
    host, slash, local = rest.partition("/")
    if host.lower() not in ("", "localhost") or not slash:
        return None
    return "/" + local


def _module_and_parents(module_name: str) -> List[str]:
    parts = module_name.split(".")
    return [".".join(parts[:i]) for i in range(1, len(parts) + 1)]


class StorageManager(Storage):
    """One router per process; every construction forgets the backends created so far."""

    def __new__(cls):
        if not hasattr(cls, "instance"):
            cls.instance = super().__new__(cls)
        return cls.instance

    def __init__(self):
        self.storages = {kind: None for kind in _BACKENDS}

    @pathlike_to_str_args
    def read_bytes(self, path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("path", path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        storage, path = self._route(path)
        return storage.read_bytes(path, local_copy_dir or None)

    @pathlike_to_str_args
    def dump_bytes(self, data: bytes, path: str) -> None:
        check_arg_type("data", data, bytes)
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        storage.dump_bytes(data, path)

    @pathlike_to_str_args
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        storage, storage_path = self._route(storage_path)
        result = storage.storage_to_local(storage_path, local_path)
        return checked_result(result, str)

    @pathlike_to_str_args
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        storage, storage_path = self._route(storage_path)
        result = storage.local_to_storage(local_path, storage_path)
        return checked_result(result, str)

    @pathlike_to_str_args
    def iterdir(self, path: str, *, include_dirs: bool = False) -> List[str]:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        result = storage.iterdir(path, include_dirs=include_dirs)
        return checked_result(result, list)

    @pathlike_to_str_args
    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return storage.exists(path)

    @pathlike_to_str_args
    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return storage.is_dir(path)

    @pathlike_to_str_args
    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return storage.is_file(path)

    @pathlike_to_str_args
    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return storage.is_absolute(path)

    @pathlike_to_str_args
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        storage, dir_path = self._route(dir_path)
        storage.mkdir(dir_path, parents, exist_ok)

    @pathlike_to_str_args
    def remove_dir(self, dir_path: str) -> None:
        check_arg_type("dir_path", dir_path, str)
        storage, dir_path = self._route(dir_path)
        storage.remove_dir(dir_path)

    @pathlike_to_str_args
    def joinpath(self, dir_path: str, path: str) -> str:
        check_arg_type("dir_path", dir_path, str)
        check_arg_type("path", path, str)
        storage, dir_path = self._route(dir_path)
        result = storage.joinpath(dir_path, path)
        return checked_result(result, str)

    @pathlike_to_str_args
    def parents(self, path: str) -> List[str]:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return checked_result(storage.parents(path), list)

    @pathlike_to_str_args
    def parent(self, path: str) -> str:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return checked_result(storage.parent(path), str)

    @pathlike_to_str_args
    def stem(self, path: str) -> str:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return checked_result(storage.stem(path), str)

    @pathlike_to_str_args
    def name(self, path: str) -> str:
        check_arg_type("path", path, str)
        storage, path = self._route(path)
        return checked_result(storage.name(path), str)

    @pathlike_to_str_args
    def _route(self, path: str) -> Tuple[Storage, str]:
        """The storage that serves `path`, and the path in the form that storage reads:
        the scheme lower-cased, a "file://" URL as its local path."""
        storage = self._get_storage(path)
        local = _file_url_path(path)
        if local is not None:
            return storage, local
        scheme = _scheme(path)
        if scheme is not None:
            path = scheme + path[len(scheme) :]
        return storage, path

    @pathlike_to_str_args
    def _get_storage(self, path: str) -> Storage:
        check_arg_type("path", path, str)
        kind = self._identify_storage(path)
        if self.storages[kind] is None:
            print(f"Detected storage: {kind}. Initializing storage...")
            self.storages[kind] = self._create_storage(kind)
            print(f"Storage {kind} initialized.")
        return self.storages[kind]

    @pathlike_to_str_args
    def _identify_storage(self, path: str) -> str:
        check_arg_type("path", path, str)
        if self.is_aws(path):
            return "aws"
        if self.is_gcp(path):
            return "gcp"
        if self.is_azure_blob(path):
            return "azure_blob"
        if self.is_azure_file(path):
            return "azure_file"
        if self.is_local(path):
            return "local"
        raise ValueError(
            "Given path can't be associated with any of the supported cload storage "
            "solutions or local storage: " + path
        )

    @pathlike_to_str_args
    def _create_storage(self, storage_name: str) -> Storage:
        check_arg_type("storage_name", storage_name, str)
        if storage_name not in _BACKENDS:
            raise ValueError(
                f"Invalid storage name. Received {storage_name}. "
                f"Expected one of: {list(self.storages)}"
            )
        module_name, class_name = _BACKENDS[storage_name]
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as exc:
            # A missing client library is the backend module's to report (it names the
            # extra to install); only a missing backend module is reported here.
            if exc.name not in _module_and_parents(module_name):
                raise
            raise ImportError(
                f"Storage {class_name} for '{storage_name}' paths is not available in "
                f"this installation: module {module_name} is missing"
            ) from exc
        return getattr(module, class_name)()

    @pathlike_to_str_args
    def is_aws(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return _has_scheme(path, "s3")

    @pathlike_to_str_args
    def is_gcp(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return _has_scheme(path, "gs")

    @pathlike_to_str_args
    def is_azure_blob(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return _azure_service(path) == "blob"

    @pathlike_to_str_args
    def is_azure_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        return _azure_service(path) == "file"

    @pathlike_to_str_args
    def is_local(self, path: str) -> bool:
        check_arg_type("path", path, str)
        # Any other scheme is a storage this router does not serve, never a relative
        # path: a mistyped "s3:/" or "abfs://" must not write to the local disk.
        return _scheme(path) is None or _file_url_path(path) is not None
