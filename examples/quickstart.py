"""Quick start: a linear-regression coreset of a small bundled dataset.

A coreset keeps a small weighted sample of the rows, chosen by sensitivity (how much a
row can matter to the model), so that a model trained on it behaves like one trained on
all the rows. Here a 10% coreset is compared with a uniform 10% sample.
"""

import pathlib

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

import tamblewick
from tamblewick.core.coreset import CoresetReg

data = pd.read_csv(pathlib.Path(__file__).parent / "data" / "houses.csv")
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
