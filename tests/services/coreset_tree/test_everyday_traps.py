"""Small traps of everyday use: a plot into a folder not made yet, a date range that no
chunk lies inside, and the noise of builds over many small chunks or into HDF5."""

import shutil
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG


def days(n, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 2)), columns=["a", "b"])
    frame["y"] = (frame["a"] > 0).astype(int)
    frame["date"] = pd.date_range("2024-01-01", periods=n, freq="D").strftime("%Y-%m-%d")
    return frame


def dtc(**keywords):
    keywords.setdefault("chunk_size", 50)
    return CoresetTreeServiceDTC(optimized_for="training",
                                 data_tuning_params={"coreset_size": [20]}, **keywords)


def test_a_range_inside_one_chunk_says_why_the_coreset_is_empty(isolated_config, capsys):
    service = dtc(data_params={
        "target": {"name": "y"}, "properties": [{"name": "date"}],
        "seq_column": {"name": "date", "datetime_format": "%Y-%m-%d"}})
    service.build_from_df(days(200), verbose=0)
    with pytest.warns(UserWarning, match="No chunk of the tree lies inside the sequence "
                      "range from 2024-01-10 to 2024-01-20.*Chunk by the sequence column"):
        coreset = service.get_coreset(seq_from="2024-01-10", seq_to="2024-01-20")
    assert len(coreset["ind"]) == 0
    assert "Returning empty coreset" in capsys.readouterr().out
    # A range that whole chunks make up returns them, without the warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(service.get_coreset(seq_from="2024-01-01", seq_to="2024-04-09")["ind"])


def test_a_build_of_daily_chunks_warns_once_and_stays_silent(isolated_config, capsys):
    """Daily rows chunked by date cap the coreset size of every one-row leaf:
    one warning says so, and verbose=0 prints nothing."""
    service = dtc(chunk_size=None, chunk_by="date", data_params={"target": {"name": "y"}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_df(days(60), verbose=0)
    capped = [w for w in caught if "coreset_size is too big" in str(w.message)]
    assert len(capped) == 1
    assert capsys.readouterr().out == ""
    assert len(service.trees[0].tree[0]) == 60


def test_an_hdf5_build_raises_no_deprecation_warning(isolated_config):
    service = dtc(data_params={"target": {"name": "y"}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_df(days(230), verbose=0)
        service.remove_samples([3])
    assert type(service.data_manager).__name__ == "DataManagerHDF5"
    assert [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)] == []


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_a_plot_makes_its_folder(isolated_config):
    pytest.importorskip("pydot", reason="the plot extra is not installed")
    service = dtc(data_params={"target": {"name": "y"}})
    service.build_from_df(days(120), verbose=0)
    folder = isolated_config.tmp / "plots" / "of" / "today"
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        [path] = service.plot(folder, name="tree")
    assert path.parent == folder and path.name == "tree.png" and path.stat().st_size > 0


def test_removing_every_row_of_an_lg_service_leaves_an_empty_coreset(isolated_config):
    # The repair of nodes left with no row used to crash ("len() of unsized object").
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=16)
    service.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    service.remove_samples(list(range(40)))
    coreset = service.get_coreset()
    assert len(coreset["ind"]) == 0 and coreset["X"].shape == (0, 3)


# --- columns as public tables have them -------------------------------------------------
# An empty text column, dates and durations, a text column of many values and a date
# sequence with a time zone, each in the smallest frame that shows what went wrong.

# class, constructor keywords, fit keywords
_TREE_FAMILIES = {
    "DTC": (CoresetTreeServiceDTC, {"model_cls": GradientBoostingClassifier},
            {"n_estimators": 5}),
    "DTR": (CoresetTreeServiceDTR, {"model_cls": GradientBoostingRegressor},
            {"n_estimators": 5}),
    "LG": (CoresetTreeServiceLG, {}, {}),
}


def _service(family, method=None, **data_params):
    cls, keywords, _ = _TREE_FAMILIES[family]
    params = {"target": {"name": "y"}, **data_params}
    if method:
        params["cat_encoding_method"] = method
    return cls(optimized_for="training", chunk_size=100, chunk_sample_ratio=0.3,
               data_params=params, data_tuning_params={"coreset_size": [40]}, **keywords)


def _with_empty_text(place, n=200, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": rng.normal(size=n), "t": rng.choice(["a", "b"], n),
                          "y": rng.integers(0, 2, n)})
    frame.insert(place, "e", pd.Series([None] * n, dtype=object))
    return frame


@pytest.mark.parametrize("family, method, place", [
    ("DTC", None, 1), ("DTC", None, 0), ("DTC", None, 2), ("DTR", "MIXED", 1),
    ("LG", "TE", 1), ("LG", None, 0), ("DTC", "TE", 0)])
def test_an_empty_text_column_anywhere_on_every_road(isolated_config, family, method, place):
    """Before another text column, the empty column once took that column's categories
    with it at predict."""
    data = _with_empty_text(place)
    rows = data.drop(columns="y").head(5)
    service = _service(family, method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(data, verbose=0)
        fit = _TREE_FAMILIES[family][2]
        service.fit(**fit)
        predicted = service.predict(rows)
        assert len(predicted) == 5
        assert np.isfinite(np.asarray(service.holdout_validate(**fit), dtype=float)).all()
        # The empty column's cells have no say, whatever they hold at predict.
        np.testing.assert_array_equal(service.predict(rows.assign(e="z")), predicted)
        loaded = type(service).load(service.save(str(isolated_config.tmp / "saved")))
        np.testing.assert_array_equal(loaded.predict(rows), predicted)
