import pickle

import pytest

from tamblewick.core.tree.common import TrainingNodePosition, nodes_below


@pytest.mark.parametrize("position, level, expected", [
    (TrainingNodePosition(1, 1, 2, (1, 2, 3)), 2, [(2, 2)]),  # clipped at the level's size
    (TrainingNodePosition(0, 0, 3, (1, 3, 8)), 2, [(2, j) for j in range(8)]),
    (TrainingNodePosition(1, 0, 3, (1, 3, 8)), 1, [(1, 0)]),
    ((1, 1), 3, [(3, 4), (3, 5), (3, 6), (3, 7)]),  # a plain pair: factor 2, no clipping
])
def test_nodes_below(position, level, expected):
    assert nodes_below(position, level) == expected


def test_position_is_a_pair_that_survives_pickling():
    position = TrainingNodePosition(2, 5, 4, (1, 2, 6))
    level, index = position
    assert (level, index) == (2, 5) and position == (2, 5)
    copy = pickle.loads(pickle.dumps(position))
    assert copy.leaf_factor == 4 and copy.level_sizes == (1, 2, 6)
    with pytest.raises(ValueError):
        nodes_below(position, 1)
