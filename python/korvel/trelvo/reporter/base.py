"""Bases of the reporters."""

__trelvo_infra__ = True


class BaseRootReporter:
    """Root of a reporter tree.

    Deliberately empty: a root is never started or stopped, and nothing
    here may shadow the report-client names that a root forwards.
    """


_OWN = frozenset(("section", "parent"))


class BaseSectionReporter:
    """Reporter of one item; names it lacks are taken from its parent chain."""

    # A run builds a reporter per item: slotted, a reporter that declares
    # its own slots needs no dict.  Subclasses without `__slots__` get one.
    __slots__ = ("section", "parent")

    def __init__(self, section, parent=None):
        self.section = section
        self.parent = parent

    def __getattr__(self, name):
        # Only called for names not found normally. Dunders are refused so
        # that copy, pickle and friends do not walk up to the root.
        if name not in _OWN and not (name.startswith("__") and name.endswith("__")):
            # An unset slot reads as no parent (the look-up then lands
            # here again for "parent", which is refused).
            parent = getattr(self, "parent", None)
            if parent is not None:
                return getattr(parent, name)
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))
