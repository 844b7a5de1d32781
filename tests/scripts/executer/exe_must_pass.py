"""A must-pass test section whose outcome is the script argument `outcome`."""

from korvel.trelvo import signals
from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.sections import TestSection, cleanup, subsection, test
from korvel.trelvo.testcase import Testcase

SIGNALS = {
    "passx": signals.TrelvoPassxSignal,
    "skipped": signals.TrelvoSkippedSignal,
    "blocked": signals.TrelvoBlockedSignal,
    "failed": signals.TrelvoFailedSignal,
}


class MustPassSection(TestSection):
    must_pass = True


class tc_one(Testcase):
    @test(class_=MustPassSection)
    def test_a(self, outcome):
        if outcome in SIGNALS:
            raise SIGNALS[outcome]("as asked")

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
