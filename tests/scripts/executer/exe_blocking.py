"""Failing setups: the script arguments choose the outcome of each."""

from korvel.trelvo import signals
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

SIGNALS = {
    "passx": signals.TrelvoPassxSignal,
    "skipped": signals.TrelvoSkippedSignal,
    "failed": signals.TrelvoFailedSignal,
    "errored": signals.TrelvoErroredSignal,
}


def end(outcome):
    if outcome in SIGNALS:
        raise SIGNALS[outcome]("as asked")


class common_setup(CommonSetup):
    @subsection
    def connect(self, common_outcome="passed"):
        end(common_outcome)


class tc_one(Testcase):
    @setup
    def tc_one_setup(self, setup_outcome="passed"):
        end(setup_outcome)

    @test
    def test_a(self):
        pass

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
