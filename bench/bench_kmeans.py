"""K-means coresets: the lightweight sensitivity against a NumPy formulation (throughput),
and the distortion of k-means solved on a coreset against one solved on a uniform sample
of the same size (cost on the full data over the full data's own k-means cost)."""

import time

import numpy as np
from sklearn.cluster import KMeans

from harness import compare, print_header
from tamblewick._bridge import engine_threads
from tamblewick.core.coreset import CoresetKMeans
from tamblewick.core.coreset.kmeans_sampler import sensitivity_lightweight

K = 8


def numpy_lightweight(X, w, per_feature):
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        D = ((X - mu) * w[:, None]) ** 2
        return 0.5 * (w / w.sum()) + (0.5 * (D / (D.sum(axis=0) + 1e-20))).sum(axis=1)
    d = np.linalg.norm(X - mu, axis=1) ** 2 * w
    return 0.5 * (w / w.sum()) + 0.5 * (d / (d.sum() + 1e-20))


def bench_throughput(quick):
    n, d = (100_000, 50) if quick else (1_000_000, 50)
    rng = np.random.default_rng(0)
    rows = []
    for dtype in (np.float32, np.float64):
        X = rng.normal(size=(n, d)).astype(dtype)
        w = rng.uniform(0.5, 2.0, size=n).astype(dtype)
        for per_feature in (False, True):
            for threads in (1, 0):
                name = (f"{n} x {d} {np.dtype(dtype).name}{' per feature' if per_feature else ''}"
                        f", {'1 thread' if threads else 'all threads'}")

                def engine(per_feature=per_feature, threads=threads):
                    if not threads:
                        return sensitivity_lightweight(X, w, per_feature=per_feature)
                    with engine_threads(threads):
                        return sensitivity_lightweight(X, w, per_feature=per_feature)

                row = compare(name, engine, lambda: numpy_lightweight(X, w, per_feature),
                              repeat=5)
                gbs = X.nbytes / row["engine_s"] / 1e9
                print(f"{'':<40} size of X over engine time: {gbs:5.1f} GB/s", flush=True)
                rows.append(row)
    return rows


def mixture(rng, n, d, far):
    """K Gaussian blobs; with `far`, one of them holds 0.5% of the rows and lies far away."""
    centres = rng.normal(scale=4.0, size=(K, d))
    shares = np.full(K, 1.0 / K)
    if far:
        centres[-1] = 60.0
        shares[:-1], shares[-1] = 0.995 / (K - 1), 0.005
    labels = rng.choice(K, size=n, p=shares)
    return centres[labels] + rng.normal(size=(n, d))


def cost(X, centres):
    sq = (X**2).sum(1)[:, None] - 2 * X @ centres.T + (centres**2).sum(1)[None, :]
    return float(np.maximum(sq.min(axis=1), 0).sum())


def solve(X, w, seed):
    return KMeans(K, n_init=5, random_state=seed).fit(X, sample_weight=w).cluster_centers_


def bench_distortion(quick):
    n, d = (50_000, 10) if quick else (200_000, 10)
    seeds = range(3 if quick else 8)
    m = 40 * K
    methods = ["uniform", "lightweight", "practical", "offline"]
    for far in (True, False):
        print_header(f"distortion at {m} rows, {'one small far cluster' if far else 'balanced'}"
                     f" ({n} x {d}, k = {K}, {len(seeds)} seeds)")
        found = {name: [] for name in methods}
        times = {name: 0.0 for name in methods}
        for seed in seeds:
            rng = np.random.default_rng(seed)
            X = mixture(rng, n, d, far)
            best = cost(X, solve(X, None, seed))
            for name in methods:
                start = time.perf_counter()
                if name == "uniform":
                    idx = rng.choice(n, size=m, replace=False)
                    w = np.full(m, n / m)
                else:
                    np.random.seed(seed)  # the seeding's own randomness
                    kwargs = {"k": K} if name in ("practical", "offline") else {}
                    coreset = CoresetKMeans(algorithm=name, random_state=seed, **kwargs)
                    idx, w = coreset.build(X=X, coreset_size=m)
                times[name] += time.perf_counter() - start
                found[name].append(cost(X, solve(X[idx], w, seed)) / best)
        for name in methods:
            r = np.array(found[name])
            print(f"{name:<12} distortion mean {r.mean():7.3f}  median {np.median(r):7.3f}  "
                  f"worst {r.max():7.3f}   sampling {times[name] / len(seeds):.3f}s", flush=True)


def run(quick: bool = False):
    print_header("lightweight sensitivity: engine vs numpy")
    bench_throughput(quick)
    bench_distortion(quick)
