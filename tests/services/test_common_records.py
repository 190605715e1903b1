"""Parameter records of the services and the JSON encoder of saved parameters."""

import dataclasses
import datetime
import json
import pathlib

import numpy as np
import pytest

from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    DataTuningParams,
    DataTuningParamsClassification,
    PreprocessingParams,
)
from tamblewick.services.helpers import JSONEncoderExtra


def roundtrip(value):
    return json.loads(json.dumps(value, cls=JSONEncoderExtra))


@pytest.mark.parametrize("record, keywords", [
    (CoresetParams(), {}),
    (CoresetParamsDTC(class_weight={"a": 2.0}),
     {"algorithm": "unified", "dtype": "float32", "class_weight": {"a": 2.0}}),
    (CoresetParamsKMeans(enable_estimation=True, k=4),
     {"enable_estimation": True, "algorithm": "lightweight", "k": 4}),
])
def test_coreset_params_keywords_and_saved_form(record, keywords):
    assert record.to_dict() == keywords
    assert type(record)(**roundtrip(record)) == record
    assert set(record.to_json()) == {f.name for f in dataclasses.fields(record)}
    record.to_dict().get("class_weight", {})[9] = 1.0  # a copy: the record stays as it was
    assert 9 not in (record.class_weight or {})


def test_data_tuning_combinations_and_saved_form():
    plain = DataTuningParams(coreset_size=[10, 20], deterministic_size=0.1)
    assert plain.deterministic_size == [0.1]
    assert [(p.coreset_size, p.deterministic_size) for p in plain.create_sample_params()] == [
        (10, 0.1), (20, 0.1)]
    assert all(type(p) is CoresetSampleParams for p in plain.create_sample_params())
    clf = DataTuningParamsClassification(coreset_size=5, class_size=[{0: 1}, {0: 2}],
                                         sample_all=[1])
    combos = clf.create_sample_params()
    assert [(p.class_size, p.sample_all) for p in combos] == [({0: 1}, [1]), ({0: 2}, [1])]
    assert DataTuningParamsClassification._sample_params_cls is CoresetSampleParamsClassification
    assert DataTuningParamsClassification(**roundtrip(clf)).sample_all == [1]


def test_preprocessing_params_forms():
    record = PreprocessingParams(ohe_used_categories=[np.array([1, 2])],
                                 te_target_mean=np.float32(2))
    assert PreprocessingParams.from_dict(record.to_dict()) == record
    assert PreprocessingParams.from_dict(None) == PreprocessingParams()
    assert record.to_json()["ohe_used_categories"] == [[1, 2]]
    assert isinstance(record.to_dict()["ohe_used_categories"][0], np.ndarray)


def test_encoder_writes_values_plain_json_cannot_hold():
    value = {"a": np.arange(2), "b": np.int64(3), "c": np.float32(0.5), "d": np.dtype("int32"),
             "e": pathlib.Path("/x"), "f": {2}, "g": datetime.date(2024, 1, 2),
             "h": np.floor, "i": np.bool_(True)}
    assert roundtrip(value) == {"a": [0, 1], "b": 3, "c": 0.5, "d": "int32", "e": "/x",
                                "f": [2], "g": "2024-01-02",
                                "h": {"kind": "callable", "qualname": "numpy.floor"}, "i": True}
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps(object(), cls=JSONEncoderExtra)
