"""The training data of boosted-tree resampling and refinement rounds: the level and
node plan on a small fake tree, and the drawn, read and encoded rows on a real one."""

from types import SimpleNamespace

import numpy as np
import pytest

from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.tree import utils as tree_utils
from tamblewick.core.tree.common import TrainingNodePosition
from tamblewick.services.coreset_tree._resampling import (
    RefinementMixin,
    ResampleMixin,
    _drawable_coreset,
)

# --- the level and the node plan, on a fake tree --------------------------------------


def fake_node(n_build, n_rep=None):
    return SimpleNamespace(build_indexes=np.arange(n_build), n_represents_total=n_rep or n_build,
                           is_empty=lambda: False)


class FakeTree:
    """Four levels, 0 the top; the levels' nodes and the buffer node as given."""

    def __init__(self, levels, buffer=None):
        self.levels = levels
        self.tree = levels[::-1]  # stored bottom-up
        self.buffer_node = buffer
        self.asked = []

    def get_max_level(self):
        return len(self.levels) - 1

    def get_all_nodes_at_some_generalised_level(self, level):
        self.asked.append(level)
        nodes = self.levels[level]
        return nodes, [level] * len(nodes), list(range(len(nodes))), self.buffer_node


class FakeService(ResampleMixin):
    def __init__(self, tree, upper_bounds):
        self.trees = [tree]
        self.upper_bounds = upper_bounds
        self.data_manager = SimpleNamespace(n_features=4, n_features_expected=6)
        self.fit_params = {}

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
        return self.upper_bounds[level]


@pytest.fixture
def budget(monkeypatch):
    value = {"rows": 100}
    monkeypatch.setattr(tree_utils, "evaluate_max_batch_size",
                        lambda n_features, available=True, dtype="float32": value["rows"])
    return value


def four_levels():
    # Pools of 50, 100, 200 and 400 build rows; leaf level 3 is never examined.
    return FakeTree([[fake_node(50)], [fake_node(50), fake_node(50)],
                     [fake_node(50) for _ in range(4)], [fake_node(50) for _ in range(8)]],
                    buffer=fake_node(7))


def test_resampling_level_stops_above_the_first_level_that_does_not_fit(budget, capsys):
    tree = four_levels()
    service = FakeService(tree, upper_bounds=[20, 20, 40, 80])
    # Level 1 needs min(20 * 9, 100) = 100 rows, exactly the budget: it fits.
    assert service._get_resampling_level(10, 0, verbose=True) == 1
    assert tree.asked == [0, 1, 2]
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "Resampling level calculation: returning level 1 (tree traversal)"
    assert "len_buffer_build_indexes=7 [buffer EXCLUDED]" in out[0]
    assert out[1].endswith("=min(180, 100), max_tree_level_prefetch_samples > "
                           "max_in_mem_samples=False")

    budget["rows"] = 10
    with pytest.raises(ValueError, match="^Training data for resampling cannot fit in coreset "
                                         "tree root level=0$"):
        service._get_resampling_level(10, 0)
    # One round is never resampled: nothing to prefetch, the deepest level above the leaves.
    assert service._get_resampling_level(1, 0) == 2
    with pytest.raises(TypeError, match="Argument 'n_rounds' has incorrect type "
                                        r"\(expected int, got bool\)"):
        service._get_resampling_level(True, 0)
    assert ResampleMixin._n_resampling_rounds() == 10


def test_node_plan_shares_and_the_buffer(budget):
    budget["rows"] = 10**9
    buffer = fake_node(5, n_rep=3)
    tree = FakeTree([[fake_node(1, n_rep=1)], [fake_node(1, n_rep=1), fake_node(1, n_rep=1)]],
                    buffer=buffer)
    service = FakeService(tree, upper_bounds=[10, 10])
    # The leaf level is never a resampling level: the plan is at the training level 0.
    nodes, sizes = service._get_resample_nodes(10, 0, 0)
    assert nodes == [tree.levels[0][0], buffer] and sizes == [2, 8]  # 2.5 and 7.5, to even

    service.fit_params["training_nodes_levels_indexes"] = [TrainingNodePosition(0, 0, 2, (1, 2))]
    nodes, sizes = service._get_resample_nodes(10, 0, 1)
    assert nodes == tree.levels[1] and sizes == [5, 5]
    with pytest.raises(TypeError, match="Argument 'level'"):
        service._get_resample_nodes(10, 0, np.int64(1))


def test_a_fathers_rounds_draw_distinct_rows_whether_or_not_it_was_loaded():
    """A father's coreset restored from a save does not know it is a father; its rounds
    still draw distinct rows, as its build did, and a leaf's draw as before."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    built = CoresetLG(random_state=0)
    built.build(X, y, coreset_size=30)
    saved = built.to_dict(to_list=False)
    distinct = {}
    for is_father in (True, False):
        node = SimpleNamespace(coreset=CoresetLG.from_dict(saved, {}),
                               preprocessed_indexes=np.arange(60))
        rounds = _drawable_coreset(node, {}, is_father).sample(coreset_size=(3, 30))[0]
        distinct[is_father] = [len(np.unique(r)) for r in rounds]
    assert distinct[True] == [30] * 3 and max(distinct[False]) < 30


# --- the drawn rows, on a real tree ---------------------------------------------------


@pytest.fixture
def service(isolated_config, lg_service):
    service = lg_service.make()  # three leaves and a buffer of 500
    service.fit(level=0)
    yield service
    service._cleanup()


def test_resample_data_of_all_rounds(service):
    info = service.preprocessing_info
    width = service.model.n_features_in_
    data = service._get_resample_training_data(0, 2, 0, preprocessing_info=info)
    assert list(data) == ["idxs_unq", "X_unq", "y_unq", "idxs_all", "weights_all", "iter_idxs"]
    assert len(data["idxs_all"]) and set(data["iter_idxs"].tolist()) == {0}
    assert data["X_unq"].shape == (len(data["idxs_unq"]), width)

    data = service._get_resample_training_data(0, 4, 0, preprocessing_info=info)
    assert len(set(data["idxs_unq"].tolist())) == len(data["idxs_unq"])
    rounds = {r: set(data["idxs_all"][data["iter_idxs"] == r].tolist()) for r in (0, 1, 2)}
    both = rounds[0] & rounds[2]
    assert both  # high-sensitivity rows come back round after round
    idx = next(iter(both))
    assert (data["idxs_unq"] == idx).sum() == 1
    assert {0, 2} <= set(data["iter_idxs"][data["idxs_all"] == idx].tolist())

    X, y, w = service._get_resample_iteration_data(data, 2)
    in_round = data["iter_idxs"] == 2
    assert len(X) == len(y) == len(w) == in_round.sum()
    row = np.flatnonzero(data["idxs_all"][in_round] == idx)[0]
    unq = np.flatnonzero(data["idxs_unq"] == idx)[0]
    assert np.array_equal(X[row], data["X_unq"][unq]) and y[row] == data["y_unq"][unq]
    assert np.array_equal(w, data["weights_all"][in_round])

    X, y, w = service._get_resample_iteration_data(data, 99)
    assert X.shape == (0, width) and len(y) == 0 and len(w) == 0


def test_resample_data_leaves_out_rows_not_stored(service):
    gone = np.asarray(service.trees[0].tree[0][0].preprocessed_indexes)
    service.data_manager.remove(gone)
    data = service._get_resample_training_data(
        0, 3, 0, preprocessing_info=service.preprocessing_info)
    for key in ("idxs_unq", "idxs_all"):
        assert not np.isin(data[key], gone).any()
    assert len(data["idxs_all"]) == len(data["weights_all"]) == len(data["iter_idxs"]) > 0


def test_resample_argument_checks_leave_the_flag_unset(service):
    with pytest.raises(TypeError, match="Argument 'n_iter'"):
        service._get_resample_training_data(0, True, 0)
    with pytest.raises(TypeError, match="Argument 'params'"):
        service._get_resample_training_data(0, 2, 0, params=type("D", (dict,), {})())
    assert not hasattr(service, "_ResampleMixin__resample_called")
    service._get_resample_training_data(0, 2, 0, preprocessing_info=service.preprocessing_info)
    assert service._ResampleMixin__resample_called is True


@pytest.mark.parametrize("size, n, rounds", [
    (1, 1000, 10), (10, 1000, 9), (50, 1000, 5), (99, 1000, 1), (100, 1000, 1),
    (0, 1000, 10), (5000, 1000, 1)])
def test_refinement_rounds(size, n, rounds):
    assert RefinementMixin._n_refinement_rounds(size, n) == rounds


def test_refinement_rounds_refuse_other_types():
    with pytest.raises(TypeError, match="Argument 'coreset_size'"):
        RefinementMixin._n_refinement_rounds(True, 1000)
    with pytest.raises(TypeError, match="Argument 'n_instances'"):
        RefinementMixin._n_refinement_rounds(10, 1000.0)


@pytest.fixture
def asked(service, monkeypatch):
    """The sample indexes each refinement read asks the data manager for."""
    calls = []
    original = service.data_manager.get_by_index

    def spy(indices, *args, **kwargs):
        calls.append(np.asarray(indices))
        return original(indices, *args, **kwargs)

    monkeypatch.setattr(service.data_manager, "get_by_index", spy)
    return calls


def test_refinement_draws_from_every_leaf_and_the_buffer(service, asked, budget):
    tree = service.trees[0]
    del service.fit_params["training_nodes_levels_indexes"]
    # The build keeps no chunk samples: a leaf gives the rows it stores, the buffer all.
    kept = np.concatenate([n.build_indexes for n in [*tree.tree[0], tree.buffer_node]])
    budget["rows"] = len(kept)  # exactly the rows kept: nothing is thinned
    X, y, w = service._get_refinement_data(0, preprocessing_info=service.preprocessing_info)
    assert np.array_equal(asked[-1], kept)
    assert 0 < len(X) == len(y) <= len(kept) and X.shape[1] == service.model.n_features_in_
    assert service._RefinementMixin__refine_called is True

    # A share above a node's sample takes all of the sample.
    tree.tree[0][0].random_sample_indexes = np.arange(5)
    budget["rows"] = 400  # shares of 114 for each leaf, 57 for the buffer of 500 rows
    service._get_refinement_data(0, preprocessing_info=service.preprocessing_info)
    drawn = asked[-1]
    # A share above a node's sample takes all of it: the 5 rows, and the ~95 stored rows
    # of each other leaf.
    assert set(range(5)) | set(tree.tree[0][1].build_indexes.tolist()) <= set(drawn.tolist())
    assert (drawn >= 3_000).sum() == 57


def test_refinement_with_training_positions_skips_the_buffer(service, asked, budget):
    budget["rows"] = 10**9
    service.fit_params["training_nodes_levels_indexes"] = [
        TrainingNodePosition(1, 2, 2, (1, 3))]  # the third leaf only
    service._get_refinement_data(0, preprocessing_info=service.preprocessing_info)
    assert np.array_equal(asked[-1], service.trees[0].tree[0][2].build_indexes)
