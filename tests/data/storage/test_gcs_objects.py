import pytest

pytest.importorskip("google.cloud.storage",
                    reason="google-cloud-storage is not installed (the `gcp` extra has it)")

from tamblewick.data.storage.gcs_objects import StorageGCP
from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError
from tamblewick.data.storage.storage_router import StorageManager


@pytest.fixture
def gcs(gcs_env):
    return StorageGCP()


def put(client, *names, body=b"x", bucket="bkt"):
    for name in names:
        client.bucket(bucket).blob(name).upload_from_string(body)


def names_of(client, bucket="bkt"):
    return sorted(blob.name for blob in client.list_blobs(bucket))


def hints_in(exc) -> int:
    return str(exc).count(CLOUD_CREDENTIALS_DOCS)


def test_url_forms_without_a_client():
    bare = StorageGCP.__new__(StorageGCP)
    assert bare._parse_url("gs://bkt///a//b") == ("bkt", "a//b")
    with pytest.raises(StoragePathError, match='holds "#"'):
        bare._parse_url("gs://bkt/a#f")
    assert bare._blobname_to_gcpurl("x", "b") == "gs://b/x"
    assert bare.parents("gs://bkt/a/b/c.txt") == ["gs://bkt/a/b/", "gs://bkt/a/", "gs://bkt/"]
    assert bare.joinpath("gs://b/dir/", "/f.csv") == "gs://b/dir/f.csv"
    assert [bare.is_absolute(p) for p in ("gs://b/k", "s3://b/k", "")] == [True, False, False]


# --- construction and writing ---------------------------------------------------------------


def test_a_client_that_cannot_be_made(gcs_env, monkeypatch):
    from google.oauth2.credentials import Credentials

    # Credentials of a kind the client library refuses.
    monkeypatch.setattr(Credentials, "from_authorized_user_info",
                        classmethod(lambda cls, info: object()))
    with pytest.raises(Exception) as raised:
        StorageGCP()
    cause = raised.value.__cause__
    assert type(raised.value) is Exception and cause is not None
    assert str(raised.value) == (
        "Exception while creating GCP storage client. Check Tamblewick config fileor use the "
        "`tamblewick-init` command to configure credentials for GCP storage." + "\n" + str(cause))


def test_the_credentials_get_the_four_configured_fields(gcs_env, monkeypatch):
    from google.auth.credentials import AnonymousCredentials
    from google.oauth2.credentials import Credentials

    seen = []
    monkeypatch.setattr(Credentials, "from_authorized_user_info",
                        classmethod(lambda cls, info: seen.append(info) or AnonymousCredentials()))
    assert StorageGCP().client.project == "test-project"
    assert seen == [{"quota_project_id": "test-project", "client_id": "test-id",
                     "client_secret": "test-secret", "refresh_token": "test-token"}]


def test_dump_bytes(gcs, gcs_env):
    assert gcs.dump_bytes(b"payload", "gs://bkt/dir/f.bin") is None
    gcs.dump_bytes(b"new", "gs://bkt/dir/f.bin")
    assert gcs_env.bucket("bkt").blob("dir/f.bin").download_as_bytes() == b"new"
    with pytest.raises(TypeError) as raised:
        gcs.dump_bytes(bytearray(b"x"), "gs://bkt/g")
    assert hints_in(raised.value) == 1
    # get_bucket fails inside `_create_blob`, itself inside `dump_bytes`.
    with pytest.raises(Exception) as raised:
        gcs.dump_bytes(b"x", "gs://nobucket/k")
    assert "404" in str(raised.value) and hints_in(raised.value) == 2


# --- reading and copies -------------------------------------------------------------------------


def test_direct_reads_write_nothing(gcs, gcs_env, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.chdir(scratch)
    put(gcs_env, "x/y.bin", body=b"data")
    assert gcs.read_bytes("gs://bkt/x/y.bin").read() == b"data"
    assert gcs.read_bytes("gs://bkt/x/y.bin", "").read() == b"data"
    assert list(scratch.iterdir()) == []
    with pytest.raises(FileNotFoundError) as raised:
        gcs.read_bytes("gs://bkt/missing")
    assert str(raised.value).startswith("Path gs://bkt/missing doesn't exist or is a directory\n")


def test_copies_stay_per_bucket_inside_the_copy_directory(gcs, gcs_env, tmp_path):
    gcs_env.create_bucket("bkt2")
    put(gcs_env, "x/y.bin", body=b"one")
    put(gcs_env, "x/y.bin", body=b"two", bucket="bkt2")
    copies = tmp_path / "copies"
    assert gcs.read_bytes("gs://bkt/x/y.bin", str(copies)).read() == b"one"
    assert gcs.read_bytes("gs://bkt2/x/y.bin", str(copies)).read() == b"two"
    gcs_env.bucket("bkt").blob("x/y.bin").delete()
    assert gcs.read_bytes("gs://bkt/x/y.bin", str(copies)).read() == b"one"  # never refreshed
    with pytest.raises(ValueError):
        gcs.read_bytes("gs://bkt/a/../../outside.bin", str(copies))
    assert sorted(p.name for p in copies.iterdir()) == ["bkt", "bkt2"]


def test_copies_between_files_and_blobs(gcs, gcs_env, tmp_path):
    put(gcs_env, "a/b/", "a/b/f")
    source = tmp_path / "src.bin"
    source.write_bytes(b"abc")
    url = "gs://bkt/a/b/f"
    assert gcs.local_to_storage(source, url) is url
    target = tmp_path / "deep" / "f"
    target.parent.mkdir()
    target.write_bytes(b"old")
    assert gcs.storage_to_local(url, target) == str(target)
    assert target.read_bytes() == b"abc"  # an existing file is replaced
    for missing in ("gs://bkt/a/b/", "gs://bkt/a/b/g"):
        with pytest.raises(FileNotFoundError) as raised:
            gcs.storage_to_local(missing, str(tmp_path / "out"))
        assert str(raised.value).startswith(f"Path {missing} doesn't exist or is a directory\n")
    assert not (tmp_path / "out").exists()


# --- tests, listings and directories -------------------------------------------------------


def test_file_and_directory_tests_are_exact(gcs, gcs_env):
    put(gcs_env, "data.csv", "d/a", "m/")
    table = {
        # url: (exists, is_dir, is_file)
        "gs://bkt/data": (False, False, False),
        "gs://bkt/data.csv": (True, False, True),
        "gs://bkt/d": (True, True, False),
        "gs://bkt/m/": (True, True, False),
        "gs://bkt/": (True, True, False),
        "gs://nobucket/": (False, False, False),
    }
    for url, expected in table.items():
        assert (gcs.exists(url), gcs.is_dir(url), gcs.is_file(url)) == expected, url


def test_iterdir(gcs, gcs_env):
    put(gcs_env, "a/b/", "a/b/x", "a/b/c/", "a/b/c/y", "a/bc/z", "top")
    assert gcs.iterdir("gs://bkt/a/b") == ["gs://bkt/a/b/x"]
    assert sorted(gcs.iterdir("gs://bkt/a/b/", include_dirs=True)) == [
        "gs://bkt/a/b/c", "gs://bkt/a/b/x"]
    assert gcs.iterdir("gs://bkt/a/b/c") == ["gs://bkt/a/b/c/y"]
    assert sorted(gcs.iterdir("gs://bkt/", include_dirs=True)) == ["gs://bkt/a", "gs://bkt/top"]
    with pytest.raises(FileNotFoundError) as raised:
        gcs.iterdir("gs://bkt/nothing")
    assert hints_in(raised.value) == 1


def test_mkdir(gcs, gcs_env):
    gcs.mkdir("gs://bkt/a/b/c", parents=True)
    assert names_of(gcs_env) == ["a/b/c/"]
    assert gcs.is_dir("gs://bkt/a")
    with pytest.raises(FileExistsError) as raised:
        gcs.mkdir("gs://bkt/a/b//")
    assert str(raised.value) == "Path gs://bkt/a/b/ already exists"  # no hint of its own
    with pytest.raises(FileNotFoundError) as raised:
        gcs.mkdir("gs://bkt/x/y")
    assert str(raised.value) == "Path gs://bkt/x/ doesn't exist"
    gcs.mkdir("gs://bkt/a/", exist_ok=True)
    gcs.mkdir("gs://bkt/first")  # the root of an existing bucket is its parent
    assert names_of(gcs_env) == ["a/", "a/b/c/", "first/"]


def test_remove_dir(gcs, gcs_env):
    put(gcs_env, "a/b/", "a/b/x", "a/b/c/", "a/b/c/y", "a/bc/z")
    gcs.remove_dir("gs://bkt/a/b")
    assert names_of(gcs_env) == ["a/bc/z"]
    for url in ("gs://bkt/a/bc/z", "gs://bkt/a/nothing", "gs://bkt/"):
        with pytest.raises(ValueError) as raised:
            gcs.remove_dir(url)
        assert hints_in(raised.value) == 1
    assert names_of(gcs_env) == ["a/bc/z"]


# --- through the router ---------------------------------------------------------------------


def test_through_the_router(gcs_env, tmp_path, manager_round_trip, capsys):
    router = StorageManager()
    assert router.exists("gs://bkt/nothing") is False
    assert capsys.readouterr().out == (
        "Detected storage: gcp. Initializing storage...\nStorage gcp initialized.\n")
    name, loaded_file, indices = manager_round_trip("gs://bkt/saved")
    assert names_of(gcs_env) == ["saved/", "saved/" + name]
    assert loaded_file == str(tmp_path / "work" / name) and indices == [1, 2]
