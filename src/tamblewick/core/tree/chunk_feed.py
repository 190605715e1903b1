"""The chunk layer: the first stage of every tree build.

Incoming datasets are appended to a row buffer and cut into chunks of `chunk_size`
rows; every chunk becomes a `ChunkNode`, preprocessed and with the sensitivities of each
configured coreset class, built on the caller's thread or on the process thread pool.
The rows of the incomplete last chunk stay buffered and become the buffer node.
"""

from __future__ import annotations

import contextlib
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, List, Optional, Tuple
from uuid import uuid4

import numpy as np

from tamblewick._argcheck import check_arg_type, list_like_array, type_name
from tamblewick._memory import return_freed_memory
from tamblewick._parameters import CHUNK_SIZE
from tamblewick.common import PoolShare, ThreadPoolManager
from tamblewick.core.arraykit import filter_missing_and_inf, unique
from tamblewick.core.helpers import align_arrays_by_key
from tamblewick.core.tree import utils
from tamblewick.core.tree._data_access import read_by_nodes
from tamblewick.core.tree.building import _workers
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.core.tree.utils import evaluate_max_batch_size
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.data.common import Dataset, exclude_removed
from tamblewick.data.manager import DataManagerT
from tamblewick.utils import colored

__all__ = [
    "BUFFER_NODE_ID",
    "ChunkSensitivitiesParams",
    "ChunkSensitivities",
    "ChunkNode",
    "ChunkLayer",
    "exclude_removed",
]

SPARSE_THRESHOLD = 0.01
BYTES_PER_MB = 1048576
DEFAULT_DTYPE = "float32"
_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# Chunks queued on the pool and not yet built, at most, per job of the run.
_CHUNKS_AHEAD_PER_JOB = 2


@dataclass
class ChunkSensitivitiesParams:
    coreset_params: dict = None
    coreset_cls: Any = None
    coreset_size: int = 10
    chunk_id: Any = None


@dataclass
class ChunkSensitivities:
    coreset: dict = None
    params: ChunkSensitivitiesParams = None
    removed_rows: np.ndarray = None
    n_features: int = None


class ChunkNode:
    """One chunk of samples, with its preprocessing and sensitivities once built.

    dset: the dataset to build the coreset from.
    params: the list of parameters to build the coreset with.
    node_id: an optional unique identifier of the node.
    """

    def __init__(self, dset: Dataset, params: Iterable[ChunkSensitivitiesParams],
                 node_id: Optional[str] = None, tree_build_params: Optional[dict] = None,
                 data_manager: Optional[DataManagerT] = None):
        check_arg_type("tree_build_params", tree_build_params, dict, allow_none=True)
        self.params: List[ChunkSensitivitiesParams] = list(params)
        self.dset = dset
        self.node_id = node_id if node_id else uuid4().hex
        self.tree_build_params = tree_build_params
        self.indices = np.array([], dtype=np.int64)
        self.sensitivities: list = []
        self.coresets: List[ChunkSensitivities] = []
        self.data_manager = data_manager

    def build(self) -> ChunkNode:
        """Preprocesses the chunk and computes the sensitivities of every configuration,
        in order; each preprocessing starts from the dataset the previous one left. On
        a thread that holds a build worker process, the work is done there."""
        dm = self.data_manager
        options = [dm.processor_options(
            n_features=np.shape(self.dset.X)[1],
            random_state=(p.coreset_params or {}).get("random_state")) for p in self.params]
        worker = _workers.current()
        if worker is not None:
            try:
                self.dset, self.coresets = _remote_chunk(worker, self.dset, self.params,
                                                         options, self.is_buffer())
                return self
            except _workers.NotPortable:
                pass
        self.dset, self.coresets = build_chunk(self.dset, self.params, options,
                                               self.is_buffer())
        return self

    def save(self, data_manager: DataManagerT, save_all: bool = False) -> None:
        """Hands the chunk's rows to `data_manager`: all of them with `save_all` or for
        the buffer, else those whose index was added with `add_indices`. The buffer's
        rows are fed again by the next build, also by a tree loaded without its chunk
        layer, which can read them only from the manager; they are fewer than a chunk."""
        whole = save_all or self.is_buffer()
        data_manager.save_selected_samples_async(
            self.dset, None if whole else self.indices, self.node_id,
            is_buffer=self.is_buffer())

    def add_indices(self, indices) -> None:
        if self.indices is None:
            self.indices = indices
        else:
            self.indices = np.concatenate([self.indices, indices])

    def is_empty(self) -> bool:
        return len(self.dset.X) == 0

    def is_buffer(self) -> bool:
        return self.node_id == BUFFER_NODE_ID


def build_chunk(dset: Dataset, params, options: list, is_buffer: bool
                ) -> Tuple[Dataset, List[ChunkSensitivities]]:
    """The chunk's rows as preprocessed, and the sensitivities of each configuration of
    `params` (`options`: the processor keywords of each, from the data manager). Reads
    nothing else, so a worker process can run it."""
    coresets = []
    for cor_params, processor_options in zip(params, options):
        coreset_params = cor_params.coreset_params or {}
        coreset = cor_params.coreset_cls(**coreset_params)
        if is_buffer:
            coreset.safe_mode = True
        class_weights = coreset_params.get("class_weight") if coreset_params else None
        dap = DataAutoProcessor(
            X=dset.X,
            y=dset.y,
            weight=dset.sample_weight,
            ind=dset.ind,
            props=dset.props,
            class_weights=class_weights,
            **processor_options,
        )
        X_processed = dap.handle_missing_and_feature_encoding(
            sparse_threshold=SPARSE_THRESHOLD)
        dset = dset._replace(X=dap.X, y=dap.y, sample_weight=dap.weight, ind=dap.ind,
                             props=dap.props)
        y_processed, w_processed, _ = dap.get_processed_arrays()
        coreset.compute_sensitivities(X=X_processed, y=y_processed, w=w_processed)
        # The state goes to the node's coreset (in this process or the caller's): arrays
        # as they are, not lists of every row's values.
        coresets.append(ChunkSensitivities(
            coreset=coreset.to_dict(with_important=True, to_list=False,
                                    use_keep_selected_only=False),
            params=cor_params,
            removed_rows=dap.removed_rows,
            n_features=len(dap.feature_names),
        ))
    return dset, coresets


# The fields of a chunk that its worker keeps for the leaf's coreset, by key.
_HELD_FIELDS = {"X": "X", "y": "y", "sample_weight": "w"}


def _remote_chunk(worker, dset: Dataset, params, options, is_buffer: bool):
    """`build_chunk` on `worker`: fields that preprocessing left as they came are not
    sent back, and the worker keeps the chunk's rows for the leaf's coreset."""
    fields, coresets = _workers.call(chunk_task, dset, params, options, is_buffer, keep=True)
    dset = dset._replace(**fields)
    worker.held = {key: getattr(dset, name) for name, key in _HELD_FIELDS.items()}
    return dset, coresets


def chunk_task(held: dict, dset: Dataset, params, options, is_buffer: bool):
    """`build_chunk` as a worker process runs it: (the fields that preprocessing
    changed, by name, the sensitivity records). The processed rows stay in `held` for
    the leaf's coreset."""
    given = dset
    dset, coresets = build_chunk(dset, params, options, is_buffer)
    fields = {name: getattr(dset, name) for name in dset._fields
              if getattr(dset, name) is not getattr(given, name)}
    held.clear()
    held.update({key: getattr(dset, name) for name, key in _HELD_FIELDS.items()})
    return fields, coresets


def _check_one_row_per_index(dataset: Dataset) -> None:
    # Fields of other lengths would pair rows with the wrong samples, or fail deep in a
    # node's assembly with an error that names neither.
    n = len(dataset.ind)
    for name, field in zip(Dataset._fields, dataset):
        if field is not None and name != "ind" and len(field) != n:
            raise ValueError(f"Dataset field '{name}' has {len(field)} rows for {n} sample "
                             "indices: every field of a dataset holds one row per index")


class ChunkLayer:
    """Chunk layer for incremental learning: divides the incoming data into chunks of
    samples.

    data_manager: gives access to the dataset.
    chunk_coreset_params: one ChunkSensitivitiesParams per coreset to build on a chunk.
    chunk_size: the largest size of a chunk.
    parent: the tree that owns the layer, or None.
    resize: called with the layer after every dataset it buffers, the owner's sizing
        step, which may set the layer's `chunk_size`; None asks `parent` (its
        `update_build_params`) instead, and a layer without either keeps its chunk size.
    carried_rows: rows of an earlier run that this run takes in first (the former
        buffer of a partial build), counted in the progress lines' total of chunks.
    """

    def __init__(self, data_manager: DataManagerT,
                 chunk_coreset_params: Optional[Iterable[ChunkSensitivitiesParams]] = None,
                 chunk_size: Optional[int] = None, parent=None,
                 chunk_index: Optional[int] = None, *,
                 resize: Optional[Callable[[ChunkLayer], None]] = None,
                 carried_rows: int = 0):
        CHUNK_SIZE.check_kind("chunk_size", chunk_size)
        check_arg_type("chunk_index", chunk_index, int, allow_none=True)
        self.build_params: Optional[dict] = None
        self.chunk_coreset_params = chunk_coreset_params
        self.buffer: Optional[Dataset] = None
        self.chunk_size = chunk_size
        self.data_manager = data_manager
        self.parent = parent
        self.resize = resize
        self.carried_rows = carried_rows
        self.chunk_index = 0 if chunk_index is None else chunk_index
        # The build worker processes of this layer's parallel run, once it is large
        # enough for them (None: its tasks run on threads alone).
        self.worker_pool = None

    # --- the buffer -------------------------------------------------------------------

    def has_buffer(self) -> bool:
        return self.buffer is not None and self.buffer.X.shape[0] > 0

    def get_buffer_size(self) -> int:
        """Buffered rows, removed samples included."""
        return self.buffer.X.shape[0] if self.has_buffer() else 0

    def get_buffer(self) -> Optional[Dataset]:
        """The buffered rows without the samples the data manager reports as removed."""
        if not self.has_buffer():
            return None
        removed = self.data_manager.get_removed()
        return exclude_removed(removed, self.buffer.ind, self.buffer)[1]

    def set_buffer(self, buffer=None) -> None:
        self.buffer = None if buffer is None else Dataset(*buffer)

    def remove_from_buffer(self, indices) -> None:
        if not self.has_buffer():
            return
        self.set_buffer(exclude_removed(indices, self.buffer.ind, self.buffer)[1])

    def update_buffer(self, indices, X=None, y=None) -> None:
        """Overwrites, in place, the features and/or targets of the buffered samples among
        `indices`; other indexes change nothing."""
        if not self.has_buffer():
            return
        _, (indices, X, y) = align_arrays_by_key((self.buffer.ind,), (indices, X, y))
        mask = np.isin(self.buffer.ind, indices)
        # The buffer may share memory with the caller's arrays (or hold read-only views of
        # a frame): write into copies so the user's data never change under them.
        if y is not None:
            held_y = np.array(self.buffer.y, copy=True)
            held_y[mask] = y
            self.buffer = self.buffer._replace(y=held_y)
        if X is not None:
            held_X = np.array(self.buffer.X, copy=True)
            held_X[mask] = X
            self.buffer = self.buffer._replace(X=held_X)

    # --- chunk nodes ------------------------------------------------------------------

    def _create_node(self, dset: Dataset, node_id: Optional[str] = None,
                     leaf_node_index: Optional[int] = None) -> ChunkNode:
        started = time.time()
        node = ChunkNode(dset=dset, params=self.chunk_coreset_params, node_id=node_id,
                         data_manager=self.data_manager).build()
        chunk_build_time = time.time() - started
        if self.data_manager.verbose > 0 and leaf_node_index is not None:
            self._print_progress(chunk_build_time, leaf_node_index)
        return node

    def _rebuild_node(self, dset: Dataset, node_id: str) -> ChunkNode:
        return ChunkNode(dset=dset, params=self.chunk_coreset_params, node_id=node_id,
                         data_manager=self.data_manager).build()

    def create_buffer_node(self, after_create_leaf_node=None) -> Optional[ChunkNode]:
        """The buffer node, built from all buffered rows, which stay buffered."""
        if not self.has_buffer():
            return None
        node = self._create_node(Dataset(*self.buffer), node_id=BUFFER_NODE_ID)
        if after_create_leaf_node:
            after_create_leaf_node(node, None)
        return node

    def _print_progress(self, chunk_build_time: float, leaf_node_index: int) -> None:
        total = ""
        n_instances = self.data_manager.n_instances
        chunk_size = (self.build_params or {}).get("chunk_size", 0) or 0
        # The rows of this run, when the caller knows them (frames and arrays in hand),
        # with the rows a partial build carries over from the former buffer.
        run_rows = getattr(self.data_manager, "build_rows", None)
        n_chunks = None
        if run_rows is not None and chunk_size > 0:
            carried = self.carried_rows or 0
            n_chunks = (getattr(self, "_first_chunk_of_run", 0)
                        + (run_rows + carried) // chunk_size)
        elif n_instances is not None and chunk_size > 0:
            n_chunks = n_instances // chunk_size
        # An incomplete last chunk is not counted, and a total that the input outgrew is
        # left out rather than shown wrong.
        if n_chunks is not None and leaf_node_index + 1 <= n_chunks:
            total = f" out of {n_chunks} chunks"
        elif (n_chunks is None and getattr(self.data_manager, "progress_rows", False)
              and utils.is_simple_chunk_size(chunk_size) and chunk_size > 0):
            # A build of unknown length (a file, a stream of frames) has no total to tell:
            # the rows the chunk holds, in the order the tree received them, say how far
            # it has come.
            last = (leaf_node_index + 1) * chunk_size
            total = f" (rows {last - chunk_size + 1:,} to {last:,})"
        build_time = colored(f"(chunk was built in {chunk_build_time:.3f} seconds)", "yellow")
        print(f"{time.strftime(_TIME_FORMAT)} Completed chunk #{leaf_node_index + 1}{total}, "
              f"{build_time}")

    # --- processing -------------------------------------------------------------------

    def process(self, dsets=None, create_buffer: bool = True, is_classification: bool = False,
                after_create_leaf_node=None, *, n_jobs=None) -> Iterator[Optional[ChunkNode]]:
        """Buffers the datasets one by one and yields a value per chunk cut (the chunk
        node; None when chunks are built on the thread pool), then, with
        `create_buffer`, the buffer node of the rows left. Lazy: nothing happens before
        the first value is asked for. `n_jobs` (an int or the run's `PoolShare`; None:
        the data manager's) above 1 builds the chunks on the pool, at most that many at
        once."""
        if n_jobs is None:
            n_jobs = self.data_manager.n_jobs
        # The leaves' saves are one batch of writes to the data manager, which may keep
        # its file open across them; the batch ends once the last chunk is in place.
        self._first_chunk_of_run = self.chunk_index
        with _batched_writes(self.data_manager):
            yield from self._process(dsets, create_buffer, is_classification,
                                     after_create_leaf_node, PoolShare.of(n_jobs))

    def _process(self, dsets, create_buffer, is_classification, after_create_leaf_node,
                 share: Optional[PoolShare]):
        size_bytes = 0
        n_samples = 0
        n_features_orig = 0
        targets = np.array([])
        queued = _QueuedChunks()
        for element in dsets:
            dataset = Dataset(*element)
            _check_one_row_per_index(dataset)
            if dataset.y is not None and is_classification:
                targets = _distinct_targets(targets, dataset.y)
            size_bytes += sum(f.size * f.itemsize for f in dataset if f is not None)
            n_features = dataset.X.shape[1]
            if dataset.orig is not None:
                n_features_orig = dataset.orig.shape[1]
            n_samples += len(dataset.ind)
            self._add_to_buffer(dataset)
            # A new dictionary each time: pool threads may be reading the previous one.
            self.build_params = {
                "number_of_features": n_features,
                "number_of_features_orig": n_features_orig,
                "number_of_samples": n_samples,
                "chunk_size": self.chunk_size,
                "targets_unique_count": len(targets),
                "size_bytes": size_bytes,
                "size_MB": str(size_bytes / BYTES_PER_MB),
            }
            yield from self._get_from_buffer(after_create_leaf_node, queued, share)
        if queued.used:
            self._wait_for_queued(queued)
        if create_buffer and self.has_buffer():
            yield self.create_buffer_node(after_create_leaf_node)

    def _check_same_fields(self, dataset: Dataset) -> None:
        # A field present on one side only would be kept or joined for some rows and not
        # others, and later chunks would pair rows with the wrong samples.
        for name, held, given in zip(Dataset._fields, self.buffer, dataset):
            if name != "sample_weight" and (held is None) != (given is None):
                raise ValueError(
                    f"Dataset field '{name}' is {'missing' if given is None else 'present'}"
                    f" while the buffered rows {'have' if given is None else 'lack'} it: "
                    "all datasets of a build must carry the same fields")

    def _add_to_buffer(self, dataset: Dataset) -> None:
        if self.has_buffer():
            self._check_same_fields(dataset)
            dataset = self._make_consistent_sample_weight(dataset)
            buffer = Dataset(*(held if given is None else np.concatenate([held, given], axis=0)
                               for held, given in zip(self.buffer, dataset)))
        else:
            buffer = Dataset(*dataset)
        self.buffer = buffer
        if self.resize is not None:
            self.resize(self)
        elif self.parent is not None:
            # A layer made by hand with the tree as its parent is sized by the tree, as
            # the tree's own layers are; a layer with neither keeps its chunk size.
            size_layer = getattr(self.parent, "_size_chunk_layer", None)
            if size_layer is not None:
                size_layer(self)
            else:
                self.parent.update_build_params()

    def _make_consistent_sample_weight(self, dataset: Dataset) -> Dataset:
        """Weights of ones for the side that has none, when the other side has them."""
        held = self.buffer.sample_weight
        if dataset.sample_weight is not None and held is None:
            ones = np.ones(self.buffer.X.shape[0], dtype=np.asarray(dataset.sample_weight).dtype)
            self.buffer = self.buffer._replace(sample_weight=ones)
        elif dataset.sample_weight is None and held is not None:
            ones = np.ones(dataset.X.shape[0], dtype=held.dtype)
            dataset = dataset._replace(sample_weight=ones)
        return dataset

    def _memory_dtype(self):
        # Without a configuration, or one that names no dtype: the default type.
        first = next(iter(self.chunk_coreset_params or ()), None)
        options = getattr(first, "coreset_params", None) or {}
        return options.get("dtype", DEFAULT_DTYPE)

    def _wait_for_queued(self, queued: _QueuedChunks) -> None:
        """Waits for the chunks this run queued on the pool and raises the first failure;
        the rows of every chunk that failed go back to the front of the buffer, in
        order, as a failed chunk's rows do in serial mode."""
        try:
            ThreadPoolManager().wait_all(submitter=queued)
        except Exception:
            self._return_to_buffer(queued.take_all())
            raise

    def _return_to_buffer(self, chunks: List[Dataset]) -> None:
        parts = chunks + ([self.buffer] if self.has_buffer() else [])
        if not chunks:
            return
        weights = [p.sample_weight for p in parts]
        if any(w is not None for w in weights):
            dtype = next(np.asarray(w).dtype for w in weights if w is not None)
            parts = [p if p.sample_weight is not None
                     else p._replace(sample_weight=np.ones(p.X.shape[0], dtype=dtype))
                     for p in parts]
        self.buffer = Dataset(*(None if fields[0] is None else np.concatenate(fields, axis=0)
                                for fields in zip(*parts)))

    def _get_from_buffer(self, after_create_leaf_node=None,
                         queued: Optional[_QueuedChunks] = None,
                         share: Optional[PoolShare] = None
                         ) -> Iterator[Optional[ChunkNode]]:
        """Cuts chunks off the front of the buffer while a full one is there."""
        if not (utils.is_simple_chunk_size(self.chunk_size) or self.chunk_size == 0):
            return
        ignore_chunk_size = self.chunk_size == 0
        dtype = self._memory_dtype()
        pool = None

        queued = queued if queued is not None else _QueuedChunks()

        def _create_leaf_node(buff: Dataset, leaf_node_index: int) -> None:
            try:
                # The chunk and its leaf on one worker process, which keeps the rows.
                with _workers.bound(self.worker_pool, share.n_jobs):
                    node = self._create_node(buff, leaf_node_index=leaf_node_index)
                    if after_create_leaf_node is not None:
                        after_create_leaf_node(node, leaf_node_index)
                queued.done(leaf_node_index)
            finally:
                queued.finished()

        def _check_memory_available(buff: Dataset, leaf_node_index: int) -> bool:
            # A chunk larger than the free memory allows starts only when it runs alone.
            try:
                max_batch_size = evaluate_max_batch_size(n_features=buff.X.shape[1],
                                                         available=True, dtype=dtype)
            except BaseException:
                queued.finished()  # the pool drops a task whose check fails
                raise
            if max_batch_size < buff.X.shape[0]:
                return not ThreadPoolManager().has_running_tasks()
            return True

        # On the pool, chunks run side by side: memory is handed back once per round of
        # its jobs, as the trim stalls every worker's allocations while it runs.
        trim_every = 1 if share is None else share.n_jobs
        while self.has_buffer() and (ignore_chunk_size
                                     or self.get_buffer_size() >= self.chunk_size):
            # What the previous chunk passed through is free by now; without this the
            # resident memory of a build grows with every chunk, not with its size.
            if self.chunk_index % trim_every == 0:
                return_freed_memory()
            before = self.buffer
            if ignore_chunk_size:
                chunk = before
                self.buffer = None
            else:
                n = self.chunk_size
                chunk = Dataset(*(None if f is None else f[:n] for f in before))
                self.buffer = Dataset(*(None if f is None else f[n:] for f in before))
            if share is not None:
                pool = pool or ThreadPoolManager()
                if self.worker_pool is None:
                    self.worker_pool = _workers.pool_for(
                        share.n_jobs, (self.build_params or {}).get("number_of_samples", 0),
                        getattr(chunk.X, "dtype", None))
                # The file is read no further ahead than the workers can take: without
                # this bound every chunk of it would wait in the queue at once.
                queued.wait_below(_CHUNKS_AHEAD_PER_JOB * share.n_jobs)
                queued.add(self.chunk_index, chunk)
                pool.add_to_queue(_create_leaf_node, _check_memory_available, 0, chunk,
                                  self.chunk_index, submitter=queued, share=share)
                self.chunk_index += 1
                yield None
                continue
            try:
                node = self._create_node(chunk, leaf_node_index=self.chunk_index)
            except BaseException:
                # The chunk's rows go back in front of the buffer, so a failed build
                # loses no sample.
                self.buffer = before
                raise
            if after_create_leaf_node is not None:
                after_create_leaf_node(node, None)
            self.chunk_index += 1
            yield node

    # --- across chunks ----------------------------------------------------------------

    def rebuild(self, chunk_ids: List[str], build_indexes: Optional[list] = None
                ) -> Iterator[ChunkNode]:
        """Lazily rebuilds a chunk node per chunk id from the stored samples (the buffer
        node from the buffer); each node keeps its chunk id. `build_indexes`, one array
        per chunk id, names the rows to read where the data manager cannot read by node."""
        check_arg_type("chunk_ids", chunk_ids, list)
        return self._rebuild(chunk_ids, build_indexes)

    def _read_node(self, chunk_id, build_indexes, position: int, with_props=False) -> Dataset:
        fallback = [None if build_indexes is None else build_indexes[position]]
        return read_by_nodes(self.data_manager, [chunk_id], fallback, with_props=with_props)

    def _rebuild(self, chunk_ids: List[str], build_indexes=None) -> Iterator[ChunkNode]:
        for position, chunk_id in enumerate(chunk_ids):
            if chunk_id == BUFFER_NODE_ID:
                dset = self.get_buffer()
            else:
                dset = self._read_node(chunk_id, build_indexes, position)
            yield self._rebuild_node(dset, chunk_id)

    def filter_out_samples(self, filter_function, node_ids, with_buffer=True,
                           build_indexes: Optional[list] = None) -> np.ndarray:
        """The sample indexes that `filter_function(ind, X, y, props)` selects, over the
        stored chunks of `node_ids` in order and then, with `with_buffer`, the buffer;
        one chunk is read at a time. Removed samples are never offered. `build_indexes`,
        one array per node id, names the rows to read where the data manager cannot read
        by node."""
        result = np.array([])
        own_buffer = bool(with_buffer) and self.has_buffer()

        def datasets():
            for position, node_id in enumerate(node_ids):
                # The buffer is offered once, as held here, rather than as stored.
                if own_buffer and node_id == BUFFER_NODE_ID:
                    continue
                yield self._read_node(node_id, build_indexes, position, with_props=True)
            if own_buffer:
                yield self.get_buffer()

        for dataset in datasets():
            selected = chosen_indexes(
                filter_function(dataset.ind, dataset.X, dataset.y, dataset.props), dataset.ind)
            if len(selected) > 0:
                result = np.concatenate([result, selected])
        return result


FILTER_ANSWER_MESSAGE = ("filter_function must return the sample indices to remove (a list "
                         "or one-dimensional array of them) or a boolean mask of the {n} "
                         "rows it was given; it returned {what}")


def chosen_indexes(answer, ind) -> np.ndarray:
    """The sample indexes a filter function's answer names among the rows `ind` it was
    given: the indexes themselves, or the rows of a boolean mask as long as `ind` (its
    True and False are no sample indexes)."""
    ind = np.asarray(ind).ravel()

    def refused(what, error=TypeError):
        return error(FILTER_ANSWER_MESSAGE.format(n=len(ind), what=what))

    chosen = list_like_array(answer)
    if chosen is None:
        raise refused("None" if answer is None else f"a {type_name(answer)}")
    if chosen.ndim != 1:
        raise refused(f"an array of shape {chosen.shape}", ValueError)
    if chosen.dtype.kind == "b":
        if len(chosen) != len(ind):
            raise refused(f"a boolean mask of {len(chosen)} values", ValueError)
        return ind[chosen]
    return chosen


class _QueuedChunks:
    """The chunks one run queued on the pool and that are not built yet, by chunk index;
    also the key under which the pool keeps the run's failures."""

    def __init__(self):
        self.used = False
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._chunks = {}
        # Queued and not yet ended, built or failed.
        self._in_flight = 0

    def add(self, index: int, chunk: Dataset) -> None:
        with self._lock:
            self.used = True
            self._chunks[index] = chunk
            self._in_flight += 1

    def finished(self) -> None:
        with self._changed:
            self._in_flight -= 1
            self._changed.notify_all()

    def wait_below(self, limit: int) -> None:
        with self._changed:
            while self._in_flight >= limit:
                self._changed.wait()

    def done(self, index: int) -> None:
        with self._lock:
            self._chunks.pop(index, None)

    def take_all(self) -> List[Dataset]:
        with self._lock:
            chunks = [self._chunks[i] for i in sorted(self._chunks)]
            self._chunks.clear()
        return chunks


def _batched_writes(data_manager):
    batch = getattr(data_manager, "batched_writes", None)
    return batch() if batch is not None else contextlib.nullcontext()


def _distinct_targets(known: np.ndarray, y) -> np.ndarray:
    """The distinct targets of `known` and `y` together, missing and infinite ones left
    out."""
    # The distinct values of y first: the join then stays as small as the classes.
    joined = np.asarray(unique(np.asarray(y).ravel()))
    if known.size:
        try:
            joined = np.concatenate([known, joined])
        except (TypeError, ValueError):
            joined = np.concatenate([known.astype(object), joined.astype(object)])
    return np.asarray(unique(filter_missing_and_inf(joined)))
