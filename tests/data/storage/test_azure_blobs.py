import pytest

pytest.importorskip("azure.storage.blob",
                    reason="azure-storage-blob is not installed (the `azure` extra has it)")

from tamblewick.data.storage.azure_accounts import NO_ACCOUNT_MESSAGE
from tamblewick.data.storage.azure_blobs import StorageAzureBlob
from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError
from tamblewick.data.storage.storage_router import StorageManager

ROOT = "http://devstoreaccount1.blob.core.windows.net/cont/"


@pytest.fixture
def bare():
    """A storage of account A, suffix S and protocol https, without a client."""
    storage = StorageAzureBlob.__new__(StorageAzureBlob)
    storage._process_connection_string("AccountName=A;EndpointSuffix=S")
    return storage


@pytest.fixture
def azure(azure_env):
    return StorageAzureBlob()


def put(client, *names, body=b"x", container="cont"):
    for name in names:
        client.get_blob_client(container, name).upload_blob(body, overwrite=True)


def names_of(client, container="cont"):
    return sorted(client.get_container_client(container).list_blob_names())


def hints_in(exc) -> int:
    return str(exc).count(CLOUD_CREDENTIALS_DOCS)


# --- connection strings and URLs, without a client ----------------------------------------


@pytest.mark.parametrize("connection_string, fields", [
    # (endpoint_protocol, endpoint_suffix, account_name)
    ("AccountName=acct", ("https", "core.windows.net", "acct")),
    ("DefaultEndpointProtocol=http;AccountName=a;EndpointSuffix=S", ("http", "S", "a")),
    ("DefaultEndpointsProtocol=http;AccountName=a;", ("http", "core.windows.net", "a")),
    ("AccountName=a;;EndpointSuffix=", ("https", "", "a")),
    ("AccountName=a;AccountName=b", ("https", "core.windows.net", "b")),
    ("AccountName=a=b", ("https", "core.windows.net", "a")),
])
def test_connection_strings(bare, connection_string, fields):
    bare._process_connection_string(connection_string)
    assert (bare.endpoint_protocol, bare.endpoint_suffix, bare.account_name) == fields


@pytest.mark.parametrize("connection_string, error", [
    ("AccountName=", ValueError),
    ("accountname=a", ValueError),
    ("EndpointSuffix=S", ValueError),
    ("", ValueError),
    ("AccountName=a;Flag", IndexError),
])
def test_connection_strings_refused(bare, connection_string, error):
    with pytest.raises(error) as raised:
        bare._process_connection_string(connection_string)
    if error is ValueError:
        assert str(raised.value) == (
            "Storage connection string doesn't contain account name. Please check the storage "
            "connection string in tamblewick config or use tamblewick.cli to reconfigure the "
            "storage connection string.") == NO_ACCOUNT_MESSAGE


def test_urls(bare):
    assert bare._parse_url("https://A.blob.S/cont//x") == ("cont", "/x")
    assert bare._parse_url("http://other.blob.T/cont/d;e/f") == ("cont", "d;e/f")
    for url, character in [("http://A.blob.S/cont/d/e;f", ";"),
                           ("https://A.blob.S/cont/x?sig", "?"),
                           ("https://A.blob.S/cont/x#y", "#")]:
        with pytest.raises(StoragePathError, match=f'holds "{character}"'):
            bare._parse_url(url)
    for url in ("https://A.blob.S/cont", "https://A.blob.S/"):
        with pytest.raises(IndexError):
            bare._parse_url(url)
    assert bare._blobname_to_azureuri("cont", "") == "https://A.blob.S/cont/"
    assert bare.parents("http://X.blob.Y/cont/a/b") == [
        "https://A.blob.S/cont/a/", "https://A.blob.S/cont/"]
    assert bare.name("https://A.blob.S/cont") == "cont"
    assert [bare.is_absolute(p) for p in ("https://x", "http://x", "httpsfoo")] == [
        True, False, True]


def test_a_missing_connection_string(isolated_config):
    with pytest.raises(Exception) as raised:
        StorageAzureBlob()
    assert type(raised.value) is Exception
    assert isinstance(raised.value.__cause__, AttributeError)
    assert str(raised.value).startswith(
        "Exception while creating Azure Blob Storage client. Check Tamblewick config fileor "
        "use the `tamblewick-init` command to configure credentials for Azure Blob Storage.\n")
    assert hints_in(raised.value) == 0


# --- on the emulator ------------------------------------------------------------------------


def test_writing_and_reading(azure, azure_env, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.chdir(scratch)
    assert azure.dump_bytes(b"first", ROOT + "d/f") is None
    azure.dump_bytes(b"second", ROOT + "d/f")
    assert azure.read_bytes(ROOT + "d/f").read() == b"second"
    assert azure.read_bytes(ROOT + "d/f", "").read() == b"second"
    assert list(scratch.iterdir()) == []
    copies = tmp_path / "copies"
    assert azure.read_bytes(ROOT + "d/f", str(copies)).read() == b"second"
    assert (copies / "cont" / "d" / "f").read_bytes() == b"second"
    with pytest.raises(TypeError) as raised:
        azure.dump_bytes(memoryview(b"x"), ROOT + "g")
    assert hints_in(raised.value) == 1


def test_another_accounts_url_is_refused(azure, azure_env, tmp_path):
    put(azure_env, "f")
    for url in ("http://other.blob.core.windows.net/cont/f",
                "https://devstoreaccount1.blob.core.windows.net/cont/f"):
        for call in (azure.read_bytes, azure.exists, azure.iterdir, azure.is_file):
            with pytest.raises(ValueError) as raised:
                call(url)
            assert "devstoreaccount1.blob.core.windows.net" in str(raised.value)
            assert url in str(raised.value)
        with pytest.raises(ValueError):
            azure.read_bytes(url, str(tmp_path / "copies"))
        with pytest.raises(ValueError):
            azure.dump_bytes(b"x", url)
    assert not (tmp_path / "copies").exists()
    assert azure.is_file("HTTP://DevStoreAccount1.Blob.Core.Windows.Net/cont/f")


def test_copies_between_files_and_blobs(azure, azure_env, tmp_path):
    source = tmp_path / "src.bin"
    source.write_bytes(b"abc")
    url = ROOT + "up/src.bin"
    assert azure.local_to_storage(source, url) is url
    target = tmp_path / "deep" / "er" / "f"
    assert azure.storage_to_local(url, target) == str(target)
    assert target.read_bytes() == b"abc"
    for missing in (ROOT + "up/", ROOT + "up/nothing"):
        with pytest.raises(FileNotFoundError) as raised:
            azure.storage_to_local(missing, str(tmp_path / "out"))
        assert str(raised.value).startswith(f"Path {missing} doesn't exist or is a directory.")
    assert not (tmp_path / "out").exists()


def test_a_directory_of_its_marker_alone(azure, azure_env):
    azure.mkdir(ROOT + "m")
    assert names_of(azure_env) == ["m/"]
    assert (azure.is_dir(ROOT + "m"), azure.is_file(ROOT + "m"), azure.iterdir(ROOT + "m")) == (
        True, False, [])
    assert azure.iterdir(ROOT) == [] and azure.iterdir(ROOT, include_dirs=True) == [ROOT + "m"]
    with pytest.raises(FileExistsError) as raised:
        azure.mkdir(ROOT + "m//")
    assert str(raised.value) == f"Path {ROOT}m/ already exists"
    with pytest.raises(FileNotFoundError):
        azure.mkdir(ROOT + "x/y")


def test_iterdir_and_file_tests(azure, azure_env):
    put(azure_env, "d/a", "d/s/b", "d/s/c", "d2/x", "dx", "d")
    assert azure.iterdir(ROOT + "d") == [ROOT + "d/a"]
    assert sorted(azure.iterdir(ROOT + "d/", include_dirs=True)) == [ROOT + "d/a", ROOT + "d/s"]
    assert (azure.exists(ROOT + "d/s"), azure.is_file(ROOT + "d/s")) == (True, False)
    assert (azure.exists(ROOT + "d2/"), azure.exists(ROOT + "d2/x/")) == (True, False)
    assert azure.iterdir(ROOT + "dx") == [ROOT + "dx"]
    assert not azure.exists(ROOT + "d/s/b/c")


def test_remove_dir_in_batches(azure, azure_env):
    container = azure_env.get_container_client("cont")
    put(azure_env, *(f"big/{i:03d}" for i in range(300)), body=b"")
    put(azure_env, "bigger/kept")
    azure.remove_dir(ROOT + "big")
    assert names_of(azure_env) == ["bigger/kept"]
    with pytest.raises(ValueError) as raised:
        azure.remove_dir(ROOT + "bigger/kept")
    assert str(raised.value).startswith(f"Path is not a dir: {ROOT}bigger/kept\n")
    with pytest.raises(ValueError):
        azure.remove_dir(ROOT)
    assert list(container.list_blob_names()) == ["bigger/kept"]


def test_through_the_router(azure_env, manager_round_trip, capsys):
    router = StorageManager()
    assert router.exists(ROOT + "nothing") is False
    assert capsys.readouterr().out == (
        "Detected storage: azure_blob. Initializing storage...\n"
        "Storage azure_blob initialized.\n")
    name, loaded_file, indices = manager_round_trip(ROOT + "saved")
    assert names_of(azure_env) == ["saved/", "saved/" + name]
    assert loaded_file.endswith(name) and indices == [1, 2]
