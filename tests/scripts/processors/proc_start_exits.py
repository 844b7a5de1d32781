"""Context processors around sections that the start phase keeps from
running: a skip, a failing pre-processor, an enter part that skips or
raises, and exit parts that fail."""

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.skips import skip
from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.testcase import Testcase

calls = []


class Capture(BaseContextProcessor):
    def __enter__(self):
        calls.append(("enter", self.section.uid, self.uid))

    def __exit__(self, exc_type, exc_value, exc_traceback):
        calls.append(("exit", self.section.uid, self.uid, exc_type))


@processors.context
def traffic(section):
    calls.append(("traffic started", section.uid))
    yield
    calls.append(("traffic stopped", section.uid))


global_processors = {"context": [Capture, traffic]}


class SkipsOnEnter(BaseContextProcessor):
    def __enter__(self):
        return False, "no device"

    def __exit__(self, *exc):
        calls.append(("exit", self.section.uid, self.uid))


class RaisesOnEnter(BaseContextProcessor):
    def __enter__(self):
        raise ConnectionError("device unreachable")

    def __exit__(self, *exc):
        calls.append(("exit", self.section.uid, self.uid))


@processors.report
class RaisesOnExit(BaseContextProcessor):
    def __exit__(self, *exc):
        raise RuntimeError("capture lost")


@processors.report
class SignalsOnExit(BaseContextProcessor):
    def __exit__(self, *exc):
        raise TrelvoFailedSignal("capture incomplete")


def broken():
    return 1 / 0


def not_ready():
    return False, "not ready"


class tc_start_exits(Testcase):
    @skip("not today")
    @test
    def test_skipped(self):
        calls.append(("ran", "test_skipped"))

    @processors.pre(broken)
    @test
    def test_broken_pre(self):
        calls.append(("ran", "test_broken_pre"))

    @processors(SkipsOnEnter)
    @test
    def test_enter_skips(self):
        calls.append(("ran", "test_enter_skips"))

    @processors(RaisesOnEnter)
    @test
    def test_enter_raises(self):
        calls.append(("ran", "test_enter_raises"))

    @processors(RaisesOnExit, SignalsOnExit, pre=[not_ready])
    @test
    def test_exits_fail(self):
        calls.append(("ran", "test_exits_fail"))

    @test
    def test_runs(self):
        calls.append(("ran", "test_runs"))
