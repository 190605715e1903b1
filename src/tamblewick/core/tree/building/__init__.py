"""Building the tree: leaves from the chunk nodes, the buffer node, the fathers, and the
node coresets they are made of."""
