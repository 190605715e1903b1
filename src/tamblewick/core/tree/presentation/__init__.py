"""Showing and saving the tree: its printed text and plot, node texts, and its saved form."""
