"""The saved form of a tree service's trees: each tree's data as JSON, its node models
in a signed joblib file beside it, verified before anything is unpickled."""

from __future__ import annotations

from typing import Any, Dict

from tamblewick.data import helpers as data_helpers
from tamblewick.services._service_store import saved_class_entry
from tamblewick.services._signing import dump_signed, load_signed
from tamblewick.services.helpers import (
    JSONEncoderKeyed,
    load_keyed_json,
    model_class_reference,
)

_TREE_FILE = "tree_{}.json"
_MODELS_FILE = "tree_{}_models.pickle"


def save_trees(router, save_dir: str, trees) -> None:
    for i, tree in enumerate(trees):
        data = tree.get_tree_data(allow_pickle=False)
        if data is None:
            continue
        # The live models go to their own signed file; the JSON keeps only their ids.
        models = dict(data.pop("models", None) or [])
        data["models"] = []
        router.dump_bytes(data_helpers.jsonobj_to_bytes(data, cls=JSONEncoderKeyed),
                          router.joinpath(save_dir, _TREE_FILE.format(i)))
        if models:
            dump_signed(router, models, router.joinpath(save_dir, _MODELS_FILE.format(i)))


def read_tree_data(router, load_dir: str, index: int):
    """The saved data of tree `index`, its node models put back in; None when the tree
    was saved without data."""
    path = router.joinpath(load_dir, _TREE_FILE.format(index))
    if not router.exists(path):
        return None
    data = load_keyed_json(router.read_bytes(path))
    models_path = router.joinpath(load_dir, _MODELS_FILE.format(index))
    models: Dict[str, Any] = {}
    if router.exists(models_path):
        models = load_signed(router, models_path)
    data["models"] = list(models.items())
    return data


def tree_service_params(service_cls, trees, preprocessing_info, model_cls) -> dict:
    """What a tree service saves of its own beside the foundation's parameters: its
    class, each tree's sampling parameters, the preprocessing of the last fit, and a
    caller's model class, which comes back by its importable name."""
    service_params = {"tree_params": [tree.get_params() for tree in trees],
                      **saved_class_entry(service_cls)}
    if preprocessing_info is not None:
        service_params["preprocessing_info"] = preprocessing_info
    if isinstance(model_cls, type):
        service_params["model_cls"] = model_class_reference(model_cls)
    return service_params
