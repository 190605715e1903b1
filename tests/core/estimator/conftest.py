import numpy as np
import pytest

from tamblewick.core.coreset import CoresetKMeans, CoresetLG


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(7)
    return rng.normal(size=(240, 4)).astype(np.float32)


@pytest.fixture(scope="module")
def unified_coreset(rows):
    """A unified coreset built with estimation on `rows`, labelled by cycling `labels`."""

    def make(labels=(0, 1)):
        y = np.resize(np.asarray(labels), len(rows))
        coreset = CoresetLG(enable_estimation=True)
        coreset.build(rows, y, coreset_size=40)
        return coreset, y

    return make


@pytest.fixture(scope="module")
def lightweight_coreset(rows):
    def make(algorithm="lightweight"):
        coreset = CoresetKMeans(algorithm=algorithm, enable_estimation=True)
        coreset.build(rows, coreset_size=40)
        return coreset

    return make
