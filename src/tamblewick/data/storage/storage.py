"""What a storage is: the file-system-like operations every storage backend provides."""

import io
import os
from abc import ABC, abstractmethod
from typing import List, Union

from tamblewick._argcheck import check_arg_type

# The user guide's page on saving tells how each storage takes its credentials.
CLOUD_CREDENTIALS_GUIDE_PAGE = "docs/guide/saving.md"
CLOUD_CREDENTIALS_GUIDE_SECTION = "Object storage"
CLOUD_CREDENTIALS_DOCS = (f"the user guide, {CLOUD_CREDENTIALS_GUIDE_PAGE}, "
                          f'section "{CLOUD_CREDENTIALS_GUIDE_SECTION}"')

_CREDENTIALS_HINT = (
    "The above error might be caused by an incorrect cloud credentials configuration. "
    "See documentation at: "
)


class StoragePathError(ValueError):
    """A storage path that cannot name the object it was written for. Raised before any
    request, and without the credentials hint: no credentials are at fault."""


def add_docs_to_errors(func):
    """Append the cloud-credentials hint to every ordinary error leaving `func`."""

    def wrapper(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except StoragePathError:
            raise
        except Exception as exc:
            # Read at each error so that a changed address shows at once.
            hint = _CREDENTIALS_HINT + CLOUD_CREDENTIALS_DOCS
            if exc.args:
                first = exc.args[0]
                exc.args = (f"{first}\n{hint}",) + exc.args[1:]
                # Some client libraries keep the first argument as `message` too and show
                # that attribute: it gets the hint as well, or the user never sees it.
                if isinstance(first, str) and getattr(exc, "message", None) == first:
                    exc.message = exc.args[0]
            else:
                exc.args = (hint,)
            raise

    return wrapper


class Storage(ABC):
    """Abstract storage: whole-file reads and writes, copies, listings and path arithmetic.

    The router passes every argument by position in the order declared here, except
    `include_dirs`, which it passes by keyword; a storage keeps that order and that name.
    """

    @abstractmethod
    def read_bytes(self, path: str, local_copy_dir: str = None) -> io.BytesIO:
        check_arg_type("path", path, str)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        raise NotImplementedError()

    @abstractmethod
    def dump_bytes(self, data: bytes, path: str) -> str:
        check_arg_type("data", data, bytes)
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        check_arg_type("storage_path", storage_path, str)
        raise NotImplementedError()

    @abstractmethod
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        check_arg_type("storage_path", storage_path, str)
        raise NotImplementedError()

    @abstractmethod
    def iterdir(self, path: str, include_dirs: bool = False) -> List[str]:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def exists(self, path: str) -> bool:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def is_dir(self, path: str) -> bool:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def is_file(self, path: str) -> bool:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def is_absolute(self, path: str) -> bool:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        check_arg_type("dir_path", dir_path, str)
        raise NotImplementedError()

    @abstractmethod
    def remove_dir(self, dir_path: str) -> None:
        check_arg_type("dir_path", dir_path, str)
        raise NotImplementedError()

    @abstractmethod
    def joinpath(self, dir_path: str, path: str) -> str:
        check_arg_type("dir_path", dir_path, str)
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def parents(self, path: str) -> List[str]:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def parent(self, path: str) -> str:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def stem(self, path: str) -> str:
        check_arg_type("path", path, str)
        raise NotImplementedError()

    @abstractmethod
    def name(self, path: str) -> str:
        check_arg_type("path", path, str)
        raise NotImplementedError()
