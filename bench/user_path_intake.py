"""Intake of a tree service build (section "intake" of the user path).

1. A `CoresetTreeServiceLG` build (chunks of 10^5 rows) from a 10^6 x 20 DataFrame and
   from the same rows as a CSV file, each as a ratio to `pandas.read_csv` of that file.
2. Growth of the file build from 10^5 to 10^7 rows: the time exponent of a log-log fit
   and the peak resident memory at each size, net of the interpreter's own (the
   resident peak after the imports), each size in a child process of its own.

The CSV is written once into a temporary folder and removed afterwards; its rows beyond
the first 10^6 (10^5 in the quick run) repeat those, which changes neither the work per
chunk nor what memory should hold. Every build runs in a child process, so that no size
inherits the allocator state of another.
"""

from __future__ import annotations

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

N_FEATURES = 20
CHUNK_SIZE = 100_000
BLOCK_ROWS = 1_000_000
FRAME_ROWS = 1_000_000
TARGET = "y"
HERE = pathlib.Path(__file__).resolve().parent


def _write_csv(path: pathlib.Path, n_rows: int, block_rows: int) -> None:
    rng = np.random.default_rng(0)
    block_rows = min(n_rows, block_rows)
    X = rng.normal(size=(block_rows, N_FEATURES))
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(N_FEATURES)])
    frame[TARGET] = (X[:, 0] + 0.5 * rng.normal(size=block_rows) > 0).astype(np.int64)
    body = frame.to_csv(index=False, header=False, float_format="%.6g")
    with open(path, "w") as out:
        out.write(",".join(frame.columns) + "\n")
        written = 0
        while written < n_rows:
            if n_rows - written >= block_rows:
                out.write(body)
                written += block_rows
            else:
                lines = body.split("\n", n_rows - written)
                out.write("\n".join(lines[:-1]) + "\n")
                written = n_rows


def _peak_mb() -> float:
    # The high-water mark of this process's own memory: ru_maxrss would carry over the
    # parent's peak through the exec.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _child(kind: str, csv: str, n_rows: int) -> dict:
    """One build (or the plain read) in this process; its time and its resident peak
    net of what the process held after the imports."""
    from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

    frame = pd.read_csv(csv, nrows=n_rows) if kind == "frame" else None
    baseline = _peak_mb()
    with tempfile.TemporaryDirectory() as work:
        start = time.perf_counter()
        if kind == "read_csv":
            pd.read_csv(csv, nrows=n_rows)
        else:
            service = CoresetTreeServiceLG(
                optimized_for="training", chunk_size=CHUNK_SIZE,
                data_params={"target": {"name": TARGET}}, working_directory=work)
            if kind == "frame":
                service.build_from_df(frame, verbose=0)
            else:
                service.build_from_file(csv, reader_kwargs={"nrows": n_rows}, verbose=0)
        seconds = time.perf_counter() - start
        peak = _peak_mb()
    return {"seconds": seconds, "net_peak_mb": peak - baseline, "baseline_mb": baseline}


def _in_child(kind: str, csv: pathlib.Path, n_rows: int) -> dict:
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "2")
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(csv), str(n_rows)],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _exponent(sizes, seconds) -> float:
    slope, _ = np.polyfit(np.log(sizes), np.log(seconds), 1)
    return float(slope)


def run(quick: bool = False) -> None:
    sizes = (100_000, 300_000, 1_000_000) if quick else (100_000, 1_000_000, 3_000_000,
                                                         10_000_000)
    frame_rows = 300_000 if quick else FRAME_ROWS
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        csv = pathlib.Path(folder) / "rows.csv"
        start = time.perf_counter()
        # The quick run repeats a smaller block: formatting the text is most of the wait.
        _write_csv(csv, max(sizes), BLOCK_ROWS // 10 if quick else BLOCK_ROWS)
        print(f"CSV of {max(sizes)} x {N_FEATURES} written in {time.perf_counter() - start:.0f}s"
              f" ({csv.stat().st_size / 2**30:.2f} GB)", flush=True)

        read = _in_child("read_csv", csv, frame_rows)
        for kind, label in (("frame", "DataFrame"), ("file", "CSV file")):
            build = _in_child(kind, csv, frame_rows)
            print(f"build from a {label} of {frame_rows} rows: {build['seconds']:.2f}s, "
                  f"{build['seconds'] / read['seconds']:.2f}x pandas.read_csv "
                  f"({read['seconds']:.2f}s); net peak {build['net_peak_mb']:.0f} MB",
                  flush=True)

        rows = []
        for n in sizes:
            result = _in_child("file", csv, n)
            rows.append(result)
            print(f"file build of {n:>9} rows: {result['seconds']:7.2f}s  net peak "
                  f"{result['net_peak_mb']:6.0f} MB  (interpreter {result['baseline_mb']:.0f}"
                  " MB)", flush=True)
    seconds = [r["seconds"] for r in rows]
    peaks = [r["net_peak_mb"] for r in rows]
    # Memory should follow the chunk, not the file: from 10^6 rows up the peak may grow by
    # a fifth at most (the quick run compares its largest size with its second, the
    # smallest with several chunks).
    reference = sizes[1] if quick else 1_000_000
    growth = peaks[-1] / peaks[sizes.index(reference)]
    print(f"time exponent over {sizes[0]}..{sizes[-1]} rows: {_exponent(sizes, seconds):.2f}"
          f" (1.0 is linear); net peak at {sizes[-1]} rows over that at {reference}: "
          f"{growth:.2f}x (target at most 1.20x from 10^6 to 10^7)", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        print(json.dumps(_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
    else:
        run(quick="--quick" in sys.argv)
