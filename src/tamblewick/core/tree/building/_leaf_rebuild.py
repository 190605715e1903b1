"""Recomputation of the tree node built from a chunk that the chunk layer has rebuilt: a
leaf, or the buffer node for the buffer chunk, whose selected samples the chunk node then
records and saves."""

from __future__ import annotations


def rebuild_leaf(structure, settings, data_manager, resample, chunk_node, coreset,
                 actual_min_level_to_do_replacement,
                 actual_min_level_to_do_full_replacement) -> None:
    """`resample(level_index, node_index, node, **options)` is the update of one node
    from its new rows; it tells whether the node changed."""
    if chunk_node.is_buffer():
        node = structure.buffer_node
        if node is None:
            raise ValueError("The tree has no buffer node to rebuild from the buffer chunk")
        node_index, is_buffer_node, dset = -1, True, None
    else:
        found = None
        leaves = structure.levels[0] if structure.levels else []
        # The last leaf carrying the id is taken.
        for index, leaf in enumerate(leaves):
            if leaf is not None and leaf.chunk_node_id == chunk_node.node_id:
                found = index, leaf
        if found is None:
            raise ValueError(f"No leaf of the tree was built from chunk {chunk_node.node_id!r}")
        (node_index, node), is_buffer_node, dset = found, False, chunk_node.dset

    changed = resample(
        0, node_index, node,
        actual_min_level_to_do_replacement=actual_min_level_to_do_replacement,
        actual_min_level_to_do_full_replacement=actual_min_level_to_do_full_replacement,
        force_do_nothing=False,
        is_buffer_node=is_buffer_node,
        chunk_node=coreset,
        dset=dset,
    )
    # A leaf's chunk keeps its rows as stored; only the buffer chunk records and saves
    # the samples now selected from it, and a tree sharing its chunk layer leaves the
    # saving out.
    if chunk_node.is_buffer() and changed:
        chunk_node.add_indices(node.indexes)
        if not settings.is_multitree:
            chunk_node.save(data_manager, settings.save_all)
