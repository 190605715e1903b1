"""The names of the categorical-encoding methods and the record of a fitted preprocessing
state: the data layer's preprocessing makes and reads them, and the services store and
hand them on, so they live below both."""

import copy
import dataclasses
from dataclasses import dataclass
from typing import Any, Dict, Optional

from tamblewick.core.arraykit import _to_python_obj

__all__ = ["CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams"]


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

    def to_dict(self) -> Dict[str, Any]:
        """Every field by name; arrays stay arrays."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}

    def to_json(self) -> Dict[str, Any]:
        """Every field by name, arrays and NumPy values as plain lists and numbers."""
        return _to_python_obj(copy.deepcopy(self.to_dict()))

    @classmethod
    def from_dict(cls, d: Optional[Dict[str, Any]]) -> "PreprocessingParams":
        """The record of a dictionary form; None stands for no preprocessing. A fit's
        preprocessing information also names the stage it was fitted at ("_stage"); the
        record keeps it as an attribute, so a replay knows whether to encode."""
        if d is None:
            return cls()
        d = dict(d)
        stage = d.pop("_stage", None)
        # The class table of a model trained on label positions (see the fit's encoding).
        classes = d.pop("_classes", None)
        # The column order of the service's class probabilities: a prediction's concern.
        d.pop("_proba_classes", None)
        record = cls(**d)
        if stage is not None:
            record._stage = stage
        if classes is not None:
            record._classes = classes
        return record
