"""What a date feature costs a tree service's build: rows x seconds x peak memory, with
the date column as a number (as it is now encoded), with it one-hot encoded as it was
once (the column given as pandas' category type: one column per distinct date), and
without it.

And what it does to a linear model's answers (`quality`): the linear services (tree and
plain) trained with the date as the library encodes it, with the date as seconds since
1970 (the numbers it was once encoded as, given here as a float column), and without it,
scored on new rows (accuracy for LG, R² for LR), median of five seeds; beside them, a
sorted column of noise in place of the date, what any column that tells nothing costs.

Each case runs in a new interpreter, so that its peak resident memory (ru_maxrss, less
that of the interpreter after its imports) is its own. Rows have a timestamp of distinct
seconds, two numbers and a 0/1 target. Run: python bench/run.py date_columns [--quick]
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

from harness import print_header

# (service, rows) of the cases. The one-hot form is left out where it takes minutes; at
# 35,000 rows (19 GB and the kernel's kill before) a build refuses it before it starts,
# where the machine has less than about 46 GiB free.
CASES = [("LG", 1_000), ("LG", 2_000), ("LG", 35_000), ("DTC", 1_000), ("DTC", 3_000),
         ("DTC", 35_000)]
QUICK_CASES = [("LG", 1_000), ("DTC", 1_000)]
ONE_HOT_MAX_ROWS = 3_000
REFUSED_ROWS = 35_000
FORMS = ("without", "number", "one-hot")


def frame(n_rows: int, form: str) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    data = pd.DataFrame(rng.normal(size=(n_rows, 2)), columns=["a", "b"])
    if form != "without":
        seconds = np.sort(rng.choice(10**8, n_rows, replace=False))
        data["when"] = pd.Timestamp("2020-01-01", tz="UTC") + pd.to_timedelta(seconds, "s")
        if form == "one-hot":
            data["when"] = data["when"].astype("category")
    data["y"] = (data["a"] + 0.5 * rng.normal(size=n_rows) > 0).astype(np.int64)
    return data


def case(service_name: str, n_rows: int, form: str) -> dict:
    import resource

    from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

    cls = {"LG": CoresetTreeServiceLG, "DTC": CoresetTreeServiceDTC}[service_name]
    data = frame(n_rows, form)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    service = cls(optimized_for="training", data_params={"target": {"name": "y"}})
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            service.build_from_df(data, verbose=0)
        except MemoryError:
            # The encoding would not fit: refused before anything is built.
            return {"seconds": time.perf_counter() - start, "refused": True,
                    "peak_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                                - before) / 1024, "width": 0}
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    width = len(service.get_coreset(preprocessing_stage="auto")["features_out"])
    return {"seconds": seconds, "peak_mb": (peak - before) / 1024, "width": width}


def _dated_rows(n_rows: int, seed: int, regression: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=n_rows)})
    data["day"] = pd.Timestamp("2023-01-01") + pd.to_timedelta(
        np.sort(rng.integers(0, 365 * 24 * 3600, n_rows)), unit="s")
    data["y"] = (3 * data["a"] + rng.normal(scale=0.1, size=n_rows) if regression
                 else np.where(data["a"] > 0, "yes", "no"))
    return data


def quality(quick: bool = False) -> None:
    from sklearn.metrics import accuracy_score, r2_score

    from tamblewick.services.coreset import algs
    from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
    from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

    tuning = {"coreset_size": [100]}
    services = {
        "LG tree": (lambda seed: CoresetTreeServiceLG(
            optimized_for="training", chunk_size=500, data_params={"target": {"name": "y"}},
            data_tuning_params=tuning, coreset_params={"random_state": seed}), False),
        "LR tree": (lambda seed: CoresetTreeServiceLR(
            optimized_for="training", chunk_size=500, data_params={"target": {"name": "y"}},
            data_tuning_params=tuning, coreset_params={"random_state": seed}), True),
        "LG plain": (lambda seed: algs.CoresetServiceLG(
            coreset_size=100, data_params={"target": {"name": "y"}},
            coreset_params={"random_state": seed}), False),
        "LR plain": (lambda seed: algs.CoresetServiceLR(
            coreset_size=100, data_params={"target": {"name": "y"}},
            coreset_params={"random_state": seed}), True),
    }
    print_header("date feature: a linear model's score on new rows (2,000 rows, coreset 100)",
                 ["service", "without the date", "date", "date as seconds since 1970",
                  "a sorted column of noise instead"])
    seeds = range(2 if quick else 5)
    for name, (make, regression) in services.items():
        score = r2_score if regression else accuracy_score
        scores = {"without": [], "date": [], "epoch": [], "noise": []}
        for seed in seeds:
            data, new = _dated_rows(2_000, seed, regression), _dated_rows(500, 100 + seed,
                                                                         regression)
            for form in scores:
                train, test = data.copy(), new.copy()
                if form == "without":
                    train, test = train.drop(columns="day"), test.drop(columns="day")
                elif form == "epoch":
                    for rows in (train, test):
                        rows["day"] = (rows["day"] - pd.Timestamp("1970-01-01")
                                       ).dt.total_seconds()
                elif form == "noise":
                    # What a column that tells nothing costs a coreset of 100 rows.
                    train["day"] = np.sort(np.random.default_rng(seed).uniform(size=len(train)))
                    test["day"] = np.random.default_rng(seed + 1).uniform(size=len(test))
                service = make(seed)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    service.build_from_df(train, **({"verbose": 0} if "tree" in name else {}))
                    service.fit()
                    scores[form].append(score(test["y"], service.predict(
                        test.drop(columns="y"))))
        print(f"{name:<9} {np.median(scores['without']):9.3f} {np.median(scores['date']):9.3f} "
              f"{np.median(scores['epoch']):9.3f} {np.median(scores['noise']):9.3f}",
              flush=True)


def run(quick: bool = False) -> None:
    quality(quick)
    print_header("date feature: build cost with the date as a number, one-hot, or absent",
                 ["service", "rows", "form", "coreset columns", "seconds", "peak MB"])
    for service_name, n_rows in (QUICK_CASES if quick else CASES):
        for form in FORMS:
            if form == "one-hot" and ONE_HOT_MAX_ROWS < n_rows < REFUSED_ROWS:
                continue
            done = subprocess.run([sys.executable, __file__, service_name, str(n_rows), form],
                                  capture_output=True, text=True, check=True)
            row = json.loads(done.stdout.strip().splitlines()[-1])
            width = "refused" if row.get("refused") else row["width"]
            print(f"{service_name:<4} {n_rows:>7,} {form:<8} {width:>7} "
                  f"{row['seconds']:9.3f}s {row['peak_mb']:9.1f}", flush=True)


if __name__ == "__main__":
    print(json.dumps(case(sys.argv[1], int(sys.argv[2]), sys.argv[3])))
