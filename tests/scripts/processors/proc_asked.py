"""One section between a pre- and a post-processor, for runs in which a
piece of the look-up is replaced."""

from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

ran = []


def before(section):
    ran.append(("before", section.uid))


def after():
    ran.append(("after",))


class tc_asked(Testcase):
    @ProcessorDecorator(pre=[before], post=[after])
    @test
    def test_a(self):
        ran.append(("section",))
