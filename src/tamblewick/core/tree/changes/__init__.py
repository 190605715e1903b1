"""Repairing the built tree after its samples change: removals, updates, dirty nodes,
node removal, rollback, and the sequence ranges the repairs keep true."""
