import pathlib
import sys

import pytest

from tamblewick.data.storage.local_files import StorageLocal
from tamblewick.data.storage.storage import Storage
from tamblewick.data.storage.storage_router import StorageManager, pathlike_to_str_args

UNCLAIMED = (
    "Given path can't be associated with any of the supported cload storage solutions or "
    "local storage: "
)


@pytest.fixture
def router():
    return StorageManager()


class Recorder(Storage):
    """A backend that records each call and returns what the test asks for."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def _record(name):  # builds the recording methods below
        def method(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return method

    read_bytes = _record("read_bytes")
    dump_bytes = _record("dump_bytes")
    storage_to_local = _record("storage_to_local")
    local_to_storage = _record("local_to_storage")
    iterdir = _record("iterdir")
    exists = _record("exists")
    is_dir = _record("is_dir")
    is_file = _record("is_file")
    is_absolute = _record("is_absolute")
    mkdir = _record("mkdir")
    remove_dir = _record("remove_dir")
    joinpath = _record("joinpath")
    parents = _record("parents")
    parent = _record("parent")
    stem = _record("stem")
    name = _record("name")


def test_one_router_whose_construction_forgets_created_backends(router, capsys, tmp_path):
    assert StorageManager() is router is StorageManager.instance
    assert list(router.storages) == ["aws", "gcp", "azure_blob", "azure_file", "local"]

    router.exists(str(tmp_path))
    first = router.storages["local"]
    assert isinstance(first, StorageLocal)
    assert capsys.readouterr().out == (
        "Detected storage: local. Initializing storage...\nStorage local initialized.\n"
    )
    router.is_dir(str(tmp_path))
    assert capsys.readouterr().out == ""

    assert StorageManager() is router
    assert router.storages == dict.fromkeys(router.storages)
    router.exists(str(tmp_path))
    assert "Detected storage: local" in capsys.readouterr().out
    assert router.storages["local"] is not first
    assert first.exists(str(tmp_path))  # whoever holds an old backend may still use it


@pytest.mark.parametrize(
    "path, kind",
    [
        ("s3://bucket/key.csv", "aws"),
        ("gs://bucket/blob.csv", "gcp"),
        ("https://acct.blob.core.windows.net/container/blob.csv", "azure_blob"),
        ("http://acct.blob.localhost:10000/container/blob", "azure_blob"),
        ("https://acct.file.core.windows.net/share/dir/f.csv", "azure_file"),
        # Only the host picks the Azure service, never the rest of the URL.
        ("https://acct.file.core.windows.net/share/x.blob.csv", "azure_file"),
        ("https://acct.blob.core.windows.net/c/report.file.txt", "azure_blob"),
        ("/abs/path.csv", "local"),
        ("relative/path.csv", "local"),
        ("", "local"),
        # Schemes are one word whatever their case.
        ("S3://bucket/key", "aws"),
        ("Gs://bucket/blob", "gcp"),
        ("HTTPS://acct.blob.core.windows.net/c/b", "azure_blob"),
        ("file:///abs/path.csv", "local"),
        ("FILE://localhost/abs/path.csv", "local"),
        ("C:/data/file.csv", "local"),  # a drive letter, not a scheme
    ],
)
def test_path_kinds(router, path, kind):
    assert router._identify_storage(path) == kind
    assert router.is_local(path) == (kind == "local")


@pytest.mark.parametrize(
    "path",
    ["s3:/bucket/key", "abfs://container@acct/x", "hdfs://namenode/x", "ftp://host/file",
     "file://otherhost/x", "gs:/bucket/blob"],
)
def test_paths_of_an_unserved_scheme_are_refused_not_taken_as_local(router, path, tmp_path,
                                                                    monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert router.is_local(path) is False
    with pytest.raises(ValueError) as err:
        router.dump_bytes(b"x", path)
    assert str(err.value) == UNCLAIMED + path
    assert list(tmp_path.iterdir()) == []


def test_file_url_is_read_as_its_local_path_and_schemes_reach_backends_lower_cased(
        router, tmp_path):
    target = tmp_path / "f.bin"
    router.dump_bytes(b"abc", "FILE://" + str(target))
    assert target.read_bytes() == b"abc"
    assert router.exists("file://localhost" + str(target))
    assert router.name("file://" + str(target)) == "f.bin"
    recorder = Recorder(result=True)
    router.storages["aws"] = recorder
    router.exists("S3://Bucket/Key")
    assert recorder.calls == [("exists", ("s3://Bucket/Key",), {})]


@pytest.mark.parametrize(
    "path",
    [
        "https://example.com/data.csv",
        "https://example.com/a.blob.b/c.file.d",  # markers outside the host
        "https://example.com/x?u=acct.blob.core.windows.net",
        "https://.blob.core.windows.net/c/b",  # no account
        "https://acct.blob/c/b",  # no suffix
    ],
)
def test_http_paths_of_no_storage_are_refused(router, capsys, path):
    with pytest.raises(ValueError) as err:
        router.exists(path)
    assert str(err.value) == UNCLAIMED + path
    assert router.is_local(path) is False
    assert capsys.readouterr().out == ""


def test_unknown_storage_name(router):
    with pytest.raises(ValueError) as err:
        router._create_storage("LOCAL")
    assert str(err.value) == (
        "Invalid storage name. Received LOCAL. Expected one of: "
        "['aws', 'gcp', 'azure_blob', 'azure_file', 'local']"
    )


def test_missing_backend_module_names_the_storage_and_is_retried(router, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tamblewick.data.storage.s3_objects", None)
    for _ in range(2):
        with pytest.raises(ImportError, match="StorageAWS"):
            router.exists("s3://bucket/key")
        assert capsys.readouterr().out == "Detected storage: aws. Initializing storage...\n"
        assert router.storages["aws"] is None


def test_failing_backend_constructor_passes_its_error(router, capsys, monkeypatch):
    def broken():
        raise RuntimeError("no client")

    monkeypatch.setattr("tamblewick.data.storage.local_files.StorageLocal", broken)
    with pytest.raises(RuntimeError, match="no client"):
        router.exists("/tmp")
    assert router.storages["local"] is None
    assert capsys.readouterr().out == "Detected storage: local. Initializing storage...\n"


class StrSubclass(str):
    pass


@pytest.mark.parametrize("bad", [None, b"/tmp", StrSubclass("/tmp")])
@pytest.mark.parametrize(
    "method", ["exists", "is_aws", "is_local", "_identify_storage", "_get_storage"]
)
def test_paths_must_be_exactly_str(router, capsys, bad, method):
    with pytest.raises(TypeError) as err:
        getattr(router, method)(bad)
    assert str(err.value) == (
        f"Argument 'path' has incorrect type (expected str, got {type(bad).__name__})"
    )
    assert capsys.readouterr().out == ""
    assert router.storages["local"] is None


def test_operations_forward_arguments_by_position(router):
    backend = Recorder()
    router.storages["local"] = backend
    router.read_bytes("/f", "")
    router.read_bytes("/f", local_copy_dir="/copies")
    router.iterdir("/d", include_dirs=1)
    router.mkdir("/d")
    router.mkdir(dir_path="/d", exist_ok=True)
    router.storage_to_local("/f", pathlib.Path("/g"))
    router.remove_dir("/d")
    assert backend.calls == [
        ("read_bytes", ("/f", None), {}),
        ("read_bytes", ("/f", "/copies"), {}),
        ("iterdir", ("/d",), {"include_dirs": 1}),
        ("mkdir", ("/d", False, False), {}),
        ("mkdir", ("/d", False, True), {}),
        ("storage_to_local", ("/f", "/g"), {}),
        ("remove_dir", ("/d",), {}),
    ]
    with pytest.raises(TypeError):
        router.iterdir("/d", True)


def test_storage_side_argument_picks_the_backend(router):
    cloud, local = Recorder("s3://b/k"), Recorder()
    router.storages.update(aws=cloud, local=local)
    assert router.local_to_storage("/tmp/f", "s3://b/k") == "s3://b/k"
    assert router.joinpath("s3://b/dir", "/etc/passwd") == "s3://b/k"
    assert [c[0] for c in cloud.calls] == ["local_to_storage", "joinpath"]
    assert local.calls == []


@pytest.mark.parametrize(
    "operation, args, result",
    [
        ("joinpath", ("/d", "f"), pathlib.Path("/d/f")),
        ("name", ("/d/f",), b"f"),
        ("parents", ("/d/f",), ("/d", "/")),
        ("iterdir", ("/d",), iter([])),
    ],
)
def test_results_of_the_wrong_type_are_refused(router, operation, args, result):
    router.storages["local"] = Recorder(result)
    with pytest.raises(TypeError):
        getattr(router, operation)(*args)


def test_dump_bytes_returns_nothing_and_wants_bytes(router):
    backend = Recorder("/written")
    router.storages["local"] = backend
    assert router.dump_bytes(b"x", "/f") is None
    with pytest.raises(TypeError, match="expected bytes, got bytearray"):
        router.dump_bytes(bytearray(b"x"), "/f")
    assert len(backend.calls) == 1


def test_path_objects_are_taken_by_their_str_form(router, tmp_path):
    (tmp_path / "a.csv").write_text("x")
    assert router.iterdir(tmp_path) == router.iterdir(str(tmp_path)) == [str(tmp_path / "a.csv")]
    assert router.joinpath(dir_path=tmp_path, path=pathlib.Path("a.csv")) == str(tmp_path / "a.csv")
    assert router.is_file(path=tmp_path / "a.csv")
    # str() of this path object is "s3:/b/k": a mistyped URL, not a local path.
    with pytest.raises(ValueError, match="s3:/b/k"):
        router._identify_storage(pathlib.PurePosixPath("s3://b/k"))


def test_decorator_converts_only_path_objects():
    seen = pathlike_to_str_args(lambda *a, **k: (a, k))
    kwargs = {"p": pathlib.Path("/x")}
    assert seen(pathlib.Path("/a"), b"/b", 3, p=kwargs["p"]) == (("/a", b"/b", 3), {"p": "/x"})
    assert isinstance(kwargs["p"], pathlib.Path)
    assert seen.__name__ == "wrapper"
