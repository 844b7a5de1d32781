"""Testcases that end in every way that matters to the failure count."""

from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.signals import TrelvoBlockedSignal
from korvel.trelvo.testcase import Testcase


class tc_passed(Testcase):
    @test
    def test_a(self):
        pass


class tc_blocked(Testcase):
    @test
    def test_b(self):
        raise TrelvoBlockedSignal("not today")


class tc_failed(Testcase):
    @test
    def test_c(self):
        assert 1 == 2


class tc_errored(Testcase):
    @test
    def test_d(self):
        raise ValueError("broken")


class tc_last(Testcase):
    @test
    def test_e(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
