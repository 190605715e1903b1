"""What a newcomer's mistakes are told: each message names the setting at fault and
what to do instead, before the work meets the fault deep inside."""

import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier

from tamblewick.data import DataParams
from tamblewick.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD


def frame(n=240, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 2)), columns=["a", "b"])
    data["y"] = (data["a"] > 0).astype(int)
    return data


def caught_warnings(action) -> list:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    return [str(w.message) for w in caught]


@pytest.mark.parametrize("data_params, wanted", [
    ({"target": "y"}, "{'target': {'name': 'y'}}"),
    ({"features": ["a", "b"]}, "{'features': [{'name': 'a'}, {'name': 'b'}]}"),
    ({"features": "a"}, "{'features': [{'name': 'a'}]}"),
    ({"properties": [{"name": "a"}, "b"]}, "[{'name': 'a'}, {'name': 'b'}]"),
    ({"index": "id"}, "{'index': {'name': 'id'}}"),
])
def test_a_column_named_by_its_bare_name_is_told_the_mapping(isolated_config, data_params,
                                                              wanted):
    with pytest.raises(TypeError, match="data_params") as raised:
        CoresetTreeServiceDTC(data_params=data_params)
    assert wanted in str(raised.value)
    with pytest.raises(TypeError) as raised:
        DataParams(**data_params)
    assert wanted in str(raised.value)
    # Mappings and records are taken as before.
    assert DataParams(target={"name": "y"}, features=[{"name": "a"}]).target.name == "y"


@pytest.mark.parametrize("service_cls", [CoresetTreeServiceDTC, CoresetTreeServiceDTR,
                                         CoresetTreeServiceLG, CoresetTreeServiceLR])
def test_a_model_instance_as_model_cls_is_refused_at_construction(isolated_config,
                                                                  service_cls):
    with pytest.raises(TypeError, match="model_cls takes a model class") as raised:
        service_cls(optimized_for="training",
                    model_cls=GradientBoostingClassifier(n_estimators=5))
    message = str(raised.value)
    assert "model_cls=GradientBoostingClassifier" in message and "fit(model=" in message
    assert service_cls(optimized_for="training",
                       model_cls=GradientBoostingClassifier).model_cls \
        is GradientBoostingClassifier


def test_too_few_nodes_for_cross_validation_says_what_works(isolated_config):
    service = CoresetTreeServiceDTC(
        chunk_size=60, chunk_sample_ratio=0.5, model_cls=GradientBoostingClassifier,
        data_params={"target": {"name": "y"}}, data_tuning_params={"coreset_size": [20]})
    service.build_from_df(frame(), verbose=0)  # 4 chunks
    with pytest.raises(ValueError, match="5 nodes that cross validation needs") as raised:
        service.grid_search({"n_estimators": [2, 3]}, n_jobs=1)
    message = str(raised.value)
    assert "smaller chunk_size" in message and "hold-out validation" in message
    assert "holdout_validate" in message
    # What the message proposes works.
    _, _, scores = service.grid_search({"n_estimators": [2, 3]}, refit=False, n_jobs=1,
                                       validation_method="hold-out validation")
    assert len(scores)
    with pytest.raises(ValueError, match="cross validation needs"):
        service.cross_validate(n_estimators=2)


def test_a_tree_of_one_leaf_for_hold_out_is_told_of_smaller_chunks(isolated_config):
    service = CoresetTreeServiceDTC(
        chunk_size=240, chunk_sample_ratio=0.5, data_params={"target": {"name": "y"}},
        data_tuning_params={"coreset_size": [20]})
    service.build_from_df(frame(), verbose=0)
    with pytest.raises(ValueError, match="2 nodes that hold-out validation needs") as raised:
        service.holdout_validate(model=GradientBoostingClassifier(n_estimators=2))
    assert "smaller chunk_size" in str(raised.value)
    assert "holdout_validate" not in str(raised.value)


@pytest.mark.parametrize("service_cls, takes_a_mapping", [
    (CoresetTreeServiceDTC, False), (CoresetTreeServiceDTR, False),
    (CoresetTreeServiceAnalytics, False), (CoresetTreeServiceLG, True),
    (CoresetTreeServiceLR, True), (CoresetTreeServicePCA, True),
    (CoresetTreeServiceSVD, True),
])
def test_the_chunk_size_help_says_what_the_constructor_takes(isolated_config, service_cls,
                                                             takes_a_mapping):
    help_text = " ".join(service_cls.__doc__.split())
    entry = help_text.split("chunk_size:", 1)[1].split("chunk_by:", 1)[0]
    assert ("mapping from goal to size" in entry) is takes_a_mapping
    keywords = {"optimized_for": "training"}
    if "optimized_for" not in inspect.signature(service_cls.__init__).parameters:
        keywords = {}
    if takes_a_mapping:
        service_cls(chunk_size={"training": 100}, **keywords)
    else:
        with pytest.raises(TypeError, match="chunk_size"):
            service_cls(chunk_size={"training": 100}, **keywords)


@pytest.mark.parametrize("service_cls", [CoresetTreeServiceLR, CoresetTreeServiceDTR])
def test_a_regression_service_on_a_text_target_names_the_column(isolated_config,
                                                                service_cls):
    data = frame().assign(engine=lambda d: np.where(d["a"] > 0, "Turbo-fan", "Piston"))
    service = service_cls(optimized_for="training", chunk_size=100,
                          data_params={"target": {"name": "engine"}})
    with pytest.raises(ValueError, match="'engine'") as raised:
        service.build_from_df(data.drop(columns="y"), verbose=0)
    message = str(raised.value)
    assert "numeric target" in message and "regression service" in message
    assert service.trees == []
    # A column of numbers is a regression target as before.
    service.build_from_df(data.drop(columns="y").assign(engine=data["a"] * 2), verbose=0)
    assert len(service.trees) == 1


def test_a_classifier_on_a_continuous_target_points_to_the_regression_service(
        isolated_config):
    rng = np.random.default_rng(1)
    data = frame().assign(price=rng.normal(size=240) * 1000).drop(columns="y")
    service = CoresetTreeServiceDTC(chunk_size=100, data_params={"target": {"name": "price"}},
                                    data_tuning_params={"coreset_size": [20]})
    told = caught_warnings(lambda: service.build_from_df(data, verbose=0))
    continuous = [m for m in told if "looks continuous" in m]
    assert len(continuous) == 1
    assert "'price'" in continuous[0] and "CoresetTreeServiceDTR" in continuous[0]
    assert "240" in continuous[0]
    # Classes given as numbers, whole or not, are not continuous.
    labels = frame().assign(y=lambda d: np.where(d["a"] > 0, 1.5, 0.5))
    classes = CoresetTreeServiceDTC(chunk_size=100, data_params={"target": {"name": "y"}},
                                    data_tuning_params={"coreset_size": [20]})
    assert not [m for m in caught_warnings(lambda: classes.build_from_df(labels, verbose=0))
                if "continuous" in m]


def _capped(chunk_size=None, coreset_size=100, n=1000, partial=None, **keywords):
    service = CoresetTreeServiceDTC(chunk_size=chunk_size, data_params={"target": {"name": "y"}},
                                    data_tuning_params={"coreset_size": [coreset_size]},
                                    **keywords)
    data = frame(n)
    if "chunk_by" in keywords:
        data["week"] = np.arange(n) // 7

    def build():
        service.build_from_df(data, verbose=0)
        if partial:
            service.partial_build_from_df(frame(partial, seed=2), verbose=0)

    return [m for m in caught_warnings(build) if "coreset_size is too big" in m]


def test_a_short_chunk_caps_its_coreset_without_a_word(isolated_config):
    # 1,000 rows in chunks of 300 leave a last chunk of 100; a partial build adds 50.
    assert _capped(chunk_size=300, partial=50) == []


@pytest.mark.parametrize("keywords, rows, keep", [
    ({"chunk_size": 300, "coreset_size": 200}, 300, 334),
    ({"chunk_by": "week"}, 7, 167),
])
def test_a_capped_coreset_size_names_the_node_and_what_the_others_keep(isolated_config,
                                                                       keywords, rows, keep):
    told = _capped(**keywords)
    assert len(told) == 1
    assert "leaf 1" in told[0] and f"chunk of {rows} rows" in told[0]
    assert f"at least {keep} rows keep" in told[0]


@pytest.mark.parametrize("n, chunk_size, size, heads", [(1000, 250, 150, 1), (1200, 200, 60, 2),
                                                        (1500, 250, 150, 2)])
def test_the_top_coreset_has_coreset_size_rows_per_head(isolated_config, n, chunk_size, size,
                                                        heads):
    """What the booster guide tells of a coreset's size: each head of the tree (one per
    complete group of leaves) gives `coreset_size` rows to the top, and a level below it
    gives more."""
    service = CoresetTreeServiceDTC(chunk_size=chunk_size, data_params={"target": {"name": "y"}},
                                    data_tuning_params={"coreset_size": [size]})
    service.build_from_df(frame(n), verbose=0)
    assert len(service.get_coreset()["ind"]) == heads * size
    assert len(service.get_coreset(level=1)["ind"]) > heads * size
