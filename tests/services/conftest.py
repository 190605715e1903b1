import importlib.util
import pathlib

# The S3 emulator fixtures of the storage tests, for saves in cloud storage.
_spec = importlib.util.spec_from_file_location(
    "_storage_fixtures", pathlib.Path(__file__).parents[1] / "data" / "storage" / "conftest.py")
_storage_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_storage_fixtures)

moto_endpoint = _storage_fixtures.moto_endpoint
s3_env = _storage_fixtures.s3_env
