"""One signal object raised for several sections, by a pre-processor and by
the sections themselves; a post-processor notes a ticket in the reason of
each section it follows."""

from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoBlockedSignal, TrelvoPassxSignal
from korvel.trelvo.testcase import Testcase

MAINTENANCE = TrelvoBlockedSignal("lab in maintenance")
KNOWN_ISSUE = TrelvoPassxSignal("known issue")


def lab_open():
    raise MAINTENANCE


def note_ticket(section):
    section.result.reason += " (ticket 42)"


class tc_shared(Testcase):
    @processors.pre(lab_open)
    @test
    def test_one(self):
        pass

    @processors.pre(lab_open)
    @test
    def test_two(self):
        pass

    @processors.post(note_ticket)
    @test
    def test_three(self):
        raise KNOWN_ISSUE

    @processors.post(note_ticket)
    @test
    def test_four(self):
        raise KNOWN_ISSUE
