"""Small helpers shared by the framework's packages."""

import collections.abc

_PLAIN = (str, int, float, bool, type(None))


def repr_data(value):
    """A copy of `value` that a report client can store as it is.

    Mappings become dicts with text keys, lists, tuples and sets become
    lists, texts, numbers, booleans and None stay, anything else becomes
    its repr.
    """
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, collections.abc.Mapping):
        return {str(key): repr_data(item) for key, item in value.items()}
    if isinstance(value, (list, tuple, set)):
        return [repr_data(item) for item in value]
    return repr(value)
