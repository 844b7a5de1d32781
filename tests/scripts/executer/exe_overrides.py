"""A testcase whose items go through every method of the executer that an
executer's subclass or instance may replace."""

from korvel.results import Passx
from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoPassxSignal
from korvel.trelvo.testcase import Testcase


class tc_one(Testcase):
    @test
    def test_a(self):
        pass

    @test
    def test_signal(self):
        raise TrelvoPassxSignal("signalled")

    @test
    def test_reason(self):
        return Passx.clone(reason="returned")
