import pytest

from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField


def _make_hdf5_manager(tmp_path, n_features=5, array_features=None, props=None,
                       save_orig=False):
    """An HDF5 manager in `tmp_path / "wd"` with features f0, f1, ..., an int64 target
    "y" and, when given, named properties and array-feature positions."""
    dm = DataManagerHDF5(working_directory=tmp_path / "wd")
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(n_features)],
        target=TargetField("y", "int64"),
        properties=[FieldRecord(p) for p in props] if props else None,
    )
    dm.data_params_internal.array_features_ = array_features
    dm.schema.save_orig = save_orig
    return dm


@pytest.fixture
def make_manager():
    return _make_hdf5_manager
