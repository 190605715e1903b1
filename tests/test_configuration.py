import configparser
import os
import stat
import warnings
from collections import OrderedDict
from pathlib import Path

import pytest

from tamblewick.configuration import TamblewickConfiguration, get_library_code

FILE_NAME = ".tamblewick.config"


def write(path, text):
    Path(path).write_text(text)
    return str(path)


def records(config, name):
    return [(r["section"], r["value"]) for r in config.config_as_list if r["name"] == name]


def read_ini(path):
    parser = configparser.ConfigParser()
    parser.read(path)
    return {s: dict(parser.items(s)) for s in parser.sections()}


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- sources and priority ------------------------------------------------------------


def test_every_source_in_priority_order(isolated_config, monkeypatch):
    env = isolated_config
    explicit = write(env.tmp / "explicit.ini", "[aws]\nregion=explicit\n")
    write(env.cwd / FILE_NAME, "[aws]\nregion=cwd\n")
    write(env.home / FILE_NAME, "[aws]\nregion=home\n")
    monkeypatch.setenv("TAMBLEWICK_AWS__REGION", "env")

    config = TamblewickConfiguration(explicit, {"aws": {"region": "dict"}}, aws__region="kw")

    assert get_library_code() == "tamblewick"
    assert records(config, "region") == [
        ("aws", value) for value in ["kw", "dict", "env", "explicit", "cwd", "home"]
    ]
    assert config.get_param("region", "aws") == "kw"
    assert list(config.config_as_list[0]) == ["section", "name", "value"]


def test_construction_returns_one_instance_and_rereads_sources(isolated_config, monkeypatch):
    first = TamblewickConfiguration(cache_dir=None)
    monkeypatch.setenv("TAMBLEWICK_CACHE_DIR", "")
    second = TamblewickConfiguration()

    assert second is first
    # A keyword None still stands ahead of the environment's empty text.
    assert records(second, "cache_dir") == [("default", None), ("default", "")]
    assert second.get_param("cache_dir", default_value="x") is None

    TamblewickConfiguration.clear_instance()
    fresh = TamblewickConfiguration()
    assert fresh is not first
    assert records(fresh, "cache_dir") == [("default", "")]


@pytest.mark.parametrize(
    "variable, record",
    [
        ("TAMBLEWICK_AWS__REGION", ("aws", "region")),
        ("TAMBLEWICK_DATA_MIX_THRESHOLD", ("default", "data_mix_threshold")),
        ("TAMBLEWICK_A__B__C", ("a", "b")),
        ("TAMBLEWICK___X", ("", "x")),
        ("tamblewick_lower", None),
    ],
)
def test_environment_variable_names(isolated_config, monkeypatch, variable, record):
    monkeypatch.setenv(variable, "v")
    got = [(r["section"], r["name"]) for r in TamblewickConfiguration().config_as_list]
    assert got == ([record] if record else [])


def test_config_path_variable_names_file_or_directory(isolated_config, monkeypatch):
    env = isolated_config
    folder = env.tmp / "folder"
    folder.mkdir()
    write(folder / FILE_NAME, "[aws]\nregion=folder\n")
    write(env.home / FILE_NAME, "[aws]\nregion=home\n")

    monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", str(folder))
    config = TamblewickConfiguration()
    # The variable itself is a parameter too.
    assert records(config, "config_path") == [("default", str(folder))]
    assert records(config, "region") == [("aws", "folder"), ("aws", "home")]

    monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", str(folder / FILE_NAME))
    assert records(TamblewickConfiguration(), "region") == [("aws", "folder"), ("aws", "home")]

    for missing in ["", str(env.tmp / "nowhere"), str(env.cwd)]:
        monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", missing)
        assert records(TamblewickConfiguration(), "region") == [("aws", "home")]


def test_explicit_path_beats_variable_and_is_read_from_the_next_call(isolated_config, monkeypatch):
    env = isolated_config
    first = write(env.tmp / "first.ini", "[s]\nk=first\n")
    second = write(env.tmp / "second.ini", "[s]\nk=second\n")
    monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", write(env.tmp / "var.ini", "[s]\nk=var\n"))

    assert TamblewickConfiguration(first).get_param("k") == "first"
    assert TamblewickConfiguration(second).get_param("k") == "first"
    assert TamblewickConfiguration().get_param("k") == "second"


def test_home_as_current_directory_is_read_twice(isolated_config, monkeypatch):
    write(isolated_config.home / FILE_NAME, "[aws]\nregion=home\n")
    monkeypatch.chdir(isolated_config.home)
    assert records(TamblewickConfiguration(), "region") == [("aws", "home")] * 2


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"config_file_path": Path("x")}, "config_file_path"),
        ({"config_dict": OrderedDict()}, "config_dict"),
    ],
)
def test_argument_types_are_exact(isolated_config, kwargs, argument):
    with pytest.raises(TypeError, match=argument):
        TamblewickConfiguration(**kwargs)
    config = TamblewickConfiguration(k=1)
    with pytest.raises(TypeError, match=argument):
        TamblewickConfiguration(**kwargs, other=2)
    assert config.init_params == {"k": 1}


def test_dictionaries_merge_by_whole_sections(isolated_config):
    given = {"aws": {"region": "r", "access_key_id": "a"}, "gcp": {"client_id": "c"}}
    config = TamblewickConfiguration(config_dict=given)
    assert config.init_config_dict is given

    TamblewickConfiguration(config_dict={"aws": {"region": "new"}})
    assert [(r["section"], r["name"], r["value"]) for r in config.config_as_list] == [
        ("aws", "region", "new"),
        ("gcp", "client_id", "c"),
    ]


def test_file_dialect(isolated_config):
    write(
        isolated_config.cwd / FILE_NAME,
        "[DEFAULT]\nshared = d\n[AWS]\nRegion: eu # not a comment\n[aws]\nregion=x\n"
        "; comment\nshared=own\npct=50%%\n",
    )
    got = [(r["section"], r["name"], r["value"]) for r in TamblewickConfiguration().config_as_list]
    assert got == [
        ("AWS", "shared", "d"),
        ("AWS", "region", "eu # not a comment"),
        ("aws", "shared", "own"),
        ("aws", "region", "x"),
        ("aws", "pct", "50%"),
    ]


@pytest.mark.parametrize(
    "text, error",
    [
        ("[aws]\nkey=50%x\n", configparser.InterpolationSyntaxError),
        ("[aws]\nkey=1\nkey=2\n", configparser.DuplicateOptionError),
        ("key=1\n", configparser.MissingSectionHeaderError),
    ],
)
def test_failed_rebuild_keeps_the_previous_records(isolated_config, text, error):
    config = TamblewickConfiguration(kept=1)
    before = config.config_as_list
    write(isolated_config.cwd / FILE_NAME, text)
    with pytest.raises(error):
        TamblewickConfiguration(added=2)
    assert config.config_as_list is before
    # The new keyword is kept for the next successful rebuild.
    (isolated_config.cwd / FILE_NAME).unlink()
    assert [r["name"] for r in TamblewickConfiguration().config_as_list] == ["kept", "added"]


def test_failed_first_construction_stores_no_instance(isolated_config):
    write(isolated_config.cwd / FILE_NAME, "[aws]\nkey=50%x\n")
    with pytest.raises(configparser.InterpolationSyntaxError):
        TamblewickConfiguration(k=1)
    (isolated_config.cwd / FILE_NAME).unlink()
    assert TamblewickConfiguration().config_as_list == []


# --- getters -------------------------------------------------------------------------


def test_lookup_by_section_and_priority(isolated_config):
    write(isolated_config.cwd / FILE_NAME, "[aws]\nregion=file\n")
    config = TamblewickConfiguration(region="kw")
    assert config.get_param("region") == "kw"
    assert config.get_param("region", "aws") == "file"
    assert config.get_param("region", "gcp", "dflt") == "dflt"
    assert config.get_param("Region") is None


@pytest.mark.parametrize(
    "getter, value, expected",
    [
        ("get_param_str", 7, "7"),
        ("get_param_str", True, "True"),
        ("get_param_str", None, None),
        ("get_param_int", " 12 ", 12),
        ("get_param_int", "1_000", 1000),
        ("get_param_int", 2.7, 2),
        ("get_param_int", True, 1),
        ("get_param_float", " 0.5 ", 0.5),
        ("get_param_float", "2_5.5", 25.5),
        ("get_param_float", 3, 3.0),
        ("get_param_bool", "0", False),
        ("get_param_bool", "FALSE", False),
        ("get_param_bool", "F", False),
        ("get_param_bool", " false", True),
        ("get_param_bool", "", True),
        ("get_param_bool", "no", True),
        ("get_param_bool", 0, False),
        ("get_param_bool", 2, True),
        ("get_param_bool", [], False),
        ("get_param_bool", None, None),
    ],
)
def test_typed_getters_convert(isolated_config, getter, value, expected):
    config = TamblewickConfiguration(key=value)
    got = getattr(config, getter)("key")
    assert got == expected and type(got) is type(expected)


def test_typed_getters_convert_defaults_and_pass_errors(isolated_config):
    config = TamblewickConfiguration(text="abc", half="1.5", items=[1])
    text = config.get_param("text")
    assert config.get_param_str("text") is text
    assert config.get_param_int("missing", default_value="5") == 5
    assert config.get_param_bool("missing", None, "false") is False
    for getter, name, error in [
        ("get_param_int", "half", ValueError),
        ("get_param_float", "text", ValueError),
        ("get_param_int", "items", TypeError),
    ]:
        with pytest.raises(error):
            getattr(config, getter)(name)


# --- saving --------------------------------------------------------------------------


def test_save_orders_sections_and_keeps_the_winning_record(isolated_config):
    write(isolated_config.cwd / FILE_NAME, "[aws]\nregion=file\n[azure]\nregion=blue\n")
    config = TamblewickConfiguration(
        config_dict={"gcp": {"b": 2, "a": True}, "databricks": {"catalog": "c"}},
        aws__region="kw",
        cache_dir=None,
    )
    target = isolated_config.tmp / "saved.ini"
    config.save_to_file(target)
    assert target.read_text() == (
        "[aws]\n  region=kw\n[azure]\n  region=blue\n[databricks]\n  catalog=c\n"
        "[gcp]\n  a=True\n  b=2\n"
    )
    assert mode(target) == 0o600


def test_saved_values_read_back_unchanged(isolated_config):
    connection = "DefaultEndpointsProtocol=https;sig=a%2Fb%3D;AccountName=x"
    config = TamblewickConfiguration(
        config_dict={"azure": {"storage_connection_string": connection, "Name": " padded "}}
    )
    target = isolated_config.tmp / "saved.ini"
    config.save_to_file(str(target))
    assert read_ini(target) == {
        "azure": {"storage_connection_string": connection, "name": "padded"}
    }


def test_save_leaves_out_secrets_that_came_only_from_the_environment(isolated_config, monkeypatch):
    write(isolated_config.cwd / FILE_NAME, "[gcp]\nclient_secret=from-file\n")
    monkeypatch.setenv("TAMBLEWICK_GCP__CLIENT_SECRET", "from-env")
    monkeypatch.setenv("TAMBLEWICK_AWS__SECRET_ACCESS_KEY", "env-secret")
    monkeypatch.setenv("TAMBLEWICK_AWS__REGION", "eu")
    config = TamblewickConfiguration(databricks__api_key="kw-token")
    target = isolated_config.tmp / "saved.ini"

    config.save_to_file(target)
    # The file's own value stays: the secret of the environment is not copied over it.
    assert read_ini(target) == {"aws": {"region": "eu"}, "gcp": {"client_secret": "from-file"}}

    config.save_to_file(target, include_secrets=["aws__secret_access_key", "api_key"])
    saved = read_ini(target)
    assert saved["aws"]["secret_access_key"] == "env-secret"
    assert saved["databricks"] == {"api_key": "kw-token"}
    assert saved["gcp"] == {"client_secret": "from-file"}


@pytest.mark.parametrize(
    "params, error",
    [
        ({"config_dict": {1: {"a": "b"}}}, TypeError),
        ({"key": "two\nlines"}, ValueError),
        ({"config_dict": {"s": {"a=b": "c"}}}, ValueError),
    ],
)
def test_save_refuses_unwritable_records_and_writes_nothing(isolated_config, params, error):
    target = write(isolated_config.tmp / "saved.ini", "[keep]\n  me=1\n")
    config = TamblewickConfiguration(**params)
    with pytest.raises(error):
        config.save_to_file(target)
    assert Path(target).read_text() == "[keep]\n  me=1\n"


def test_save_failure_leaves_the_old_file_whole(isolated_config, monkeypatch):
    target = write(isolated_config.tmp / "saved.ini", "[keep]\n  me=1\n")
    config = TamblewickConfiguration(key="v")

    def fail(*args):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", fail)
    with pytest.raises(OSError, match="disk full"):
        config.save_to_file(target)
    assert Path(target).read_text() == "[keep]\n  me=1\n"
    # The lock file stays: removing it could let two writers hold two different locks.
    assert sorted(os.listdir(isolated_config.tmp)) == ["cwd", "home", "saved.ini",
                                                       "saved.ini.lock"]


@pytest.mark.parametrize(
    "path, error",
    [("missing-dir/f.ini", FileNotFoundError), (".", IsADirectoryError)],
)
def test_save_passes_file_errors(isolated_config, path, error):
    with pytest.raises(error):
        TamblewickConfiguration(k="v").save_to_file(path)


# --- top priority file ---------------------------------------------------------------


def test_top_priority_file_path(isolated_config, monkeypatch):
    env = isolated_config
    home_file = str(env.home / FILE_NAME)
    assert TamblewickConfiguration.top_priority_file_path() == home_file

    folder = env.tmp / "folder"
    folder.mkdir()
    monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", str(folder))
    assert TamblewickConfiguration.top_priority_file_path() == home_file
    cwd_file = write(env.cwd / FILE_NAME, "")
    assert TamblewickConfiguration.top_priority_file_path() == cwd_file
    joined = write(folder / FILE_NAME, "")
    assert TamblewickConfiguration.top_priority_file_path() == joined
    named = write(env.tmp / "named.ini", "")
    monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", named)
    assert TamblewickConfiguration.top_priority_file_path() == named


# --- updating ------------------------------------------------------------------------

EXISTING = "[aws]\n  region=old=value\n  secret_access_key=s\n[gcp]\n  client_id=c\n"


@pytest.mark.parametrize(
    "before, section, name, value, after",
    [
        (  # only the text after the name and "=" changes
            EXISTING,
            "aws",
            "region",
            "eu",
            "[aws]\n  region=eu\n  secret_access_key=s\n[gcp]\n  client_id=c\n",
        ),
        (  # a new parameter goes directly under its header
            EXISTING,
            "gcp",
            "refresh_token",
            "t",
            EXISTING.replace("[gcp]\n", "[gcp]\n\n    refresh_token=t\n"),
        ),
        (  # the same name in another section is left alone
            EXISTING,
            "gcp",
            "region",
            "us",
            EXISTING.replace("[gcp]\n", "[gcp]\n\n    region=us\n"),
        ),
        (  # a new section is appended; a last line without a break is ended first
            "[aws]\n  region=r",
            "azure",
            "storage_connection_string",
            "a=b;c",
            "[aws]\n  region=r\n[azure]\n    storage_connection_string=a=b;c\n",
        ),
        (  # aws2 is not aws, and commented lines are not parameters
            "[aws2]\n  region=x\n#region=y\n",
            "aws",
            "region",
            "z",
            "[aws2]\n  region=x\n#region=y\n\n[aws]\n    region=z\n",
        ),
        (  # hand-written forms the reader takes as the same parameter are updated
            "[aws]\nRegion : old\n",
            "aws",
            "region",
            "new",
            "[aws]\nRegion :new\n",
        ),
        (  # a percent sign is escaped so that it reads back
            "",
            "azure",
            "storage_connection_string",
            "sig=a%2F",
            "\n[azure]\n    storage_connection_string=sig=a%%2F\n",
        ),
    ],
)
def test_update_config_file_by_name(isolated_config, before, section, name, value, after):
    path = write(isolated_config.tmp / "c.ini", before)
    TamblewickConfiguration._update_create_config_file_by_name(path, section, name, value)
    assert Path(path).read_text() == after
    assert read_ini(path)[section][name.lower()] == value
    assert mode(path) == 0o600


def test_update_creates_the_home_file(isolated_config):
    config = TamblewickConfiguration()
    config.update_create_config_file("aws", "region", "eu")
    config.update_create_config_file("aws", "secret_access_key", "s%3D")
    home_file = isolated_config.home / FILE_NAME
    assert home_file.read_text() == "\n[aws]\n\n    secret_access_key=s%%3D\n    region=eu\n"
    assert mode(home_file) == 0o600
    # Seen from the next construction call on.
    assert config.get_param("region") is None
    assert TamblewickConfiguration().get_param("secret_access_key", "aws") == "s%3D"


@pytest.mark.parametrize(
    "section, name, value, error",
    [
        ("aws", "region", "eu\n[evil]", ValueError),
        ("aws", "region", "eu\r", ValueError),
        ("aws", "region", None, TypeError),
        ("", "region", "eu", ValueError),
        ("DEFAULT", "region", "eu", ValueError),
        ("aws", "[evil]", "eu", ValueError),
        ("aws", " [evil] x", "eu", ValueError),
        ("aws", "#region", "eu", ValueError),
        ("aws", ";region", "eu", ValueError),
    ],
)
def test_update_refuses_what_cannot_be_read_back_and_keeps_the_file(
    isolated_config, section, name, value, error
):
    path = write(isolated_config.tmp / "c.ini", EXISTING)
    with pytest.raises(error):
        TamblewickConfiguration._update_create_config_file_by_name(path, section, name, value)
    assert Path(path).read_text() == EXISTING


def test_update_follows_a_link_to_the_real_file(isolated_config):
    real = write(isolated_config.tmp / "real.ini", EXISTING)
    link = isolated_config.tmp / "link.ini"
    link.symlink_to(real)
    TamblewickConfiguration._update_create_config_file_by_name(str(link), "aws", "region", "x")
    assert link.is_symlink()
    assert read_ini(real)["aws"]["region"] == "x"


_ADDING_CHILD = """
import sys
from tamblewick.configuration import TamblewickConfiguration
for i in range(25):
    TamblewickConfiguration._update_create_config_file_by_name(
        sys.argv[1], "s", f"k{sys.argv[2]}_{i}", str(i))
"""


def test_processes_updating_one_file_keep_every_key(isolated_config):
    import subprocess
    import sys

    path = write(isolated_config.tmp / "shared.ini", "")
    src = Path(__file__).resolve().parents[1] / "src"
    env = {**os.environ, "PYTHONPATH": str(src)}
    children = [subprocess.Popen([sys.executable, "-c", _ADDING_CHILD, path, str(p)], env=env)
                for p in range(8)]
    assert [child.wait(timeout=120) for child in children] == [0] * 8
    assert len(read_ini(path)["s"]) == 200


@pytest.mark.parametrize("where", ["cwd", "variable"])
def test_files_others_could_write_are_not_read(isolated_config, monkeypatch, where):
    if where == "cwd":
        path = write(isolated_config.cwd / FILE_NAME, "[aws]\n  region=planted\n")
    else:
        path = write(isolated_config.tmp / "named.ini", "[aws]\n  region=planted\n")
        monkeypatch.setenv("TAMBLEWICK_CONFIG_PATH", path)
    os.chmod(path, 0o600)
    assert TamblewickConfiguration().get_param("region", "aws") == "planted"
    TamblewickConfiguration.clear_instance()
    for writable in (0o620, 0o602):
        os.chmod(path, writable)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            config = TamblewickConfiguration()
            config.build_configs()
            TamblewickConfiguration.clear_instance()
        assert config.get_param("region", "aws") is None
        # Named once per process, however often the sources are read again.
        assert [str(w.message) for w in caught if path in str(w.message)] == (
            [f"The configuration file {path} is not read: it is not owned by the user or is "
             "writable by group or others"] if writable == 0o620 else [])
    # A path the program passes itself is read whatever its mode.
    assert TamblewickConfiguration(config_file_path=path).get_param("region", "aws") == "planted"
