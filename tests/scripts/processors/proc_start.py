"""Pre-processors and context enter parts: skips, signals, failures and
processors that decline their section."""

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.exceptions import InapplicableSection
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

ran = []


def returns_false():
    return False


def returns_pair():
    return False, "not today"


def returns_list():
    return [False, "a list does not skip"]


def own_signal(processor):
    processor.passx("processor only")


def section_signal():
    raise TrelvoFailedSignal("the section fails")


def asserts():
    assert 1 == 2, "pre-condition"


def raises():
    raise ValueError("broken pre-processor")


class Declines(BaseContextProcessor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        raise InapplicableSection()


class Enters(BaseContextProcessor):
    def __enter__(self):
        ran.append(self.uid)


class SkipsOnEnter(BaseContextProcessor):
    def __enter__(self):
        return False


class tc_start(Testcase):
    @processors.pre(returns_false)
    @test
    def test_false(self):
        ran.append("test_false")

    @processors.pre(returns_pair)
    @test
    def test_pair(self):
        ran.append("test_pair")

    @processors.pre(returns_list)
    @test
    def test_list(self):
        ran.append("test_list")

    @processors.pre(own_signal)
    @test
    def test_own_signal(self):
        ran.append("test_own_signal")

    @processors.pre(section_signal)
    @test
    def test_section_signal(self):
        ran.append("test_section_signal")

    @processors.pre(asserts)
    @test
    def test_asserts(self):
        ran.append("test_asserts")

    @processors.pre(raises)
    @test
    def test_raises(self):
        ran.append("test_raises")

    @processors(Enters, Declines, Enters, SkipsOnEnter)
    @test
    def test_contexts(self):
        ran.append("test_contexts")
