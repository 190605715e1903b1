"""The k-means coreset: construction, sensitivity dispatch, saved state and sampling."""

import numpy as np
import pytest

from tamblewick.core.coreset import CoresetKMeans
from tamblewick.core.coreset._base import CoresetBase

CLUSTER_KEYS = ("center_idxs_", "cluster_sizes_", "pred_idxs_")
ALGORITHMS = "['lightweight', 'lightweight_per_feature', 'practical', 'offline']"


@pytest.fixture
def blobs():
    rng = np.random.default_rng(11)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    X = np.vstack([c + rng.normal(size=(40, 2)) for c in centres])
    return X, rng.uniform(0.5, 2.0, size=len(X))


def test_defaults():
    c = CoresetKMeans()
    assert c.algorithm == "lightweight" and not c.enable_estimation
    assert c.sensitivity_kwargs == {} and c.safe_mode is False
    assert (c.center_idxs_, c.cluster_sizes_, c.pred_idxs_, c.estimation_params_) == (None,) * 4
    with pytest.raises(TypeError):
        CoresetKMeans("practical")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"algorithm": "kmeans"}, ValueError,
         f"`Algorithm` must be one of {ALGORITHMS}, found kmeans"),
        ({"algorithm": "practical", "enable_estimation": True}, ValueError,
         "For estimation, `algorithm` must be one of ['lightweight', 'lightweight_per_feature'],"
         " found practical"),
        ({"algorithm": None}, TypeError, "'algorithm'"),
        ({"algorithm": 3}, TypeError, "'algorithm'"),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        CoresetKMeans(**kwargs)
    assert message in str(info.value)


def test_k_is_dropped_for_lightweight_and_kept_for_cluster_algorithms(blobs):
    X, w = blobs
    light = CoresetKMeans(algorithm="lightweight", k=3)
    assert "k" not in light.sensitivity_kwargs
    assert light.sensitivity(X, None, w).shape == (len(X),)
    practical = CoresetKMeans(algorithm="practical", k=3)
    practical.sensitivity(X, None, w)
    assert practical.sensitivity_kwargs == {"k": 3} and len(practical.center_idxs_) == 3


@pytest.mark.parametrize("rows, kwargs, expected_k", [(3, {}, 3), (3, {"k": 2}, 2), (8, {}, None)])
def test_safe_mode_lowers_k_to_the_rows(blobs, rows, kwargs, expected_k):
    c = CoresetKMeans(algorithm="practical", **kwargs)
    c.safe_mode = True
    c.sensitivity(blobs[0][:rows])
    assert c.sensitivity_kwargs.get("k") == expected_k
    c.sensitivity(blobs[0])  # the lowered k stays
    assert c.sensitivity_kwargs.get("k") == expected_k


def test_lightweight_per_feature_keeps_its_keywords(blobs):
    c = CoresetKMeans(algorithm="lightweight_per_feature")
    c.sensitivity(blobs[0])
    assert c.sensitivity_kwargs == {"return_info": False, "per_feature": True}


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
@pytest.mark.parametrize("rows", [5, 120])
def test_estimation_captures_information_and_estimates_new_rows(blobs, algorithm, rows):
    X, w = blobs[0][:rows], blobs[1][:rows]
    c = CoresetKMeans(algorithm=algorithm, enable_estimation=True)
    c.compute_sensitivities(X, None, w)
    assert c.sensitivities.shape == (rows,)
    assert set(c.estimation_params_) == {"mu", "w_sum", "di_sum"}
    assert c._estimation_algorithm_used == algorithm
    stored, params = c.sensitivities.copy(), c.estimation_params_
    new = np.array([[1.0, 1.0], [30.0, -4.0]])
    est = c.sensitivity(new, estimate=True)
    assert est.shape == (2,) and est[1] > est[0]
    np.testing.assert_array_equal(c.sensitivities, stored)
    assert c.estimation_params_ is params
    # Restored from its saved form (plain lists and numbers), it estimates the same.
    restored = CoresetKMeans.from_dict(c.to_dict(), algorithm=algorithm, enable_estimation=True)
    np.testing.assert_allclose(restored.sensitivity(new, estimate=True), est, rtol=1e-6)


def test_estimate_without_information_is_refused(blobs):
    with pytest.raises(ValueError):
        CoresetKMeans().sensitivity(blobs[0], estimate=True)


def test_algorithm_changed_after_construction_is_refused(blobs):
    c = CoresetKMeans()
    c._algorithm = "median"
    with pytest.raises(ValueError, match=r"^`self\.algorithm` must be one of .*, found median$"):
        c.sensitivity(blobs[0])


def test_unknown_keyword_fails_at_the_call(blobs):
    c = CoresetKMeans(algorithm="offline", tolerance=1)
    with pytest.raises(TypeError):
        c.sensitivity(blobs[0])
    assert c.center_idxs_ is None


def test_zero_rows_store_an_empty_array_and_keep_the_clusters(blobs):
    c = CoresetKMeans(algorithm="practical", k=3)
    c.compute_sensitivities(blobs[0])
    centres = c.center_idxs_
    assert c.compute_sensitivities(np.empty((0, 2))) is c
    assert c.sensitivities.shape == (0,) and c.center_idxs_ is centres


def test_saved_state_holds_the_cluster_facts(blobs):
    X, w = blobs
    c = CoresetKMeans(algorithm="practical", k=3)
    c.compute_sensitivities(X, None, w)
    as_lists = c.to_dict(to_list=True)
    assert [type(as_lists[k]) for k in CLUSTER_KEYS] == [list] * 3
    as_arrays = c.to_dict(to_list=False, sensi_only=True)
    assert as_arrays["pred_idxs_"] is c.pred_idxs_
    restored = CoresetKMeans.from_dict(as_lists, algorithm="practical", k=3)
    for key in CLUSTER_KEYS:
        np.testing.assert_array_equal(getattr(restored, key), getattr(c, key))
        assert isinstance(getattr(restored, key), np.ndarray)

    light = CoresetKMeans()
    light.compute_sensitivities(X)
    state = light.to_dict()
    assert [state[k] for k in CLUSTER_KEYS] == [None] * 3
    back = CoresetKMeans().set_state(state)
    assert [getattr(back, k).size for k in CLUSTER_KEYS] == [0] * 3


@pytest.mark.parametrize("argument", [[CoresetKMeans()], None, ()])
def test_union_is_not_supported(argument):
    with pytest.raises(NotImplementedError if isinstance(argument, list) else TypeError):
        CoresetKMeans().union(argument)


# Sampling. The base's draw is replaced by a fixed one so that the completion with the
# centres can be checked entry by entry.

@pytest.fixture
def clustered():
    """Six rows in three clusters: {0, 1, 2} with centre 0, {3, 4} with centre 3, {5}."""
    c = CoresetKMeans(algorithm="practical", k=3)
    c.center_idxs_ = np.array([0, 3, 5])
    c.cluster_sizes_ = np.array([6.0, 4.0, 2.0])
    c.pred_idxs_ = np.array([0, 0, 0, 1, 1, 2])
    c.n_samples = 6
    c.sample_kwargs = {"coreset_size": 5}
    return c


def fixed_draw(monkeypatch, indices, weights):
    calls = []

    def draw(self, **kwargs):
        calls.append(kwargs)
        return np.array(indices), np.array(weights, dtype=float)

    monkeypatch.setattr(CoresetBase, "sample", draw)
    return calls


def test_centres_complete_each_cluster_to_its_total(clustered, monkeypatch):
    calls = fixed_draw(monkeypatch, [0, 1, 4], [4.0, 1.0, 1.0])
    idx, wts = clustered.sample(random_state=1, class_size={0: 1})
    assert calls == [{"coreset_size": 2, "deterministic_size": None, "keep_duplicates": False,
                      "sum_to_previous": False, "det_weights_behaviour": "keep",
                      "order": "sort"}]
    # Drawn centre 0 carries what row 1 lacks (not that plus its own draw); centres 3 and
    # 5 are appended with what their clusters lack.
    assert idx.tolist() == [0, 1, 4, 3, 5] and wts.tolist() == [5.0, 1.0, 1.0, 3.0, 2.0]


def test_clusters_already_carried_are_left_alone(clustered, monkeypatch):
    fixed_draw(monkeypatch, [1, 2, 4, 3, 5], [5.0, 3.0, 9.0, 1.0, 2.0])
    idx, wts = clustered.sample(coreset_size=8)
    assert idx.tolist() == [1, 2, 4, 3, 5] and wts.tolist() == [5.0, 3.0, 9.0, 1.0, 2.0]


@pytest.mark.parametrize("size, n_samples", [(3, 6), (2, 6), (10, 3)])
def test_centres_alone_when_there_are_not_more_rows_or_room(clustered, size, n_samples):
    clustered.n_samples = n_samples
    idx, wts = clustered.sample(coreset_size=size)
    assert idx.tolist() == [0, 3, 5] and wts.tolist() == [6.0, 4.0, 2.0]
    assert clustered.sample_info_ == {"size": size}


@pytest.mark.parametrize("size", [-5, 0, (100, 200), "10", 2.0])
def test_coreset_size_must_be_a_positive_int(clustered, size):
    with pytest.raises(TypeError, match=r"^`coreset_size` must be None or a positive int, found "
                                        r".* \(resampling is not yet supported for k-Means\)$"):
        clustered.sample(coreset_size=size)


def test_stored_size_is_used_and_must_be_present(clustered, monkeypatch):
    calls = fixed_draw(monkeypatch, [1], [1.0])
    clustered.sample()
    assert calls[0]["coreset_size"] == 2
    clustered.sample_kwargs = {"coreset_size": None}
    with pytest.raises(AssertionError, match="sample_kwargs should contain `coreset_size`"):
        clustered.sample()


def test_lightweight_sampling_is_the_base_draw(blobs):
    X, w = blobs
    a = CoresetKMeans(random_state=5)
    b = CoresetKMeans(random_state=5)
    a.compute_sensitivities(X, None, w)
    b.compute_sensitivities(X, None, w)
    idx, wts = a.sample(coreset_size=20)
    base_idx, base_wts = CoresetBase.sample(
        b, coreset_size=20, deterministic_size=None, keep_duplicates=False,
        sum_to_previous=False, det_weights_behaviour="keep", order="sort")
    np.testing.assert_array_equal(idx, base_idx)
    np.testing.assert_array_equal(wts, base_wts)


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_built_coreset_carries_every_cluster(blobs, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, k=3, random_state=2)
    idx, wts = c.build(X=X, w=w, coreset_size=12)
    for cluster, total in enumerate(c.cluster_sizes_):
        members = c.pred_idxs_[np.asarray(idx)] == cluster
        assert wts[members].sum() >= total * (1 - 1e-9)
