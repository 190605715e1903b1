"""Two promises of every tree service on everyday data: a sequence column that chunks
the data makes one chunk per sequence value, so that a sequence range is answered
exactly; and a seeded build gives the same tree, coresets, validation rows and model
however often it runs and on however many workers."""

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsDTR,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from tamblewick.services.coreset.algs import CoresetServiceLG
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD

SUPERVISED = [CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG,
              CoresetTreeServiceLR]
SERVICES = SUPERVISED + [CoresetTreeServicePCA, CoresetTreeServiceSVD,
                         CoresetTreeServiceAnalytics]


def service_of(cls, data_params=None, **kwargs):
    data_params = dict(data_params or {})
    if cls in SUPERVISED:
        data_params["target"] = {"name": "y"}
    if cls is not CoresetTreeServiceAnalytics:
        kwargs.setdefault("data_tuning_params", {"coreset_size": 40})
    return cls(data_params=data_params, optimized_for="training", chunk_size=100, **kwargs)


def days_frame(sizes, first_day=1, seed=0):
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    return pd.DataFrame({
        "a": rng.normal(size=n), "b": rng.integers(0, 4, size=n).astype(float),
        "day": np.repeat(np.arange(first_day, first_day + len(sizes)), sizes),
        "y": rng.integers(0, 2, size=n)})


def represented(coreset) -> int:
    n = coreset["n_represents"]
    return int(sum(n.values())) if isinstance(n, dict) else int(n)


def frame_for(cls, frame):
    return frame if cls in SUPERVISED else frame.drop(columns="y")


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_sequence_column_that_chunks_answers_ranges_exactly(isolated_config, cls):
    sizes = [300, 20, 20, 300, 160]  # chunks of 100 rows would cross the days
    service = service_of(cls, {"seq_column": {"name": "day", "chunk_by": True}})
    service.build_from_df(frame_for(cls, days_frame(sizes)), verbose=0)
    for seq_from, seq_to in [(1, 2), (2, 3), (4, 4), (1, 5)]:
        coreset = service.get_coreset(seq_from=seq_from, seq_to=seq_to)
        assert len(coreset["w"]) > 0
        assert represented(coreset) == sum(sizes[seq_from - 1:seq_to])
    if cls is not CoresetTreeServiceLR:
        return
    # A loaded service goes on chunking by the sequence in later builds.
    loaded = cls.load(service.save(isolated_config.tmp / "saves"))
    loaded.partial_build_from_df(days_frame([30, 170], first_day=6, seed=1), verbose=0)
    for seq_from, seq_to, expected in [(6, 6, 30), (7, 7, 170), (4, 6, 490)]:
        assert represented(loaded.get_coreset(seq_from=seq_from, seq_to=seq_to)) == expected


def test_a_loaded_service_feeds_every_buffered_row_again(isolated_config, new_manager):
    # The buffer's rows outside its coreset come back from the saved manager only.
    rng = np.random.default_rng(3)
    service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=50,
                                    data_tuning_params={"coreset_size": 10},
                                    data_manager=new_manager())
    X = rng.normal(size=(350, 3))
    y = (X[:, 1] > 0).astype(np.int64)
    service.build(X[:230], y[:230])
    loaded = CoresetTreeServiceDTC.load(service.save(isolated_config.tmp / "saves"))
    loaded.partial_build(X[230:], y[230:])
    for level in range(loaded.tree.get_max_level() + 1):
        assert represented(loaded.get_coreset(level=level)) == 350


@pytest.mark.parametrize("cls", [CoresetTreeServiceDTC, CoresetTreeServiceLG,
                                 CoresetTreeServiceLR], ids=lambda cls: cls.__name__)
def test_a_save_and_load_between_builds_changes_no_coreset(isolated_config, new_manager, cls):
    # The rows a loaded service takes in are stored like any others: its coresets are
    # the ones the same seeded service gives without the save, new rows included.
    first, later = days_frame([300]).drop(columns="day"), days_frame([250], seed=1)

    def seeded(manager):
        return cls(data_params={"target": {"name": "y"}}, optimized_for="training",
                   chunk_size=100, data_tuning_params={"coreset_size": 30},
                   coreset_params={"random_state": 7}, data_manager=manager)

    kept = seeded(new_manager())
    kept.build_from_df(first, verbose=0)
    kept.partial_build_from_df(later.drop(columns="day"), verbose=0)
    saved = seeded(new_manager())
    saved.build_from_df(first, verbose=0)
    loaded = cls.load(saved.save(isolated_config.tmp / "saves"))
    loaded.partial_build_from_df(later.drop(columns="day"), verbose=0)
    for level in range(kept.tree.get_max_level() + 1):
        expected, got = kept.get_coreset(level=level), loaded.get_coreset(level=level)
        assert sorted(got["ind"].tolist()) == sorted(expected["ind"].tolist())
        assert np.allclose(np.sort(got["w"]), np.sort(expected["w"]))
        assert got["ind"].max() >= 300


def test_a_sequence_column_chunks_by_its_granularity(isolated_config):
    # Daily rows over three months with a monthly granularity: a chunk per month, so
    # a month's range is whole and the tree holds three leaves, not one per day.
    days = pd.date_range("2024-01-01", "2024-03-31", freq="D")
    frame = days_frame([10] * len(days)).assign(day=np.repeat(days.strftime("%Y-%m-%d"), 10))
    service = service_of(CoresetTreeServiceLR, {"seq_column": {
        "name": "day", "chunk_by": True, "granularity": "M", "datetime_format": "%Y-%m-%d"}})
    service.build_from_df(frame, verbose=0)
    leaves = service.tree.get_all_nodes_at_some_generalised_level(
        level=service.tree.get_max_level())[0]
    assert len(list(leaves)) == 3
    coreset = service.get_coreset(seq_from=pd.Timestamp("2024-02-01"),
                                  seq_to=pd.Timestamp("2024-02-29"))
    assert represented(coreset) == 290


def seeded_run(cls, frame, n_jobs):
    service = service_of(cls, coreset_params={"random_state": 7}, chunk_sample_ratio=0.3)
    service.build_from_df(frame_for(cls, frame), n_jobs=n_jobs, verbose=0)
    result = {}
    for level in (0, 1):
        coreset = service.get_coreset(level=level)
        order = np.argsort(coreset["ind"])
        result[level] = (coreset["ind"][order].tolist(), coreset["w"][order].tolist())
    result["validation"] = service.tree.get_chunk_data_for_nodes(
        1, 0, random_sample_percentage=0.5).ind.tolist()
    if cls is not CoresetTreeServiceAnalytics:
        service.fit(level=1)
        rows = frame.drop(columns="y").iloc[:50]
        prediction = service.predict(rows)
        result["model"] = np.asarray(prediction, dtype=float).round(10).tolist()
    return result


@pytest.mark.parametrize("cls", SERVICES, ids=lambda cls: cls.__name__)
def test_a_seeded_rebuild_is_identical_serially_and_on_two_workers(isolated_config, cls):
    frame = days_frame([600]).drop(columns="day")
    first = seeded_run(cls, frame, None)
    assert first == seeded_run(cls, frame, None)
    assert first == seeded_run(cls, frame, 2)
    # The seed is what makes it so: another seed draws other coresets.
    other = service_of(cls, coreset_params={"random_state": 8})
    other.build_from_df(frame_for(cls, frame), verbose=0)
    if cls is not CoresetTreeServiceAnalytics:  # analytics keeps every distinct row
        assert sorted(other.get_coreset(level=0)["ind"].tolist()) != first[0][0]


def test_a_seeded_plain_service_repeats_its_coreset(isolated_config):
    frame = days_frame([400])
    X, y = frame[["a", "b"]].to_numpy(), frame["y"].to_numpy()
    coresets = []
    for _ in range(2):
        service = CoresetServiceLG(coreset_size=30, coreset_params={"random_state": 3})
        service.build(X, y)
        idx, w = service.get_coreset()
        coresets.append((np.asarray(idx).tolist(), np.asarray(w).tolist()))
    assert coresets[0] == coresets[1]


@pytest.mark.parametrize("record", [CoresetParams, CoresetParamsDTC, CoresetParamsLG,
                                    CoresetParamsDTR, CoresetParamsLR, CoresetParamsPCA,
                                    CoresetParamsSVD, CoresetParamsKMeans])
def test_every_coreset_parameter_record_takes_a_seed(record):
    assert record(random_state=np.int64(5)).to_dict()["random_state"] == 5
    assert record(**record(random_state=5).to_json()) == record(random_state=5)
    assert "random_state" not in record().to_dict()
    for seed, error in [("5", TypeError), (1.5, TypeError), (True, TypeError),
                        (np.random.default_rng(1), TypeError), (-1, ValueError)]:
        with pytest.raises(error, match="`random_state` of the coreset parameters"):
            record(random_state=seed)
