"""A complete script whose objects record when they are created and run.

The classes and sections are written so that their order in the file
differs from the order of their names: the common cleanup comes first in
the file, the common setup last, and in every container the members run
in the reverse of their alphabetical order.
"""

import weakref

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import (CleanupSection, SetupSection, Subsection, TestSection, cleanup, setup,
                                    subsection, test)
from korvel.trelvo.testcase import Testcase

EVENTS = []
# Sections still alive when a later one was created: (new uid, [live uids]).
LEFTOVERS = []
_sections = []


class Recorded:
    """Records ("create", full uid) when built and ("run", full uid) when a container is called."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        EVENTS.append(("create", self.uid.full))


class RecordedContainer(Recorded):
    def __call__(self, **parameters):
        EVENTS.append(("run", self.uid.full))
        return super().__call__(**parameters)


class RecordedSection(Recorded):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        alive = [str(ref().uid.full) for ref in _sections if ref() is not None]
        if alive:
            LEFTOVERS.append((self.uid.full, alive))
        _sections.append(weakref.ref(self))


class RecSubsection(RecordedSection, Subsection):
    pass


class RecSetup(RecordedSection, SetupSection):
    pass


class RecTest(RecordedSection, TestSection):
    pass


class RecCleanup(RecordedSection, CleanupSection):
    pass


def ran(section, value=None):
    EVENTS.append(("run", section.uid.full) if value is None else ("run", section.uid.full, value))


class Teardown(RecordedContainer, CommonCleanup):
    @subsection(class_=RecSubsection)
    def disconnect(self, section):
        ran(section)


class TcZeta(RecordedContainer, Testcase):
    @cleanup(class_=RecCleanup)
    def tidy(self, section):
        ran(section)

    @test(class_=RecTest)
    def test_b(self, section):
        ran(section)

    @test.loop(class_=RecTest, value=[1, 2, 3])
    def test_a(self, section, value):
        ran(section, value)

    @setup(class_=RecSetup)
    def prepare(self, section):
        ran(section)


class TcAlpha(RecordedContainer, Testcase):
    @setup(class_=RecSetup)
    def prepare(self, section):
        ran(section)

    @test.loop(class_=RecTest, value=["x", "y", "z"])
    def test_b(self, section, value):
        ran(section, value)

    @test(class_=RecTest)
    def test_a(self, section):
        ran(section)

    @cleanup(class_=RecCleanup)
    def tidy(self, section):
        ran(section)


class Setup(RecordedContainer, CommonSetup):
    @subsection(class_=RecSubsection)
    def connect(self, section):
        ran(section)

    @subsection(class_=RecSubsection)
    def configure(self, section):
        ran(section)
