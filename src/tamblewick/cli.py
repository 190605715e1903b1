"""The `tamblewick-init` set-up command: writes one section of the configuration file."""

import argparse
import getpass
import sys
from typing import Dict, List, Optional, Sequence

from tamblewick.configuration import (
    _SECRET_PARAM_NAMES,
    TamblewickConfiguration,
    _check_line_form,
)

# The keys the library reads, per section. The readers of the "misc" keys name no
# section, so any section would serve; "misc" keeps them together.
SECTION_KEYS: Dict[str, Sequence[str]] = {
    "aws": ("access_key_id", "secret_access_key", "region"),
    "gcp": ("quota_project_id", "client_id", "client_secret", "refresh_token"),
    "azure": ("storage_connection_string",),
    "databricks": ("workspace_url", "api_key", "http_path", "catalog", "schema"),
    "misc": (
        "default_data_manager",
        "working_directory",
        "cache_dir",
        "dir_path",
        "data_mix_threshold",
    ),
}

_DATA_MANAGERS = ("hdf5", "sqlite")


def _value_error(section: str, key: str, value: str) -> Optional[str]:
    """Why `value` cannot be set for `key`, or None when it can."""
    try:
        _check_line_form(section, key, value)
    except ValueError as exc:
        return str(exc)
    if key == "default_data_manager" and value not in _DATA_MANAGERS:
        return f"default_data_manager must be one of {', '.join(_DATA_MANAGERS)}, got {value!r}"
    if key == "data_mix_threshold":
        try:
            float(value)
        except ValueError:
            return f"data_mix_threshold must be a number, got {value!r}"
    return None


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tamblewick-init",
        description=(
            "Set up the tamblewick configuration file: asks for the settings of one "
            "section and writes them to the configuration file of highest priority "
            "(the file named by TAMBLEWICK_CONFIG_PATH, else .tamblewick.config in the "
            "current directory when it exists, else .tamblewick.config in the home "
            "directory). Secrets are asked for without echo."
        ),
        epilog="Keys per section: "
        + "; ".join(f"{section}: {', '.join(keys)}" for section, keys in SECTION_KEYS.items()),
    )
    parser.add_argument(
        "--section",
        choices=sorted(SECTION_KEYS),
        help="the section to set up; asked for when not given",
    )
    parser.add_argument(
        "--non-interactive",
        nargs="+",
        metavar="KEY=VALUE",
        help="set these keys of --section without asking anything",
    )
    return parser


def _parse_assignments(
    parser: argparse.ArgumentParser, section: str, assignments: List[str]
) -> Dict[str, str]:
    values = {}
    for assignment in assignments:
        key, sep, value = assignment.partition("=")
        if not sep:
            parser.error(f"expected KEY=VALUE, got {assignment!r}")
        if key not in SECTION_KEYS[section]:
            parser.error(
                f"unknown key {key!r} for section {section}; "
                f"known keys: {', '.join(SECTION_KEYS[section])}"
            )
        problem = _value_error(section, key, value)
        if problem:
            parser.error(problem)
        values[key] = value
    return values


def _ask_section() -> str:
    choices = sorted(SECTION_KEYS)
    while True:
        answer = input(f"Section to set up ({', '.join(choices)}): ").strip()
        if answer in SECTION_KEYS:
            return answer
        print(f"Please answer one of: {', '.join(choices)}")


def _ask_values(section: str) -> Dict[str, str]:
    config = TamblewickConfiguration()
    print(f"Setting up the [{section}] section. Press Enter to keep a value as it is.")
    values = {}
    for key in SECTION_KEYS[section]:
        # The readers of the misc keys name no section: show what they would get.
        current = config.get_param(key, None if section == "misc" else section)
        secret = key in _SECRET_PARAM_NAMES
        if current is None:
            shown = ""
        else:
            shown = " [set]" if secret else f" [{current}]"
        while True:
            prompt = f"{key}{shown}: "
            answer = getpass.getpass(prompt) if secret else input(prompt)
            answer = answer.strip()
            problem = _value_error(section, key, answer) if answer else None
            if problem is None:
                break
            print(problem)
        if answer:
            values[key] = answer
    return values


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(sys.argv[1:] if argv is None else list(argv))
    try:
        if args.non_interactive is not None:
            if args.section is None:
                parser.error("--non-interactive needs --section")
            section = args.section
            values = _parse_assignments(parser, section, args.non_interactive)
        else:
            section = args.section or _ask_section()
            values = _ask_values(section)
    except (KeyboardInterrupt, EOFError):
        # Nothing has been written yet: answers are only written once all are given.
        print("\nAborted; the configuration file is unchanged.", file=sys.stderr)
        raise SystemExit(1) from None

    if not values:
        print("Nothing to change.")
        return 0
    config = TamblewickConfiguration()
    path = config.top_priority_file_path()
    for key, value in values.items():
        config.update_create_config_file(section, key, value)
    print(f"Wrote {len(values)} setting(s) of [{section}] to {path}")
    return 0
