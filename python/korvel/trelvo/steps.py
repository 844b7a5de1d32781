"""The step container of a section or processor."""

import logging
import weakref

from korvel.results import Passed

__trelvo_infra__ = True

logger = logging.getLogger(__name__)


class Steps:
    def __init__(self, parent=None):
        # Weak, so that section.steps.parent forms no cycle and the weak
        # internal parameters die as soon as the section is dropped.
        self._parent = None if parent is None else weakref.ref(parent)
        self.result = Passed
        self.details = []

    @property
    def parent(self):
        return None if self._parent is None else self._parent()

    def report(self):
        for entry in self.details:
            logger.info("Step %s: %s => %s", entry.index, entry.name,
                        str(entry.result).upper())
