"""Saving and loading a tree service: its parameters, data and model through the service
foundation, and its trees beside them."""

from __future__ import annotations

from tamblewick.core.tree.tree import CoresetTree
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services.coreset_tree import _tree_store
from tamblewick.services.helpers import model_class_reference, resolve_model_class


class CoresetTreePersistence:
    """The save and the load of the tree services' front class."""

    def save(self, dir_path=None, name: str = None, override: bool = False) -> str:
        """Save the service: its parameters, data, trees and model, in a new folder.

        Parameters:
            dir_path: the folder to save under, local or on AWS S3, Google Cloud Storage
                or Azure Storage; None is the working directory.
            name: the name of the new folder; None is the service class's name in lower
                case. Without `override` the UTC time is appended to it.
            override: save under `name` exactly, replacing a folder of that name once
                the new save is complete.

        Returns:
            The path of the saved folder, for `load`.

        Raises:
            ValueError: a `name` that is not one plain path component.
            AssertionError: a `dir_path` that is a file, or a folder that exists
                already without `override`.
        """
        service_params = {"tree_params": [tree.get_params() for tree in self.trees]}
        if self.preprocessing_info is not None:
            service_params["preprocessing_info"] = self.preprocessing_info
        if isinstance(self.model_cls, type):
            # A caller's model class comes back by its importable name.
            service_params["model_cls"] = model_class_reference(self.model_cls)
        return self._save(
            dir_path, name, override, service_params=service_params, is_tree=True,
            write_more=lambda save_dir: _tree_store.save_trees(self.storage_router, save_dir,
                                                               self.trees))

    @classmethod
    def load(cls, dir_path, name: str = None, *, data_manager: DataManagerT = None,
             working_directory=None):
        """A service saved by `save`, with its trees, data and model.

        Parameters:
            dir_path: the folder `save` returned, or the folder holding it with `name`.
            name: the name of the saved folder within `dir_path`.
            data_manager: a data manager to load the data into; None makes one of the
                saved kind.
            working_directory: a local directory for intermediate data.

        Returns:
            The loaded service.

        Raises:
            FileNotFoundError: no complete save in that folder.
            ValueError: saved files that are missing or do not match their signatures,
                or a save of another kind of service.
        """
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    def _post_load(self, load_dir) -> None:
        self.preprocessing_info = self.service_params.get("preprocessing_info")
        if self.service_params.get("model_cls"):
            self.model_cls = resolve_model_class(self.service_params["model_cls"])
        sample_params = self.service_params.get("tree_params") or []
        # The trees were made goal by goal, one per data-tuning combination.
        per_goal = max(1, len(sample_params) // len(self.optimized_for))
        seq_chunk_by = (self.data_manager.data_params.seq_column or {}).get("chunk_by")
        if self.chunk_by or seq_chunk_by is True or (
                isinstance(seq_chunk_by, str) and seq_chunk_by == "every_build"):
            chunk_size = 0  # later builds go on chunking by the key
        else:
            chunk_size = None if isinstance(self.chunk_size, dict) else self.chunk_size
        trees = []
        for i, saved in enumerate(sample_params):
            data = _tree_store.read_tree_data(self.storage_router, str(load_dir), i)
            goal = self.optimized_for[min(i // per_goal, len(self.optimized_for) - 1)]
            trees.append(CoresetTree(
                coreset_cls=self.coreset_cls, sample_params=saved, tree_data=data,
                coreset_params=self.coreset_params[goal].to_dict(),
                data_manager=self.data_manager, optimized_for=goal,
                chunk_size=chunk_size,
                max_memory_gb=self.max_memory_gb, save_all=self.save_all))
            # Partial builds after the load keep rows for validation as before.
            trees[-1].chunk_sample_ratio = self.chunk_sample_ratio
        self.trees = trees
