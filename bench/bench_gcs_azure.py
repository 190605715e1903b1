"""Seconds for the GCS and Azure Blob storages' `dump_bytes` and `read_bytes` (direct, and
with a copy directory whose copy is present) of 1, 16 and 128 MB objects, on
gcp-storage-emulator and Azurite on loopback, against the plain client calls of the same
bytes (`upload_from_string`/`download_as_bytes`, `upload_blob`/`download_blob().readall()`).
The storages add their existence requests (a bucket look-up per GCS call, the container
client per Azure call), so the ratio shows what those cost on a server that answers at once.

Azurite comes from `tools/setup.sh test` (tools/emulators)."""

import contextlib
import logging
import os
import pathlib
import re
import subprocess
import tempfile
import time

from harness import best_time, environment

SIZES_MB = (1, 16, 128)
_AZURITE = pathlib.Path(__file__).resolve().parent.parent / "tools/emulators/node_modules/.bin"
_AZURITE_KEY = (
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
)


@contextlib.contextmanager
def gcs_emulator():
    from gcp_storage_emulator.server import create_server

    logging.getLogger("gcp_storage_emulator").setLevel(logging.ERROR)
    server = create_server("127.0.0.1", 0, in_memory=True)
    server.start()
    try:
        yield f"http://127.0.0.1:{server._api._httpd.server_address[1]}"
    finally:
        server.stop()


@contextlib.contextmanager
def azurite():
    with tempfile.TemporaryDirectory() as workdir:
        log_path = pathlib.Path(workdir) / "azurite.log"
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                [str(_AZURITE / "azurite-blob"), "--inMemoryPersistence",
                 "--skipApiVersionCheck", "--disableTelemetry", "--silent",
                 "--blobHost", "127.0.0.1", "--blobPort", "0"],
                cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            )
        try:
            deadline = time.monotonic() + 30
            while True:
                found = re.search(rb"listens on http://127\.0\.0\.1:(\d+)", log_path.read_bytes())
                if found or process.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            if not found:
                raise RuntimeError("Azurite did not start: " + log_path.read_text()[-500:])
            yield int(found.group(1))
        finally:
            process.terminate()
            process.wait(10)


def measure(name, storage, url, plain_upload, plain_download, quick):
    rows = []
    print(f"\n== {name}: seconds per call, storage against the plain client ==")
    for size_mb in SIZES_MB[:2] if quick else SIZES_MB:
        data = os.urandom(size_mb << 20)
        target = url + f"obj{size_mb}"
        t_dump, _ = best_time(lambda: storage.dump_bytes(data, target))
        t_up, _ = best_time(lambda: plain_upload(f"obj{size_mb}", data))
        t_read, got = best_time(lambda: storage.read_bytes(target).getvalue())
        with tempfile.TemporaryDirectory() as copies:
            # The first read fills the copy; the best of the rest reads the copy alone.
            t_copy, _ = best_time(lambda: storage.read_bytes(target, copies).getvalue(), 4)
        t_down, plain_got = best_time(lambda: plain_download(f"obj{size_mb}"))
        assert got == plain_got == data
        rows.append({"store": name, "size_mb": size_mb, "dump_bytes_s": t_dump,
                     "plain_upload_s": t_up, "read_bytes_s": t_read,
                     "read_bytes_copy_present_s": t_copy, "plain_download_s": t_down})
        print(f"{size_mb:4d} MB  dump_bytes {t_dump:8.4f}s  upload {t_up:8.4f}s "
              f"(x{t_dump / t_up:5.2f})  read_bytes {t_read:8.4f}s  download {t_down:8.4f}s "
              f"(x{t_read / t_down:5.2f})  read_bytes, copy present {t_copy:8.4f}s", flush=True)
    return rows


def run_gcs(quick):
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import storage
    from google.oauth2.credentials import Credentials

    from tamblewick.data.storage.gcs_objects import StorageGCP

    settings = {f"TAMBLEWICK_GCP__{key}": "bench" for key in
                ("QUOTA_PROJECT_ID", "CLIENT_ID", "CLIENT_SECRET", "REFRESH_TOKEN")}
    factory = Credentials.__dict__["from_authorized_user_info"]
    with gcs_emulator() as address, environment({"STORAGE_EMULATOR_HOST": address, **settings}):
        # The emulator takes anonymous requests; user credentials would ask Google for a token.
        Credentials.from_authorized_user_info = classmethod(
            lambda cls, info, scopes=None: AnonymousCredentials())
        try:
            store = StorageGCP()
        finally:
            Credentials.from_authorized_user_info = factory
        bucket = storage.Client(project="bench", credentials=AnonymousCredentials()).create_bucket(
            "bench")
        return measure("GCS storage on gcp-storage-emulator", store, "gs://bench/",
                       lambda name, data: bucket.blob(name).upload_from_string(data),
                       lambda name: bucket.blob(name).download_as_bytes(), quick)


def run_azure(quick):
    from azure.storage.blob import BlobServiceClient

    from tamblewick.data.storage.azure_blobs import StorageAzureBlob

    with azurite() as port:
        connection_string = (
            "DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;"
            f"AccountKey={_AZURITE_KEY};BlobEndpoint=http://127.0.0.1:{port}/devstoreaccount1;")
        with environment({"TAMBLEWICK_AZURE__STORAGE_CONNECTION_STRING": connection_string}):
            store = StorageAzureBlob()
        container = BlobServiceClient.from_connection_string(connection_string).create_container(
            "bench")
        return measure("Azure Blob storage on Azurite", store,
                       "http://devstoreaccount1.blob.core.windows.net/bench/",
                       lambda name, data: container.upload_blob(name, data, overwrite=True),
                       lambda name: container.download_blob(name).readall(), quick)


def run(quick: bool = False):
    return run_gcs(quick) + run_azure(quick)
