"""Nesting of the executer's runs: each section logs what the stack holds."""

import logging
import types

from korvel.results import Passed, Passx
from korvel.trelvo import executer
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.signals import TerminateStepSignal
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("exe_flow")


def note():
    stack = executer.stack
    log.info("stack %s %s", stack.uids, [cls.__name__ for cls in stack.types])


class common_setup(CommonSetup):
    @subsection
    def connect(self):
        note()


class tc_one(Testcase):
    @test
    def test_a(self):
        note()

    @test
    def test_b(self, steps):
        note()
        steps.details.append(types.SimpleNamespace(index=1, name="ping", result=Passed))


class tc_two(Testcase):
    @test
    def test_known_issue(self):
        return Passx.clone(reason="known issue")

    @test
    def test_number(self):
        return 42

    @test
    def test_terminated(self, steps):
        steps.result = Passx
        raise TerminateStepSignal()


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        note()
