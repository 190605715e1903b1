"""Services that build one coreset over a dataset."""
