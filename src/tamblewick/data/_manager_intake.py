"""The intake side of the data-manager base: turning a build's arrays, frames and files
into the `Dataset` records the tree builds from, and learning the data parameters from
them on the way.

Stored features are numbers: numeric columns as given, boolean columns as 0 and 1, dates
and durations as seconds from an origin of their own column in a unit of their own column
(a date or duration is a number to the model, so that new dates at a prediction mean
something; see `_time_columns`), and text or category
columns as integer codes of a per-column table of values kept in
`data_params_internal.categories_`. A code, once given, never changes, so rows written
by different builds stay comparable; a missing value stays NaN, for the preprocessing
of the chunk layer to handle.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, Iterator, List, Optional

import numpy as np
import pandas as pd

from tamblewick._preprocessing_records import CategoricalEncoding
from tamblewick.core.arraykit import to_plain
from tamblewick.data._encoding_width import MIN_ONE_HOT_BOUND, check_one_hot_widths
from tamblewick.data._file_readers import read_in_parts
from tamblewick.data._time_columns import (
    declared_time_dtype,
    looks_like_dates,
    looks_like_durations,
    looks_like_iso_dates,
    read_dates,
    read_durations,
    time_dtype,
    time_numbers,
    time_scale,
)
from tamblewick.data.common import Dataset, FieldRecord
from tamblewick.data.helpers import (
    file_path_to_iterable,
    resolve_reader_chunk_size_param_name,
)

# Rows per frame when a reader can read in parts and the caller set no part size.
DEFAULT_READ_CHUNK_SIZE = 100_000
# The reader option that turns reading in parts off.
_NO_CHUNKS = "ignore"
_PARQUET_SUFFIX = ".parquet"
# pandas' refusal to read an HDF5 frame of its fixed format in parts.
_NOT_A_TABLE = "can only use an iterator or chunksize on a table"


def _is_categorical_column(series: pd.Series) -> bool:
    return not (pd.api.types.is_numeric_dtype(series.dtype)
                or pd.api.types.is_bool_dtype(series.dtype))


def _is_boolean_column(series: pd.Series) -> bool:
    if pd.api.types.is_bool_dtype(series.dtype):
        return True
    if series.dtype != object or len(series) == 0:
        return False
    # An object column of True and False (and missing) cells is boolean too.
    present = series.dropna()
    return len(present) > 0 and present.map(type).isin([bool, np.bool_]).all()


class ManagerIntake:
    """Intake operations of `DataManagerBase`; the manager provides `data_params`,
    `data_params_internal`, `schema`, `storage_router`, `n_classes` and
    `_wide_columns_told`."""

    # The most rows a chunk of the running build holds, where the builder knows it: the
    # width of a chunk's encoding, and so its memory, follows the chunk, not the frame.
    chunk_rows: Optional[int] = None
    # Set by the service while a build adds rows to a built service's stored rows.
    extending_build: bool = False

    # --- the array road ---------------------------------------------------------------

    def init_from_dataset(self, ind, X, y) -> None:
        """Learns the feature and class counts from the first dataset of a build."""
        self._check_label_kind(y)
        X = np.asarray(X)
        internal = self.data_params_internal
        if X.ndim == 2 and internal.n_features is None:
            internal.n_features = X.shape[1]
        if internal.n_features_expected is None and internal.n_features is not None:
            internal.n_features_expected = internal.n_features
        self._learn_classes(y)

    def preprocess_dataset(self, dataset) -> Dataset:
        """The record to build from: sample indices given or continued after the largest
        seen, object features stored as codes, original rows kept when asked."""
        dataset = Dataset(*dataset)
        dataset = dataset._replace(y=user_labels(dataset.y))
        self._check_label_kind(dataset.y)
        X = dataset.X
        orig = None
        if self.schema.save_orig:
            orig = np.array(X, copy=True)
        if X is not None and X.dtype == object:
            frame = pd.DataFrame(X, columns=self._row_layout(X.shape[1])).infer_objects()
            X = self._encode_features(frame)
        ind = self._sample_indices(dataset.ind, 0 if X is None else X.shape[0])
        self._learn_counts(X, dataset.y)
        return dataset._replace(
            ind=ind, X=X,
            orig=orig if orig is not None else dataset.orig,
            orig_target=(np.array(dataset.y, copy=True)
                         if self.schema.save_orig and dataset.y is not None
                         else dataset.orig_target),
        )

    # --- the frame road ---------------------------------------------------------------

    def init_and_preprocess(self, frame_source, **build_params) -> Iterator[Dataset]:
        """`Dataset` records from frames, or from (features, target) frame pairs, drawn
        one frame at a time; with a `chunk_by` key every group of rows is one record."""
        if frame_source is None:
            return iter(())
        return self._records_from_frames(frame_source, build_params.get("chunk_by"))

    def _records_from_frames(self, frame_source, chunk_by) -> Iterator[Dataset]:
        for item in frame_source:
            if isinstance(item, tuple):
                frame, target_frame = item
            else:
                frame, target_frame = item, None
            if frame is None:
                continue
            for part, target_part in self._groups(frame, target_frame, chunk_by):
                yield self._frame_to_dataset(part, target_part)

    def _groups(self, frame: pd.DataFrame, target_frame, chunk_by):
        keys = self._group_keys(frame, chunk_by)
        if keys is None:
            yield frame, target_frame
            return
        # One positional grouping, so that the target frame splits along the same rows.
        codes, _ = pd.factorize(pd.MultiIndex.from_frame(keys) if keys.shape[1] > 1
                                else keys.iloc[:, 0], use_na_sentinel=False)
        order = np.argsort(codes, kind="stable")
        bounds = np.flatnonzero(np.diff(codes[order])) + 1
        for rows in np.split(order, bounds):
            yield (frame.iloc[rows],
                   None if target_frame is None else target_frame.iloc[rows])

    def _group_keys(self, frame: pd.DataFrame, chunk_by) -> Optional[pd.DataFrame]:
        if chunk_by is None or (isinstance(chunk_by, str) and chunk_by == "every_build"):
            return None
        if isinstance(chunk_by, str) and chunk_by == "seq_column":
            seq_column = self.data_params.seq_column or {}
            name = seq_column.get("name")
            if name is None:
                return None
            if name not in frame.columns:
                raise ValueError(f"The chunk_by column(s) {[name]} are not in the data")
            # One chunk per period of the granularity, the unit the ranges are asked in:
            # daily rows with a monthly granularity make a chunk a month, not a day.
            values = sequence_values(
                frame[name].to_numpy(), seq_column.get("granularity"),
                seq_column.get("datetime_format")
                or self.data_params_internal.seq_datetime_format)
            return pd.DataFrame({"key": np.asarray(values)})
        if callable(chunk_by):
            return pd.DataFrame({"key": np.asarray(chunk_by(frame))})
        labels = chunk_by if isinstance(chunk_by, list) else [chunk_by]
        missing = [label for label in labels if label not in frame.columns]
        if missing:
            raise ValueError(f"The chunk_by column(s) {missing} are not in the data")
        return frame[labels].reset_index(drop=True)

    def _frame_to_dataset(self, frame: pd.DataFrame, target_frame) -> Dataset:
        data_params = self.data_params
        index_name = self.index_col
        target_name = self.target_col
        property_names = self.properties_cols
        y = None
        if target_frame is not None:
            y = user_labels(target_frame.iloc[:, 0])
        elif target_name is not None and target_name in frame.columns:
            y = user_labels(frame[target_name])
        self._check_label_kind(y)
        ind = frame[index_name].to_numpy() if index_name in frame.columns else None
        props = None
        if property_names:
            missing = [p for p in property_names if p not in frame.columns]
            if missing:
                raise ValueError(f"The property column(s) {missing} are not in the data")
            props = frame[property_names].to_numpy()
        if data_params.features:
            names = [f.name for f in data_params.features]
            missing = [n for n in names if n not in frame.columns]
            if missing:
                raise ValueError(f"The feature column(s) {missing} are not in the data")
        else:
            taken = {index_name, target_name, *property_names}
            names = [c for c in frame.columns if c not in taken]
            data_params.features = [FieldRecord(name) for name in names]
        features = frame[names]
        X = self._encode_features(features)
        ind = self._sample_indices(ind, len(frame))
        self._learn_counts(X, y)
        orig = orig_target = None
        if self.schema.save_orig:
            orig = features.to_numpy(dtype=object)
            orig_target = None if y is None else np.array(y, copy=True)
        return Dataset(ind, X, y, None, props, orig, orig_target)

    # --- encoding ---------------------------------------------------------------------

    def _encode_features(self, features: pd.DataFrame) -> np.ndarray:
        """A float matrix of the features: text and category columns as codes of their
        stored tables, boolean columns as 0 and 1, dates and durations on their column's
        scale, numbers as they are."""
        internal = self.data_params_internal
        tables: Dict[str, List[Any]] = internal.categories_ or {}
        categorical = set(internal.categorical_features_ or [])
        boolean = set(internal.bool_features_ or [])
        times: Dict[str, str] = dict(internal.time_features_ or {})
        scales: Dict[str, Optional[List[float]]] = dict(internal.time_scales_ or {})
        declared = self._declared_times()
        values_per_column: Dict[str, int] = {}
        dated: Dict[str, Any] = {}
        X = np.empty(features.shape, dtype=np.float64)
        numeric = []
        for position, name in enumerate(features.columns):
            column = features.iloc[:, position]
            key = str(name)
            time = None if position in categorical else (
                times.get(key) or declared.get(key) or time_dtype(column))
            if position in boolean or (position not in categorical and _is_boolean_column(column)):
                boolean.add(position)
                X[:, position] = column.astype("float64").to_numpy()
            elif time is not None:
                date_format = self.date_format_of(key)
                if key not in times or (key in scales and scales[key] is None):
                    # A column recorded without a scale entry came from an older save:
                    # it stays in seconds since 1970, as its stored rows are.
                    scales[key] = time_scale(column, time, date_format)
                times[key] = time
                X[:, position] = time_numbers(column, time, scales.get(key), date_format)
            elif position in categorical or _is_categorical_column(column):
                categorical.add(position)
                X[:, position], tables[key], values_per_column[key] = _codes(
                    column, tables.get(key, []))
                if key not in self._wide_columns_told \
                        and values_per_column[key] > MIN_ONE_HOT_BOUND \
                        and looks_like_dates(column):
                    dated[key] = column.dropna().iloc[0]
            else:
                numeric.append(position)
        if numeric:
            # The numeric columns in one conversion of the frame's blocks.
            block = features.iloc[:, numeric].to_numpy(dtype=np.float64, na_value=np.nan)
            if len(numeric) == features.shape[1]:
                X = block
            else:
                X[:, numeric] = block
        if (self.data_params.cat_encoding_method or CategoricalEncoding.OHE) \
                == CategoricalEncoding.OHE:
            # Before anything is recorded, so that a refused build leaves no trace.
            check_one_hot_widths(values_per_column, features.shape[0], features.shape[1],
                                 self._wide_columns_told, self.chunk_rows, dated)
        internal.categories_ = tables or None
        internal.categorical_features_ = sorted(categorical) or None
        internal.bool_features_ = sorted(boolean) or None
        internal.time_features_ = times or None
        internal.time_scales_ = scales or None
        return X

    def _declared_times(self) -> Dict[str, str]:
        """The features declared as dates or durations in the data parameters."""
        return {str(f.name): declared_time_dtype(f.dtype)
                for f in self.data_params.features or []
                if declared_time_dtype(f.dtype) is not None}

    def date_format_of(self, name) -> Optional[str]:
        """The form of the texts of a date column: the sequence column's
        "datetime_format" for that column, else None (texts in ISO form)."""
        seq_column = self.data_params.seq_column or {}
        if seq_column.get("name") is None or str(seq_column["name"]) != str(name):
            return None
        return seq_column.get("datetime_format") or self.data_params_internal.seq_datetime_format

    def dates_read(self, frame: pd.DataFrame) -> pd.DataFrame:
        """A frame read from a file with its date features as dates: the features
        declared as dates, the sequence column when it has a "datetime_format", and
        text columns whose every cell is an ISO date; and text columns whose every cell
        is a duration as pandas writes one ("0 days 06:19:00") as durations. A file has
        no column types of its own, and a date or duration left as text would be one
        category per value, where the same table given as a frame is one number
        column."""
        taken = {self.index_col, self.target_col, *self.properties_cols}
        names = ([f.name for f in self.data_params.features] if self.data_params.features
                 else [c for c in frame.columns if c not in taken])
        declared = self._declared_times()
        for name in names:
            if name not in frame.columns or name in taken:
                continue
            column = frame[name]
            if str(name) in (self.data_params_internal.time_features_ or {}) \
                    or declared.get(str(name)) or time_dtype(column) is not None:
                continue  # dates already, or read as their recorded or declared type
            date_format = self.date_format_of(name)
            if date_format and _is_categorical_column(column) \
                    and not isinstance(column.dtype, pd.CategoricalDtype):
                frame[name] = read_dates(column, date_format)
            elif looks_like_iso_dates(column):
                frame[name] = read_dates(column)
            elif looks_like_durations(column):
                frame[name] = read_durations(column)
        return frame

    def _sample_indices(self, ind, n_rows: int) -> np.ndarray:
        internal = self.data_params_internal
        if ind is None:
            start = -1 if internal.max_index_ is None else internal.max_index_
            ind = np.arange(start + 1, start + 1 + n_rows, dtype=np.int64)
        else:
            ind = np.asarray(ind)
        if len(ind) and ind.dtype.kind in "iu":
            largest = int(ind.max())
            if internal.max_index_ is None or largest > internal.max_index_:
                internal.max_index_ = largest
        return ind

    def _learn_counts(self, X, y) -> None:
        internal = self.data_params_internal
        self._learn_sequence()
        if X is not None and np.ndim(X) == 2:
            internal.n_features = X.shape[1]
            tables = internal.categories_ or {}
            n_categorical = len(internal.categorical_features_ or [])
            internal.n_features_expected = (
                X.shape[1] - n_categorical + sum(len(t) for t in tables.values()))
        self._learn_classes(y)

    def _learn_sequence(self) -> None:
        """The sequence column's datetime format and granularity as learned parameters,
        where range queries read them: the format parses text bounds, and a granularity
        given as a frequency (a text, or an object carrying one in `freq`) steps the
        dates of a range."""
        seq_column = self.data_params.seq_column
        if not seq_column:
            return
        internal = self.data_params_internal
        if seq_column.get("datetime_format"):
            internal.seq_datetime_format = seq_column["datetime_format"]
        granularity = seq_column.get("granularity")
        if granularity is not None:
            internal.seq_granularity_ = getattr(granularity, "freq", granularity)

    def _check_label_kind(self, y) -> None:
        """Refuses, in a build that adds rows to a built service, labels of the other
        kind, text or numbers, than those learned so far: stored together they would be
        one target of both, which no classifier orders (and labels stored as numbers
        cannot be read back as codes of text). Checked before anything of the rows is
        learned, so that the refused build leaves the manager as it was."""
        if y is None or not self.extending_build:
            return
        seen = [v for v in self.data_params_internal.classes_seen_ or []
                if not _is_missing_label(v)]
        if not seen:
            return
        texts_seen = [v for v in seen if isinstance(v, str)]
        if 0 < len(texts_seen) < len(seen):
            return  # learned before such a mix was refused: nothing to hold to
        labels = np.asarray(y)
        if labels.dtype.kind == "S":
            labels = np.char.decode(labels, "utf-8")
        present = [v for v in pd.unique(labels.ravel()) if not _is_missing_label(v)]
        other = next((v for v in present if isinstance(v, (str, bytes)) != bool(texts_seen)),
                     None)
        if other is None:
            return
        kinds = ("text", "numbers") if texts_seen else ("numbers", "text")
        raise ValueError(LABEL_KIND_MESSAGE.format(
            new=kinds[1], example=to_plain(other), old=kinds[0], known=seen[0]))

    def _learn_classes(self, y) -> None:
        if y is None:
            return
        y = np.asarray(y)
        if y.dtype.kind == "f":
            return  # a continuous target has no classes
        internal = self.data_params_internal
        if y.dtype.kind in "OUS" and not internal.y_mixed_types:
            # Text labels cannot be stored as a numeric array: they are kept as codes
            # and read back as the user's labels.
            internal.y_mixed_types = True
        seen = set(internal.classes_seen_ or [])
        # Bytes labels are read back as text: both forms are one class.
        seen.update(v.decode("utf-8") if isinstance(v, bytes) else v
                    for v in map(to_plain, pd.unique(y.ravel())))
        try:
            internal.classes_seen_ = sorted(seen)
        except TypeError:
            internal.classes_seen_ = sorted(seen, key=lambda v: (type(v).__name__, str(v)))
        internal.n_classes = len(seen)
        if self.n_classes is None:
            self.n_classes = internal.n_classes

    # --- files ------------------------------------------------------------------------

    def read_file(self, file_path, *, reader_f: Callable = pd.read_csv,
                  reader_kwargs: Optional[dict] = None, sort_by_name: bool = False,
                  local_copy_dir=None, reader_chunk_size_param_name: Optional[str] = None
                  ) -> Iterator[pd.DataFrame]:
        """The frames of the files at `file_path` (files or directories, local or in a
        storage), read in parts where the reader can. A directory's files come in name
        order; with `sort_by_name` all files do, whatever directory they are in."""
        files = self._list_files(file_path, sort_by_name)
        return self._read_files(files, reader_f, dict(reader_kwargs or {}),
                                local_copy_dir, reader_chunk_size_param_name)

    def _list_files(self, file_path, sort_by_name: bool) -> List[str]:
        router = self.storage_router
        files: List[str] = []
        given: List[str] = []
        for path in file_path_to_iterable(file_path):
            path = os.fspath(path)
            given.append(path)
            if router.exists(path):
                files.extend(sorted(router.iterdir(path)))
        if not files:
            raise ValueError(
                "A nonexistent file or an empty folder were provided for the `file_path` "
                "argument." + _where_nothing_was_found(given)
            )
        return sorted(files) if sort_by_name else files

    def _read_files(self, files, reader_f, reader_kwargs, local_copy_dir,
                    chunk_param) -> Iterator[pd.DataFrame]:
        router = self.storage_router
        if chunk_param is None:
            chunk_param = resolve_reader_chunk_size_param_name(reader_f)
            # pandas reads JSON in parts only as lines of records; whole documents whole.
            if reader_f is pd.read_json and not reader_kwargs.get("lines"):
                chunk_param = None
        in_parts = chunk_param != _NO_CHUNKS
        if not in_parts:
            chunk_param = None
        # A part size the build chose, not the caller: dropped for a file that pandas
        # cannot read in parts (an HDF5 file in pandas' fixed format).
        chosen = chunk_param is not None and chunk_param not in reader_kwargs
        if chunk_param is not None:
            reader_kwargs.setdefault(chunk_param, DEFAULT_READ_CHUNK_SIZE)
        for path in files:
            source = path
            if not router.is_local(path):
                source = router.read_bytes(
                    path, local_copy_dir=None if local_copy_dir is None else str(local_copy_dir))
            if path.lower().endswith(_PARQUET_SUFFIX):
                # Chunk files of a Databricks local copy are Parquet whatever reader the
                # build names.
                parts = (read_in_parts(pd.read_parquet, source, {}, DEFAULT_READ_CHUNK_SIZE)
                         if in_parts else None)
                if parts is None:
                    yield pd.read_parquet(source)
                else:
                    yield from parts
                continue
            parts = (read_in_parts(reader_f, source, reader_kwargs, DEFAULT_READ_CHUNK_SIZE)
                     if in_parts and chunk_param is None else None)
            if parts is not None:
                yield from map(self.dates_read, parts)
                continue
            try:
                result = reader_f(source, **reader_kwargs)
            except TypeError as exc:
                if not (chosen and reader_f is pd.read_hdf and _NOT_A_TABLE in str(exc)):
                    raise
                result = reader_f(source, **{k: v for k, v in reader_kwargs.items()
                                             if k != chunk_param})
            if isinstance(result, pd.DataFrame):
                yield self.dates_read(result)
                continue
            with _closing(result):
                yield from map(self.dates_read, result)


class _closing:
    """Closes a chunked reader when its file has been read or the build stopped."""

    def __init__(self, reader):
        self.reader = reader

    def __enter__(self):
        return self.reader

    def __exit__(self, *exc):
        close = getattr(self.reader, "close", None)
        if close is not None:
            close()
        return False


LABEL_KIND_MESSAGE = (
    "The target's labels are {new} ({example!r}), and the labels the service was built "
    "with are {old} ({known!r}): one service's labels are all text or all numbers; give "
    "these labels as {old}")
MIXED_LABELS_MESSAGE = (
    "The target mixes text and number labels ({}); give every label as text or every "
    "label as a number")


def user_labels(y):
    """A target as a NumPy array that keeps the user's labels: text labels (NumPy text,
    pandas text, category or object columns) as an object array of host strings,
    anything else as it is. Labels that mix text with numbers are refused, as no
    classifier can order them."""
    if y is None:
        return None
    if isinstance(y, (pd.Series, pd.Index, pd.Categorical)):
        y = y.to_numpy(dtype=object) if isinstance(y.dtype, pd.CategoricalDtype) else y.to_numpy()
    y = np.asarray(y)
    if y.dtype.kind == "S":
        y = np.char.decode(y, "utf-8")
    if y.dtype.kind == "U":
        return y.astype(object)
    if y.dtype.kind != "O":
        return y
    present = [v for v in pd.unique(y.ravel()) if not _is_missing_label(v)]
    texts = [v for v in present if isinstance(v, (str, bytes))]
    if not texts:
        # Numbers (or booleans) held as objects: their own dtype, so that they stay
        # numbers; missing labels come out as NaN.
        return pd.Series(y.ravel()).infer_objects().to_numpy().reshape(y.shape)
    if len(texts) < len(present):
        others = next(v for v in present if not isinstance(v, (str, bytes)))
        raise ValueError(MIXED_LABELS_MESSAGE.format(
            f"{texts[0]!r} and {others!r}"))
    out = y.copy()
    for i, v in enumerate(out.ravel()):
        if isinstance(v, bytes):
            out.flat[i] = v.decode("utf-8")
    return out


def _is_missing_label(value) -> bool:
    return value is None or (isinstance(value, float) and np.isnan(value)) or value is pd.NA


def _codes(column: pd.Series, table: List[Any]):
    """The codes of `column` in `table`, with the table extended by values it lacks,
    and the number of distinct values of `column`; codes already given keep their
    value. Missing cells get NaN."""
    local_codes, uniques = pd.factorize(column, use_na_sentinel=True)
    uniques = [to_plain(v) for v in np.asarray(uniques, dtype=object)]
    position = {v: i for i, v in enumerate(table)}
    table = list(table)
    mapping = np.empty(len(uniques), dtype=np.float64)
    for i, value in enumerate(uniques):  # once per distinct value, not per row
        code = position.get(value)
        if code is None:
            code = len(table)
            position[value] = code
            table.append(value)
        mapping[i] = code
    codes = np.full(len(local_codes), np.nan)
    present = local_codes >= 0
    codes[present] = mapping[local_codes[present]]
    return codes, table, len(uniques)


def sequence_values(values, granularity, datetime_format):
    """The sequence value of each row: dates parsed with the format and mapped to the start
    of their period when a granularity is set (a pandas frequency, or a function of the
    values); numbers and dates without a granularity stay as they are."""
    if granularity is None and values.dtype.kind in "biufM":
        return values
    seq = pd.Series(values).infer_objects()
    if datetime_format and seq.dtype.kind in "OU":
        seq = pd.to_datetime(seq, format=datetime_format)
    if callable(granularity):
        return pd.Series(granularity(seq))
    if granularity:
        return _period_starts(pd.to_datetime(seq), granularity)
    return seq


def _period_starts(dates: pd.Series, granularity) -> pd.Series:
    """The start of each date's period. Periods are calendar periods of the dates' own
    time zone: a zoned date keeps its zone, so that a range can be asked in it."""
    zone = dates.dt.tz
    if zone is None:
        return dates.dt.to_period(granularity).dt.start_time
    starts = dates.dt.tz_localize(None).dt.to_period(granularity).dt.start_time
    # A period that starts in a skipped or a repeated hour starts at its first instant.
    return starts.dt.tz_localize(zone, ambiguous=True, nonexistent="shift_forward")


def _where_nothing_was_found(paths: List[str]) -> str:
    """The paths a file build found nothing at, and the folder a relative local path is
    read from, for the message that refuses the build."""
    shown = ", ".join(repr(path) for path in paths[:5]) + (", ..." if len(paths) > 5 else "")
    relative = any("://" not in path and not os.path.isabs(path) for path in paths)
    where = f" (relative to the working directory {os.getcwd()})" if relative else ""
    return f" Nothing to read at {shown}{where}."
