"""The process-wide configuration: arguments, environment variables and INI files."""

import configparser
import contextlib
import errno
import os
import re
import stat
import tempfile
import threading
import warnings
from pathlib import Path
from typing import Any, Iterable, List, Optional

try:
    import fcntl
except ImportError:  # not a POSIX system: no file locks to take
    fcntl = None

# Credentials that must not reach a file unless the user wrote them there or asked for
# them to be saved: an environment variable or an argument is often the very way to keep
# a secret out of files.
_SECRET_PARAM_NAMES = frozenset(
    {
        "secret_access_key",
        "client_secret",
        "refresh_token",
        "storage_connection_string",
        "api_key",
        "model_signing_key",
    }
)

# Where a record came from; only the saving of the file looks at it.
_FROM_KEYWORD = "keyword"
_FROM_DICT = "dict"
_FROM_ENVIRONMENT = "environment"
_FROM_FILE = "file"


def get_library_code() -> str:
    return "tamblewick"


def _config_file_name() -> str:
    return "." + get_library_code() + ".config"


def _config_path_variable() -> str:
    return (get_library_code() + "_CONFIG_PATH").upper()


def _environment_prefix() -> str:
    return (get_library_code() + "_").upper()


class _Record(dict):
    """A configuration record {"section", "name", "value"} that remembers its source."""

    __slots__ = ("source",)

    def __init__(self, section, name, value, source=None):
        super().__init__(section=section, name=name, value=value)
        self.source = source


def _split_full_name(param_full_name):
    parts = param_full_name.split("__")
    if len(parts) >= 2:
        return parts[0], parts[1]
    return "default", param_full_name


def _check_exact_type(arg_name, value, expected):
    if value is not None and type(value) is not expected:
        raise TypeError(
            f"{arg_name} must be of type {expected.__name__} or None, got {type(value).__name__}"
        )


def _parse_dict(config: dict) -> List[dict]:
    if type(config) is not dict:
        raise TypeError(f"config must be of type dict, got {type(config).__name__}")
    return [
        _Record(section, name, params[name], _FROM_DICT)
        for section, params in config.items()
        for name in params
    ]


# Files already warned about as not trusted: each is named once per process.
_warned_untrusted = set()
_warned_lock = threading.Lock()


def _trusted(path) -> bool:
    """False, with one warning naming the file, for a file that someone other than the
    user could have written: not owned by the user, or writable by group or others."""
    if not hasattr(os, "getuid"):
        return True
    try:
        info = os.stat(path)
    except OSError:
        return True  # nothing there to read
    if info.st_uid == os.getuid() and not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return True
    with _warned_lock:
        first = path not in _warned_untrusted
        _warned_untrusted.add(path)
    if first:
        warnings.warn(
            f"The configuration file {path} is not read: it is not owned by the user or is "
            "writable by group or others",
            stacklevel=3,
        )
    return False


def _parse_file(path) -> List[dict]:
    if not os.path.exists(path):
        return []
    parser = configparser.ConfigParser()
    parser.read(path)
    return [
        _Record(section, name, value, _FROM_FILE)
        for section in parser.sections()
        for name, value in parser.items(section)
    ]


class Singleton(type):
    _instances: dict = {}

    def __call__(cls, *args, **kwargs):
        if cls not in cls._instances:
            cls._instances[cls] = super().__call__(*args, **kwargs)
        else:
            add_params = getattr(cls._instances[cls], "add_params", None)
            if add_params:
                add_params(*args, **kwargs)
        return cls._instances[cls]


def _check_line_form(section, name, value: str) -> None:
    """Refuses what the INI reader could not give back as it was written."""
    for what, text in (("section", section), ("name", name), ("value", value)):
        if type(text) is not str:
            raise TypeError(f"Configuration {what} must be text, got {type(text).__name__}")
        if "\n" in text or "\r" in text:
            raise ValueError(
                f"Configuration {what} {text!r} holds a line break, which a configuration "
                "file cannot hold"
            )
    if not section or not name:
        raise ValueError(
            f"Configuration record with section {section!r} and name {name!r} cannot be "
            "written: both must be non-empty"
        )
    if "=" in name or ":" in name:
        raise ValueError(
            f"Configuration name {name!r} cannot be written: it holds '=' or ':', which "
            "separate a name from its value"
        )
    if section == configparser.DEFAULTSECT:
        raise ValueError(
            f"Configuration section {section!r} cannot be written: the reader takes it for "
            "the defaults of every section"
        )
    if name.strip().startswith(("[", "#", ";")):
        raise ValueError(
            f"Configuration name {name!r} cannot be written: the reader would take the line "
            "for a section header or a comment"
        )


def _escape_value(value: str) -> str:
    # The reader's interpolation turns "%%" back into "%"; a lone "%" would make it fail.
    return value.replace("%", "%%")


def _write_file_atomically(path, text: str) -> None:
    """Replaces the file at `path` with `text`, readable by its owner only.

    The text goes to a temporary file beside the target first, so that a failure or a
    concurrent reader never meets a truncated file.
    """
    path = os.fsdecode(os.fspath(path))
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    # A link stays a link: the file it points to is the one replaced.
    target = os.path.realpath(path)
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    directory, base = os.path.split(target)
    fd, tmp_path = tempfile.mkstemp(prefix=base + ".", suffix=".tmp", dir=directory)
    try:
        with open(fd, "w") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(tmp_path, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp_path)
        raise


@contextlib.contextmanager
def _file_lock(path):
    """An exclusive lock on a lock file beside the file at `path` (its target when it is
    a link), so that processes changing the file take turns: each reads what the one
    before it wrote."""
    if fcntl is None:
        yield
        return
    target = os.path.realpath(os.fsdecode(os.fspath(path)))
    fd = os.open(target + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # closing releases the lock


def _convert(value, kind):
    # None stays None, a value of exactly that type is returned as it is.
    if value is None or type(value) is kind:
        return value
    return kind(value)


def _section_of_header(line: str) -> Optional[str]:
    if not line.startswith("["):
        return None
    match = configparser.ConfigParser.SECTCRE.match(line.strip())
    return match.group("header") if match else None


class TamblewickConfiguration(metaclass=Singleton):
    """Configuration of the library, one object per process.

    Parameters are taken from these sources, the first one that names a parameter wins:
    keyword arguments, the dictionary of sections, environment variables beginning with
    TAMBLEWICK_ (TAMBLEWICK_AWS__REGION is `region` of the section `aws`), the file
    named by the argument or by TAMBLEWICK_CONFIG_PATH, ".tamblewick.config" in the
    current folder and ".tamblewick.config" in the home folder.

    Example of a configuration file::

        [aws]
          access_key_id=...
          secret_access_key=...
          region=eu-west-1
        [telemetry]
          exporter_type_https=0
        [misc]
          working_directory=/data/work
          cache_dir=/data/cache
          dir_path=/data/saved
    """

    def __init__(self, config_file_path: str = None, config_dict: dict = None, **config_params):
        _check_exact_type("config_file_path", config_file_path, str)
        _check_exact_type("config_dict", config_dict, dict)
        self.init_params = dict(config_params)
        self.init_config_dict = config_dict if config_dict else {}
        self.config_as_list = []
        self.config_file_path = config_file_path
        self.build_configs(config_dict, **config_params)

    def build_configs(self, config_dict: dict = None, **config_params) -> None:
        _check_exact_type("config_dict", config_dict, dict)
        self.init_params.update(config_params)
        if config_dict:
            self.init_config_dict.update(config_dict)
        file_name = _config_file_name()
        path_variable = _config_path_variable()

        # The records are built aside and swapped in whole: lookups on other threads see
        # the old list or the new one, and a failure keeps the old one.
        records = []

        def append_param(param_full_name, param_value, source):
            section, name = _split_full_name(param_full_name)
            records.append(_Record(section, name, param_value, source))

        if isinstance(self.config_file_path, str) and self.config_file_path:
            explicit_path = self.config_file_path
        else:
            explicit_path = os.environ.get(path_variable)

        # Snapshots, so that another thread adding parameters cannot break the walk.
        for name, value in list(self.init_params.items()):
            append_param(name, value, _FROM_KEYWORD)
        if self.init_config_dict:
            records.extend(_parse_dict(dict(self.init_config_dict)))
        prefix = _environment_prefix()
        env_pairs = [
            (key[len(prefix) :].lower(), value)
            for key, value in os.environ.items()
            if key.startswith(prefix)
        ]
        for name, value in env_pairs:
            append_param(name, value, _FROM_ENVIRONMENT)
        if explicit_path:
            if not Path(explicit_path).is_file():
                explicit_path = os.path.join(explicit_path, file_name)
            # A file named by the environment, like one in the current directory, may
            # come from someone else; a path the program passes is its own choice.
            from_environment = explicit_path != self.config_file_path
            if not from_environment or _trusted(explicit_path):
                records.extend(_parse_file(explicit_path))
        in_current_dir = os.path.join(os.getcwd(), file_name)
        if _trusted(in_current_dir):
            records.extend(_parse_file(in_current_dir))
        records.extend(_parse_file(os.path.join(str(Path.home()), file_name)))
        self.config_as_list = records

    def add_params(self, config_file_path: str = None, config_dict: dict = None, **config_params):
        _check_exact_type("config_file_path", config_file_path, str)
        _check_exact_type("config_dict", config_dict, dict)
        self.init_params.update(config_params)
        self.build_configs(config_dict)
        if config_file_path:
            self.config_file_path = config_file_path

    def save_to_file(self, path, *, include_secrets: Iterable[str] = ()) -> None:
        """Writes the highest-priority record of every section and name to `path`.

        Credentials that come only from environment variables or keyword arguments are
        left out unless named in `include_secrets`, as "name" or "section__name".
        Records whose value is None are left out, so that they read back as unset.
        """
        if isinstance(include_secrets, str):
            include_secrets = (include_secrets,)
        included = {_split_full_name(full) for full in include_secrets if "__" in full}
        included_any_section = {full for full in include_secrets if "__" not in full}

        def may_be_saved(record):
            if getattr(record, "source", None) not in (_FROM_ENVIRONMENT, _FROM_KEYWORD):
                return True
            name = record.get("name")
            if name not in _SECRET_PARAM_NAMES:
                return True
            return name in included_any_section or (record.get("section"), name) in included

        records = [record for record in self.config_as_list if may_be_saved(record)]
        for record in records:
            if type(record.get("section")) is not str or type(record.get("name")) is not str:
                raise TypeError(
                    "Configuration records need text sections and names to be saved, got "
                    f"section {record.get('section')!r} and name {record.get('name')!r}"
                )
        records.sort(key=lambda record: (record["section"], record["name"]))

        lines = []
        previous = ("", "")
        written_section = ""
        for record in records:
            section, name, value = record["section"], record["name"], record.get("value")
            if (section, name) == previous:
                continue
            previous = (section, name)
            if value is None:
                continue
            value = str(value)
            _check_line_form(section, name, value)
            if section != written_section:
                lines.append("[" + section + "]\n")
                written_section = section
            lines.append("  " + name + "=" + _escape_value(value) + "\n")
        with _file_lock(path):
            _write_file_atomically(path, "".join(lines))

    @staticmethod
    def _update_create_config_file_by_name(file_path, section_name, param_name, param_value):
        _check_line_form(section_name, param_name, param_value)
        with _file_lock(file_path):
            TamblewickConfiguration._update_locked(file_path, section_name, param_name,
                                                   param_value)

    @staticmethod
    def _update_locked(file_path, section_name, param_name, param_value):
        new_value = _escape_value(param_value)
        lines = []
        if os.path.isfile(file_path):
            with open(file_path) as file:
                lines = file.readlines()

        # The reader lower-cases names and takes ":" as well as "=", with blanks around
        # either; a line it would read as this parameter must be the one changed, or the
        # file would end up holding the parameter twice.
        pattern = re.compile(r"\s*" + re.escape(param_name) + r"\s*[=:]", re.IGNORECASE)
        current_section = None
        for i, line in enumerate(lines):
            header = _section_of_header(line)
            if header is not None:
                current_section = header
            elif current_section == section_name:
                match = pattern.match(line)
                if match:
                    lines[i] = match.group(0) + new_value + "\n"
                    _write_file_atomically(file_path, "".join(lines))
                    return

        new_line = "    " + param_name + "=" + new_value + "\n"
        for i, line in enumerate(lines):
            if _section_of_header(line) == section_name:
                lines[i + 1 : i + 1] = ["\n", new_line]
                break
        else:
            lines += ["\n", "[" + section_name + "]\n", new_line]
        _write_file_atomically(file_path, "".join(lines))

    @staticmethod
    def top_priority_file_path() -> str:
        file_name = _config_file_name()
        explicit = os.environ.get(_config_path_variable())
        candidates = [
            explicit if explicit is not None else "",
            os.path.join(explicit, file_name) if explicit is not None else "",
            os.path.join(os.getcwd(), file_name),
        ]
        for candidate in candidates:
            if os.path.isfile(candidate):
                return candidate
        return os.path.join(str(Path.home()), file_name)

    def update_create_config_file(self, section_name, param_name, param_value) -> None:
        file_path = type(self).top_priority_file_path()
        self._update_create_config_file_by_name(
            file_path=file_path,
            section_name=section_name,
            param_name=param_name,
            param_value=param_value,
        )

    def get_param(self, name, section=None, default_value=None) -> Any:
        for record in self.config_as_list:
            if section is not None and record.get("section") != section:
                continue
            if record.get("name") == name:
                return record.get("value")
        return default_value

    def get_param_str(self, name, section=None, default_value=None) -> Optional[str]:
        return _convert(self.get_param(name, section, default_value), str)

    def get_param_bool(self, name, section=None, default_value=None) -> Optional[bool]:
        value = self.get_param(name, section, default_value)
        if value is None:
            return None
        if isinstance(value, str):
            return value.lower() not in ("0", "false", "f")
        return bool(value)

    def get_param_int(self, name, section=None, default_value=None) -> Optional[int]:
        return _convert(self.get_param(name, section, default_value), int)

    def get_param_float(self, name, section=None, default_value=None) -> Optional[float]:
        return _convert(self.get_param(name, section, default_value), float)

    @classmethod
    def clear_instance(cls) -> None:
        cls._instances.pop(cls, None)
