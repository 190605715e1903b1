"""What the data-manager base hands back in the user's values, what it learns of the
sequence column, and how it fills missing cells when nothing is recorded."""

import numpy as np
import pandas as pd
import pytest

from tamblewick.data.manager import DataManagerBase


@pytest.fixture
def dm(tmp_path):
    return DataManagerBase(working_directory=tmp_path)


def test_stored_codes_come_back_as_the_users_values(dm):
    frame = pd.DataFrame({"n": [1.5, np.nan, 3.0], "colour": ["red", None, "blue"],
                          "flag": [True, False, True]})
    stored = dm._frame_to_dataset(frame, None).X
    assert stored.dtype == np.float64 and np.isnan(stored[1, 1])
    user = dm.convert_encoded_data_to_user(stored)
    assert user.dtype == object
    assert user[:, 1].tolist()[0::2] == ["red", "blue"] and np.isnan(user[1, 1])
    assert user[:, 2].tolist() == [True, False, True]
    assert user[0, 0] == 1.5 and np.isnan(user[1, 0])
    # A code that names no stored value stays the number it is.
    odd = dm.convert_encoded_data_to_user(np.array([[1.0, 7.0, 0.0], [1.0, 0.5, 1.0]]))
    assert odd[:, 1].tolist() == [7.0, 0.5]


def test_numeric_rows_come_back_as_float64(dm):
    dm._frame_to_dataset(pd.DataFrame({"a": [1, 2], "b": [0.5, np.nan]}), None)
    user = dm.convert_encoded_data_to_user(np.array([[1, 2], [3, 4]], dtype=np.float32))
    assert user.dtype == np.float64 and user.tolist() == [[1, 2], [3, 4]]


class Weekly:
    freq = "W"

    def __call__(self, values):
        return values


@pytest.mark.parametrize("seq_column, fmt, granularity", [
    ({"name": "d", "granularity": "D", "datetime_format": "%Y-%m-%d"}, "%Y-%m-%d", "D"),
    ({"name": "d", "granularity": Weekly()}, None, "W"),
    ({"name": "d"}, None, None),
])
def test_sequence_format_and_granularity_are_learned(dm, seq_column, fmt, granularity):
    dm.data_params.seq_column = seq_column
    dm._frame_to_dataset(pd.DataFrame({"a": [1.0], "d": ["2024-01-01"]}), None)
    internal = dm.data_params_internal
    assert internal.seq_datetime_format == fmt and internal.seq_granularity_ == granularity


def test_missing_cells_are_filled_by_column_kind_unless_recorded(dm):
    assert dm.processor_options()["missing_replacement"] is None  # nothing learned yet
    dm._frame_to_dataset(
        pd.DataFrame({"a": [1.0, np.nan], "b": ["x", None], "c": [1, 2]}), None)
    assert dm.processor_options()["missing_replacement"] == [None, "take_most_common", None]
    dm.data_params_internal.aggregated_missing_replacements = [0.0, "x", 1]
    assert dm.processor_options()["missing_replacement"] == [0.0, "x", 1]


def test_sequence_statistics_of_a_text_feature_read_its_values(dm):
    dm.data_params.seq_column = {"name": "day", "datetime_format": "%Y-%m-%d"}
    X = dm._frame_to_dataset(pd.DataFrame(
        {"a": [1.0, 2.0, 3.0], "day": ["2024-01-02", "2024-01-01", "2024-01-02"]}), None).X
    stats = dm.get_node_statistics(X, None)
    assert stats["seq"].tolist() == [pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")]
    assert stats["count"].tolist() == [1, 2]


def test_bytes_labels_are_the_classes_of_their_text(dm):
    # A build's first rows come as the user gave them, the buffer's again as stored.
    dm.init_from_dataset(np.arange(3), np.zeros((3, 1)), np.array([b"no", b"yes", b"no"]))
    dm.init_from_dataset(np.arange(3), np.zeros((3, 1)), np.array(["no", "yes"], dtype=object))
    assert dm.data_params_internal.classes_seen_ == ["no", "yes"]
    assert dm.data_params_internal.n_classes == 2
