"""Errors in the structure of a test script."""

__trelvo_infra__ = True


class InvalidContextError(Exception):
    """A test item is defined where it cannot run."""


class MultiSectionError(Exception):
    """A section that must be unique is defined more than once."""
