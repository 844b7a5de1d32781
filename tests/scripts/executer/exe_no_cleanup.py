"""Testcases without a cleanup section that ask for goto "cleanup"."""

from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.sections import cleanup, subsection, test
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.testcase import Testcase


class tc_plain(Testcase):
    @test
    def test_a(self):
        raise TrelvoFailedSignal("giving up", goto=["cleanup"])

    @test
    def test_b(self):
        pass


class tc_next(Testcase):
    @test
    def test_c(self):
        pass

    @cleanup
    def tc_next_cleanup(self):
        pass


class tc_must_pass(Testcase):
    must_pass = True

    @test
    def test_d(self):
        raise TrelvoFailedSignal("giving up", goto=["cleanup"])


class tc_last(Testcase):
    @test
    def test_e(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
