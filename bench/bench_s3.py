"""Seconds for the S3 storage's `dump_bytes` and `read_bytes` (with and without a copy
directory) of 1, 16 and 128 MB objects on moto's S3 server on loopback, against plain boto3
`put_object` and `get_object` of the same bytes. The storage goes through a local file both
ways, so the ratio shows what that detour costs on a server that answers at once."""

import logging
import os
import tempfile

from harness import best_time, environment

SIZES_MB = (1, 16, 128)


def start_server():
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    return server, f"http://{host}:{port}"


def run(quick: bool = False):
    import boto3

    from tamblewick.data.storage.s3_objects import StorageAWS

    server, endpoint = start_server()
    settings = {
        "AWS_ENDPOINT_URL_S3": endpoint,
        "TAMBLEWICK_AWS__ACCESS_KEY_ID": "bench",
        "TAMBLEWICK_AWS__SECRET_ACCESS_KEY": "bench",
        "TAMBLEWICK_AWS__REGION": "us-east-1",
    }
    rows = []
    try:
        with environment(settings):
            storage = StorageAWS()
            plain = boto3.client("s3", aws_access_key_id="bench", aws_secret_access_key="bench",
                                 region_name="us-east-1")
            plain.create_bucket(Bucket="bench")
            print("\n== S3 storage on moto's server: seconds per call, storage against boto3 ==")
            for size_mb in SIZES_MB[:2] if quick else SIZES_MB:
                data = os.urandom(size_mb << 20)
                url, key = f"s3://bench/obj{size_mb}", f"obj{size_mb}"
                t_dump, _ = best_time(lambda: storage.dump_bytes(data, url))
                t_put, _ = best_time(lambda: plain.put_object(Bucket="bench", Key=key, Body=data))
                t_read, got = best_time(lambda: storage.read_bytes(url).getvalue())
                with tempfile.TemporaryDirectory() as copies:
                    # The first read fills the copy; the best of the rest reads the copy alone.
                    t_copy, _ = best_time(lambda: storage.read_bytes(url, copies).getvalue(), 4)
                t_get, plain_got = best_time(
                    lambda: plain.get_object(Bucket="bench", Key=key)["Body"].read())
                assert got == plain_got == data
                row = {"size_mb": size_mb, "dump_bytes_s": t_dump, "put_object_s": t_put,
                       "read_bytes_s": t_read, "read_bytes_copy_present_s": t_copy,
                       "get_object_s": t_get}
                print(f"{size_mb:4d} MB  dump_bytes {t_dump:8.4f}s  put_object {t_put:8.4f}s "
                      f"(x{t_dump / t_put:5.2f})  read_bytes {t_read:8.4f}s  get_object "
                      f"{t_get:8.4f}s (x{t_read / t_get:5.2f})  read_bytes, copy present "
                      f"{t_copy:8.4f}s", flush=True)
                rows.append(row)
    finally:
        server.stop()
    return rows
