"""Local copies of Databricks query results, kept as Parquet chunk files."""

import contextlib
import os
import re
import uuid
from pathlib import Path
from typing import Dict, Iterable, Iterator, List, Optional, Tuple, Union

import pandas as pd

# Name stems of the chunk files of the feature and the target results; the two patterns
# "<stem>_chunk_*.parquet" never match each other's files.
PREFIX = "data"
TARGET_PREFIX = "target"

PYARROW_REQUIRED_MESSAGE = (
    "pyarrow package is required to keep local copies of Databricks query results. "
    "Install it with: pip install tamblewick[databricks]"
)

# Files being written carry a name that neither chunk pattern matches (a leading dot and
# a suffix after ".parquet"), so a copy that was never finished is not taken as one.
_PARTIAL_SUFFIX = ".partial"
_PARTIAL_NAME = re.compile(
    r"\.(?:" + re.escape(PREFIX) + "|" + re.escape(TARGET_PREFIX) + r")_chunk_\d{6,}"
    r"\.parquet\.[0-9a-f]{32}" + re.escape(_PARTIAL_SUFFIX)
)

Frame = Union[pd.DataFrame, pd.Series]


def chunk_file_name(prefix: str, index: int) -> str:
    return f"{prefix}_chunk_{index:06d}.parquet"


def chunk_file_pattern(prefix: str) -> str:
    return prefix + "_chunk_*.parquet"


def save_databricks_chunks(
    datasets: Iterable[Frame],
    target_datasets: Optional[Iterable[Frame]],
    local_copy_dir: Union[str, os.PathLike],
) -> Tuple[Iterator[Frame], Optional[Iterator[Frame]]]:
    """Returns the two streams wrapped so that every frame is written as it passes.

    Frame k of the features goes to "data_chunk_<k>.parquet", frame k of the target to
    "target_chunk_<k>.parquet" (a Series as a one-column frame), directly in
    `local_copy_dir`, which is created with its parents; the frames are handed on
    unchanged. The files get these names only once the streams have been read to their
    end, so that a build that fails half-way leaves no copy that looks complete; the
    files a failed run left behind are removed by the next run. A finished copy replaces
    the chunk files that were in the directory before.
    """
    directory = Path(local_copy_dir)
    directory.mkdir(parents=True, exist_ok=True)
    _remove_partial_files(directory)
    prefixes = [PREFIX] if target_datasets is None else [PREFIX, TARGET_PREFIX]
    copy = _LocalCopy(directory, prefixes)
    data_stream = copy.stream(PREFIX, datasets)
    target_stream = None
    if target_datasets is not None:
        target_stream = copy.stream(TARGET_PREFIX, target_datasets)
    return data_stream, target_stream


def _remove_partial_files(directory: Path) -> None:
    for entry in directory.iterdir():
        if _PARTIAL_NAME.fullmatch(entry.name) and not entry.is_dir():
            with contextlib.suppress(FileNotFoundError):
                entry.unlink()


def _write_parquet(frame: pd.DataFrame, path: Path) -> None:
    try:
        import pyarrow  # noqa: F401
    except ImportError as exc:
        raise ImportError(PYARROW_REQUIRED_MESSAGE) from exc
    # "x": a file (or a link) already standing at the name is never written through.
    with open(path, "xb") as file:
        frame.to_parquet(file, engine="pyarrow")


class _LocalCopy:
    """The chunk files of one run, shared by its data stream and its target stream."""

    def __init__(self, directory: Path, prefixes: List[str]):
        self.directory = directory
        self.token = uuid.uuid4().hex
        self.pending: Dict[str, List[Path]] = {prefix: [] for prefix in prefixes}
        self.passed: Dict[str, int] = {prefix: 0 for prefix in prefixes}
        self.ended: Dict[str, bool] = {prefix: False for prefix in prefixes}
        self.finished = False
        self.failed = False

    def stream(self, prefix: str, frames: Iterable[Frame]) -> Iterator[Frame]:
        try:
            for frame in frames:
                if not self.failed:
                    self._write(prefix, frame)
                yield frame
        except BaseException:
            # Also an early close of the stream: what was written is no complete copy.
            if not self.finished:
                self._discard()
            raise
        self.ended[prefix] = True
        self._finish_if_complete()

    def _write(self, prefix: str, frame: Frame) -> None:
        if isinstance(frame, pd.Series):
            frame = frame.to_frame()
        elif not isinstance(frame, pd.DataFrame):
            raise TypeError(
                "Only pandas DataFrames and Series can be kept as local chunk copies, got "
                + type(frame).__name__
            )
        final = self.directory / chunk_file_name(prefix, self.passed[prefix])
        partial = final.with_name(f".{final.name}.{self.token}{_PARTIAL_SUFFIX}")
        try:
            _write_parquet(frame, partial)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                partial.unlink()
            raise
        self.passed[prefix] += 1
        if self.finished:
            os.replace(partial, final)
        else:
            self.pending[prefix].append(partial)

    def _finish_if_complete(self) -> None:
        # The build pairs the two streams by position and stops at the end of the shorter
        # one, so the other is never drawn to its end: the copy is complete once a stream
        # has ended and every stream has passed at least as many frames as it did.
        if self.finished or self.failed:
            return
        ended_counts = [self.passed[prefix] for prefix, ended in self.ended.items() if ended]
        if not ended_counts or min(self.passed.values()) < min(ended_counts):
            return
        self._finish()

    def _finish(self) -> None:
        # Chunk files of an earlier copy would mix with ours: the old data files go first
        # so that the directory never shows old data beside new targets.
        for prefix in (PREFIX, TARGET_PREFIX):
            for entry in self.directory.glob(chunk_file_pattern(prefix)):
                if not entry.is_dir():
                    entry.unlink()
        # Data files last: they are what marks a directory as holding a copy.
        for prefix in sorted(self.pending, key=lambda name: name == PREFIX):
            for index, partial in enumerate(self.pending[prefix]):
                os.replace(partial, self.directory / chunk_file_name(prefix, index))
            self.pending[prefix] = []
        self.finished = True

    def _discard(self) -> None:
        self.failed = True
        for paths in self.pending.values():
            for partial in paths:
                with contextlib.suppress(FileNotFoundError):
                    partial.unlink()
            paths.clear()
