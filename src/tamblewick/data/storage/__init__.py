"""Storages: where files are read from and written to, local or in the cloud."""
