"""Bases of the reporters."""

__trelvo_infra__ = True


class BaseRootReporter:
    """Root of a reporter tree.

    Deliberately empty: a root is never started or stopped, and nothing
    here may shadow the report-client names that a root forwards.
    """


class BaseSectionReporter:
    """Reporter of one item; names it lacks are taken from its parent chain."""

    def __init__(self, section, parent=None):
        self.section = section
        self.parent = parent

    def __getattr__(self, name):
        # Only called for names not found normally. Dunders are refused so
        # that copy, pickle and friends do not walk up to the root.
        parent = self.__dict__.get("parent")
        if (name in ("section", "parent")
                or (name.startswith("__") and name.endswith("__"))
                or parent is None):
            raise AttributeError("%r object has no attribute %r"
                                 % (type(self).__name__, name))
        return getattr(parent, name)
