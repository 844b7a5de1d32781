"""What ends the run (script parameter `leave`: "sys.exit", "KeyboardInterrupt",
"GeneratorExit" or "Leave", a BaseException of the script's own) raised from one
place of a section's processing (parameter `where`: "body", "pre", "exception",
"post", "exit_part", "generator_exit_part" or, for the testcase,
"testcase_exit_part"), after the section's body returned or raised a ValueError
(parameter `body`: "returns" or "fails").

Every processor records in `ran` that it ran, every exit part in `told` what
it was told, and the testcase's post-processor in `handled` the exception
being handled while it runs. The last exit part of the section and of the
testcase return True, as one that would suppress what is leaving. The
testcase's first exit part ends the run again, once it was told something,
by sys.exit(4) when `again` is "exit", or by raising what it was told when
`again` is "raise"."""

import sys

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.filters import TestcaseProcessor
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

parameters = {"leave": "sys.exit", "where": "body", "body": "returns", "again": None}
ran = []
told = {}
handled = {}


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


def exit_part(name, exc_type, parameters):
    ran.append(name)
    told[name] = exc_type
    leave_here(name, parameters["where"], parameters["leave"])


class Transaction(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        exit_part("exit_part", exc_type, self.parameters)


@processors.context
def generator_transaction(where, leave):
    try:
        yield
    except BaseException as error:
        exit_part("generator_exit_part", type(error), {"where": where, "leave": leave})
        raise
    exit_part("generator_exit_part", None, {"where": where, "leave": leave})


class LastOne(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        exit_part("last_exit_part", exc_type, self.parameters)
        return True


class WholeTestcase(TestcaseProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        exit_part("testcase_exit_part", exc_type, self.parameters)
        if exc_value is not None and self.parameters["again"] == "exit":
            sys.exit(4)
        if exc_value is not None and self.parameters["again"] == "raise":
            raise exc_value


class WholeTestcaseLast(TestcaseProcessor):
    def __exit__(self, exc_type, exc_value, tb):
        exit_part("testcase_last_exit_part", exc_type, self.parameters)
        return True


def pre(where, leave):
    ran.append("pre")
    leave_here("pre", where, leave)


def exception(where, leave):
    ran.append("exception")
    leave_here("exception", where, leave)


def post(where, leave):
    ran.append("post")
    leave_here("post", where, leave)


def testcase_post():
    ran.append("testcase_post")
    handled["testcase_post"] = type(sys.exc_info()[1])


@processors(WholeTestcase, WholeTestcaseLast, post=[testcase_post])
class tc_leaves(Testcase):
    @test
    def test_before(self):
        ran.append("test_before")

    @processors(Transaction, generator_transaction, LastOne, pre=[pre], exception=[exception], post=[post])
    @test
    def test_leaves(self, where, leave, body):
        ran.append("test_leaves")
        leave_here("body", where, leave)
        if body == "fails":
            raise ValueError("the body fails")

    @test
    def test_never(self):
        ran.append("test_never")


class tc_after(Testcase):
    @test
    def test_c(self):
        ran.append("test_c")
