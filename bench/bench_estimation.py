"""Sensitivity estimation from a coreset tree: rows per second of the leaf estimation
(reading, encoding and estimating every stored row of every leaf) at 1, 2 and 4 jobs
against a plain loop of the estimate alone over the same encoded batches; the resampling
data of 10 boosting rounds fetched at once against drawing, reading and encoding each
round apart; and models trained on rows sampled by the estimator against a uniform sample
of the same size and against all rows."""

import contextlib
import os
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from harness import best_time, print_header
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.data.autoprep import preprocess_data_ohe
from tamblewick.services.common import (
    CoresetParamsLG,
    DataTuningParamsClassification,
    PreprocessingParams,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin
from tamblewick.services.coreset_tree._estimation import EstimationMixin
from tamblewick.services.coreset_tree._resampling import RefinementMixin, ResampleMixin

N_NUMERIC = 6
CORESET_SIZE = 2_000
FRAME_ROWS = 100_000


class TreeLG(EstimationMixin, ResampleMixin, RefinementMixin,
             CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
             CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]
    model_cls = LogisticRegression
    build_w_estimation = True


def frame(n, rng):
    X = rng.normal(size=(n, N_NUMERIC))
    colour = rng.choice(["red", "green", "blue", "grey"], n, p=[0.4, 0.3, 0.2, 0.1])
    logit = 1.5 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + (colour == "red") \
        - 3 * (X[:, 4] > 2.5)
    out = pd.DataFrame(X, columns=[f"x{i}" for i in range(N_NUMERIC)])
    out["colour"] = colour
    out["label"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    return out


def encoded(pp, X_raw):
    return preprocess_data_ohe(
        X_raw, ohe_used_categories=pp["ohe_used_categories"]["order"],
        te_used_categories=pp["te_used_categories"]["order"],
        missing_values=pp["missing_values"]["features"],
        removed_columns=pp["missing_values"].get("removed_features", []),
        columns_given_as_index=True).to_numpy(np.float32)


def leaf_batches(service, pp, ohe_encoded):
    """The encoded rows of every leaf, as the estimation reads them."""
    tree = service.trees[0]
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    batches = []
    for node in nodes:
        data = tree._get_by_nodes(nodes=[node])
        X = preprocess_data_ohe(
            data.X, ohe_used_categories=ohe_encoded, te_used_categories={},
            missing_values=pp["missing_values"]["features"],
            removed_columns=pp["missing_values"].get("removed_features", []),
            categories_as_str=False).astype("float32").to_numpy()
        batches.append((X, np.asarray(data.y)))
    return batches


def bench_leaf_estimation(service):
    coreset, pp, ohe_encoded, te_encoded = service._get_coreset_for_estimation(0)
    batches = leaf_batches(service, pp, ohe_encoded)
    n_rows = sum(len(X) for X, _ in batches)
    print(f"{n_rows} stored leaf rows in {len(batches)} nodes")
    plain_s, _ = best_time(lambda: [coreset.sensitivity(X, y, estimate=True)
                                    for X, y in batches], repeat=2)
    print(f"{'plain loop of sensitivity(estimate=True)':<44} {plain_s:8.3f}s "
          f"{n_rows / plain_s:12,.0f} rows/s")
    whole_s, _ = best_time(lambda: [coreset.sensitivity(X, y, estimate=True) for X, y in
                                    leaf_batches(service, pp, ohe_encoded)], repeat=2)
    print(f"{'plain loop reading and encoding too':<44} {whole_s:8.3f}s "
          f"{n_rows / whole_s:12,.0f} rows/s")
    devnull = open(os.devnull, "w")
    for n_jobs in (1, 2, 4):
        def run():
            import contextlib
            with contextlib.redirect_stdout(devnull):
                return service._estimate_leaf_sensitivities(
                    0, coreset, pp, ohe_encoded, te_encoded, n_jobs)
        seconds, _ = best_time(run, repeat=2)
        print(f"{f'_estimate_leaf_sensitivities n_jobs={n_jobs}':<44} {seconds:8.3f}s "
              f"{n_rows / seconds:12,.0f} rows/s  (x{whole_s / seconds:.2f} against the "
              "loop that reads and encodes)")
    return pp


def bench_resampling(service):
    service.fit(level=0)
    info = service.preprocessing_info
    n_iter = 10

    def at_once():
        return service._get_resample_training_data(0, n_iter, 0, preprocessing_info=info)

    def round_by_round():
        nodes, sizes = service._get_resample_nodes(n_rounds=n_iter, tree_idx=0, level=0)
        rounds = []
        for _ in range(n_iter - 1):
            parts = []
            for node, size in zip(nodes, sizes):
                positions, _ = node.coreset.sample(coreset_size=size,
                                                   sample_all=service.sample_all)
                parts.append(np.asarray(node.preprocessed_indexes)[positions])
            dataset = service.data_manager.get_by_index(np.concatenate(parts))
            rounds.append(service._prepare_encoded_data(
                dataset.X, dataset.y, weights=None,
                preprocessing_params=PreprocessingParams.from_dict(info))["data"])
        return rounds

    once_s, data = best_time(at_once, repeat=3)
    apart_s, _ = best_time(round_by_round, repeat=3)
    print(f"resampling data of {n_iter} rounds: at once {once_s:.3f}s "
          f"({len(data['idxs_unq'])} distinct rows of {len(data['idxs_all'])} drawn), "
          f"round by round {apart_s:.3f}s, x{apart_s / once_s:.2f}")


def bench_quality(service, pp, rng):
    """Rows sampled by the estimator's sensitivities (weights 1/probability) against a
    uniform sample of the same size and against all rows, for logistic regression."""
    import contextlib
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        estimator = service.get_estimator()
    pool, holdout = frame(200_000, rng), frame(100_000, rng)
    features = [f"x{i}" for i in range(N_NUMERIC)] + ["colour"]
    X_pool = encoded(pp, pool[features])
    X_hold = encoded(pp, holdout[features])
    y_pool, y_hold = pool["label"].to_numpy(), holdout["label"].to_numpy()
    s = np.asarray(estimator.estimate(X_pool, y_pool), dtype=np.float64)
    full = LogisticRegression(max_iter=500).fit(X_pool, y_pool)
    full_loss = log_loss(y_hold, full.predict_proba(X_hold))
    print(f"all {len(y_pool)} rows: holdout log-loss {full_loss:.4f}")
    for m in (500, 2_000):
        est_losses, uni_losses = [], []
        for seed in range(5):
            r = np.random.default_rng(seed)
            p = s / s.sum()
            picked = r.choice(len(p), size=m, replace=True, p=p)
            w = 1.0 / (m * p[picked])
            model = LogisticRegression(max_iter=500).fit(X_pool[picked], y_pool[picked],
                                                         sample_weight=w)
            est_losses.append(log_loss(y_hold, model.predict_proba(X_hold)))
            uniform = r.choice(len(p), size=m, replace=False)
            model = LogisticRegression(max_iter=500).fit(X_pool[uniform], y_pool[uniform])
            uni_losses.append(log_loss(y_hold, model.predict_proba(X_hold)))
        print(f"{m} rows: estimator-sampled {np.mean(est_losses):.4f} ± {np.std(est_losses):.4f}, "
              f"uniform {np.mean(uni_losses):.4f} ± {np.std(uni_losses):.4f} (5 seeds)")


@contextlib.contextmanager
def built_service(data, chunk: int):
    """A tree service built with estimation from `data`, in frames of FRAME_ROWS rows,
    every row stored, in a temporary directory that is the current one inside the block."""
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = TreeLG(data_params={"target": {"name": "label"}}, chunk_size=chunk,
                             data_tuning_params={"coreset_size": [CORESET_SIZE]},
                             coreset_params={"enable_estimation": True})
            service.save_all = True
            service.build_from_df((data.iloc[i:i + FRAME_ROWS]
                                   for i in range(0, len(data), FRAME_ROWS)), verbose=0)
            yield service
            service._cleanup()
        finally:
            os.chdir(here)


def run(quick: bool = False) -> None:
    n = 100_000 if quick else 1_000_000
    chunk = n // 10
    rng = np.random.default_rng(0)
    data = frame(n, rng)
    print_header(f"estimation: {n} rows, {N_NUMERIC} numbers and a colour, chunks of {chunk}, "
                 f"coreset size {CORESET_SIZE}, tree built with estimation, every row stored")
    start = time.perf_counter()
    with built_service(data, chunk) as service:
        print(f"build {time.perf_counter() - start:.1f}s")
        pp = bench_leaf_estimation(service)
        bench_resampling(service)
        bench_quality(service, pp, rng)

if __name__ == "__main__":
    run()
