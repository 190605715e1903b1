"""What a build worker process does when asked (see `_workers`): each task takes what
the worker kept from its last chunk (`held`) and the request's own arguments, and reads
nothing of the tree or the data manager."""

from __future__ import annotations

from tamblewick.core.tree.building._workers import _Held


def chunk(held: dict, dset, params, options, is_buffer: bool):
    """A chunk node's preprocessing and sensitivities: (the names of the fields that
    came back as they went, the other fields, the sensitivity records). The processed
    rows stay here for the leaf's coreset."""
    from tamblewick.core.tree.chunk_feed import _HELD_FIELDS, build_chunk

    given = dset
    dset, coresets = build_chunk(dset, params, options, is_buffer)
    same = [name for name in dset._fields if getattr(dset, name) is getattr(given, name)]
    fields = {name: getattr(dset, name) for name in dset._fields if name not in same}
    held.clear()
    held.update({key: getattr(dset, name) for name, key in _HELD_FIELDS.items()})
    return same, fields, coresets


def coreset(held: dict, settings, options, node_coreset, X, y, w, state, coreset_size,
            class_mass, children, is_leaf: bool, is_buffer: bool, n_represents=None):
    """A node's coreset on its rows (see `_node_build.sample_node`); rows given as
    `_Held` are those this worker kept."""
    from tamblewick.core.tree.building import _node_build

    X, y, w = (held[v.key] if isinstance(v, _Held) else v for v in (X, y, w))
    return _node_build.sample_node(settings, options, node_coreset, X, y, w, state,
                                   coreset_size, class_mass, children, is_leaf, is_buffer,
                                   n_represents)
