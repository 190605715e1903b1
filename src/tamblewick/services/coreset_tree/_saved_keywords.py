"""Loading a tree service whose constructor takes fewer keywords than the front saves."""

from __future__ import annotations

from tamblewick.services.coreset_tree._base import CoresetTreeService


def load_params_without(*names: str) -> classmethod:
    """A `_load_params` that leaves out of the saved constructor keywords the `names`
    that the service's constructor does not take (the front saves every keyword of its
    own, `n_classes` among them, and a load hands them all back)."""

    def _load_params(cls, *args, **kwargs):
        service_params, load_dir = CoresetTreeService._load_params.__func__(
            cls, *args, **kwargs)
        class_params = service_params["class_params"]
        for name in names:
            class_params.pop(name, None)
        return service_params, load_dir

    return classmethod(_load_params)
