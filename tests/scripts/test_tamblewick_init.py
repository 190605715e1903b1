import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import tamblewick
import tamblewick.cli
from tamblewick.cli import main
from tamblewick.configuration import TamblewickConfiguration

FILE_NAME = ".tamblewick.config"
REPO = Path(__file__).resolve().parents[2]


def run_command(args, env_dirs, code):
    """Runs `code` in a fresh interpreter, isolated like the `isolated_config` fixture."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMBLEWICK_")}
    env["HOME"] = str(env_dirs.home)
    env["PYTHONPATH"] = str(Path(tamblewick.__file__).parents[1])
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        cwd=env_dirs.cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def console_script_code():
    # What the installed console script does: import the entry point and exit with it.
    tomllib = pytest.importorskip("tomllib")
    with open(REPO / "pyproject.toml", "rb") as file:
        entry = tomllib.load(file)["project"]["scripts"]["tamblewick-init"]
    module, attr = entry.split(":")
    return (
        f"import sys; sys.argv[0] = 'tamblewick-init'; "
        f"from {module} import {attr}; sys.exit({attr}())"
    )


def test_entry_script_binds_cli_main_and_runs_nothing_on_import():
    from tamblewick.scripts import tamblewick_init

    assert tamblewick_init.main is tamblewick.cli.main
    assert tamblewick_init.__doc__ == "\nEntry point script for the tamblewick-init command.\n"


def test_console_command_writes_a_file_the_configuration_reads(isolated_config):
    result = run_command(
        ["--section", "azure", "--non-interactive", "storage_connection_string=a=b;sig=x%2F"],
        isolated_config,
        console_script_code(),
    )
    assert result.returncode == 0, result.stderr
    assert "sig=x" not in result.stdout
    home_file = isolated_config.home / FILE_NAME
    assert stat.S_IMODE(os.stat(home_file).st_mode) == 0o600
    config = TamblewickConfiguration()
    assert config.get_param("storage_connection_string", "azure") == "a=b;sig=x%2F"


def test_module_run_as_main_program_shows_help(isolated_config):
    code = (
        "import runpy, sys; sys.argv[0] = 'tamblewick-init';"
        "runpy.run_module('tamblewick.scripts.tamblewick_init', run_name='__main__')"
    )
    result = run_command(["--help"], isolated_config, code)
    assert result.returncode == 0, result.stderr
    assert "usage: tamblewick-init" in result.stdout
    assert "--section" in result.stdout
    assert not (isolated_config.home / FILE_NAME).exists()


def test_interactive_answers_are_written_and_secrets_not_echoed(
    isolated_config, monkeypatch, capsys
):
    TamblewickConfiguration._update_create_config_file_by_name(
        str(isolated_config.home / FILE_NAME), "aws", "region", "eu-west-1"
    )
    answers = iter(["aws", "AKIA1", ""])
    secret_prompts = []

    def fake_getpass(prompt):
        secret_prompts.append(prompt)
        return "top-secret"

    monkeypatch.setattr("builtins.input", lambda prompt: next(answers))
    monkeypatch.setattr("getpass.getpass", fake_getpass)

    assert main([]) == 0
    assert secret_prompts == ["secret_access_key: "]
    assert "top-secret" not in capsys.readouterr().out
    config = TamblewickConfiguration()
    assert config.get_param("access_key_id", "aws") == "AKIA1"
    assert config.get_param("secret_access_key", "aws") == "top-secret"
    # Enter kept the current region.
    assert config.get_param("region", "aws") == "eu-west-1"


def test_interactive_invalid_answer_is_asked_again(isolated_config, monkeypatch, capsys):
    answers = iter(["parquet", "sqlite", "", "", "", "not-a-number", "0.5"])
    monkeypatch.setattr("builtins.input", lambda prompt: next(answers))
    assert main(["--section", "misc"]) == 0
    assert "default_data_manager must be one of hdf5, sqlite" in capsys.readouterr().out
    config = TamblewickConfiguration()
    assert config.get_param_str("default_data_manager") == "sqlite"
    assert config.get_param_float("data_mix_threshold") == 0.5
    assert config.get_param("cache_dir") is None


def test_aborted_prompt_writes_nothing(isolated_config, monkeypatch):
    answers = iter(["https://x.cloud.databricks.com"])

    def fake_input(prompt):
        try:
            return next(answers)
        except StopIteration:
            raise KeyboardInterrupt from None

    monkeypatch.setattr("builtins.input", fake_input)
    monkeypatch.setattr("getpass.getpass", lambda prompt: "token")
    with pytest.raises(SystemExit) as exc:
        main(["--section", "databricks"])
    assert exc.value.code == 1
    assert not (isolated_config.home / FILE_NAME).exists()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--section", "aws", "--non-interactive", "regoin=eu"], "unknown key 'regoin'"),
        (["--section", "aws", "--non-interactive", "region"], "expected KEY=VALUE"),
        (["--non-interactive", "region=eu"], "needs --section"),
        (["--section", "misc", "--non-interactive", "default_data_manager=x"], "one of"),
        (["--section", "aws", "--non-interactive", "region=a\nb"], "line break"),
        (["--section", "nope"], "invalid choice"),
    ],
)
def test_bad_command_lines_are_refused_before_writing(isolated_config, capsys, argv, message):
    with pytest.raises(SystemExit) as exc:
        main(argv)
    assert exc.value.code == 2
    assert message in capsys.readouterr().err
    assert not (isolated_config.home / FILE_NAME).exists()
