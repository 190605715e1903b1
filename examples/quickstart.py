"""Quick start: what tamblewick can do today, on a small bundled dataset.

Rows with a high leverage score are the ones a linear model cannot do without; they are
the rows a coreset keeps with high probability.
"""

import pathlib

import numpy as np
import pandas as pd

import tamblewick
from tamblewick.core._linalg import leverage_scores

data = pd.read_csv(pathlib.Path(__file__).parent / "data" / "houses.csv")
X = data.drop(columns="price").to_numpy(dtype=np.float64)
X = (X - X.mean(axis=0)) / X.std(axis=0)

scores = leverage_scores(X)
top = np.argsort(scores)[::-1][:5]
print(f"tamblewick {tamblewick.__version__}: leverage scores of {X.shape[0]} houses, "
      f"{X.shape[1]} features")
print(f"sum of scores (the rank): {scores.sum():.3f}")
print("most influential rows:")
print(data.iloc[top].assign(leverage=scores[top].round(4)).to_string())
