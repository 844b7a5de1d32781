"""Generator context processors of every shape a script writes, around
sections that pass, raise or are kept from running."""

from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

calls = []


@processors.context
def plain():
    calls.append("plain entered")
    yield
    calls.append("plain left")


@processors.context
def naming(section, device):
    calls.append(("entered", section.uid, device))
    yield
    calls.append(("left", section.uid))


@processors.context
def handling(section):
    try:
        yield
    except ZeroDivisionError as error:
        calls.append(("handled", section.uid, str(error)))


@processors.context
def positional_only(device, /):
    yield


@processors.context
def twice():
    yield
    yield


@processors.context
def never():
    return
    yield


@processors.context
def broken():
    raise OSError("no device")
    yield


@processors.context
def skipping():
    yield False, "not today"


@processors.report
@processors.context
def reported(device):
    yield "up on %s" % device


class tc_generators(Testcase):
    @processors(plain)
    @test
    def test_plain(self):
        calls.append("plain section")

    @processors(naming, plain)
    @test
    def test_naming(self):
        pass

    @processors(handling)
    @test
    def test_handled(self):
        raise ZeroDivisionError("handled by the generator")

    @processors(handling)
    @test
    def test_not_handled(self):
        raise KeyError("not handled")

    @processors(positional_only)
    @test
    def test_positional_only(self):
        calls.append("ran positional_only")

    @processors(twice)
    @test
    def test_twice(self):
        pass

    @processors(never)
    @test
    def test_never(self):
        calls.append("ran never")

    @processors(broken)
    @test
    def test_broken(self):
        calls.append("ran broken")

    @processors(skipping)
    @test
    def test_skipped(self):
        calls.append("ran skipped")

    @processors(reported)
    @test
    def test_reported(self):
        pass
