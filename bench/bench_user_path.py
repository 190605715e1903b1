"""The user's path, end to end: each section measures one stage a user's build or query
goes through against the plainest way of doing the same work, as ratios taken in one run
(absolute times are printed for context only). Sections live in their own modules so that
each can be run and grown alone: python bench/run.py user_path [--quick]."""

from __future__ import annotations

import importlib

# Intake from frames and files, growth with size, memory; the chunk layer's writes against a
# plain PyTables loop; float32 against float64 in the kernels; leaf estimation by jobs.
SECTIONS = ("user_path_intake", "user_path_hdf5", "user_path_kernels", "user_path_svd",
            "user_path_estimation")


def run(quick: bool = False) -> None:
    for name in SECTIONS:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as err:
            if err.name != name:
                raise
            continue
        print(f"== {name[len('user_path_'):]}", flush=True)
        module.run(quick=quick)
