"""A keyboard interrupt or SystemExit raised by a processor of the phase the
script parameter `phase` names."""

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

parameters = {"phase": "start", "error": "KeyboardInterrupt"}
calls = []


def make(phase_name):
    def raise_it(phase, error):
        calls.append(phase_name)
        if phase == phase_name:
            raise {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[error]()
    raise_it.__name__ = phase_name
    return raise_it


start, exception, stop = make("start"), make("exception"), make("stop")


class tc_interrupt(Testcase):
    @processors(pre=[start], exception=[exception], post=[stop])
    @test
    def test_a(self, phase):
        calls.append("section")
        if phase == "exception":
            raise ValueError("so the exception phase runs")

    @test
    def test_b(self):
        calls.append("test_b")
