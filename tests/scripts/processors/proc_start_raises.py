"""Context processors that entered before a start phase that raises: the
skip reason of the pre-processor after them has no text form, or that
pre-processor raises a keyboard interrupt or SystemExit (script parameter
`raiser`). Each testcase has other exit parts: plain ones, one that fails,
one that raises a keyboard interrupt."""

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

parameters = {"raiser": "bad_reason"}
calls = []


class Resource(BaseContextProcessor):
    def __enter__(self):
        calls.append(("enter", self.uid))

    def __exit__(self, exc_type, exc_value, exc_traceback):
        own_traceback = exc_value is not None and exc_traceback is exc_value.__traceback__
        calls.append(("exit", self.uid, exc_type, exc_value, own_traceback))


@processors.context
def session(section):
    calls.append(("enter", "session"))
    try:
        yield
    except BaseException as error:
        calls.append(("exit", "session", type(error)))
        raise
    calls.append(("exit", "session", None))


@processors.report
class BrokenExit(BaseContextProcessor):
    def __exit__(self, *exc):
        raise RuntimeError("release failed")


class InterruptingExit(BaseContextProcessor):
    def __exit__(self, *exc):
        calls.append(("exit", self.uid, "interrupts"))
        raise KeyboardInterrupt


class NoText:
    def __str__(self):
        raise ValueError("no text form")

    __repr__ = __str__


def failing_start(raiser):
    if raiser == "bad_reason":
        return False, NoText()
    raise {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[raiser]()


class tc_plain(Testcase):
    @processors(Resource, session, pre=[failing_start])
    @test
    def test_a(self):
        calls.append(("ran", "test_a"))

    @test
    def test_b(self):
        calls.append(("ran", "test_b"))


class tc_broken(Testcase):
    @processors(BrokenExit, Resource, pre=[failing_start])
    @test
    def test_a(self):
        calls.append(("ran", "test_a"))


class tc_interrupting(Testcase):
    @processors(InterruptingExit, Resource, pre=[failing_start])
    @test
    def test_a(self):
        calls.append(("ran", "test_a"))

    @test
    def test_b(self):
        calls.append(("ran", "test_b"))
