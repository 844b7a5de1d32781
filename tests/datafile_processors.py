"""Processors that the datafile tests name by their dotted names."""


def record(*args, **kwargs):
    """Returns what it was called with."""
    return args, kwargs


def other(*args, **kwargs):
    return "other", args, kwargs
