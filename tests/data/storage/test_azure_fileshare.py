"""The Azure file-share storage, run against an in-process fake of the client library.

No emulator of the file-share service can run here (Azurite serves Blob, Queue and Table
only), so the storage's module is tested with its `ShareServiceClient` replaced by a fake:
`from_connection_string` runs the real factory (which checks the string and sends no
request) and returns a service whose share, directory and file clients offer only the
calls the storage makes, over an in-memory tree of directories and files, logging every
call. `test_the_fake_offers_only_what_the_library_has` keeps the fake from drifting away
from the real classes.
"""

import inspect
import os
import types

import pytest

pytest.importorskip("azure.storage.fileshare",
                    reason="azure-storage-file-share is not installed (the `azure` extra has it)")

from azure.core.exceptions import (
    HttpResponseError,
    ResourceExistsError,
    ResourceNotFoundError,
)
from azure.storage.fileshare import ShareServiceClient

from tamblewick.data.storage import azure_fileshare
from tamblewick.data.storage.azure_accounts import NO_ACCOUNT_MESSAGE
from tamblewick.data.storage.azure_fileshare import StorageAzureFile
from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError
from tamblewick.data.storage.storage_router import StorageManager

B = "https://acct.file.core.windows.net"
CONNECTION_STRING = (
    "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=dGVzdC1rZXk=;"
    "EndpointSuffix=core.windows.net"
)
HINT = ("\nThe above error might be caused by an incorrect cloud credentials configuration. "
        "See documentation at: " + CLOUD_CREDENTIALS_DOCS)


def hints_in(exc) -> int:
    return str(exc).count(CLOUD_CREDENTIALS_DOCS)


# --- the fake client library -----------------------------------------------------------------


class FakeAccount:
    """The shares of one account as nested dicts (a dict is a directory, bytes a file), and
    a log of every client call as (call, share, path)."""

    def __init__(self, *share_names):
        self.shares = {name: {} for name in share_names}
        self.calls = []

    def connect(self, conn_str):
        ShareServiceClient.from_connection_string(conn_str)  # refuses what the real one does
        return FakeService(self)

    def log(self, call, share, path=""):
        self.calls.append((call, share, path))

    def node(self, share, path):
        node = self.shares.get(share)
        for segment in _segments(path):
            if not isinstance(node, dict):
                return None
            node = node.get(segment)
        return node

    def parent_and_name(self, share, path):
        *above, name = _segments(path)
        parent = self.node(share, "/".join(above))
        if not isinstance(parent, dict):
            raise ResourceNotFoundError(f"ParentNotFound: {share}/{path}")
        return parent, name

    def put(self, share, path, data=b"x"):
        node = self.shares[share]
        *above, name = _segments(path)
        for segment in above:
            node = node.setdefault(segment, {})
        node[name] = {} if data is None else data

    def made(self, call):
        return [path for logged, _, path in self.calls if logged == call]


def _segments(path):
    return [segment for segment in path.split("/") if segment]


class FakeService:
    def __init__(self, account):
        self._account = account

    def get_share_client(self, share):
        self._account.log("get_share_client", share)
        return FakeShare(self._account, share)


class FakeShare:
    def __init__(self, account, share):
        self._account, self._share = account, share

    def get_directory_client(self, directory_path=None):
        return FakeDirectory(self._account, self._share, directory_path or "")

    def get_file_client(self, file_path):
        if not file_path:
            raise ValueError("Please specify a share name and file name.")
        return FakeFile(self._account, self._share, file_path)


class FakeDirectory:
    def __init__(self, account, share, directory_path):
        self._account, self._share = account, share
        self.directory_path = directory_path

    def _child_path(self, name):
        if not self.directory_path:
            return name
        return self.directory_path.rstrip("/") + "/" + name

    def exists(self):
        self._account.log("directory.exists", self._share, self.directory_path)
        return isinstance(self._account.node(self._share, self.directory_path), dict)

    def create_directory(self):
        self._account.log("create_directory", self._share, self.directory_path)
        if not _segments(self.directory_path):
            raise ResourceExistsError("the share's root directory always exists")
        parent, name = self._account.parent_and_name(self._share, self.directory_path)
        if name in parent:
            raise ResourceExistsError(f"ResourceAlreadyExists: {self.directory_path}")
        parent[name] = {}

    def delete_directory(self):
        self._account.log("delete_directory", self._share, self.directory_path)
        if not _segments(self.directory_path):
            raise HttpResponseError("the share's root directory cannot be deleted")
        parent, name = self._account.parent_and_name(self._share, self.directory_path)
        if not isinstance(parent.get(name), dict):
            raise ResourceNotFoundError(f"ResourceNotFound: {self.directory_path}")
        if parent[name]:
            raise ResourceExistsError(f"DirectoryNotEmpty: {self.directory_path}")
        del parent[name]

    def list_directories_and_files(self):
        self._account.log("list", self._share, self.directory_path)
        # Lazy, like the library's pages: the live tree is walked as the caller iterates.
        node = self._account.node(self._share, self.directory_path)
        if not isinstance(node, dict):
            raise ResourceNotFoundError(f"ResourceNotFound: {self.directory_path}")
        for name, child in node.items():
            yield {"name": name, "is_directory": isinstance(child, dict)}

    def get_subdirectory_client(self, directory_name):
        return FakeDirectory(self._account, self._share, self._child_path(directory_name))

    def get_file_client(self, file_name):
        return FakeFile(self._account, self._share, self._child_path(file_name))


class FakeFile:
    def __init__(self, account, share, file_path):
        self._account, self._share, self._path = account, share, file_path
        self.file_path = file_path.split("/")

    def exists(self):
        self._account.log("file.exists", self._share, self._path)
        return isinstance(self._account.node(self._share, self._path), bytes)

    def download_file(self):
        self._account.log("download_file", self._share, self._path)
        data = self._account.node(self._share, self._path)
        if not isinstance(data, bytes):
            raise ResourceNotFoundError(f"ResourceNotFound: {self._path}")
        return FakeDownload(data)

    def upload_file(self, data):
        self._account.log("upload_file", self._share, self._path)
        parent, name = self._account.parent_and_name(self._share, self._path)
        if isinstance(parent.get(name), dict):
            raise ResourceExistsError(f"ResourceTypeMismatch: {self._path}")
        parent[name] = data if isinstance(data, bytes) else data.read()

    def delete_file(self):
        self._account.log("delete_file", self._share, self._path)
        parent, name = self._account.parent_and_name(self._share, self._path)
        if not isinstance(parent.get(name), bytes):
            raise ResourceNotFoundError(f"ResourceNotFound: {self._path}")
        del parent[name]


class FakeDownload:
    def __init__(self, data):
        self._data = data

    def readall(self):
        return self._data


@pytest.fixture
def account(isolated_config, monkeypatch):
    """The fake account with the shares "data", "s1" and "s2", in place of the module's
    client, and the connection string in the configuration's environment variable."""
    fake = FakeAccount("data", "s1", "s2")
    monkeypatch.setattr(azure_fileshare, "ShareServiceClient",
                        types.SimpleNamespace(from_connection_string=fake.connect))
    monkeypatch.setenv("TAMBLEWICK_AZURE__STORAGE_CONNECTION_STRING", CONNECTION_STRING)
    return fake


@pytest.fixture
def share(account):
    return StorageAzureFile()


@pytest.fixture
def bare():
    """A storage of the account "acct" on the public cloud, without a client."""
    storage = StorageAzureFile.__new__(StorageAzureFile)
    storage._process_connection_string("AccountName=acct")
    return storage


def test_the_fake_offers_only_what_the_library_has():
    service = ShareServiceClient.from_connection_string(CONNECTION_STRING)
    share_client = service.get_share_client("data")
    directory = share_client.get_directory_client("d")
    pairs = [
        (FakeAccount("x").connect(CONNECTION_STRING), service),
        (FakeShare(None, "data"), share_client),
        (FakeDirectory(None, "data", "d"), directory),
        (FakeFile(None, "data", "d/f"), directory.get_file_client("f")),
        (FakeDownload(b""), inspect.signature(
            type(directory.get_file_client("f")).download_file).return_annotation),
    ]
    checked = {"from_connection_string"}
    assert "conn_str" in inspect.signature(ShareServiceClient.from_connection_string).parameters
    for fake, real in pairs:
        for member in (m for m in dir(fake) if not m.startswith("_")):
            assert hasattr(real, member), (type(fake).__name__, member)
            fake_member = getattr(fake, member)
            if callable(fake_member):
                real_parameters = inspect.signature(getattr(real, member)).parameters
                for parameter in inspect.signature(fake_member).parameters:
                    assert parameter in real_parameters, (type(fake).__name__, member, parameter)
            checked.add(member)
    # Every call the storage makes is faked.
    assert checked >= {
        "get_share_client", "get_directory_client", "get_file_client", "exists",
        "create_directory", "delete_directory", "list_directories_and_files",
        "get_subdirectory_client", "directory_path", "download_file", "readall",
        "upload_file", "delete_file", "file_path",
    }


# --- construction and URLs, without a client ------------------------------------------------


@pytest.mark.parametrize("connection_string, fields", [
    # (endpoint_protocol, endpoint_suffix, account_name)
    ("AccountName=acct", ("https", "core.windows.net", "acct")),
    ("DefaultEndpointsProtocol=http;AccountName=a;EndpointSuffix=S", ("http", "S", "a")),
    ("EndpointSuffix=S;AccountName=a;DefaultEndpointsProtocol=http;", ("http", "S", "a")),
    ("AccountName=a;EndpointSuffix=;AccountName=b", ("https", "", "b")),
])
def test_connection_strings(bare, connection_string, fields):
    assert bare._process_connection_string(connection_string) is None
    assert (bare.endpoint_protocol, bare.endpoint_suffix, bare.account_name) == fields


@pytest.mark.parametrize("connection_string", ["accountname=a", "AccountName=", " AccountName=a"])
def test_connection_strings_without_an_account(bare, connection_string):
    with pytest.raises(ValueError) as raised:
        bare._process_connection_string(connection_string)
    assert str(raised.value) == NO_ACCOUNT_MESSAGE


@pytest.mark.parametrize("configured, cause", [
    (None, AttributeError),  # no connection string at all
    ("AccountName=acct", ValueError),  # the library's: no key
    ("AccountName=", ValueError),  # ours: no account
])
def test_a_failed_construction(isolated_config, monkeypatch, configured, cause):
    if configured is not None:
        monkeypatch.setenv("TAMBLEWICK_AZURE__STORAGE_CONNECTION_STRING", configured)
    with pytest.raises(Exception) as raised:
        StorageAzureFile()
    assert type(raised.value) is Exception
    assert type(raised.value.__cause__) is cause
    assert str(raised.value) == (
        "Exception while creating Azure File Storage client. Check Tamblewick config fileor "
        "use the `tamblewick-init` command to configure credentials for Azure File Storage."
        "\n" + str(raised.value.__cause__))


def test_url_split_and_composition(bare):
    for url, split in [
        (B + "/data/runs/", ("data", "runs/")),
        (B + "/data/", ("data", "")),
        (B + "//data/x", ("data", "x")),
        (B + "/data//x", ("data", "/x")),
        (B + "/data/my%20dir/x", ("data", "my%20dir/x")),
        ("http://other.file.S/data/a", ("data", "a")),
    ]:
        assert bare._parse_url(url) == split, url
    for url in (B + "/data", B + "/", B):
        with pytest.raises(IndexError):
            bare._parse_url(url)
    # Cut short by a URL parser, these would name another file.
    for url, character in [(B + "/data/x.csv?q=1", "?"), (B + "/data/x#2", "#"),
                           (B + "/data/d;e", ";")]:
        with pytest.raises(StoragePathError, match=f'holds "{character}"'):
            bare._parse_url(url)
    with pytest.raises(IndexError) as raised:
        bare._get_dir(B + "/data")
    assert hints_in(raised.value) == 1
    assert bare._filename_to_azureuri("data", "") == B + "/data/"
    assert bare._filename_to_azureuri("data", "a/b") == B + "/data/a/b"


def test_path_operations(bare):
    assert bare.parents(B + "/data/a/b/c.csv") == [B + "/data/a/b/", B + "/data/a/", B + "/data/"]
    assert bare.parents(B + "/data/a/b/") == [B + "/data/a/", B + "/data/"]
    assert bare.parents(B + "/data/") == [B + "/data/"]
    assert bare.parents(B + "/data/a//b") == [B + "/data/a/", B + "/data/a/", B + "/data/"]
    assert bare.parents("http://other.file.S/data/a/b") == [B + "/data/a/", B + "/data/"]
    assert bare.parent(B + "/data/") == B + "/data/"
    with pytest.raises(IndexError):
        bare.parent(B + "/data")
    for path, name, stem in [
        (B + "/data/a/b.csv", "b.csv", "b"),
        (B + "/data/archive.tar.gz", "archive.tar.gz", "archive.tar"),
        (B + "/data/.env", ".env", ""),
        (B + "/data/run.1/", "run.1", "run"),
        (B + "/data/", "data", "data"),
        ("", "", ""),
    ]:
        assert (bare.name(path), bare.stem(path)) == (name, stem), path
    for dir_path, path, joined in [
        (B + "/data/a//", "//b/", B + "/data/a/b/"),
        (B + "/data/a/", "/b/c.csv", B + "/data/a/b/c.csv"),
        (B + "/data/a", "", B + "/data/a/"),
        ("", "b", "/b"),
    ]:
        assert bare.joinpath(dir_path, path) == joined
    assert [bare.is_absolute(p) for p in (B + "/x", "http://x", "data/x", "httpsfoo")] == [
        True, False, False, True]


def test_another_accounts_url_is_refused(bare, tmp_path):
    for url in ("https://other.file.core.windows.net/data/f",
                "http://acct.file.core.windows.net/data/f",
                "https://acct.blob.core.windows.net/data/f"):
        for call in (bare._get_file, bare._get_dir, bare.exists, bare.iterdir, bare.remove_dir,
                     bare.mkdir):
            with pytest.raises(ValueError) as raised:
                call(url)
            assert url in str(raised.value) and "acct.file.core.windows.net" in str(raised.value)
        with pytest.raises(ValueError):
            bare.read_bytes(url, str(tmp_path / "copies"))
    assert not (tmp_path / "copies").exists()
    assert bare._get_file.__name__ == "wrapper"  # so the hint is added once per level
    with pytest.raises(ValueError) as raised:
        bare.is_file("https://other.file.core.windows.net/data/f")
    assert hints_in(raised.value) == 2


# --- queries and listings on the fake -----------------------------------------------------


def test_queries(share, account):
    account.put("data", "d/f1")
    account.calls.clear()
    assert share.is_file(B + "/data/d/") is False
    assert share.exists("") is False and share.is_file("") is False
    assert account.calls == []
    assert share.exists(B + "/data/d/f1") is True
    assert [call for call, _, _ in account.calls if call.endswith("exists")] == ["file.exists"]
    assert (share.is_dir(B + "/data/d"), share.is_dir(B + "/data/d/"), share.is_dir(B + "/data/")) \
        == (True, True, True)
    assert (share.is_file(B + "/data/d"), share.is_dir(B + "/data/d/f1")) == (False, False)
    assert share.exists(B + "/data/nothing") is False
    assert share.is_dir(B + "/missing-share/") is False
    with pytest.raises(TypeError) as raised:
        share.exists(5)
    assert str(raised.value) == "Argument 'path' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError) as raised:
        share.is_dir(5)
    assert str(raised.value) == (
        "Argument 'path' has incorrect type (expected str, got int)" + HINT)


def test_iterdir(share, account):
    for path in ("d/f1", "d/f2", "d/s/inner", "top"):
        account.put("data", path)
    account.put("data", "empty", None)
    assert share.iterdir(B + "/data/d/f1", include_dirs=True) == [B + "/data/d/f1"]
    assert sorted(share.iterdir(B + "/data/d")) == [B + "/data/d/f1", B + "/data/d/f2"]
    assert sorted(share.iterdir(B + "/data/d/", include_dirs=True)) == [
        B + "/data/d/f1", B + "/data/d/f2", B + "/data/d/s"]
    assert sorted(share.iterdir(B + "/data/", include_dirs=True)) == [
        B + "/data/d", B + "/data/empty", B + "/data/top"]
    assert share.iterdir(B + "/data/empty") == []
    with pytest.raises(FileNotFoundError) as raised:
        share.iterdir(B + "/data/nothing")
    assert str(raised.value) == f"Path {B}/data/nothing could not be found" + HINT


# --- directory creation and removal on the fake ----------------------------------------------


def test_mkdir(share, account):
    account.put("data", "a", None)
    with pytest.raises(FileNotFoundError) as raised:
        share.mkdir(B + "/data/a/b/c")
    assert str(raised.value) == f"Path {B}/data/a/b/ doesn't exist" + HINT
    assert account.made("create_directory") == []
    assert share.mkdir(B + "/data/a/b/c", parents=True) is None
    assert account.made("create_directory") == ["a/b/", "a/b/c"]
    assert account.node("data", "a/b/c") == {}
    share.mkdir(B + "/data/a/d")
    assert account.made("create_directory")[-1] == "a/d"
    account.put("data", "a/f")
    for existing in (B + "/data/a/b/c", B + "/data/a/f"):
        with pytest.raises(FileExistsError) as raised:
            share.mkdir(existing)
        assert str(raised.value) == f"Path {existing} already exists" + HINT
    account.calls.clear()
    share.mkdir(B + "/data/a/b", exist_ok=True)
    assert account.made("create_directory") == []


def test_remove_dir(share, account):
    for path in ("t/f1", "t/s/g", "t/s/deep/h", "t/u/i", "kept/k"):
        account.put("data", path)
    account.put("data", "t/s/void", None)
    share.remove_dir(B + "/data/t")
    deletions = [(call, path) for call, _, path in account.calls if call.startswith("delete")]
    assert deletions == [
        ("delete_file", "t/f1"), ("delete_file", "t/s/g"), ("delete_file", "t/s/deep/h"),
        ("delete_directory", "t/s/deep"), ("delete_directory", "t/s/void"),
        ("delete_directory", "t/s"), ("delete_file", "t/u/i"), ("delete_directory", "t/u"),
        ("delete_directory", "t"),
    ]
    assert account.shares["data"] == {"kept": {"k": b"x"}}
    account.calls.clear()
    for not_a_dir in (B + "/data/kept/k", B + "/data/nothing"):
        with pytest.raises(ValueError) as raised:
            share.remove_dir(not_a_dir)
        assert str(raised.value) == "Path is not a dir: " + not_a_dir + HINT
    for root in (B + "/data/", B + "/data//"):
        with pytest.raises(ValueError, match="root of share data"):
            share.remove_dir(root)
    assert account.made("delete_file") == account.made("delete_directory") == []
    assert account.shares["data"] == {"kept": {"k": b"x"}}


# --- transfers on the fake -------------------------------------------------------------------


def test_writing_and_reading(share, account, tmp_path):
    url = B + "/data/d/f"
    account.put("data", "d", None)
    assert share.dump_bytes(b"first", url) is None
    share.dump_bytes(b"second", url)
    stream = share.read_bytes(url)
    assert (stream.tell(), stream.read()) == (0, b"second")
    assert share.read_bytes(url, "").read() == b"second"
    assert os.listdir(".") == []  # the isolated current directory
    with pytest.raises(TypeError) as raised:
        share.dump_bytes(bytearray(b"x"), url)
    assert str(raised.value).startswith("Argument 'data' has incorrect type") and \
        hints_in(raised.value) == 1
    with pytest.raises(ResourceNotFoundError) as raised:
        share.dump_bytes(b"x", B + "/data/no/such/dir/f")
    assert hints_in(raised.value) == 1
    assert account.node("data", "no") is None


def test_a_path_that_would_name_another_file_reaches_no_client(share, account, tmp_path):
    account.put("data", "report", b"the user's")
    account.calls.clear()
    for call in (lambda url: share.dump_bytes(b"replaced", url), share.exists,
                 share.read_bytes, lambda url: share.mkdir(url, exist_ok=True),
                 share.remove_dir, lambda url: share.storage_to_local(url, tmp_path / "f")):
        for url in (B + "/data/report#v2", B + "/data/report?v=2"):
            with pytest.raises(StoragePathError) as raised:
                call(url)
            assert hints_in(raised.value) == 0
    assert account.calls == [] and account.node("data", "report") == b"the user's"


def test_local_copies(share, account, tmp_path):
    copies = tmp_path / "copies"
    account.put("s1", "a/b/c.bin", b"one")
    account.put("s2", "a/b/c.bin", b"two")
    assert share.read_bytes(B + "/s1/a/b/c.bin", str(copies)).read() == b"one"
    assert (copies / "s1" / "a" / "b" / "c.bin").read_bytes() == b"one"
    assert share.read_bytes(B + "/s2/a/b/c.bin", str(copies)).read() == b"two"
    del account.shares["s1"]["a"]
    account.calls.clear()
    assert share.read_bytes(B + "/s1/a/b/c.bin", str(copies)).read() == b"one"
    assert account.calls == []
    with pytest.raises(FileNotFoundError) as raised:
        share.read_bytes(B + "/s2/a/missing", str(copies))
    assert str(raised.value) == f"Path {B}/s2/a/missing doesn't exist or is a directory." + HINT
    assert not (copies / "s2" / "a" / "missing").exists()
    account.put("data", "../../escape", b"evil")
    with pytest.raises(ValueError):
        share.read_bytes(B + "/data/../../escape", str(copies))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copies", "cwd", "home"]


def test_copies_between_local_files_and_the_share(share, account, tmp_path):
    account.put("data", "up", None)
    source = tmp_path / "src.bin"
    source.write_bytes(b"abc")
    url = B + "/data/up/src.bin"
    assert share.local_to_storage(source, url) is url
    assert account.node("data", "up/src.bin") == b"abc"
    os.mkdir("out")
    assert share.storage_to_local(url, "./out//copy") == "out/copy"
    assert (tmp_path / "cwd" / "out" / "copy").read_bytes() == b"abc"
    assert share.storage_to_local(url, tmp_path / "deep" / "er") == str(tmp_path / "deep" / "er")
    for missing in (B + "/data/up/", B + "/data/up/nothing"):
        with pytest.raises(FileNotFoundError) as raised:
            share.storage_to_local(missing, str(tmp_path / "none"))
        assert str(raised.value) == f"Path {missing} doesn't exist or is a directory."
    assert not (tmp_path / "none").exists()
    with pytest.raises(FileNotFoundError) as raised:
        share.local_to_storage(tmp_path / "absent", B + "/data/up/x")
    assert raised.value.args[0].count(CLOUD_CREDENTIALS_DOCS) == 1
    assert account.node("data", "up/x") is None


def test_through_the_router(account, manager_round_trip, capsys):
    router = StorageManager()
    assert router.exists(B + "/data/nothing") is False
    assert capsys.readouterr().out == (
        "Detected storage: azure_file. Initializing storage...\n"
        "Storage azure_file initialized.\n")
    name, loaded_file, indices = manager_round_trip(B + "/data/saved")
    assert set(account.shares["data"]["saved"]) == {name}
    assert loaded_file.endswith(name) and indices == [1, 2]
