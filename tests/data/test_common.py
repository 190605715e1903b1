"""Dataset records, schemas rebuilt from saved mappings, the base's conversions and the
saved form of callables."""

import dataclasses
import functools
import json

import numpy as np
import pandas as pd
import pytest

from tamblewick.data import (
    DataManagerBase,
    DataParams,
    Dataset,
    DMSchemaHDF5,
    FieldRecord,
    TargetField,
    concat_arrays,
)
from tamblewick.data.utils import serialize_function


def test_concat_arrays_joins_each_field_in_order():
    a = Dataset(np.array([1, 2]), np.ones((2, 3)), None, None, pd.DataFrame({"p": [1, 2]}))
    b = Dataset(np.array([3]), np.zeros((1, 3)), None, None, pd.DataFrame({"p": [3]}))
    ind, X, y, w, props, orig, orig_target = concat_arrays([a, b])
    assert ind.tolist() == [1, 2, 3] and X.shape == (3, 3)
    assert (y, w, orig, orig_target) == (None,) * 4
    assert props["p"].tolist() == [1, 2, 3] and props.index.tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match="'y'"):
        concat_arrays([a._replace(y=np.array([0, 1])), b])


def test_schema_round_trips_through_its_saved_mapping():
    schema = DMSchemaHDF5(db_file="f.h5", save_orig=True)
    schema.data_params = DataParams(features=[FieldRecord("a")], target=TargetField("y"))
    schema.data_params_internal.array_features_ = [0]
    saved = json.loads(json.dumps(dataclasses.asdict(schema)))
    assert DMSchemaHDF5(**saved) == schema


def test_manager_defaults():
    dm = DataManagerBase(working_directory="/tmp/somewhere")
    assert dm.index_col == "index_column"
    assert dm.schema.data_params_internal is dm.data_params_internal


def test_frames_and_datasets_convert_both_ways():
    dm = DataManagerBase()
    dm.data_params = DataParams(features=[FieldRecord("a"), FieldRecord("b")],
                                target=TargetField("t"), properties=[FieldRecord("p")])
    df = dm.dataset_to_df(ind=np.array([5, 6]), X=np.array([[1.0, 2.0], [3.0, 4.0]]),
                          y=np.array([0, 1]), props=np.array([["x"], ["y"]], dtype=object))
    assert df.columns.tolist() == ["index_column", "a", "b", "t", "p"]
    ind, X, y, _, props, _, _ = dm.df_to_dataset(df)
    assert ind.tolist() == [5, 6] and X.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert y.tolist() == [0, 1] and props.ravel().tolist() == ["x", "y"]


def test_mixed_target_codes_survive_a_saved_table():
    dm = DataManagerBase()
    codes = dm._encode_categorical_y(np.array(["a", 1, np.nan, "a"], dtype=object))
    assert codes.tolist() == [0, 1, 2, 0]
    saved = json.loads(json.dumps(dm.data_params_internal.y_mixed_categories_))
    dm.data_params_internal.y_mixed_categories_ = saved
    assert dm._encode_categorical_y(np.array(["b", 1], dtype=object)).tolist() == [3, 1]
    decoded = dm.decode_categorical_y(np.array([0, 1, 3]))
    assert decoded.tolist() == ["a", 1, "b"]


def _granularity(values):
    return values


@pytest.mark.parametrize("func, qualname", [
    (_granularity, f"{__name__}._granularity"),
    (np.floor, "numpy.floor"),
    (functools.partial(_granularity), "functools.partial"),
])
def test_serialize_function_keeps_only_the_name(func, qualname):
    assert serialize_function(func=func) == {"kind": "callable", "qualname": qualname}
