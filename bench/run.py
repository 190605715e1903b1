"""Runs the benchmarks: python bench/run.py [--quick] [NAME ...], NAME being the part of a
bench_NAME.py file name; all of them when none is given."""

import argparse
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*")
    parser.add_argument("--quick", action="store_true", help="smaller sizes only")
    args = parser.parse_args()
    available = sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    names = args.names or available
    unknown = set(names) - set(available)
    if unknown:
        sys.exit(f"unknown benchmarks {sorted(unknown)}; available: {available}")
    for name in names:
        importlib.import_module(f"bench_{name}").run(quick=args.quick)


if __name__ == "__main__":
    main()
