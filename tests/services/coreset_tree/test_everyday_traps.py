"""Small traps of everyday use: a plot into a folder not made yet, a date range that no
chunk lies inside, and the noise of builds over many small chunks or into HDF5."""

import shutil
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC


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
    from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    service = CoresetTreeServiceLG(optimized_for="training", chunk_size=16)
    service.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    service.remove_samples(list(range(40)))
    coreset = service.get_coreset()
    assert len(coreset["ind"]) == 0 and coreset["X"].shape == (0, 3)


def test_a_partial_build_with_an_extra_column_says_it_is_left_out(isolated_config):
    service = dtc(data_params={"target": {"name": "y"}})
    service.build_from_df(days(100)[["a", "b", "y"]], verbose=0)
    more = days(120, seed=1)[["a", "b", "y"]].assign(note="x", extra=1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.partial_build_from_df([more.iloc[:60], more.iloc[60:]], verbose=0)
    told = [str(w.message) for w in caught if "left out" in str(w.message)]
    assert told == ["The column(s) ['note', 'extra'] are not among the service's features "
                    "(a, b) and are left out of this build: a tree keeps the features of "
                    "its first build."]
    assert service.get_coreset(level=10)["X"].shape[1] == 2
    # A missing column is refused by name, as before.
    with pytest.raises(ValueError, match=r"The feature column\(s\) \['b'\] are not in"):
        service.partial_build_from_df(more.drop(columns="b"), verbose=0)


def test_explain_with_node_models_on_data_with_gaps_and_text(isolated_config):
    """Node models train on the stored rows; gaps used to reach the training function
    as NaN, so that every node said "Input X contains NaN"."""
    from sklearn.linear_model import LogisticRegression

    frame = days(200).drop(columns="date")
    frame["c"] = np.where(frame["b"] > 0, "up", "down")
    frame.loc[::7, "a"] = np.nan
    frame.loc[::11, "c"] = None
    service = dtc(data_params={"target": {"name": "y"}},
                  node_train_function=lambda X, y, w: LogisticRegression().fit(X, y, w))
    service.build_from_df(frame, verbose=0)
    [(_, text, leaf)] = service.explain(frame.drop(columns="y").iloc[[1]],
                                        lambda X, m: float(m.predict_proba(X)[0].max()))
    assert "not trained" not in text and "failed" not in text
    assert "score=0." in text and leaf.startswith("2.")


def test_progress_lines_count_the_chunks_of_frames_and_arrays(isolated_config, capsys):
    import re

    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    frame = days(1400).drop(columns="date")
    service = CoresetTreeServiceLR(optimized_for="training", chunk_size=200,
                                   data_params={"target": {"name": "b"}})

    def totals():
        return re.findall(r"Completed chunk #(\d+)( out of \d+ chunks)?",
                          capsys.readouterr().out)

    service.build_from_df(frame.iloc[:1100], n_jobs=1)
    assert totals() == [(str(i), " out of 5 chunks") for i in range(1, 6)]
    # 100 rows carried over from the buffer and 300 new ones make two chunks.
    service.partial_build(frame[["a", "y"]].to_numpy()[:300], frame["b"].to_numpy()[:300],
                          n_jobs=1)
    assert [total for _, total in totals()] == [" out of 2 chunks"] * 2
    # A stream of frames has no length to tell: the lines give no total.
    service.partial_build_from_df(iter([frame.iloc[:400]]), n_jobs=1)
    assert [total for _, total in totals()] == [""] * 2


def test_a_grid_search_keeps_lightgbm_as_quiet_as_itself(isolated_config, capfd):
    lightgbm = pytest.importorskip("lightgbm")
    frame = days(1200).drop(columns="date")
    service = dtc(chunk_size=200, chunk_sample_ratio=0.2, model_cls=lightgbm.LGBMClassifier,
                  data_params={"target": {"name": "y"}})
    service.build_from_df(frame, verbose=0)
    capfd.readouterr()
    service.grid_search({"n_estimators": [2, 3]})
    service.fit(n_estimators=3)
    assert "[LightGBM]" not in "".join(capfd.readouterr())
    # A caller who asks for LightGBM's lines gets them.
    service.fit(n_estimators=3, verbosity=1)
    assert "[LightGBM] [Info]" in capfd.readouterr().out
