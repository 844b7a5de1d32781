"""Testcases in groups, for selection by uids and by groups."""

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase


class common_setup(CommonSetup):
    @subsection
    def connect(self):
        pass


class tc_sanity(Testcase):
    groups = ["sanity", "nightly"]

    @test
    def test_a(self):
        pass


class tc_regression(Testcase):
    groups = ["regression"]

    @test
    def test_b(self):
        pass


class tc_ungrouped(Testcase):
    @test
    def test_c(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
