import logging
import os
import threading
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
