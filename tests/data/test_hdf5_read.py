"""The HDF5 data manager's reading side: index tables and resolution, soft removal,
reads by index, by node and of original rows, streaming, replacement and removals."""

import shutil

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tamblewick.data import DataManagerHDF5, Dataset, DMSchemaHDF5, _hdf5_index

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")  # PyTables on vlen nodes

N_FEATURES = 3


def rows(ind, offset=0.0):
    """Features that name their sample: row of index i is (i, i + 0.1, i + 0.2) + offset."""
    ind = np.asarray(ind, dtype=np.int64)
    return ind[:, None] + np.array([0.0, 0.1, 0.2]) + offset


def store(dm, node_id, ind, props=False, y=True, is_buffer=False):
    ind = np.asarray(ind, dtype=np.int64)
    dataset = Dataset(
        ind=ind, X=rows(ind), y=ind % 3 if y else None,
        props=(ind * 10)[:, None] if props else None,
        orig=rows(ind, 1000.0) if dm.schema.save_orig else None,
    )
    dm.save_selected_samples_async(dataset, None, node_id=node_id, is_buffer=is_buffer)


@pytest.fixture
def two_tables(tmp_path, make_manager):
    """table_a holds 10, 11, 12 (id 1), table_b 20, 21 (id 2)."""
    dm = make_manager(tmp_path, props=["p"], save_orig=True, n_features=N_FEATURES)
    store(dm, "a", [10, 11, 12], props=True)
    store(dm, "b", [20, 21], props=True)
    return dm


def bounded(stream, most=20):
    """The parts of `stream`, one by one; a stream whose row count breaks (one that never
    ends, or one that keeps up with rows written while it runs) fails the test here
    instead of hanging it."""
    for k, part in enumerate(stream):
        assert k < most, f"the stream gave more than {most} parts"
        yield part


def stored(dm, key):
    with pd.HDFStore(dm.db_file, "r") as s:
        return s.get(f"/samples/{key}") if f"/samples/{key}" in s else None


def as_sets(groups):
    return {name: (list(idx), list(ind)) for name, idx, ind in groups}


# --- index tables and resolution -------------------------------------------------------


@pytest.fixture
def columnar(monkeypatch):
    """Resolution takes polars' path on the small tables of these tests too."""
    pytest.importorskip("polars")
    monkeypatch.setattr(_hdf5_index, "POLARS_MIN_ROWS", 0)


@pytest.mark.parametrize("use_polars", [False, True])
def test_resolution_groups_positions_by_table(two_tables, use_polars, request):
    if use_polars:
        request.getfixturevalue("columnar")
    dm = two_tables
    assert as_sets(dm._resolve_idx([12, 10, 99], use_polars=use_polars)) == {
        "table_a": ([0, 2], [10, 12])}
    # repeats give one entry, unknowns nothing, float requests find integer samples
    groups = dm._resolve_idx(np.array([21.0, 11.0, 21.0, 5.0]), use_polars=use_polars)
    assert as_sets(groups) == {"table_a": ([1], [11]), "table_b": ([1], [21])}
    assert all(idx.dtype == np.int64 and ind.dtype == np.int64 for _, idx, ind in groups)
    mixed = np.array([10, "x"], dtype=object)
    assert as_sets(dm._resolve_idx(mixed, use_polars=use_polars)) == {"table_a": ([0], [10])}
    assert dm._resolve_idx([], use_polars=use_polars) == []
    assert dm._resolve_idx([99], use_polars=use_polars) == []


def test_frame_path_orders_groups_by_id_and_polars_agrees(two_tables, columnar):
    dm = two_tables
    request = [21, 12, 20, 10]
    pandas_groups = dm._resolve_idx(request, use_polars=False)
    assert [g[0] for g in pandas_groups] == ["table_a", "table_b"]
    assert as_sets(dm._resolve_idx(request)) == as_sets(pandas_groups)


def test_a_small_index_is_resolved_without_polars(two_tables, monkeypatch):
    """Polars starts a thread pool of every core when it is first used: a lookup among
    few stored rows, which the frame path does as fast, must not bring it in."""
    def refused(indices):
        raise AssertionError("the columnar path was taken")

    monkeypatch.setattr(two_tables, "_group_indices_polars", refused)
    assert as_sets(two_tables._resolve_idx([12, 20])) == {
        "table_a": ([2], [12]), "table_b": ([0], [20])}


def test_buffer_rows_yield_to_the_node_tables(two_tables):
    dm = two_tables
    store(dm, "buffer", [11, 30, 31], is_buffer=True)
    assert as_sets(dm._resolve_idx([11, 31], use_polars=False)) == {
        "table_a": ([1], [11]), "table_buffer": ([2], [31])}
    # a second buffer registration replaces the first one's rows
    store(dm, "buffer", [40], is_buffer=True)
    assert stored(dm, "indices_buffer")["index_column"].tolist() == [40]
    assert dm._resolve_idx([30, 31]) == []


def test_resolution_before_anything_is_stored(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    with pytest.raises(AssertionError, match="^Cache is None after reading it$"):
        dm._resolve_idx([1])
    dm.remove([1])  # the file now exists, still without index tables
    # As after removing every node table: the file stores no sample to find.
    assert dm._resolve_idx([1]) == []
    assert len(dm.get_by_index([1]).ind) == 0


def test_loaded_cache_is_reused_until_a_registration_drops_it(two_tables, monkeypatch):
    dm = two_tables
    dm._resolve_idx([10])
    real = dm._get_connection_pd
    monkeypatch.setattr(dm, "_get_connection_pd", lambda *a: pytest.fail("file opened"))
    dm._read_index_cache()
    assert as_sets(dm._resolve_idx([20])) == {"table_b": ([0], [20])}
    monkeypatch.setattr(dm, "_get_connection_pd", real)
    store(dm, "c", [50])
    assert dm.index_cache is None and dm.mapping_cache is None
    assert as_sets(dm._resolve_idx([50, 20])) == {"table_b": ([0], [20]), "table_c": ([0], [50])}


def test_remove_index_rewrites_both_tables_and_ids_are_reused(two_tables):
    dm = two_tables
    dm._remove_index("table_b")
    assert stored(dm, "table_mapping")["table_name"].tolist() == ["table_a"]
    assert stored(dm, "indices")["index_column"].tolist() == [10, 11, 12]
    store(dm, "c", [50])
    assert stored(dm, "table_mapping")["table_idx"].tolist() == [1, 2]
    # a rewrite that leaves no row leaves no row
    dm._remove_index("table_a")
    dm._remove_index("table_c")
    assert stored(dm, "table_mapping") is None and stored(dm, "indices") is None
    dm._remove_index("table_a")   # a table removed twice: nothing left to drop
    store(dm, "d", [60])
    assert stored(dm, "table_mapping").to_dict("list") == {
        "table_name": ["table_d"], "table_idx": [1]}


def test_remove_index_of_an_unknown_name_or_the_buffer(two_tables):
    dm = two_tables
    store(dm, "buffer", [30], is_buffer=True)
    dm._resolve_idx([10])
    dm._remove_index("table_zz")
    assert dm.index_cache is not None  # nothing found, caches kept
    dm._remove_index("table_buffer")
    assert stored(dm, "indices_buffer")["index_column"].tolist() == [30]
    # its rows have no table name any more and resolve to nothing
    assert dm._resolve_idx([30, 10], use_polars=False) == dm._resolve_idx([10])


@pytest.mark.parametrize("name", [None, b"table_a", 1, np.str_("table_a")])
def test_remove_index_takes_text_only(two_tables, name):
    with pytest.raises(TypeError, match="table_name"):
        two_tables._remove_index(name)


def handed_an_edited_copy(dm, edit) -> None:
    """Hands `dm` a copy of its file edited by another program: a file changed under the
    manager is refused, one handed in is checked and read."""
    edited = f"{dm.db_file}.edited.h5"
    shutil.copy(dm.db_file, edited)
    edit(edited)
    dm.db_file = edited


def test_remove_index_with_two_rows_of_a_name_changes_nothing(two_tables):
    dm = two_tables

    def second_row(path):
        with pd.HDFStore(path, "a") as s:
            pd.DataFrame({"table_name": ["table_a"], "table_idx": [7]}).to_hdf(
                s, key="/samples/table_mapping", append=True,
                data_columns=["table_name", "table_idx"], min_itemsize=100)

    handed_an_edited_copy(dm, second_row)
    before = stored(dm, "table_mapping"), stored(dm, "indices")
    with pytest.raises(AssertionError, match="^Multiple nodes found with table name table_a$"):
        dm._remove_index("table_a")
    pd.testing.assert_frame_equal(stored(dm, "table_mapping"), before[0])
    pd.testing.assert_frame_equal(stored(dm, "indices"), before[1])


def test_remove_index_of_a_table_that_has_no_index_rows(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    dm._update_indices_mapping("table_e", np.array([], dtype=np.int64), False)
    dm._remove_index("table_e")
    assert stored(dm, "table_mapping") is None


# --- soft removal ------------------------------------------------------------------------


def test_exclusion_keeps_order_and_cuts_every_field(two_tables):
    dm = two_tables
    assert dm._exclude_removed([5, 3, 9, 3]).tolist() == [5, 3, 9, 3]
    dm.remove([3])
    assert dm._exclude_removed([5, 3, 9, 3]).tolist() == [5, 9]
    dataset = Dataset(ind=np.array([5, 3, 9]), X=np.eye(3), props=pd.DataFrame({"p": [1, 2, 3]}))
    kept, cut = dm._exclude_removed(dataset.ind, dataset)
    assert kept.tolist() == [5, 9] and cut.X.tolist() == [[1, 0, 0], [0, 0, 1]]
    assert cut.y is None and cut.props["p"].tolist() == [1, 3]
    dm.remove([5, 9])
    kept, cut = dm._exclude_removed(dataset.ind, dataset)
    assert len(kept) == 0 and cut.X.shape == (0, 3)


def test_removed_list_is_stored_whole_with_its_repeats(two_tables):
    dm = two_tables
    assert len(dm.get_removed()) == 0 and stored(dm, "removed") is None
    dm.remove([])
    assert stored(dm, "removed") is not None and len(dm.get_removed()) == 0
    dm.remove([11, 20])
    dm.remove(np.array([11]))
    assert stored(dm, "removed")[0].tolist() == [11, 20, 11]
    assert dm.get_removed().tolist() == [11, 20, 11]


def test_a_second_manager_sees_removals_as_its_cache_allows(two_tables):
    first = two_tables
    second = DataManagerHDF5(first.schema, working_directory=first.working_directory)
    assert len(second.get_removed()) == 0
    first.remove([10])
    assert len(second.get_removed()) == 0  # its empty list is served from memory
    assert second._read_removed_cache(force_reload=True).tolist() == [10]
    first.remove([11])
    assert second.get_removed().tolist() == [10, 11]  # a non-empty list is read again


def test_removed_samples_are_left_out_of_every_read_also_after_a_load(two_tables, tmp_path):
    dm = two_tables
    dm.remove([11, 20])
    assert dm.get_by_index([10, 11, 20, 21]).ind.tolist() == [10, 21]
    assert sorted(dm.get_by_index([11, 20], with_removed=True).ind) == [11, 20]
    assert dm.get_by_nodes(["a", "b"]).ind.tolist() == [10, 12, 21]
    assert dm.get_by_nodes(["a"], with_removed=True).ind.tolist() == [10, 11, 12]
    assert len(dm.get_orig_by_index([11, 20])) == 0
    (tmp_path / "saved").mkdir()
    saved = dm.save(str(tmp_path / "saved"))
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**saved), working_directory=tmp_path / "other",
                                  load_dir=str(tmp_path / "saved"))
    assert loaded.get_by_index([10, 11, 20, 21]).ind.tolist() == [10, 21]
    assert loaded.get_by_nodes(["a", "b"], as_df=True).index.tolist() == [10, 12, 21]


# --- reading by index --------------------------------------------------------------------


def test_get_by_index_groups_rows_by_table(two_tables):
    dm = two_tables
    result = dm.get_by_index([21, 12, 10, 12, 99], with_props=True)
    assert result.ind.tolist() == [10, 12, 21]
    np.testing.assert_allclose(result.X, rows([10, 12, 21]))
    assert result.y.tolist() == [1, 0, 0] and result.y.dtype == np.int64
    assert result.props.tolist() == [[100], [120], [210]]
    assert dm.get_by_index([21]).props is None
    frame = dm.get_by_index([21, 10], as_df=True, with_props=True)
    assert frame.index.name == "index_column" and frame.index.tolist() == [10, 21]
    assert frame.columns.tolist() == ["f0", "f1", "f2", "y", "p"]


@pytest.mark.parametrize("as_df", [False, True])
def test_empty_request_gives_an_empty_record_of_full_width(two_tables, as_df):
    result = two_tables.get_by_index([], as_df=as_df, with_props=True)
    if as_df:
        assert result.shape == (0, N_FEATURES + 2)
    else:
        assert result.ind.dtype == np.int32 and result.X.shape == (0, N_FEATURES)
        assert result.y.shape == (0,) and result.props.shape == (0,)


def test_reads_without_stored_targets(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    store(dm, "a", [1, 2], y=False)
    assert dm.get_by_index([1]).y is None
    assert dm.get_by_nodes(["a"]).y is None


def array_manager(make_manager, tmp_path, n_rows, array_features=(1, 3)):
    dm = make_manager(tmp_path, n_features=5, array_features=list(array_features))
    ind = np.arange(n_rows)
    X = np.empty((n_rows, 5), dtype=object)
    for r in range(n_rows):
        for c in range(5):
            X[r, c] = [r, c] if c in array_features else float(10 * r + c)
    dm.save_selected_samples_async(Dataset(ind=ind, X=X, y=ind % 2), None, node_id="n")
    return dm


def test_array_features_come_back_at_their_positions(tmp_path, make_manager):
    dm = array_manager(make_manager, tmp_path, 4, array_features=(1, 3))
    for result in (dm.get_by_index([3, 1]), dm.get_by_nodes(["n"])):
        rows_ = [r for r in range(4) if r in result.ind]
        assert result.X.dtype == object and result.X.shape == (len(rows_), 5)
        for row, r in zip(result.X, rows_):
            assert [row[0], row[2], row[4]] == [10.0 * r, 10.0 * r + 2, 10.0 * r + 4]
            assert row[1].tolist() == [r, 1] and row[3].tolist() == [r, 3]
    dm2 = array_manager(make_manager, tmp_path / "other", 2, array_features=(0, 3))
    X = dm2.get_by_nodes(["n"]).X
    assert X[1, 0].dtype == np.int32 and X[1, 0].tolist() == [1, 0] and X[1, 1] == 11.0


@pytest.mark.parametrize("n_rows, n_wanted, reads", [
    (100, 20, [20]),
    (100, 21, ["whole"]),
    (1000, 151, [76, 75]),
])
def test_array_features_are_read_in_pieces_or_whole(tmp_path, monkeypatch, n_rows, n_wanted,
                                                    reads, make_manager):
    dm = array_manager(make_manager, tmp_path, n_rows, array_features=(1,))
    seen = []
    real = h5py.Dataset.__getitem__

    def spy(self, key):
        if "/Array/" in self.name:
            seen.append("whole" if isinstance(key, tuple) and key == () else len(key))
        return real(self, key)

    monkeypatch.setattr(h5py.Dataset, "__getitem__", spy)
    wanted = np.random.default_rng(0).permutation(n_rows)[:n_wanted]
    result = dm.get_by_index(wanted)
    assert seen == reads
    assert [cell[0] for cell in result.X[:, 1]] == result.ind.tolist()


def test_missing_array_feature_dataset_names_table_and_column(tmp_path, make_manager):
    dm = array_manager(make_manager, tmp_path, 3, array_features=(1,))

    def without_the_dataset(path):
        with h5py.File(path, "a") as f:
            del f["samples/Array/f1/table_n"]

    handed_an_edited_copy(dm, without_the_dataset)
    for read in (lambda: dm.get_by_index([0]), lambda: dm.get_by_nodes(["n"])):
        with pytest.raises(ValueError, match="'table_n'.*'f1'"):
            read()


def test_mixed_type_targets_come_back_decoded(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    dm.data_params_internal.y_mixed_types = True
    y = np.array(["a", 1, "b"], dtype=object)
    dm.save_selected_samples_async(Dataset(ind=np.array([1, 2, 3]), X=rows([1, 2, 3]), y=y),
                                   None, node_id="m")
    assert dm.get_by_index([1, 2, 3]).y.tolist() == ["a", 1, "b"]
    assert dm.get_by_index([3], as_df=True)["y"].tolist() == ["b"]
    assert dm.get_by_nodes(["m"]).y.tolist() == ["a", 1, "b"]
    assert dm.get_by_nodes(["m"], as_df=True)["y"].tolist() == ["a", 1, "b"]
    assert dm._get_by_nodes(["m"]).y.tolist() == [0, 1, 2]  # the hook gives codes
    dm.replace([2], y=np.array(["b"], dtype=object))
    assert dm.get_by_index([2]).y.tolist() == ["b"]
    with tables.open_file(dm.db_file) as f:
        assert f.root.samples.y.table_m.read().tolist() == [0, 2, 2]


# --- sequential reading ------------------------------------------------------------------


@pytest.fixture
def ten_rows(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    store(dm, "a", range(6))
    store(dm, "b", range(6, 10))
    store(dm, "buffer", [50, 51], is_buffer=True)
    return dm


@pytest.mark.parametrize("chunk_size, sizes", [(4, [4, 4, 2]), (10, [10]), (11, [10]),
                                               (0, [10]), (-1, [10])])
def test_read_data_streams_slices_of_the_index_table(ten_rows, chunk_size, sizes):
    parts = list(bounded(ten_rows.read_data(chunk_size, condition="ignored")))
    assert [len(p.ind) for p in parts] == sizes
    assert sorted(np.concatenate([p.ind for p in parts])) == list(range(10))


def test_read_data_leaves_removed_samples_out(ten_rows):
    ten_rows.remove([4, 5, 6, 7])
    assert [sorted(p.ind) for p in bounded(ten_rows.read_data(4))] == \
        [[0, 1, 2, 3], [], [8, 9]]


@pytest.mark.parametrize("second", [range(6, 10), [4, 5, 6, 7]])  # unique, or a sample twice
def test_read_data_gives_what_get_by_index_gives_for_each_slice(ten_rows, second):
    store(ten_rows, "b", second)  # rewritten: its rows move to the end of the index table
    store(ten_rows, "c", [20, 21])
    listed = stored(ten_rows, "indices")["index_column"].to_numpy()
    for chunk_size in (3, 0):
        step = chunk_size or len(listed)
        for k, part in enumerate(bounded(ten_rows.read_data(chunk_size))):
            expected = ten_rows.get_by_index(listed[k * step:(k + 1) * step])
            assert sorted(part.ind.tolist()) == sorted(expected.ind.tolist())
            order, expected_order = np.argsort(part.ind), np.argsort(expected.ind)
            np.testing.assert_array_equal(part.X[order], expected.X[expected_order])
            np.testing.assert_array_equal(part.y[order], expected.y[expected_order])


@pytest.mark.parametrize("chunk_size, condition", [
    (None, None), (True, None), (4.0, None), (np.int64(4), None), (4, 1), (4, b"x")])
def test_read_data_checks_its_arguments_at_the_call(ten_rows, chunk_size, condition):
    with pytest.raises(TypeError, match="chunk_size" if type(chunk_size) is not int
                       else "condition"):
        ten_rows.read_data(chunk_size, condition)


def test_read_data_touches_nothing_until_asked(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=N_FEATURES)
    stream = dm.read_data(4)
    store(dm, "buffer", [1], is_buffer=True)  # only the buffer is listed
    assert list(bounded(stream)) == []


def test_streaming_while_writing_new_nodes_gives_every_sample_once(ten_rows):
    seen = []
    # Four parts cover the ten rows listed at the start; a stream that followed the rows
    # written below would never end.
    for k, part in enumerate(bounded(ten_rows.read_data(3), most=4)):
        seen.extend(part.ind.tolist())
        store(ten_rows, f"new{k}", np.arange(3) + 100 + 10 * k)
    assert sorted(seen) == list(range(10))


# --- reading by node and original rows ---------------------------------------------------


def test_get_by_nodes_reads_nodes_in_the_given_order(two_tables):
    dm = two_tables
    store(dm, "buffer", [30], is_buffer=True, props=True)
    result = dm.get_by_nodes(["b", "a", "b", "buffer"], with_props=True)
    assert result.ind.tolist() == [20, 21, 10, 11, 12, 20, 21, 30]
    np.testing.assert_allclose(result.X, rows(result.ind))
    assert result.y.tolist() == (result.ind % 3).tolist()
    assert result.props[:, 0].tolist() == (result.ind * 10).tolist()
    assert dm.get_by_nodes(["a"]).props is None
    store(dm, "c", [40])
    assert dm.get_by_nodes(["c"], with_props=True).props is None


def test_get_by_nodes_edge_cases(two_tables):
    dm = two_tables
    empty = dm.get_by_nodes([])
    assert empty.ind.dtype == np.int32 and empty.ind.shape == (0,)
    assert empty.X.shape == (0, N_FEATURES) and empty.y.shape == (0,)
    assert empty.props.shape == (0,)
    with pytest.raises(tables.NoSuchNodeError):
        dm.get_by_nodes(["a", "nope"])


@pytest.mark.parametrize("with_index", [False, True])
def test_original_rows_by_index(two_tables, with_index):
    dm = two_tables
    frame = dm.get_orig_by_index([21, 12, 10, 99], with_index=with_index)
    np.testing.assert_allclose(frame.iloc[:, :N_FEATURES].to_numpy(),
                               rows([10, 12, 21], 1000.0))
    if with_index:
        assert frame["index_column"].tolist() == [10, 12, 21]
        assert frame.index.tolist() == [0, 2, 1]
    else:
        assert "index_column" not in frame.columns and frame.index.tolist() == [0, 1, 2]


def test_original_rows_when_none_is_found(two_tables):
    dm = two_tables
    assert dm.get_orig_by_index([99], with_index=True) is None
    assert dm.get_orig_by_index([99]).empty


# --- replacing, removing nodes, clearing the buffer --------------------------------------


def read_all(dm, indices):
    return dm.get_by_index(indices, with_removed=True)


def test_replace_matches_rows_by_sample_index(tmp_path, make_manager):
    results = []
    for k, order in enumerate([[0, 1, 2, 3], [3, 0, 2, 1]]):
        dm = make_manager(tmp_path / str(k), save_orig=True, n_features=N_FEATURES)
        store(dm, "a", [10, 11, 12])
        store(dm, "buffer", [30], is_buffer=True)
        new_ind = np.array([12, 30, 10, 99])[order]
        new_X = np.array([[1.0] * 3, [2.0] * 3, [3.0] * 3, [4.0] * 3])[order]
        new_y = np.array([7, 8, 9, 6])[order]
        dm.replace(new_ind, X=new_X, y=new_y)
        results.append(read_all(dm, [10, 11, 12, 30]))
        np.testing.assert_allclose(dm.get_orig_by_index([10, 12]).iloc[:, :3],
                                   rows([10, 12], 1000.0))
    ordered, shuffled = results
    assert ordered.ind.tolist() == [10, 11, 12, 30]
    np.testing.assert_allclose(ordered.X, [[3.0] * 3, rows([11])[0], [1.0] * 3, [2.0] * 3])
    assert ordered.y.tolist() == [9, 2, 7, 8]
    np.testing.assert_array_equal(shuffled.X, ordered.X)
    np.testing.assert_array_equal(shuffled.y, ordered.y)


@pytest.mark.parametrize("X, y", [(None, [5]), ([[9.0, 9.0, 9.0]], None), (None, None)])
def test_replace_writes_only_what_is_given(two_tables, X, y):
    dm = two_tables
    dm.replace([11, 99], X=None if X is None else np.array(X + [[0.0] * 3]),
               y=None if y is None else np.array(y + [0]))
    result = read_all(dm, [11])
    np.testing.assert_allclose(result.X, rows([11]) if X is None else X)
    assert result.y.tolist() == ([11 % 3] if y is None else y)
    dm.replace([99], X=np.ones((1, 3)), y=np.ones(1))


def test_replace_a_repeated_sample_keeps_the_last_value(two_tables):
    two_tables.replace([11, 11], y=np.array([4, 5]))
    assert read_all(two_tables, [11]).y.tolist() == [5]


def test_replace_with_array_features(tmp_path, make_manager):
    dm = array_manager(make_manager, tmp_path, 3, array_features=(1, 3))
    X = np.empty((1, 5), dtype=object)
    X[0] = [-1.0, [7, 7, 7], -2.0, np.array([8]), -3.0]
    dm.replace([2], X=X)
    row = read_all(dm, [2]).X[0]
    assert [row[0], row[2], row[4]] == [-1.0, -2.0, -3.0]
    assert row[1].tolist() == [7, 7, 7] and row[3].tolist() == [8]
    assert read_all(dm, [1]).X[0, 1].tolist() == [1, 1]
    with pytest.raises(ValueError, match="all 5 feature columns"):
        dm.replace([2], X=np.zeros((1, 3)))


def test_remove_nodes_deletes_what_each_node_stored(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=5, array_features=[1], props=["p"])
    X = np.array([[0.0, [1], 2.0, 3.0, 4.0]], dtype=object)
    for node in ("a", "b"):
        dm.save_selected_samples_async(
            Dataset(ind=np.array([ord(node)]), X=X.copy(), y=np.array([1]),
                    props=np.array([[1]])), None, node_id=node)
    dm.remove_nodes(["a", "a"])
    with tables.open_file(dm.db_file) as f:
        for group in ("samples/idx", "samples/X", "samples/y", "props", "samples/Array/f1"):
            assert sorted(f.get_node(f"/{group}")._v_children) == ["table_b"]
    assert stored(dm, "table_mapping")["table_name"].tolist() == ["table_b"]
    assert dm.get_by_index([ord("a"), ord("b")]).ind.tolist() == [ord("b")]
    before = stored(dm, "indices")
    dm.remove_nodes([])
    pd.testing.assert_frame_equal(stored(dm, "indices"), before)
    # With every node gone the index table is gone too, and a stream is simply empty.
    dm.remove_nodes(["b"])
    assert list(dm._read_data(10)) == []


@pytest.mark.parametrize("node_ids", [("a",), None, np.array(["a"])])
def test_remove_nodes_takes_a_list_only(two_tables, node_ids):
    with pytest.raises(TypeError, match="node_ids.*list"):
        two_tables._remove_nodes(node_ids)


def test_removing_the_buffer_node_drops_its_index_rows(two_tables):
    dm = two_tables
    store(dm, "buffer", [30], is_buffer=True, props=True)
    dm.remove_nodes(["buffer"])
    assert stored(dm, "indices_buffer") is None
    store(dm, "c", [40])  # takes the buffer's old id
    assert dm._resolve_idx([30]) == []
    with tables.open_file(dm.db_file) as f:
        assert "table_buffer" not in f.root.props


def test_clear_buffer_drops_its_arrays_and_index_table(two_tables):
    dm = two_tables
    store(dm, "buffer", [30], is_buffer=True, props=True)
    dm._resolve_idx([30])
    dm.clear_buffer()
    assert dm.index_cache is None and stored(dm, "indices_buffer") is None
    with tables.open_file(dm.db_file) as f:
        assert "table_buffer" not in f.root.samples.X and "table_buffer" not in f.root.samples.y
        assert "table_buffer" in f.root.samples.idx and "table_buffer" in f.root.props
    dm._resolve_idx([10])
    dm.clear_buffer()
    assert dm.index_cache is not None
