"""The one executer of the process.

`stack` is deliberately not a global: reset() replaces the executer's
stack, so it is looked up on the current executer at every access.
"""

__trelvo_infra__ = True

_current = None


def configure(uids=None, groups=None, pdb=False, max_failures=None):
    global _current
    # Imported here: the implementation imports this package while it loads.
    from korvel.trelvo.executer.implementation import Executer

    _current = Executer(uids, groups, pdb, max_failures)
    return _current


def get():
    if _current is None:
        return configure()
    return _current


def execute(section):
    # Called for every item of a run: one call, not two.
    current = _current
    if current is None:
        current = configure()
    return current.execute(section)


def __getattr__(name):
    if name == "stack":
        return get().stack
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
