"""Peak memory of a tree build from a Parquet file, against the file's size.

An LR tree service built with `build_from_file` as a user builds it, from one Parquet
file of 2 x 10^6 and one of 10^7 rows x 10 features and a target (2 x 10^5 and 10^6 with
--quick), each build in a process of its own so that the peaks do not mix; the peak
resident memory of that process (ru_maxrss) is printed with the ratio of the larger
file's peak to the smaller's. Side by side, in the same run: the reader given as pandas'
own `pd.read_parquet` (read in row groups' batches), a function that calls it (which
the build cannot tell from any other reader, so it reads the whole file, as every
Parquet build did before), and the same rows as CSV with pandas' `read_csv` at the
smaller size (read in parts through its chunk keyword). Needs pyarrow (the bench
extra).
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

N_FEATURES = 10
_WRITE_ROWS = 1_000_000

_CHILD = r"""
import resource, sys, warnings
import pandas as pd
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

path, reader, work = sys.argv[1:4]
readers = {"read_parquet": pd.read_parquet, "read_csv": pd.read_csv,
           "whole": lambda source: pd.read_parquet(source)}
warnings.simplefilter("ignore")
service = CoresetTreeServiceLR(optimized_for="training", data_params={"target": {"name": "y"}},
                               coreset_params={"random_state": 7},
                               working_directory=work, cache_dir=work)
service.build_from_file(path, reader_f=readers[reader], n_jobs=1, verbose=0)
rows = service.get_coreset()["n_represents"]
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, rows)
"""


def _write(path: pathlib.Path, n: int, csv: bool) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(0)
    coef = rng.normal(size=N_FEATURES)
    writer = None
    try:
        for start in range(0, n, _WRITE_ROWS):
            rows = min(_WRITE_ROWS, n - start)
            X = rng.normal(size=(rows, N_FEATURES))
            columns = {f"f{i}": X[:, i] for i in range(N_FEATURES)}
            columns["y"] = X @ coef + rng.normal(size=rows)
            if csv:
                import pandas as pd

                pd.DataFrame(columns).to_csv(path, mode="a", header=start == 0, index=False)
                continue
            table = pa.table(columns)
            if writer is None:
                writer = pq.ParquetWriter(str(path), table.schema)
            writer.write_table(table)
    finally:
        if writer is not None:
            writer.close()


def _peak(path: pathlib.Path, reader: str, tmp: pathlib.Path):
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(src), env.get("PYTHONPATH", "")])
    work = tempfile.mkdtemp(dir=tmp)
    out = subprocess.run([sys.executable, "-c", _CHILD, str(path), reader, work], env=env,
                         capture_output=True, text=True, check=True)
    peak, rows = out.stdout.split()[-2:]
    return float(peak), int(float(rows))


def run(quick: bool = False) -> None:
    small, large = (200_000, 1_000_000) if quick else (2_000_000, 10_000_000)
    print(f"\n== peak memory of an LR tree build from a file, {N_FEATURES} features ==")
    print(f"{'reader':<44}{'rows':>12}{'file MB':>10}{'peak MB':>10}{'x smaller':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        files = {}
        for n in (small, large):
            # Not named ".parquet": such files are read as Parquet whatever the reader,
            # and the function reading the whole file would not be called.
            files[n] = tmp / f"rows_{n}.pq"
            _write(files[n], n, csv=False)
        csv = tmp / f"rows_{small}.csv"
        _write(csv, small, csv=True)
        cases = [("pd.read_parquet (read in parts)", "read_parquet"),
                 ("a function calling pd.read_parquet (whole)", "whole")]
        for label, reader in cases:
            first = None
            for n in (small, large):
                peak, rows = _peak(files[n], reader, tmp)
                assert rows == n, (rows, n)
                first = first or peak
                size = files[n].stat().st_size / 2**20
                print(f"{label:<44}{n:>12}{size:>10.0f}{peak:>10.0f}{peak / first:>11.2f}",
                      flush=True)
        peak, _ = _peak(csv, "read_csv", tmp)
        print(f"{'pd.read_csv (chunksize), for reference':<44}{small:>12}"
              f"{csv.stat().st_size / 2**20:>10.0f}{peak:>10.0f}{'':>11}", flush=True)


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
