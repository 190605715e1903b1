from ._target_encoder import TargetEncoder
from .column_transformer import WeightedColumnTransformer
from .preprocessing import WeightedOHE
from .wkmeans_plusplus import kmeans_plusplus_w
from .wsvd import WSVD

__all__ = ["kmeans_plusplus_w", "TargetEncoder", "WeightedColumnTransformer", "WeightedOHE", "WSVD"]
