"""Object keys are exactly what the path says, on every object store's emulator: a path
that a URL parser would cut short is refused before any request, and keys holding "%"
(which a URL could take for an escape) round-trip."""

import pytest

from tamblewick.data.storage.storage import CLOUD_CREDENTIALS_DOCS, StoragePathError
from tamblewick.data.storage.storage_router import StorageManager

# The emulator fixture of each store, and the URL of its bucket or container.
STORES = {
    "s3": ("s3_env", "s3://bkt/"),
    "gcs": ("gcs_env", "gs://bkt/"),
    "azure": ("azure_env", "http://devstoreaccount1.blob.core.windows.net/cont/"),
}


def _keys(kind, client):
    if kind == "s3":
        return sorted(o["Key"] for o in client.list_objects_v2(Bucket="bkt").get("Contents", []))
    if kind == "gcs":
        return sorted(blob.name for blob in client.list_blobs("bkt"))
    return sorted(client.get_container_client("cont").list_blob_names())


@pytest.fixture(params=sorted(STORES))
def store(request):
    """(kind, the emulator's own client, the store's root URL, a function listing its
    keys as the service holds them)."""
    fixture, root = STORES[request.param]
    client = request.getfixturevalue(fixture)
    return request.param, root, lambda: _keys(request.param, client)


def _operations(router, url, tmp_path):
    local = tmp_path / "local.bin"
    local.write_bytes(b"from a file")
    return {
        "dump_bytes": lambda: router.dump_bytes(b"replaced", url),
        "local_to_storage": lambda: router.local_to_storage(str(local), url),
        "read_bytes": lambda: router.read_bytes(url),
        "read_bytes with a copy": lambda: router.read_bytes(url, str(tmp_path / "copies")),
        "storage_to_local": lambda: router.storage_to_local(url, str(tmp_path / "out.bin")),
        "exists": lambda: router.exists(url),
        "is_file": lambda: router.is_file(url),
        "is_dir": lambda: router.is_dir(url),
        "iterdir": lambda: router.iterdir(url),
        "mkdir": lambda: router.mkdir(url, parents=True, exist_ok=True),
        "remove_dir": lambda: router.remove_dir(url),
        "parent": lambda: router.parent(url),
    }


@pytest.mark.parametrize("tail, character", [
    ("report#v2", "#"), ("report?v=2", "?"), ("report#", "#"), ("report?", "?"),
    ("q?x=1/report", "?"), ("hash#frag/report", "#"),
])
def test_a_path_that_would_reach_another_key_is_refused_by_every_operation(
        store, tmp_path, tail, character):
    kind, root, keys = store
    router = StorageManager()
    router.dump_bytes(b"the user's", root + "data/report")
    router.dump_bytes(b"the user's", root + "data/q/report")
    router.dump_bytes(b"the user's", root + "data/hash")
    before = keys()
    for operation, call in _operations(router, root + "data/" + tail, tmp_path).items():
        with pytest.raises(StoragePathError) as raised:
            call()
        message = str(raised.value)
        assert f'holds "{character}"' in message, operation
        assert CLOUD_CREDENTIALS_DOCS not in message, operation
    assert keys() == before
    assert router.read_bytes(root + "data/report").getvalue() == b"the user's"
    assert not (tmp_path / "out.bin").exists() and not (tmp_path / "copies").exists()


def test_an_azure_path_whose_last_segment_holds_a_semicolon_is_refused(azure_env):
    root = STORES["azure"][1]
    router = StorageManager()
    with pytest.raises(StoragePathError, match='holds ";"'):
        router.dump_bytes(b"x", root + "d;e")
    router.dump_bytes(b"kept", root + "d;e/f")  # not the last segment: part of the key
    assert _keys("azure", azure_env) == ["d;e/f"]


@pytest.mark.parametrize("folder", ["p%41", "100%", "a%2Fb", "sp%20ce"])
def test_keys_holding_percent_signs_round_trip(store, tmp_path, folder):
    kind, root, keys = store
    router = StorageManager()
    directory = root + folder + "/"
    router.mkdir(directory, parents=True)
    router.dump_bytes(b"direct", directory + "f.bin")
    (tmp_path / "up.bin").write_bytes(b"uploaded")
    router.local_to_storage(str(tmp_path / "up.bin"), directory + "g.bin")
    assert keys() == [folder + "/", folder + "/f.bin", folder + "/g.bin"]
    assert router.exists(directory + "f.bin") and router.is_dir(directory)
    assert not router.exists(root + folder.replace("%", "") + "/f.bin")
    assert router.read_bytes(directory + "f.bin").getvalue() == b"direct"
    copies = tmp_path / "copies"
    assert router.read_bytes(directory + "g.bin", str(copies)).getvalue() == b"uploaded"
    router.storage_to_local(directory + "f.bin", str(tmp_path / "down.bin"))
    assert (tmp_path / "down.bin").read_bytes() == b"direct"
    assert sorted(router.iterdir(directory)) == [directory + "f.bin", directory + "g.bin"]
    router.remove_dir(directory)
    assert keys() == []


def test_a_data_manager_saves_and_loads_in_a_percent_folder(store, manager_round_trip):
    kind, root, keys = store
    name, loaded_file, indices = manager_round_trip(root + "runs%2024")
    assert keys() == ["runs%2024/", "runs%2024/" + name]
    assert indices == [1, 2]
