"""The weighted target encoder used by the automatic preprocessing."""


class TargetEncoder:
    """Placeholder until the weighted target encoder is written; constructing it refuses, so
    that no caller mistakes it for a working encoder."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("TargetEncoder is not available yet")
