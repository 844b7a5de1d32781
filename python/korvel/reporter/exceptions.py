"""Errors of the reporting layer."""


class DuplicateIDError(Exception):
    """Two items entered their report context with the same uid under one parent."""
