"""The interrupt sweep's script of gotos and blocking.

Run with max_failures=4, it takes each of the engine's ways past a section:
a goto to "cleanup" (the testcase's remaining sections blocked, its cleanup
run), a goto to "next_tc" (the rest of the testcase, cleanup included,
blocked), a failed setup (the testcase's tests blocked, its cleanup run), a
failed must-pass section (a goto to the common cleanup) in the fourth
failed testcase (the maximum failures reached), a testcase blocked by that
goto, and a goto to "exit" in the common cleanup, which ends the run
Aborted at the next subsection.  Run with common_setup_fails=True, its
common setup fails and every testcase is blocked.

`returned`, `told`, `CONTEXTS` and `MAY_FOLLOW` as in int_reference.py.
"""
import logging
import re

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import TestSection, cleanup, setup, subsection, test
from korvel.trelvo.signals import TrelvoFailedSignal, TrelvoPassedSignal
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)
returned = []
told = {}
parameters = {"common_setup_fails": False}

CONTEXTS = {"Lease": "Lease.__enter__ first", "Guard": "Guard.__enter__ tc_next"}
MAY_FOLLOW = re.compile(r"(Lease\.__exit__|Guard\.__exit__|note) \w+$|lease returned$|guard off$|noted \w+$")


class MustPass(TestSection):
    must_pass = True


class Lease(BaseContextProcessor):
    def __enter__(self):
        log.info("lease taken")
        returned.append("Lease.__enter__ first")

    def __exit__(self, exc_type, exc_value, traceback):
        told["Lease"] = exc_type
        log.info("lease returned")
        returned.append("Lease.__exit__ first")


class Guard(BaseContextProcessor):
    def __enter__(self):
        log.info("guard on")
        returned.append("Guard.__enter__ tc_next")

    def __exit__(self, exc_type, exc_value, traceback):
        told["Guard"] = exc_type
        log.info("guard off")
        returned.append("Guard.__exit__ tc_next")


def note(section):
    log.info("noted %s", section.uid)
    returned.append("note " + section.uid)


class common_setup(CommonSetup):
    @subsection
    def connect(self, common_setup_fails):
        log.info("connecting")
        if common_setup_fails:
            raise TrelvoFailedSignal("the lab is down")
        returned.append("common_setup.connect connect")


class tc_goto_cleanup(Testcase):
    @setup
    def prepare(self):
        returned.append("tc_goto_cleanup.prepare prepare")

    @processors(Lease, post=[note])
    @test
    def first(self):
        log.info("link down")
        raise TrelvoFailedSignal("link down", goto=["cleanup"])

    @test
    def second(self):
        returned.append("tc_goto_cleanup.second second")

    @cleanup
    def tidy(self):
        log.info("tidied")
        returned.append("tc_goto_cleanup.tidy tidy")


@processors(Guard)
class tc_next(Testcase):
    @test
    def first(self):
        raise TrelvoFailedSignal("no route", goto=["next_tc"])

    @test
    def second(self):
        returned.append("tc_next.second second")

    @cleanup
    def tidy(self):
        returned.append("tc_next.tidy tidy")


class tc_setup_fails(Testcase):
    @setup
    def prepare(self):
        raise AssertionError("no configuration")

    @test
    def check(self):
        returned.append("tc_setup_fails.check check")

    @cleanup
    def tidy(self):
        returned.append("tc_setup_fails.tidy tidy")


class tc_must(Testcase):
    @test
    def sanity(self):
        returned.append("tc_must.sanity sanity")

    @test(class_=MustPass)
    def vital(self):
        raise TrelvoFailedSignal("the vital check failed")

    @test
    def later(self):
        returned.append("tc_must.later later")


class tc_after(Testcase):
    @test
    def check(self):
        returned.append("tc_after.check check")


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        log.info("disconnected")
        returned.append("common_cleanup.disconnect disconnect")

    @subsection
    def farewell(self):
        raise TrelvoPassedSignal("all said", goto=["exit"])

    @subsection
    def never(self):
        returned.append("common_cleanup.never never")
