"""Weighted counterparts of scikit-learn pieces that the coreset classes build on."""

from tamblewick.core.sklearn_extra._target_encoder import TargetEncoder
from tamblewick.core.sklearn_extra.column_transformer import WeightedColumnTransformer
from tamblewick.core.sklearn_extra.preprocessing import WeightedOHE
from tamblewick.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w
from tamblewick.core.sklearn_extra.wpca import WPCA
from tamblewick.core.sklearn_extra.wsvd import WSVD

__all__ = ["kmeans_plusplus_w", "TargetEncoder", "WeightedColumnTransformer", "WeightedOHE", "WPCA",
           "WSVD"]
