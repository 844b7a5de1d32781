"""What a testcase's result counts: every section that ran, also those that
passed without anyone assigning them a result."""

from korvel.trelvo.sections import setup, test
from korvel.trelvo.signals import TrelvoSkippedSignal
from korvel.trelvo.testcase import Testcase


class tc_setup_skipped(Testcase):
    @setup
    def setup(self):
        raise TrelvoSkippedSignal("nothing to set up")

    @test
    def test_a(self):
        pass


class tc_three(Testcase):
    @test
    def test_a(self):
        pass

    @test
    def test_b(self):
        pass

    @test
    def test_c(self):
        pass


class tc_only_skipped(Testcase):
    @test
    def test_skipped(self):
        raise TrelvoSkippedSignal("not today")
