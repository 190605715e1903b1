"""The weighted column transformer used by the automatic preprocessing."""


class WeightedColumnTransformer:
    """Placeholder until the weighted column transformer is written; constructing it
    refuses, so that no caller mistakes it for a working encoder."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("WeightedColumnTransformer is not available yet")
