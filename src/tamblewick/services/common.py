"""Parameter records shared by the services and the automatic preprocessing.

This module imports only the standard library, so that the data modules can bind its
names without loading any service.
"""

from dataclasses import dataclass
from typing import Any, Optional


class CategoricalEncoding:
    """Names of the categorical-encoding methods and of the configuration keys.

    Used only through its class attributes. The method values double as the keys of
    their sub-configurations, so that a configuration can be indexed with its method.
    """

    # Also the name of the data parameters' field, so that a configuration dict of the
    # form {ENCODING_METHOD_KEY: ...} can become data parameters as it stands.
    ENCODING_METHOD_KEY = "cat_encoding_method"
    OHE = "OHE"
    TE = "TE"
    MIXED = "MIXED"
    NOTHING = "NOTHING"
    TE_DEFAULT_CV = 5


# A text, because it travels through saved JSON preprocessing files, and an unlikely one,
# so that it never collides with a real category.
CATEGORICAL_INFREQUENT = "__infrequent__"


@dataclass
class PreprocessingParams:
    """The fitted preprocessing state of one dataset: missing-value decisions and the
    fitted one-hot, target and array encodings. Fields that do not apply stay None."""

    missing_values_params: Optional[dict] = None
    ohe_cat_features_idxs: Optional[Any] = None
    ohe_used_categories: Optional[Any] = None
    te_cat_features_idxs: Optional[Any] = None
    te_used_categories: Optional[Any] = None
    te_target_type: Optional[Any] = None
    te_classes: Optional[Any] = None
    te_target_mean: Optional[Any] = None
    te_encodings: Optional[Any] = None
    ae_feature_classes: Optional[Any] = None
