import logging
import os
import pathlib
import re
import subprocess
import threading
import time
import urllib.request

import pytest

# The S3 tests talk to moto's S3 server on loopback, reached by the real client.
_START_TIMEOUT_S = 30


@pytest.fixture(scope="session")
def moto_endpoint():
    """The address of a moto S3 server on 127.0.0.1 at a free port, for the session."""
    server_module = pytest.importorskip(
        "moto.server", reason="moto[server] is not installed (the `test` extra has it)"
    )
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    # start() waits for the server without a limit; a server that cannot bind would hang.
    starter = threading.Thread(target=server.start, daemon=True)
    starter.start()
    starter.join(_START_TIMEOUT_S)
    if starter.is_alive():
        pytest.skip(f"moto's S3 server did not start on 127.0.0.1 within {_START_TIMEOUT_S} s")
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


@pytest.fixture
def s3_env(moto_endpoint, isolated_config, monkeypatch):
    """An emptied emulator with the bucket "bkt", and the test credentials handed to the
    storage through the configuration's environment variables."""
    pytest.importorskip("boto3", reason="boto3 is not installed (the `aws` extra has it)")
    import boto3

    for key in list(os.environ):
        if key.startswith("AWS_"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("TAMBLEWICK_AWS__ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("TAMBLEWICK_AWS__SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("TAMBLEWICK_AWS__REGION", "us-east-1")
    reset = urllib.request.Request(moto_endpoint + "/moto-api/reset", method="POST")
    urllib.request.urlopen(reset, timeout=10).close()
    client = boto3.client("s3", aws_access_key_id="testing", aws_secret_access_key="testing",
                          region_name="us-east-1")
    client.create_bucket(Bucket="bkt")
    return client


# The GCS tests talk to gcp-storage-emulator (in memory) on loopback, reached by the real
# client through STORAGE_EMULATOR_HOST.


@pytest.fixture(scope="session")
def gcs_server():
    """A GCS emulator on 127.0.0.1 at a free port, for the session: (server, address)."""
    server_module = pytest.importorskip(
        "gcp_storage_emulator.server",
        reason="gcp-storage-emulator is not installed (the `test` extra has it)",
    )
    logging.getLogger("gcp_storage_emulator").setLevel(logging.ERROR)
    server = server_module.create_server("127.0.0.1", 0, in_memory=True)
    # start() waits for the server without a limit; a server that cannot bind would hang.
    starter = threading.Thread(target=server.start, daemon=True)
    starter.start()
    starter.join(_START_TIMEOUT_S)
    if starter.is_alive():
        pytest.skip(f"the GCS emulator did not start on 127.0.0.1 within {_START_TIMEOUT_S} s")
    port = server._api._httpd.server_address[1]
    yield server, f"http://127.0.0.1:{port}"
    server.stop()


@pytest.fixture
def gcs_env(gcs_server, isolated_config, monkeypatch):
    """An emptied emulator with the bucket "bkt", user credentials in the configuration's
    environment variables, and a client of the emulator for the test's own look."""
    pytest.importorskip("google.cloud.storage",
                        reason="google-cloud-storage is not installed (the `gcp` extra has it)")
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import storage
    from google.oauth2.credentials import Credentials

    server, address = gcs_server
    server.wipe()
    monkeypatch.setenv("STORAGE_EMULATOR_HOST", address)
    for key, value in (("QUOTA_PROJECT_ID", "test-project"), ("CLIENT_ID", "test-id"),
                       ("CLIENT_SECRET", "test-secret"), ("REFRESH_TOKEN", "test-token")):
        monkeypatch.setenv(f"TAMBLEWICK_GCP__{key}", value)
    # User credentials fetch a token from Google's token service before the first request;
    # the emulator takes anonymous requests.
    monkeypatch.setattr(Credentials, "from_authorized_user_info",
                        classmethod(lambda cls, info, scopes=None: AnonymousCredentials()))
    client = storage.Client(project="test-project", credentials=AnonymousCredentials())
    client.create_bucket("bkt")
    return client


# The Azure Blob tests talk to Azurite, installed by `tools/setup.sh test` into
# tools/emulators, with the development account's well-known key.

_AZURITE = pathlib.Path(__file__).resolve().parents[3] / "tools/emulators/node_modules/.bin"
AZURITE_ACCOUNT = "devstoreaccount1"
_AZURITE_KEY = (
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
)


@pytest.fixture(scope="session")
def azurite_connection_string(tmp_path_factory):
    """The connection string of an Azurite blob service on 127.0.0.1 at a free port."""
    executable = _AZURITE / "azurite-blob"
    if not executable.exists():
        pytest.skip(f"Azurite is not installed at {executable}: run `tools/setup.sh test`")
    workdir = tmp_path_factory.mktemp("azurite")
    log_path = workdir / "azurite.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [str(executable), "--inMemoryPersistence", "--skipApiVersionCheck",
             "--disableTelemetry", "--silent", "--blobHost", "127.0.0.1", "--blobPort", "0"],
            cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        )
    port = None
    deadline = time.monotonic() + _START_TIMEOUT_S
    while port is None and process.poll() is None and time.monotonic() < deadline:
        found = re.search(rb"listens on http://127\.0\.0\.1:(\d+)", log_path.read_bytes())
        if found:
            port = int(found.group(1))
        else:
            time.sleep(0.1)
    if port is None:
        process.terminate()
        process.wait(10)
        pytest.skip("Azurite did not start on 127.0.0.1: "
                    + log_path.read_text(errors="replace")[-500:])
    yield (f"DefaultEndpointsProtocol=http;AccountName={AZURITE_ACCOUNT};"
           f"AccountKey={_AZURITE_KEY};BlobEndpoint=http://127.0.0.1:{port}/{AZURITE_ACCOUNT};")
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture
def azure_env(azurite_connection_string, isolated_config, monkeypatch):
    """Azurite with only the emptied container "cont", its connection string in the
    configuration's environment variable, and a service client for the test's own look."""
    pytest.importorskip("azure.storage.blob",
                        reason="azure-storage-blob is not installed (the `azure` extra has it)")
    from azure.storage.blob import BlobServiceClient

    monkeypatch.setenv("TAMBLEWICK_AZURE__STORAGE_CONNECTION_STRING", azurite_connection_string)
    client = BlobServiceClient.from_connection_string(azurite_connection_string)
    for container in client.list_containers():
        client.delete_container(container.name)
    client.create_container("cont")
    return client


@pytest.fixture(params=["hdf5", "sqlite"])
def manager_round_trip(request, make_manager, tmp_path):
    """A function that saves a small data manager (of each kind in turn) through the
    router into a new directory of a store and loads it back."""
    return lambda directory_url: _saved_and_loaded(request.param, make_manager, tmp_path,
                                                   directory_url)


def _saved_and_loaded(kind, make_manager, tmp_path, directory_url):
    """Save a small data manager of `kind` through the router into the existing store
    directory `directory_url` and load it back: (the file's name, the loaded manager's
    file, the indices read from the loaded file)."""
    import numpy as np
    import tables

    from tamblewick.data import DataManagerHDF5, DataManagerSqlite, DMSchemaHDF5
    from tamblewick.data.storage.storage_router import StorageManager

    dm = make_manager(tmp_path)
    if kind == "sqlite":
        dm = DataManagerSqlite(working_directory=tmp_path / "wd", data_params=dm.data_params)
    X = np.arange(10, dtype=np.float32).reshape(2, 5)
    dm.save_selected_samples_async((np.array([1, 2]), X, np.array([0, 1])), None, node_id="n")
    StorageManager().mkdir(directory_url)
    params = dm.save(directory_url)
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    load_dir = directory_url.rstrip("/") + "/"
    if kind == "sqlite":
        loaded = DataManagerSqlite.load(dm.schema_cls(**params), working_directory=str(work),
                                        load_dir=load_dir)
        indices = sorted(loaded.get_by_index(None).ind.tolist())
    else:
        loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=str(work),
                                      load_dir=load_dir)
        with tables.open_file(loaded.db_file) as f:
            indices = f.root.samples.idx.table_n.read().tolist()
    return pathlib.Path(dm.db_file).name, loaded.db_file, indices
