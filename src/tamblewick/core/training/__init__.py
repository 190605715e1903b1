"""Training models on coresets."""
