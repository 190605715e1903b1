"""Saving and loading a whole service: a save is written aside and put in place whole,
with a signed manifest written last; a load reads every file from the one save it opened,
and starts again on the later save when a save replaces the one it reads.

Plain functions of the state they are given; the save and load methods of
`CoresetServiceBase` call them."""

from __future__ import annotations

import contextlib
import errno
import os
import pathlib
import re
import shutil
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Dict, List, Optional, Tuple

from tamblewick.data import helpers as data_helpers
from tamblewick.data import resolve_manager_cls
from tamblewick.data._hdf5_signed_zones import signed_files
from tamblewick.data.storage.local_files import mark_leftover, unmark_leftover
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.data.utils import deserialize_function
from tamblewick.services._service_paths import (
    forget_cache_dir,
    incomplete_save_name,
    made_cache_dir,
    move_save_into_place,
    remove_stale_saves,
    unmark_cache_dir,
)
from tamblewick.services._signing import (
    OpenedSave,
    dump_signed,
    has_manifest,
    load_signed,
    write_manifest,
)
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json
from tamblewick.utils import user_warning

SERVICE_PARAMS_FILE = "service_params.json"
# The key of "service_params.json" naming the service class a save is of.
SERVICE_CLASS_KEY = "service_class"
MODEL_FILE = "model.pickle"
_SAVE_TIME_FORMAT = "%Y%m%d_%H%M%S"
# Taken once, when the module loads: the default router of `_resolve_load_dir`.
PROCESS_STORAGE_ROUTER = StorageManager()
# A load that finds the save it read removed under it by a later save starts again, on
# the later save; this bounds how often.
_LOAD_ATTEMPTS = 5
_STALE_STORE_SAVE_AFTER = timedelta(days=1)
# On an object store a replaced save stays this long after the save that replaced it
# began: long enough for that save to finish and for a load that opened the replaced one
# before it did to read it to the end. Saves in a quick loop would otherwise remove each
# save while loads still read it, and no load would ever finish.
_REPLACED_SAVE_GRACE = timedelta(minutes=5)
# The most a save without override adds to its name: the time of the save and the
# microseconds telling apart saves of one second.
_LONGEST_STAMP = "_00000000_000000-000000"
_LONGEST_PID = "9" * 10
# Where the file system cannot say how long a name may be.
_DEFAULT_NAME_MAX = 255

# --- saving -----------------------------------------------------------------------------


def write_save(router, dir_path: str, name: str, override: bool,
               write_files: Callable[[str], None]) -> str:
    """Writes a save of `name` into the directory `dir_path`, its files by
    `write_files` (given the directory to write them in), and returns its path. A save
    that fails or is killed at any step leaves no directory that a load would take."""
    # Refused before anything is written: a name the storage cannot take as it stands
    # (path arithmetic parses the save's path), or too long for the file system.
    router.parent(router.joinpath(dir_path, name))
    if router.is_local(dir_path):
        _check_name_length(dir_path, name, override)
    if router.exists(dir_path) and not router.is_dir(dir_path):
        raise AssertionError(f"`dir_path` is not a directory ({dir_path})")
    router.mkdir(dir_path, parents=True, exist_ok=True)
    # A local save is written aside and renamed into place whole, so that no load
    # ever sees it half-written, and one with `override` replaces the earlier save
    # only once it is complete. Object stores have no rename: there every save is
    # written under a name of its own, which only its manifest, written last, makes
    # a save; an override save removes the saves it replaces only after that, and a
    # load takes the newest complete one.
    in_place = not router.is_local(dir_path)
    if not override:
        final_name = _unused_save_name(router, dir_path, name)
    elif in_place:
        now = datetime.now(timezone.utc)
        final_name = f"{name}_{now.strftime(_SAVE_TIME_FORMAT)}_{now.strftime('%f')}"
    else:
        final_name = name
    save_dir = str(router.joinpath(dir_path, final_name))
    if in_place:
        work_dir = save_dir
    else:
        remove_stale_saves(dir_path, name)
        # Named after `name` alone: the name it finally takes may change on the way.
        work_dir = str(router.joinpath(dir_path, incomplete_save_name(name)))
    router.mkdir(work_dir)
    try:
        if not in_place:
            mark_leftover(work_dir)
        write_files(work_dir)
        write_manifest(router, work_dir)
        if not in_place:
            unmark_leftover(work_dir)
            save_dir = _moved_into_place(router, work_dir, save_dir, dir_path, name,
                                         override)
    except BaseException:
        # What was written so far goes: nothing of a failed save is ever loaded.
        try:
            router.remove_dir(work_dir)
        except Exception as exc:  # the save's own error is the one to see
            user_warning(f"Failed to remove the incomplete save {work_dir} ({exc})")
        raise
    if in_place:
        _remove_replaced_saves(router, dir_path, name, final_name, override)
    return save_dir


def _remove_replaced_saves(router, dir_path: str, name: str, final_name: str,
                           override: bool) -> None:
    """On an object store, once the save `final_name` is complete: with `override`
    the earlier complete saves it replaces go (the one named `name`, and the
    earlier override saves), and any save of `name` left without its manifest by a
    killed process. No process can be asked whether it still writes there, so that
    takes a day, not the hour a local leftover takes. A replaced save stays until
    the save after it began `_REPLACED_SAVE_GRACE` ago, for the loads reading it."""
    # An override save's name ends with "_" and the microseconds; that of a save
    # without override in a second already taken with "-" and them.
    written = re.compile(re.escape(name) + r"_(\d{8}_\d{6})(_\d{6})?(-\d{6,})?$")
    now = datetime.now(timezone.utc)
    stale_before = now - _STALE_STORE_SAVE_AFTER
    replaced = {}  # the complete override saves before this one: name -> entry
    for entry in router.iterdir(dir_path, include_dirs=True):
        entry_name = router.name(entry.rstrip("/"))
        match = written.match(entry_name)
        if entry_name == final_name or not (match or entry_name == name):
            continue
        try:
            if has_manifest(router, entry):
                if override and entry_name < final_name and (
                        entry_name == name or match.group(2)):
                    replaced[entry_name] = entry
            elif match is not None and _save_time(match) < stale_before:
                _remove_save(router, entry)
        except Exception as exc:  # the new save is complete and stays
            user_warning(f"Failed to remove the earlier save {entry} ({exc})")
    # Each replaced save goes once the save that replaced it (the next one, in the
    # order of their names and so of their times) began long enough ago.
    order = sorted(replaced) + [final_name]
    for entry_name, successor in zip(order, order[1:]):
        successor_time = _save_time(written.match(successor))
        if successor_time > now - _REPLACED_SAVE_GRACE:
            break
        try:
            _remove_save(router, replaced[entry_name])
        except Exception as exc:  # the new save is complete and stays
            user_warning(f"Failed to remove the earlier save {replaced[entry_name]} "
                         f"({exc})")


def write_service_files(router, save_dir: str, class_params: dict,
                        loaded_service_params: Optional[dict], data_manager, model,
                        service_params: Optional[dict], is_tree: bool) -> None:
    """Writes "service_params.json" (with the data manager's own files) and, for a
    fitted service, the signed "model.pickle" into `save_dir`; the parameters a
    service was loaded with, `loaded_service_params`, are updated in place."""
    model_path = router.joinpath(save_dir, MODEL_FILE)
    service_params_path = router.joinpath(save_dir, SERVICE_PARAMS_FILE)
    class_params = dict(class_params)
    coreset_params = class_params["coreset_params"]
    if is_tree:
        class_params["coreset_params"] = (
            {key: record.to_json() for key, record in coreset_params.items()}
            if coreset_params else None
        )
    else:
        class_params["coreset_params"] = coreset_params.to_json() if coreset_params else None
    # A loaded service carries what it was loaded with into every later save.
    d = loaded_service_params if loaded_service_params else {}
    d.update(dict(
        data_manager_schema=data_manager.save(save_dir),
        data_manager_cls=type(data_manager).__name__,
        class_params=class_params,
        **(service_params or {}),
    ))
    router.dump_bytes(data_helpers.jsonobj_to_bytes(d, cls=JSONEncoderKeyed),
                      service_params_path)
    if model:
        dump_signed(router, model, model_path)


# --- loading ----------------------------------------------------------------------------


def load_retrying(load_once: Callable[[LoadAttempt], Any], dir_path, own_manager: bool):
    """The service that `load_once` loads, given the attempt that records what it opens
    and makes; started again, up to `_LOAD_ATTEMPTS` times, while a later save replaces
    the save it reads. `own_manager`: the data manager is the load's own, and closes
    with a discarded attempt."""
    for attempt in range(1, _LOAD_ATTEMPTS + 1):
        load = LoadAttempt()
        service = None
        try:
            service = load_once(load)
            if load.still_whole():
                return service
        except Exception as exc:
            # A refusal or a missing file of a save that a later save replaced while
            # it was read says nothing of the later save: that one is loaded.
            if attempt == _LOAD_ATTEMPTS or not load.replaced():
                load.discard(None)
                if load.gone():
                    # What failed is a file of a save that is gone, and no setting.
                    raise _replaced_while_read(dir_path) from exc
                raise
        finally:
            load.close()
        load.discard(service if own_manager else None)
    raise _replaced_while_read(dir_path)


def saved_model(router, read_dir):
    """The signed model of the save in `read_dir`, read through the router (so that a
    save in cloud storage has its model too), or None for a save without one."""
    model_path = router.joinpath(read_dir, MODEL_FILE)
    return load_signed(router, model_path) if router.exists(model_path) else None


def open_saved_params(router, dir_path, load_dir: str, attempt: Optional[LoadAttempt]
                      ) -> Tuple[OpenedSave, Dict[str, Any]]:
    """The save in `load_dir`, opened and verified, and its service parameters."""
    if not router.exists(load_dir):
        raise FileNotFoundError(
            f"No complete saved service found in {dir_path}: {load_dir} does not exist")
    # Before anything of the save is read: every file as the save wrote it, and all
    # read from the one save opened here.
    save = _open_save(router, load_dir, attempt)
    stream = router.read_bytes(router.joinpath(save.path, SERVICE_PARAMS_FILE))
    return save, load_keyed_json(stream)


def load_data_manager(manager_cls_name: Optional[str], default_cls, schema: dict, cache_dir,
                      load_dir, signed: Optional[Dict[str, str]] = None):
    """The data manager of a save: of the class it names (else `default_cls`), from its
    saved `schema`, working in `cache_dir`; `signed` gives the digests of the save's files
    that its verified manifest lists. A granularity function saved with the sequence
    column is restored first."""
    manager_cls = (resolve_manager_cls(manager_cls_name) if manager_cls_name else None)
    manager_cls = manager_cls or default_cls
    seq_column = schema["data_params"]["seq_column"]
    if seq_column is not None:
        granularity = seq_column.get("granularity")
        if isinstance(granularity, dict):
            function = deserialize_function(granularity)
            seq_column["granularity"] = function
            schema["data_params_internal"]["seq_granularity_"] = function
    with signed_files(signed or {}):
        return manager_cls.load(
            manager_cls.schema_cls(**schema), working_directory=cache_dir, load_dir=load_dir
        )


def restore_records(service_params: Dict[str, Any], data_tuning_params_cls, data_manager,
                    cache_dir) -> None:
    """Turns the saved parameters in place into what the service's constructor and its
    trees take: the data manager and cache directory among the class parameters, and the
    data-tuning and sample-parameter records made of their JSON."""
    class_params = service_params["class_params"]
    data_tuning_params = class_params["data_tuning_params"]
    class_params.update(
        data_manager=data_manager,
        cache_dir=cache_dir,
        data_tuning_params=data_tuning_params_cls(**data_tuning_params),
    )
    sample_params_cls = data_tuning_params_cls._sample_params_cls
    service_params["tree_params"] = [
        sample_params_cls(**tree["sample_params"]) for tree in service_params["tree_params"]
    ]


def saved_class_entry(service_cls) -> Dict[str, str]:
    """The entry of a save that names its service class: the library's own class a
    user's subclass derives from, which every class deriving from it can load."""
    own = next((c for c in service_cls.__mro__ if c.__module__.startswith("tamblewick.")),
               service_cls)
    return {SERVICE_CLASS_KEY: own.__name__}


def check_saved_kind(service_params: Dict[str, Any], service_cls, load_dir,
                     data_manager) -> None:
    """Refuses, before anything is restored, a save of another service class than
    `service_cls` (saves older than the record load as before), and a given
    `data_manager` that does not hold the saved data."""
    saved_cls = service_params.get(SERVICE_CLASS_KEY)
    if saved_cls and saved_cls not in {c.__name__ for c in service_cls.__mro__}:
        raise ValueError(
            f"The save in {load_dir} is of a {saved_cls}, not of a {service_cls.__name__}: "
            f"load it with {saved_cls}.load().")
    if data_manager is None:
        return
    saved_internal = (service_params.get("data_manager_schema") or {}).get(
        "data_params_internal") or {}
    saved_features = saved_internal.get("n_features")
    given_features = getattr(getattr(data_manager, "data_params_internal", None),
                             "n_features", None)
    if saved_features is not None and given_features != saved_features:
        holds = ("no data" if given_features is None
                 else f"data of {given_features} feature(s)")
        saved_kind = service_params.get("data_manager_cls") or "the default"
        raise ValueError(
            f"The data_manager given to load holds {holds}, where the save in {load_dir} "
            f"has {saved_features} feature(s): load reads the saved data into a new "
            f"data manager of the saved kind ({saved_kind}) by itself. Give no "
            "data_manager, or one that holds the saved service's data.")


def newest_save_dir(router, dir_path, name: str) -> str:
    """The save of `name` that a load of `dir_path` takes: `dir_path` itself when it is
    a save, else the newest complete save of `name` in it, else the join of the two."""
    # The very directory a save returned is that save (and one that lost its
    # manifest is refused as such, not searched for saves inside).
    if has_manifest(router, dir_path) or router.exists(
            router.joinpath(dir_path, SERVICE_PARAMS_FILE)):
        return str(dir_path)
    # The whole entry name is tested, with `name` taken literally: a name holding a
    # "." or another pattern character must find its own saves and no others.
    stamped = re.compile(re.escape(name) + r"_\d{8}_\d{4}")
    candidates = []
    if router.exists(dir_path):
        for entry in router.iterdir(dir_path, include_dirs=True):
            # By name first: an object store may list keys beside the saves that
            # none of its operations takes (one holding a "#").
            entry_name = router.name(entry)
            if entry_name != name and not stamped.match(entry_name):
                continue
            if not router.is_dir(entry):
                continue
            # Only a complete save has its manifest, which it writes last.
            if has_manifest(router, entry):
                candidates.append(entry)
    if candidates:
        return sorted(candidates, key=str, reverse=True)[0]
    return router.joinpath(dir_path, name)


def _replaced_while_read(dir_path) -> FileNotFoundError:
    return FileNotFoundError(
        f"No saved service in {dir_path} stayed in place long enough to be loaded: the "
        f"save being read was replaced by a later save while it was read, "
        f"{_LOAD_ATTEMPTS} times. Load it again once saves into {dir_path} pause.")


def _unused_save_name(router, dir_path: str, name: str) -> str:
    """The name of a save without override: `name`, "_" and the time of the save; a later
    save of `name` in the same second adds "-" and the microseconds (the next free ones,
    where those are taken), so that every save has a directory of its own. The addition
    sorts after the plain name and with the time, so the later save is the one loaded."""
    now = datetime.now(timezone.utc)
    stamped = f"{name}_{now.strftime(_SAVE_TIME_FORMAT)}"
    candidate = stamped
    microsecond = now.microsecond
    while router.exists(router.joinpath(dir_path, candidate)):
        candidate = f"{stamped}-{microsecond:06d}"
        microsecond += 1
    return candidate


def _moved_into_place(router, work_dir: str, save_dir: str, dir_path: str, name: str,
                      override: bool) -> str:
    """Renames the complete local save `work_dir` to `save_dir` and returns where it
    went: a save without override whose name another save took while it was written
    takes the next unused name instead."""
    while True:
        try:
            move_save_into_place(work_dir, save_dir, override)
            return save_dir
        except (AssertionError, OSError) as exc:
            if override or not (isinstance(exc, AssertionError) or exc.errno in (
                    errno.EEXIST, errno.ENOTEMPTY)):
                raise
        save_dir = str(router.joinpath(dir_path, _unused_save_name(router, dir_path, name)))


def _check_name_length(dir_path: str, name: str, override: bool) -> None:
    """Refuses, before anything is written, a save name that the longest entry the save
    makes (the hidden directory it is first written in, or the time-stamped save) would
    take past the file system's limit on names."""
    existing = os.path.abspath(dir_path)
    while not os.path.isdir(existing) and os.path.dirname(existing) != existing:
        existing = os.path.dirname(existing)
    try:
        limit = os.pathconf(existing, "PC_NAME_MAX")
    except (OSError, ValueError, AttributeError):
        limit = _DEFAULT_NAME_MAX
    size = len(os.fsencode(name))
    # The same limit for every process: the process id in the hidden name may be longer.
    hidden = (len(os.fsencode(incomplete_save_name(name)))
              + max(0, len(_LONGEST_PID) - len(str(os.getpid()))))
    added = max(hidden, size + (0 if override else len(_LONGEST_STAMP))) - size
    if size + added > limit:
        raise ValueError(
            f"`name` is too long for a save in {dir_path}: the file system there takes "
            f"names of at most {limit} bytes, and a save adds up to {added} to its name (in "
            f"the hidden directory it is first written in), so `name` may have at most "
            f"{limit - added} bytes "
            f"(characters, for a name in ASCII); it has {size}."
        )


def _save_time(match: re.Match) -> datetime:
    """The time in the name of a save on an object store (to the microsecond for an
    override save)."""
    when = datetime.strptime(match.group(1), _SAVE_TIME_FORMAT).replace(tzinfo=timezone.utc)
    if match.group(2):
        when += timedelta(microseconds=int(match.group(2)[1:]))
    return when


def _remove_save(router, entry: str) -> None:
    if router.is_dir(entry):
        router.remove_dir(entry)


class LoadAttempt:
    """What one attempt of `_load` opened and made: the saves it reads (all of one
    save) and the cache directories it made, which go if the attempt does."""

    def __init__(self):
        self.saves: List[OpenedSave] = []
        self.cache_dirs: List[pathlib.Path] = []

    def still_whole(self) -> bool:
        return all(save.still_whole() for save in self.saves)

    def replaced(self) -> bool:
        return self._any_save("replaced")

    def gone(self) -> bool:
        return self._any_save("gone")

    def _any_save(self, question: str) -> bool:
        # Asked after a failure: when asking fails too, the failure is the one to see.
        try:
            return any(getattr(save, question)() for save in self.saves)
        except Exception:
            return False

    def close(self) -> None:
        for save in self.saves:
            save.close()

    def discard(self, service) -> None:
        if service is not None and service.data_manager is not None:
            with contextlib.suppress(Exception):
                service.data_manager.close()
        for cache_dir in self.cache_dirs:
            made = made_cache_dir(cache_dir)
            if made is not None:
                shutil.rmtree(made, ignore_errors=True)
                unmark_cache_dir(made)
                forget_cache_dir(cache_dir)


def _open_save(router, load_dir: str, attempt: Optional[LoadAttempt]) -> OpenedSave:
    """Opens and verifies the save in `load_dir`; the `_load` attempt, if any, reads
    the rest of it from the same save and closes it, else it closes once no longer
    referred to."""
    save = OpenedSave(router, load_dir)
    if attempt is not None:
        attempt.saves.append(save)
    save.verify()
    return save
