"""The weighted one-hot encoder used by the automatic preprocessing."""


class WeightedOHE:
    """Placeholder until the weighted one-hot encoder is written; constructing it refuses, so
    that no caller mistakes it for a working encoder."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("WeightedOHE is not available yet")
