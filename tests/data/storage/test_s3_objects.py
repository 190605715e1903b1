import os
import pathlib
import stat

import pytest

pytest.importorskip("boto3", reason="boto3 is not installed (the `aws` extra has it)")

from tamblewick.data.storage.s3_objects import StorageAWS
from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError
from tamblewick.data.storage.storage_router import StorageManager


@pytest.fixture
def bare():
    """A storage without a client: the URL operations need none."""
    return StorageAWS.__new__(StorageAWS)


@pytest.fixture
def s3(s3_env):
    return StorageAWS()


def put(client, *keys, body=b"x", bucket="bkt"):
    for key in keys:
        client.put_object(Bucket=bucket, Key=key, Body=body)


def keys_of(client, bucket="bkt"):
    pages = client.get_paginator("list_objects_v2").paginate(Bucket=bucket)
    return [item["Key"] for page in pages for item in page.get("Contents", ())]


def hints_in(exc) -> int:
    return str(exc).count(CLOUD_CREDENTIALS_DOCS)


class RequestCounter:
    """Counts the requests the storage's client sends, by operation name."""

    def __init__(self, client):
        self.names = []
        client.meta.events.register("before-call.s3", self._count)

    def _count(self, model, **_):
        self.names.append(model.name)


# --- URLs and path arithmetic, without a client ------------------------------------------


@pytest.mark.parametrize("url, parts", [
    ("s3://bucket/dir/file.csv", ("bucket", "dir/file.csv")),
    ("s3://bucket", ("bucket", "")),
    ("s3://bucket/dir/", ("bucket", "dir/")),
    ("s3://bucket///a//b", ("bucket", "a//b")),
    ("s3://bucket/c/d;e", ("bucket", "c/d;e")),
    ("S3://Bucket/Key", ("Bucket", "Key")),
    ("dir/file", ("", "dir/file")),
    ("/dir/file", ("", "dir/file")),
    ("s3:///k", ("", "k")),
])
def test_parse_url(bare, url, parts):
    assert bare._parse_url(url) == parts


@pytest.mark.parametrize("url, character", [
    ("s3://bucket/a?b#c", "#"), ("s3://bucket/a?b", "?"), ("s3://bu#cket/a", "#"),
])
def test_parse_url_refuses_what_a_url_parser_cuts_short(bare, url, character):
    with pytest.raises(StoragePathError, match=f'holds "{character}"'):
        bare._parse_url(url)


@pytest.mark.parametrize("dir_path, tail, joined", [
    ("s3://b/dir", "f.csv", "s3://b/dir/f.csv"),
    ("s3://b/dir///", "///f.csv", "s3://b/dir/f.csv"),
    ("s3://b/dir", "", "s3://b/dir/"),
    ("", "f", "/f"),
    ("s3://", "f", "s3:/f"),
    ("s3://b/d", "a//b/", "s3://b/d/a//b/"),
])
def test_joinpath(bare, dir_path, tail, joined):
    assert bare.joinpath(dir_path, tail) == joined


@pytest.mark.parametrize("url, parents", [
    ("s3://bkt", ["s3://bkt/"]),
    ("s3://bkt/dir/", ["s3://bkt/"]),
    ("s3://bkt/a/b/c.txt", ["s3://bkt/a/b/", "s3://bkt/a/", "s3://bkt/"]),
    ("s3://bkt/a/b///", ["s3://bkt/a/", "s3://bkt/"]),
    ("s3://bkt//a/b", ["s3://bkt/a/", "s3://bkt/"]),
    ("s3://bkt/a//b", ["s3://bkt/a/", "s3://bkt/a/", "s3://bkt/"]),
])
def test_parents_and_parent(bare, url, parents):
    assert bare.parents(url) == parents
    assert bare.parent(url) == parents[0]


@pytest.mark.parametrize("url, name, stem", [
    ("s3://bkt/a/archive.tar.gz", "archive.tar.gz", "archive.tar"),
    ("s3://bkt/a/.env", ".env", ""),
    ("s3://bkt/a/file.", "file.", "file"),
    ("s3://bkt/a/data.d/", "data.d", "data"),
    ("s3://bkt", "bkt", "bkt"),
    ("s3://bkt/b.txt?v=1", "b.txt?v=1", "b"),
])
def test_name_and_stem(bare, url, name, stem):
    assert (bare.name(url), bare.stem(url)) == (name, stem)


def test_url_forms_and_type_errors(bare):
    assert bare._objkey_to_s3url("dir/f", "b") == "s3://b/dir/f"
    assert bare._objkey_to_s3url("", "b") == "s3://b/"
    assert [bare.is_absolute(p) for p in ("s3://b/k", "S3://b/k", "gs://b/k", "")] == [
        True, False, False, False]
    for operation in (bare.parents, bare.parent, bare.name, bare.stem):
        with pytest.raises(TypeError) as raised:
            operation(None)
        assert str(raised.value) == (
            "Argument 'path' has incorrect type (expected str, got NoneType)")
    with pytest.raises(TypeError):
        bare.read_bytes(pathlib.Path("s3://bkt/k"))


# --- construction and writing ---------------------------------------------------------------


def test_a_client_that_cannot_be_made(s3_env, monkeypatch):
    monkeypatch.setenv("TAMBLEWICK_AWS__REGION", "bad region!")
    with pytest.raises(Exception) as raised:
        StorageAWS()
    cause = raised.value.__cause__
    assert type(raised.value) is Exception and cause is not None
    assert str(raised.value) == (
        "Exception while creating S3 client. Check Tamblewick config fileor use the "
        "`tamblewick-init` command to configure credentials for AWS S3." + "\n" + str(cause))


def test_dump_bytes(s3, s3_env):
    assert s3.dump_bytes(b"payload", "s3://bkt/dir/f.bin") == "s3://bkt/dir/f.bin"
    assert s3.dump_bytes(b"", "s3://bkt/empty") == "s3://bkt/empty"
    assert s3_env.get_object(Bucket="bkt", Key="dir/f.bin")["Body"].read() == b"payload"
    assert s3_env.get_object(Bucket="bkt", Key="empty")["Body"].read() == b""
    with pytest.raises(TypeError) as raised:
        s3.dump_bytes(bytearray(b"x"), "s3://bkt/g")
    assert hints_in(raised.value) == 1


@pytest.mark.parametrize("call, hints", [
    (lambda s3: s3.exists("s3://nobucket/k"), 1),
    (lambda s3: s3.is_dir("s3://nobucket/k"), 1),  # unwrapped, but its test is `exists`
    (lambda s3: s3.mkdir("s3://nobucket/d/e"), 2),  # its own `exists` fails inside it
    (lambda s3: s3.iterdir("s3://nobucket/d"), 2),
])
def test_an_error_carries_the_hint_once_per_wrapped_operation_it_leaves(s3, call, hints):
    with pytest.raises(Exception) as raised:
        call(s3)
    assert "NoSuchBucket" in str(raised.value) and hints_in(raised.value) == hints


# --- reading through local copies ---------------------------------------------------------


def test_read_without_a_copy_directory_leaves_nothing(s3, s3_env, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    put(s3_env, "x/y.bin", body=b"data")
    assert s3.read_bytes("s3://bkt/x/y.bin").read() == b"data"
    assert s3.read_bytes("s3://bkt/x/y.bin", "").read() == b"data"
    with pytest.raises(FileNotFoundError):
        s3.read_bytes("s3://bkt/missing.bin")
    assert list(scratch.iterdir()) == []


def test_a_second_read_into_a_copy_directory_sends_no_request(s3, s3_env, tmp_path):
    put(s3_env, "x/y.bin", body=b"first")
    copies = str(tmp_path / "copies")
    assert s3.read_bytes("s3://bkt/x/y.bin", copies).read() == b"first"
    s3_env.delete_object(Bucket="bkt", Key="x/y.bin")
    counter = RequestCounter(s3.client)
    assert s3.read_bytes("s3://bkt/x/y.bin", copies).read() == b"first"
    assert counter.names == []


def test_copies_of_two_buckets_stay_apart_in_private_directories(s3, s3_env, tmp_path):
    s3_env.create_bucket(Bucket="bkt2")
    put(s3_env, "x/y.bin", body=b"one")
    put(s3_env, "x/y.bin", body=b"two", bucket="bkt2")
    copies = tmp_path / "copies"
    assert s3.read_bytes("s3://bkt/x/y.bin", str(copies)).read() == b"one"
    assert s3.read_bytes("s3://bkt2/x/y.bin", str(copies)).read() == b"two"
    assert (copies / "bkt2" / "x" / "y.bin").read_bytes() == b"two"
    for directory in (copies / "bkt", copies / "bkt" / "x"):
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700


@pytest.mark.parametrize("url", [
    "s3://bkt/../outside.bin",
    "s3://bkt/a/../../outside.bin",
    "s3://bkt/a/./b",
    "s3://bkt/a//b",
    "s3://bkt/d/",
    "s3://../outside.bin",
])
def test_a_key_that_would_leave_the_copy_directory_is_refused(s3, s3_env, tmp_path, url):
    put(s3_env, "outside.bin", "a/b", "d/")
    copies = tmp_path / "area" / "copies"
    copies.mkdir(parents=True)
    with pytest.raises(ValueError):
        s3.read_bytes(url, str(copies))
    assert list(copies.parent.iterdir()) == [copies] and list(copies.iterdir()) == []


def test_a_copy_directory_reached_through_a_link_out_is_refused(s3, s3_env, tmp_path):
    put(s3_env, "link/f.bin")
    copies, elsewhere = tmp_path / "copies", tmp_path / "elsewhere"
    (copies / "bkt").mkdir(parents=True)
    elsewhere.mkdir()
    os.symlink(elsewhere, copies / "bkt" / "link")
    with pytest.raises(ValueError):
        s3.read_bytes("s3://bkt/link/f.bin", str(copies))
    assert list(elsewhere.iterdir()) == []


# --- copies between files and objects ------------------------------------------------------


def test_storage_to_local_replaces_the_target(s3, s3_env, tmp_path):
    put(s3_env, "f", body=b"new")
    target = tmp_path / "deep" / "er" / "f"
    assert s3.storage_to_local("s3://bkt/f", target) == str(target)
    target.write_bytes(b"old")
    assert s3.storage_to_local("s3://bkt/f", str(target)) == str(target)
    assert target.read_bytes() == b"new"
    with pytest.raises(IsADirectoryError):
        s3.storage_to_local("s3://bkt/f", str(tmp_path))


def test_a_failed_download_leaves_the_target_as_it_was(s3, s3_env, tmp_path):
    put(s3_env, "f", body=b"new")
    target = tmp_path / "area" / "f"
    target.parent.mkdir()
    target.write_bytes(b"old")

    def refuse(**_):
        raise RuntimeError("transfer broke")

    s3.client.meta.events.register("before-call.s3.GetObject", refuse)
    with pytest.raises(RuntimeError, match="transfer broke"):
        s3.storage_to_local("s3://bkt/f", str(target))
    assert list(target.parent.iterdir()) == [target] and target.read_bytes() == b"old"


def test_storage_to_local_refuses_directories_and_missing_objects(s3, s3_env, tmp_path):
    put(s3_env, "d/", "d/a")
    for url in ("s3://bkt/d/", "s3://bkt/d", "s3://bkt/nothing"):
        with pytest.raises(FileNotFoundError) as raised:
            s3.storage_to_local(url, str(tmp_path / "area" / "out"))
        assert str(raised.value).startswith(f"Path {url} doesn't exist or is a directory.\n")
    assert not (tmp_path / "area").exists()


def test_local_to_storage(s3, s3_env, tmp_path):
    source = tmp_path / "src.bin"
    source.write_bytes(b"abc")
    url = "s3://bkt/up/src.bin"
    assert s3.local_to_storage(source, url) is url
    assert s3_env.get_object(Bucket="bkt", Key="up/src.bin")["Body"].read() == b"abc"


# --- tests, listings and directories -------------------------------------------------------


def test_file_and_directory_tests_are_exact(s3, s3_env):
    put(s3_env, "data.csv", "d/a", "m/")
    table = {
        # url: (exists, is_dir, is_file)
        "s3://bkt/data": (False, False, False),
        "s3://bkt/data.csv": (True, False, True),
        "s3://bkt/d": (True, True, False),
        "s3://bkt/d/": (True, True, False),
        "s3://bkt/m/": (True, True, False),
        "s3://bkt/": (True, True, False),
        "s3://bkt": (True, True, False),
        "s3://nobucket/": (False, False, False),
    }
    for url, expected in table.items():
        assert (s3.exists(url), s3.is_dir(url), s3.is_file(url)) == expected, url


def test_iterdir(s3, s3_env):
    put(s3_env, "d/", "d/a", "d/s/b", "d2/x", "top")
    assert s3.iterdir("s3://bkt/d") == ["s3://bkt/d/a"]
    assert sorted(s3.iterdir("s3://bkt/d/", include_dirs=True)) == [
        "s3://bkt/d/a", "s3://bkt/d/s"]
    assert s3.iterdir("s3://bkt/d/a") == ["s3://bkt/d/a"]
    assert sorted(s3.iterdir("s3://bkt/", include_dirs=True)) == [
        "s3://bkt/d", "s3://bkt/d2", "s3://bkt/top"]
    with pytest.raises(FileNotFoundError) as raised:
        s3.iterdir("s3://bkt/nothing")
    assert str(raised.value).startswith("Path s3://bkt/nothing could not be found\n")


def test_every_page_is_listed_and_removed(s3, s3_env):
    s3.mkdir("s3://bkt/big")
    put(s3_env, *(f"big/k{i:04d}" for i in range(1500)))
    put(s3_env, "bigger/kept")
    assert len(s3.iterdir("s3://bkt/big")) == 1500
    counter = RequestCounter(s3.client)
    s3.remove_dir("s3://bkt/big/")
    assert counter.names.count("DeleteObjects") == 2
    assert keys_of(s3_env) == ["bigger/kept"]


def test_remove_dir_refusals_and_reported_failures(s3, s3_env):
    put(s3_env, "f", "d/a")
    with pytest.raises(ValueError) as raised:
        s3.remove_dir("s3://bkt/f")
    assert str(raised.value).startswith("Path is not a dir: s3://bkt/f\n")
    with pytest.raises(ValueError):
        s3.remove_dir("s3://bkt/")

    def report_failure(parsed, **_):
        parsed["Errors"] = [{"Key": "d/a", "Code": "AccessDenied", "Message": "Access Denied"}]

    s3.client.meta.events.register("after-call.s3.DeleteObjects", report_failure)
    with pytest.raises(OSError, match="AccessDenied"):
        s3.remove_dir("s3://bkt/d")


def test_mkdir(s3, s3_env):
    s3.mkdir("s3://bkt/d")  # a first-level directory: the bucket root is its parent
    with pytest.raises(FileExistsError) as raised:
        s3.mkdir("s3://bkt/d")
    assert str(raised.value).startswith("Path s3://bkt/d/ already exists\n")
    with pytest.raises(FileNotFoundError) as raised:
        s3.mkdir("s3://bkt/x/y")
    assert str(raised.value).startswith("Path s3://bkt/x/ doesn't exist\n")
    s3.mkdir("s3://bkt/a/b/c/", parents=True)
    s3.mkdir("s3://bkt/d/", exist_ok=True)
    s3.mkdir("s3://bkt", exist_ok=True)
    assert sorted(keys_of(s3_env)) == ["a/b/c/", "d/"]
    assert s3.is_dir("s3://bkt/a") and s3.is_dir("s3://bkt/a/b/")
    with pytest.raises(FileNotFoundError):
        s3.mkdir("s3://nobucket/", parents=True, exist_ok=True)


# --- through the router ---------------------------------------------------------------------


def test_the_router_creates_the_storage_on_the_first_s3_path(s3_env, capsys):
    router = StorageManager()
    assert router.exists("s3://bkt/nothing") is False
    assert isinstance(router.storages["aws"], StorageAWS)
    assert capsys.readouterr().out == (
        "Detected storage: aws. Initializing storage...\nStorage aws initialized.\n")
    router.exists("s3://bkt/nothing")
    assert capsys.readouterr().out == ""


def test_a_data_manager_saved_to_s3_and_loaded(s3_env, tmp_path, manager_round_trip):
    name, loaded_file, indices = manager_round_trip("s3://bkt/saved")
    assert keys_of(s3_env) == ["saved/", "saved/" + name]
    assert loaded_file == str(tmp_path / "work" / name) and indices == [1, 2]
