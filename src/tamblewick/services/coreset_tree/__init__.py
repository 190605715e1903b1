"""Services that build and maintain a coreset tree."""
