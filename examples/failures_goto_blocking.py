"""A test script that shows failures, goto requests and blocking.

Run it with:  python3 -m korvel.trelvo examples/failures_goto_blocking.py
It exits with status 1, because some of its testcases do not pass.
"""
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.signals import TrelvoFailedSignal, TrelvoPassxSignal
from korvel.trelvo.testcase import Testcase


class common_setup(CommonSetup):
    @subsection
    def prepare(self):
        pass


class AssertionFailure(Testcase):
    """An assertion failure makes a test Failed; the next test still runs."""

    @test
    def wrong_answer(self):
        assert 6 * 7 == 41, "arithmetic is broken"

    @test
    def still_runs(self):
        pass


class UnexpectedError(Testcase):
    """Any other exception makes a test Errored."""

    @test
    def crashes(self):
        {}["missing"]


class GotoCleanup(Testcase):
    """A failed signal asks to go straight to the cleanup section; the test
    it passes over ends BLOCKED (SKIPPED after a passed signal)."""

    @test
    def give_up(self):
        raise TrelvoFailedSignal("device unreachable", goto=["cleanup"])

    @test
    def blocked_by_goto(self):
        pass

    @cleanup
    def tidy(self):
        pass


class BlockedBySetup(Testcase):
    """A failed setup blocks the tests; the cleanup still runs."""

    @setup
    def prepare(self):
        raise TrelvoFailedSignal("configuration rejected")

    @test
    def blocked(self):
        pass

    @cleanup
    def tidy(self):
        pass


class KnownIssue(Testcase):
    """A result given on purpose: passed, but with a known exception."""

    @test
    def flaky(self):
        raise TrelvoPassxSignal("known issue BUG-1")


class common_cleanup(CommonCleanup):
    @subsection
    def teardown(self):
        pass
