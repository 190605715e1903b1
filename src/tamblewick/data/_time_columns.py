"""Date and duration columns as numbers that every model can use.

A date is the seconds of its instant, counted from an origin of its own column in a unit
of its own column: the mean and the spread of the column's first rows. Seconds since 1970
(about 1.7e9, varying by a few parts in a thousand over a year) leave a linear model a
feature it cannot weigh, and its float32 coresets a resolution of minutes; measured from
its own middle in its own spread, the column is a feature like any other, and a tree
splits on it as it did. The origin and the unit are recorded with the column's type
(its time zone included) and saved, so that new dates at a prediction are read on the
same scale. Columns recorded without them (older saves) stay in seconds since 1970.
"""

from __future__ import annotations

import re
import warnings
from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

from tamblewick.utils import user_warning

_DATE_KINDS = ("datetime64", "datetime", "date")
_DURATION_KINDS = ("timedelta64", "timedelta")
_EPOCH = pd.Timestamp("1970-01-01")
_SECOND = pd.Timedelta(seconds=1)
# The origin and unit of a column come from its first rows, as many as a file is read in
# at once, so that a table read from a file and the same table given as a frame get the
# same scale.
SCALE_ROWS = 100_000
# The unit of a column whose first rows hold a single instant (or a single length).
_DAY = 86_400.0
_ISO_DATE = re.compile(
    r"\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?)?"
    r"(?:Z|[+-]\d{2}(?::?\d{2})?)?")
# Texts shaped like a date of another form ("31/01/2024", "1.2.24 13:00").
_DATE_SHAPE = re.compile(r"\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4}(?:[T ]\d{1,2}:\d{2}.*)?")
_ISO_EXAMPLE = "2024-01-31 13:00"
# Durations as pandas writes them to a text file ("0 days 06:19:00", "-1 days
# +23:30:00.000000", "2 days"): the one text form of a duration that no other column
# takes by chance.
_DURATION_TEXT = re.compile(r"-?\d+ days?(?: [+-]?\d{1,2}:\d{2}:\d{2}(?:\.\d{1,9})?)?")


def time_dtype(series: pd.Series) -> Optional[str]:
    """The dtype text of a date or duration column ("datetime64[us, UTC]",
    "timedelta64[s]"), or None for any other column. A column of date or duration
    objects counts too; a category column of dates does not, as the user declared it
    categorical, and neither does a column of texts."""
    dtype = series.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return str(dtype)
    if not pd.api.types.is_object_dtype(dtype) or series.isna().all():
        return None
    kind = pd.api.types.infer_dtype(series, skipna=True)
    if kind in _DATE_KINDS:
        return str(_as_dates(series, None).dtype)
    if kind in _DURATION_KINDS:
        return str(pd.to_timedelta(series).dtype)
    return None


def declared_time_dtype(dtype) -> Optional[str]:
    """The dtype text of a declared feature type that is a date or a duration, or None."""
    if dtype is None:
        return None
    try:
        dtype = pd.api.types.pandas_dtype(dtype)
    except TypeError:
        return None
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return str(dtype)
    return None


def _texts(series: pd.Series) -> Optional[pd.Series]:
    if not (pd.api.types.is_object_dtype(series.dtype)
            or pd.api.types.is_string_dtype(series.dtype)):
        return None
    present = series.dropna()
    if present.empty or not isinstance(present.iloc[0], str) \
            or not present.map(lambda v: isinstance(v, str)).all():
        return None
    return present


def looks_like_iso_dates(series: pd.Series) -> bool:
    """Whether every present cell of a text column is a date in ISO form
    ("2024-01-31", "2024-01-31 13:00", "2024-01-31T13:00:00+01:00")."""
    present = _texts(series)
    if present is None or not present.iloc[:200].str.fullmatch(_ISO_DATE).all() \
            or not present.str.fullmatch(_ISO_DATE).all():
        return False  # the first cells settle most columns of other texts
    try:
        read_dates(present, None)
    except ValueError:
        return False  # shaped like dates, but no date ("2024-13-45")
    return True


def looks_like_durations(series: pd.Series) -> bool:
    """Whether every present cell of a text column is a duration in the form pandas
    writes durations to files in ("0 days 06:19:00")."""
    present = _texts(series)
    if present is None or not present.iloc[:200].str.fullmatch(_DURATION_TEXT).all():
        return False  # the first cells settle most columns of other texts
    return bool(present.str.fullmatch(_DURATION_TEXT).all())


def read_durations(series: pd.Series) -> pd.Series:
    """The durations of a column of duration texts; a missing cell as NaT."""
    return pd.to_timedelta(series)


def looks_like_dates(series: pd.Series, sample: int = 200) -> bool:
    """Whether the first present cells of a text column are shaped like dates, in any
    common form."""
    present = _texts(series)
    if present is None:
        return False
    return bool(present.iloc[:sample].str.strip().str.fullmatch(_DATE_SHAPE).all())


def read_dates(series: pd.Series, datetime_format: Optional[str] = None) -> pd.Series:
    """Dates of a column of texts or date objects: texts in `datetime_format` or in
    ISO form; dates of several time zones as their instants in UTC. A cell that is no
    date is refused, naming the column and the cell."""
    formats = [f for f in (datetime_format, "ISO8601") if f]
    with warnings.catch_warnings():
        # pandas' own advice on formats: the refusal below says what to give instead.
        warnings.simplefilter("ignore", UserWarning)
        for form in formats:
            for utc in (False, True):
                try:
                    return pd.to_datetime(series, format=form, utc=utc)
                except (TypeError, ValueError, OverflowError):
                    continue
        parsed = pd.to_datetime(series, format=formats[0], utc=True, errors="coerce")
    bad = series[parsed.isna() & series.notna()]
    cell = bad.iloc[0] if len(bad) else None
    form = (f"in the form {datetime_format!r} or in ISO form"
            if datetime_format else "in ISO form")
    raise ValueError(
        f"The date column {series.name!r} holds {cell!r}, which is not a date {form}: give "
        f"dates as datetimes, or as texts such as {_ISO_EXAMPLE!r} (texts in another form "
        "can be read with pd.to_datetime(..., format=...)).")


def time_scale(series: pd.Series, dtype: str, datetime_format: Optional[str] = None
               ) -> Optional[List[float]]:
    """The origin and the unit, in seconds, of a date or duration column: the mean and
    the standard deviation of its first `SCALE_ROWS` present cells (a unit of a day for
    a single instant). None while the column has no present cell."""
    seconds = _seconds(series.iloc[:SCALE_ROWS], dtype, datetime_format)
    seconds = seconds[np.isfinite(seconds)]
    if not len(seconds):
        return None
    origin = float(np.round(seconds.mean()))
    unit = float(seconds.std())
    if not np.isfinite(unit) or unit <= 0:
        unit = _DAY
    return [origin, unit]


def time_numbers(series: pd.Series, dtype: str, scale: Optional[Sequence[float]] = None,
                 datetime_format: Optional[str] = None) -> np.ndarray:
    """A date or duration column as float64 numbers: the seconds of each date's instant
    (a date without time zone read in the zone of `dtype`) or of each duration, from the
    column's origin in its unit when `scale` gives them, else since 1970-01-01 UTC;
    a missing cell as NaN. Texts are parsed."""
    seconds = _seconds(series, dtype, datetime_format)
    if scale is None:
        return seconds
    origin, unit = scale
    return (seconds - origin) / unit


def time_values(numbers: np.ndarray, dtype: str,
                scale: Optional[Sequence[float]] = None) -> np.ndarray:
    """The dates or durations that `time_numbers` made `numbers` of, in the column's
    time zone, as an object array (NaT where a number is missing)."""
    seconds = np.asarray(numbers, dtype=np.float64)
    if scale is not None:
        origin, unit = scale
        seconds = seconds * unit + origin
    seconds = pd.Series(seconds)
    if dtype.startswith("timedelta"):
        values = pd.to_timedelta(seconds, unit="s")
    else:
        values = pd.to_datetime(seconds, unit="s")
        zone = _zone_of(dtype)
        if zone is not None:
            values = values.dt.tz_localize("UTC").dt.tz_convert(zone)
    return values.to_numpy(dtype=object)


def typed_times(frame: pd.DataFrame, times: Dict[str, str]) -> pd.DataFrame:
    """`frame` with its columns named in `times` (column name to dtype text) read back
    from their text form as the dates and durations of that dtype: a store without
    date and duration types keeps them as text."""
    for label in frame.columns:
        dtype = times.get(str(label))
        if dtype is None or pd.api.types.is_datetime64_any_dtype(frame[label].dtype) \
                or pd.api.types.is_timedelta64_dtype(frame[label].dtype):
            continue
        column = frame[label]
        if dtype.startswith("timedelta"):
            frame[label] = pd.to_timedelta(column).astype(dtype)
        else:
            zone = _zone_of(dtype)
            dates = pd.to_datetime(column, format="ISO8601", utc=zone is not None)
            frame[label] = (dates.dt.tz_convert(zone) if zone is not None
                            else dates).astype(dtype)
    return frame


def _seconds(series: pd.Series, dtype: str, datetime_format: Optional[str]) -> np.ndarray:
    if series.isna().all():
        # Rows without a value in the column, whatever type pandas gave the empty cells
        # (a column of NaT alone is a date column to pandas, even in a duration's place).
        return np.full(len(series), np.nan)
    if dtype.startswith("timedelta"):
        try:
            lengths = pd.to_timedelta(series)
        except (TypeError, ValueError) as error:
            raise ValueError(f"The duration column {series.name!r} holds a value that is "
                             f"no duration: {error}") from None
        return (lengths / _SECOND).to_numpy(np.float64, na_value=np.nan)
    dates = _as_dates(series, _zone_of(dtype), datetime_format)
    if dates.dt.tz is not None:
        dates = dates.dt.tz_convert("UTC").dt.tz_localize(None)
    return ((dates - _EPOCH) / _SECOND).to_numpy(np.float64, na_value=np.nan)


def _zone_of(dtype: str) -> Optional[str]:
    inner = dtype[dtype.find("[") + 1:dtype.rfind("]")] if "[" in dtype else ""
    return inner.split(",", 1)[1].strip() if "," in inner else None


def _as_dates(series: pd.Series, zone: Optional[str],
              datetime_format: Optional[str] = None) -> pd.Series:
    if not pd.api.types.is_datetime64_any_dtype(series.dtype):
        series = read_dates(series, datetime_format)
    if zone is not None and series.dt.tz is None:
        series = _localized(series, zone)
    return series


def _localized(series: pd.Series, zone: str) -> pd.Series:
    """Times without a zone read in `zone` as range bounds are read: a time the clocks
    repeat as its first instant, a time they skip as the first instant after the gap;
    one warning names the column when there are such times."""
    strict = series.dt.tz_localize(zone, ambiguous="NaT", nonexistent="NaT")
    odd = strict.isna() & series.notna()
    if not odd.any():
        return strict
    example = series[odd].iloc[0]
    user_warning(
        f"The column {series.name!r} holds {int(odd.sum()):,} time(s) without a time zone "
        f"in an hour that the clocks of {zone} repeat or skip (for example {example}): a "
        "repeated time is read as its first instant, a skipped one as the first instant "
        "after the gap, as the bounds of a date range are. Give such times with their "
        "offset or time zone to choose another instant.")
    return series.dt.tz_localize(zone, ambiguous=np.ones(len(series), dtype=bool),
                                 nonexistent="shift_forward")
