"""Reading the built tree: coresets of levels and sequence ranges, cleaning samples,
validation rows and explanations."""
