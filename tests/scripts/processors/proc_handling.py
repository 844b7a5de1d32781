"""Processors that run while the section's exception is on its way: they
see it as the exception being handled, as a `finally` clause would."""

import sys

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

seen = []


class Shared(TrelvoFailedSignal):
    """A signal whose result is the shared constant itself."""

    def __init__(self):
        pass


def raises_shared():
    raise Shared()


class Records(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, traceback):
        seen.append(("exit", sys.exc_info()[1]))


def records():
    seen.append(("post", sys.exc_info()[1]))
    try:
        raise KeyError("raised while the section's exception is handled")
    except KeyError as error:
        seen.append(("context", error.__context__))


class tc_handling(Testcase):
    @processors.pre(raises_shared)
    @test
    def test_shared_constant(self):
        pass

    @processors(Records)
    @test
    def test_exit_part(self):
        raise ValueError("seen by the exit part")

    @processors(post=[records])
    @test
    def test_post_during_exit(self):
        raise SystemExit(3)
