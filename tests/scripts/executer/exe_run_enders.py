"""What ends the run (script parameter `leave`: "sys.exit", "KeyboardInterrupt",
"GeneratorExit" or "Leave", a BaseException of the script's own) raised from one
place of a section's processing (parameter `where`: "body", "pre", "post",
"exit_part", "generator_exit_part" or, for the testcase, "testcase_exit_part").
The context processors record what their exit parts are told."""

import sys

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.filters import TestcaseProcessor
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

parameters = {"leave": "sys.exit", "where": "body"}
ran = []
told = {}


class Leave(BaseException):
    pass


def leave_here(place, where, leave):
    if place != where:
        return
    if leave == "sys.exit":
        sys.exit(3)
    if leave == "KeyboardInterrupt":
        raise KeyboardInterrupt
    if leave == "GeneratorExit":
        raise GeneratorExit
    raise Leave("leaves the run")


class Transaction(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        told["exit_part"] = exc_type
        leave_here("exit_part", self.parameters["where"], self.parameters["leave"])


@processors.context
def generator_transaction(where, leave):
    try:
        yield
    except BaseException as error:
        told["generator_exit_part"] = type(error)
        raise
    else:
        told["generator_exit_part"] = None
    leave_here("generator_exit_part", where, leave)


class WholeTestcase(TestcaseProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        told["testcase_exit_part"] = exc_type
        leave_here("testcase_exit_part", self.parameters["where"], self.parameters["leave"])


def pre(where, leave):
    leave_here("pre", where, leave)


def post(where, leave):
    ran.append("post")
    leave_here("post", where, leave)


@processors(WholeTestcase)
class tc_leaves(Testcase):
    @test
    def test_before(self):
        ran.append("test_before")

    @processors(Transaction, generator_transaction, pre=[pre], post=[post])
    @test
    def test_leaves(self, where, leave):
        ran.append("test_leaves")
        leave_here("body", where, leave)

    @test
    def test_never(self):
        ran.append("test_never")


class tc_after(Testcase):
    @test
    def test_c(self):
        ran.append("test_c")
