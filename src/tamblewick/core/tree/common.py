"""Names the coreset tree shares with its neighbours."""

__all__ = ["BUFFER_NODE_ID"]

# The node id of the buffer node: the chunk layer marks its buffer chunk node with the
# same text, and the tree compares node ids with it.
BUFFER_NODE_ID = "buffer"
