"""The SVD-family coreset classes build, sample and restore through the coreset base."""

import numpy as np
import pytest

from tamblewick.core.coreset import CoresetPCA, CoresetQDA, CoresetReg, CoresetSVD
from tamblewick.core.coreset.linreg_sampler import sensitivity_dm
from tamblewick.core.coreset.pca_sampler import sensitivity_pca
from tamblewick.core.coreset.qda_sampler import sensitivity_qda
from tamblewick.core.coreset.svd_sampler import sensitivity_svd_super


@pytest.mark.parametrize(
    "cls, params, expected",
    [
        (CoresetSVD, {"algorithm": "super"}, lambda X, y, w: sensitivity_svd_super(X, w)),
        (CoresetPCA, {"algorithm": "svd", "dtype": "float64"},
         lambda X, y, w: sensitivity_pca(X, w, dtype="float64")),
        (CoresetReg, {"algorithm": "dm"}, lambda X, y, w: sensitivity_dm(X, y, w)),
        (CoresetQDA, {"algorithm": "svd", "class_weight": {1: 2.0}},
         lambda X, y, w: sensitivity_qda(X, y, w, svd_function="svd", class_weight={1: 2.0})),
    ],
)
def test_build_samples_from_the_class_sensitivity(cls, params, expected):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] > 0).astype(int)
    w = rng.uniform(0.5, 1.5, size=300)
    coreset = cls(random_state=3, **params)
    idxs, weights = coreset.build(X, y, w, coreset_size=40)
    np.testing.assert_allclose(coreset.sensitivities, expected(X, y, w), rtol=1e-12)
    assert len(idxs) == len(weights) > 0 and idxs.max() < 300
    restored = cls.from_dict(coreset.to_dict(), params)
    assert restored.algorithm == params["algorithm"]
    np.testing.assert_array_equal(restored.sensitivities, coreset.sensitivities)
    again = cls(random_state=3, **params).build(X, y, w, coreset_size=40)
    np.testing.assert_array_equal(again[0], idxs)
