"""Errors of the framework utilities."""


class SchemaError(Exception):
    """Data that does not satisfy its schema."""
