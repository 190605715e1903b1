import warnings

import pytest

from tamblewick.data.common import DataParams
from tamblewick.services.common import CategoricalEncoding, CoresetParams
from tamblewick.services.coreset_tree._estimation_encoding import one_hot_for_estimation

KEY = CategoricalEncoding.ENCODING_METHOD_KEY
ESTIMATE = {"enable_estimation": True}


def test_other_encoding_warns_once_and_is_replaced_in_place():
    given = {KEY: "TE"}
    with pytest.warns(UserWarning) as caught:
        result = one_hot_for_estimation(given, ESTIMATE)
    assert [str(w.message) for w in caught] == [
        "Categorical encoding method 'TE' unsupported in conjunction with estimation - "
        "defaulting to 'OHE'"]
    assert result is given and given == {KEY: "OHE"}


@pytest.mark.parametrize("data_params, coreset_params, flag, expected", [
    (None, ESTIMATE, False, {KEY: "OHE"}),
    (None, CoresetParams(enable_estimation=True), False, {KEY: "OHE"}),
    (None, None, False, None),
    (None, {"enable_estimation": False}, False, None),
    ({KEY: "TE"}, None, False, {KEY: "TE"}),
    (None, None, True, {KEY: "OHE"}),  # the service's own flag asks for estimation too
])
def test_when_estimation_is_asked(data_params, coreset_params, flag, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert one_hot_for_estimation(data_params, coreset_params, flag) == expected


def test_record_set_in_place():
    record = DataParams(cat_encoding_method=None)
    assert one_hot_for_estimation(record, ESTIMATE) is record
    assert record.cat_encoding_method == "OHE"
