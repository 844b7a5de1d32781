"""Objects named by dotted paths."""

import importlib


def import_from_name(name):
    """The object that the dotted `name` names: "x.y.z" is `z` of the module
    `x.y`; a name without a dot is the module itself."""
    module_name, dot, attribute = name.rpartition(".")
    if not dot:
        return importlib.import_module(name)
    module = importlib.import_module(module_name)
    try:
        return getattr(module, attribute)
    except AttributeError as error:
        raise ImportError("cannot import name %r from %r" % (attribute, module_name)) from error
