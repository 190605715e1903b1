"""Quick start: a linear-regression coreset of a small bundled dataset.

A coreset keeps a small weighted sample of the rows, chosen by sensitivity (how much a
row can matter to the model), so that a model trained on it behaves like one trained on
all the rows. Here a 10% coreset is compared with a uniform 10% sample; then a tree
service builds a coreset tree from the CSV file, trains on its coreset (compared with a
uniform sample of as many rows), predicts, saves itself and is loaded back. Every draw is
seeded: each run prints the same figures.
"""

import pathlib
import tempfile

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

import tamblewick
from tamblewick.core.coreset import CoresetReg
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

csv_path = pathlib.Path(__file__).parent / "data" / "houses.csv"
data = pd.read_csv(csv_path)
X = data.drop(columns="price").to_numpy(dtype=np.float64)
y = data["price"].to_numpy(dtype=np.float64)
n, size = X.shape[0], X.shape[0] // 10


def full_data_loss(model) -> float:
    return float(np.mean((model.predict(X) - y) ** 2))


optimum = full_data_loss(LinearRegression().fit(X, y))
coreset_ratios, uniform_ratios = [], []
for seed in range(30):
    coreset = CoresetReg(random_state=seed)
    idxs, weights = coreset.build(X, y, coreset_size=size)
    fitted = LinearRegression().fit(X[idxs], y[idxs], sample_weight=weights)
    coreset_ratios.append(full_data_loss(fitted) / optimum)
    rows = np.random.default_rng(seed).choice(n, size=size, replace=False)
    uniform_ratios.append(full_data_loss(LinearRegression().fit(X[rows], y[rows])) / optimum)

print(f"tamblewick {tamblewick.__version__}: {n} houses, {X.shape[1]} features, "
      f"samples of {size} rows, 30 seeds")
print("full-data loss of the fitted model over the optimal loss (1.0 is perfect):")
print(f"  coreset (CoresetReg)  median {np.median(coreset_ratios):.4f}  "
      f"worst {np.max(coreset_ratios):.4f}")
print(f"  uniform sample        median {np.median(uniform_ratios):.4f}  "
      f"worst {np.max(uniform_ratios):.4f}")
coreset = CoresetReg(random_state=0)
idxs, weights = coreset.build(X, y, coreset_size=size)
print(f"the coreset keeps {len(idxs)} distinct rows; weights sum to {weights.sum():.0f} "
      f"(the data have {n} rows)")

# The service a user calls: a coreset tree over the file, chunks of 250 rows. Its draws
# are seeded (coreset_params' random_state), so every run prints the same figures.
service = CoresetTreeServiceLR(optimized_for="training", chunk_size=250,
                               data_params={"target": {"name": "price"}},
                               data_tuning_params={"coreset_size": [50]},
                               coreset_params={"random_state": 0})
service.build_from_file(str(csv_path), verbose=0)
model = service.fit()
features = data.drop(columns="price")
predictions = service.predict(features)
top_rows = len(service.get_coreset()["ind"])
rows = np.random.default_rng(0).choice(n, size=top_rows, replace=False)
uniform_loss = full_data_loss(LinearRegression().fit(X[rows], y[rows])) / optimum
print(f"tree service: {top_rows} coreset rows at the top level; full-data loss over the "
      f"optimum {np.mean((predictions - y) ** 2) / optimum:.4f} (a uniform sample of "
      f"{top_rows} rows: {uniform_loss:.4f})")
with tempfile.TemporaryDirectory() as folder:
    service.save(folder, name="houses")
    loaded = CoresetTreeServiceLR.load(folder, name="houses")
    same = np.allclose(loaded.predict(features), predictions)
print(f"saved and loaded again: {'the same' if same else 'different'} predictions")
