"""Process-wide configuration values.

The module itself is the configuration object, so `from korvel import
configuration as cfg` and `from korvel.configuration import cfg` agree.
Nothing is read from files or the environment: tests set what they need
and call clear() afterwards.
"""

import sys

_values = {}


def get(key, default=None):
    return _values.get(key, default)


def set(key, value):
    _values[key] = value


def clear():
    _values.clear()


cfg = sys.modules[__name__]
