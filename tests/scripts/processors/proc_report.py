"""Reported and unreported processors."""

from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


@processors.report
def reported():
    return True


@processors.noreport
def unreported():
    return True


def by_configuration():
    return "configured"


class tc_report(Testcase):
    @processors.pre(reported, unreported, by_configuration)
    @test
    def test_a(self):
        pass
