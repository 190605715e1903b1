"""What the data-manager base says of a node: its metadata and its sequence statistics."""

import numpy as np
import pandas as pd
import pytest

from tamblewick.data import Dataset
from tamblewick.data.manager import DataManagerBase


@pytest.fixture
def dm(make_manager, tmp_path):
    return make_manager(tmp_path, n_features=2, props=["day", "n"])


def test_expected_feature_count_is_the_learned_one(dm):
    assert dm.n_features_expected is None
    dm.data_params_internal.n_features_expected = 7
    assert dm.n_features_expected == 7


def test_node_metadata_comes_from_the_users_function(dm):
    ind, X, y = np.arange(3), np.zeros((3, 2)), np.array([0, 1, 0])
    indexes = np.array([1])
    assert dm.get_node_metadata(Dataset(ind, X, y), indexes) is None
    calls = []
    dm.node_metadata_func = lambda data, idx, children: calls.append(
        (data, idx, children)) or "meta"
    assert dm.get_node_metadata(Dataset(ind, X, y, None, np.ones((3, 1))), indexes) == "meta"
    dm.get_node_metadata((ind, X, y), indexes, ["a", "b"])
    dm.get_node_metadata((ind, X, y), indexes, None)
    assert [c[2] for c in calls] == [None, ["a", "b"], None]
    (data, idx, _) = calls[0]
    assert data[0] is ind and data[1] is X and data[2] is y and len(data) == 3
    assert idx is indexes


def test_no_sequence_column_no_statistics(dm):
    for seq_column in (None, {}):
        dm.data_params.seq_column = seq_column
        assert dm.get_node_statistics(np.zeros((2, 2)), None) is None


DAYS = np.array(["2024-01-03 10:00", "2024-01-01 08:00", "2024-01-03 23:00", None],
                dtype=object)


@pytest.mark.parametrize("seq_column, X, props, seq, count", [
    # A feature column, counted per value in ascending order.
    ({"name": "f1"}, [[0, 5], [0, 2], [0, 5], [0, 9]], None, [2, 5, 9], [1, 2, 1]),
    # A property column of dates at a daily granularity; a row without one is not counted.
    ({"name": "day", "granularity": "D"}, None, np.column_stack([DAYS, np.arange(4)]),
     pd.to_datetime(["2024-01-01", "2024-01-03"]), [1, 2]),
    # Texts in a date format, mapped through a callable granularity.
    ({"name": "day", "datetime_format": "%d/%m/%Y",
      "granularity": lambda s: s.dt.to_period("M").dt.start_time}, None,
     np.array([["05/02/2024", 1], ["01/01/2024", 2], ["28/02/2024", 3]], dtype=object),
     pd.to_datetime(["2024-01-01", "2024-02-01"]), [1, 2]),
])
def test_node_statistics_count_rows_per_sequence_value(dm, seq_column, X, props, seq, count):
    dm.data_params.seq_column = seq_column
    X = np.zeros((len(props), 2)) if X is None else np.array(X, dtype=float)
    stats = dm.get_node_statistics(X, props)
    assert stats.columns.tolist() == ["seq", "count"]
    assert stats["seq"].tolist() == list(seq) and stats["count"].tolist() == count


def test_node_statistics_of_no_rows_and_of_an_unknown_column(dm):
    dm.data_params.seq_column = {"name": "n"}
    stats = dm.get_node_statistics(np.zeros((0, 2)), np.zeros((0, 2)))
    assert stats.columns.tolist() == ["seq", "count"] and len(stats) == 0
    assert len(dm.get_node_statistics(None, None)) == 0
    dm.data_params.seq_column = {"name": "nowhere"}
    with pytest.raises(ValueError, match="'nowhere' is neither a feature nor a property"):
        dm.get_node_statistics(np.zeros((1, 2)), np.zeros((1, 2)))


def test_base_manager_answers_without_a_file():
    base = DataManagerBase()
    assert base.get_node_metadata((None, None, None), None) is None
    assert base.get_node_statistics(np.zeros((1, 1)), None) is None
