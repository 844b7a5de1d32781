"""Result signals whose reason has no text form: each must still give its result."""

from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.sections import cleanup, subsection, test
from korvel.trelvo.signals import (TrelvoFailedSignal, TrelvoPassxSignal, TrelvoSkippedSignal,
                                   TrelvoStepFailedSignal)
from korvel.trelvo.testcase import Testcase


class Unprintable:
    def __str__(self):
        raise ValueError("no text form")

    def __repr__(self):
        raise ValueError("no repr either")


class tc_one(Testcase):
    @test
    def test_failed(self):
        raise TrelvoFailedSignal(Unprintable())

    @test
    def test_after(self):
        pass

    @test
    def test_step(self):
        raise TrelvoStepFailedSignal(Unprintable())

    @test
    def test_goto(self):
        raise TrelvoSkippedSignal(Unprintable(), goto=["cleanup"])

    @test
    def test_skipped_by_goto(self):
        pass

    @cleanup
    def tidy(self):
        pass


class tc_two(Testcase):
    @test
    def test_passx_next(self):
        raise TrelvoPassxSignal(Unprintable(), goto=["next_tc"])


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
