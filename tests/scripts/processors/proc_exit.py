"""Exit parts, exception processors, post-processors and generator context
processors around sections that pass or raise."""

from korvel.results import Passx
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.signals import TrelvoPassxSignal
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

calls = []


class Suppresses(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, traceback):
        calls.append(("suppresses", self.uid, exc_type))
        return True


class ReturnsOne(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, traceback):
        calls.append(("returns_one", self.uid, exc_type))
        return 1


class First(BaseContextProcessor):
    def __enter__(self):
        calls.append(("enter", "First"))

    def __exit__(self, *exc):
        calls.append(("exit", "First"))


class Second(BaseContextProcessor):
    def __enter__(self):
        calls.append(("enter", "Second"))

    def __exit__(self, *exc):
        calls.append(("exit", "Second"))


def asserting_handler(section, exc_type, exc_value, exc_traceback):
    assert exc_type is None, "not expected"


def named_handler(exc_type, exc_value, section):
    calls.append(("named", exc_type.__name__, str(exc_value), section.uid))


def post_passx():
    raise TrelvoPassxSignal("known issue")


def around(section, steps):
    calls.append(("before", section.uid))
    try:
        yield
    except KeyError:
        calls.append(("caught", section.uid))
    else:
        calls.append(("after", section.uid))


class tc_exit(Testcase):
    @processors(Suppresses)
    @test
    def test_suppressed(self):
        raise ValueError("suppressed")

    @processors(ReturnsOne)
    @test
    def test_not_suppressed(self):
        raise ValueError("not suppressed")

    @processors(First, Second)
    @test
    def test_order(self):
        calls.append(("section",))

    @processors(exception=[asserting_handler, named_handler])
    @test
    def test_exception_processors(self):
        raise KeyError("boom")

    @processors(post=[post_passx])
    @test
    def test_post(self):
        pass

    @processors(processors.context(around))
    @test
    def test_generator_passes(self):
        pass

    @processors(processors.context(around))
    @test
    def test_generator_catches(self):
        raise KeyError("handled by the generator")

    @test
    def test_returns_result(self):
        return Passx
