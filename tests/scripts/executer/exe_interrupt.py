"""A section interrupted from the keyboard."""

from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.sections import cleanup, subsection, test
from korvel.trelvo.testcase import Testcase


class tc_one(Testcase):
    @test
    def test_a(self):
        raise KeyboardInterrupt

    @test
    def test_b(self):
        pass

    @cleanup
    def tc_one_cleanup(self):
        pass


class tc_two(Testcase):
    @test
    def test_c(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
