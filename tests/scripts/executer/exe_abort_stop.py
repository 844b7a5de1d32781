"""A section that leaves the run (script parameter `leave`: "sys.exit" or
"KeyboardInterrupt"), and a stop phase after it that runs, fails, raises
or gives a pass (parameter `stop`: "runs", "errors", "raises", "passes")."""

import sys

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoPassedSignal
from korvel.trelvo.testcase import Testcase

parameters = {"leave": "sys.exit", "stop": "runs"}
ran = []
state = {}


class Switch(BaseContextProcessor):
    def post_context(self):
        # an error of the stop phase itself, not of one of its processors
        if state["stop"] == "raises":
            raise RuntimeError("cannot switch to the exit part")
        return super().post_context()


def after(stop):
    ran.append("after")
    if stop == "errors":
        raise ValueError("post-processor broke")
    if stop == "passes":
        raise TrelvoPassedSignal("all good after all")


class tc_leaves(Testcase):
    @test
    def test_before(self):
        ran.append("test_before")

    @processors(Switch, post=[after])
    @test
    def test_leaves(self, leave, stop):
        state["stop"] = stop
        if leave == "sys.exit":
            sys.exit(3)
        raise KeyboardInterrupt

    @test
    def test_never(self):
        ran.append("test_never")


class tc_after(Testcase):
    @test
    def test_c(self):
        ran.append("test_c")
