"""The interrupt sweep's script of selection and skips.

Run with uids=selected and groups=["sanity"]: a testcase that the uids
leave out, one that the groups leave out, a section that the uids leave
out, a testcase skipped by its skip decorator, sections skipped by `skip`
and `skipIf`, one that `skipUnless` lets run, one skipped by its
pre-processor after its context processor entered (whose exit part then
runs), and one that skips itself with a signal.

`returned`, `told`, `CONTEXTS` and `MAY_FOLLOW` as in int_reference.py.
"""
import logging
import re

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.skips import skip, skipIf, skipUnless
from korvel.trelvo.sections import cleanup, subsection, test
from korvel.trelvo.signals import TrelvoSkippedSignal
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)
returned = []
told = {}

CONTEXTS = {"Guard": "Guard.__enter__ guarded"}
MAY_FOLLOW = re.compile(r"Guard\.__exit__ \w+$|guard off$")

LEFT_OUT = ("tc_unpicked", "unpicked")


def selected(*uids):
    """The run's uid selection: everything but what LEFT_OUT names."""
    return uids[-1] not in LEFT_OUT


def not_now(section):
    log.info("not now for %s", section.uid)
    return False, "not now"


class Guard(BaseContextProcessor):
    def __enter__(self):
        log.info("guard on")
        returned.append("Guard.__enter__ guarded")

    def __exit__(self, exc_type, exc_value, traceback):
        told["Guard"] = exc_type
        log.info("guard off")
        returned.append("Guard.__exit__ guarded")


class common_setup(CommonSetup):
    @subsection
    def connect(self):
        log.info("connected")
        returned.append("common_setup.connect connect")


class tc_picked(Testcase):
    groups = ["sanity"]

    @test
    def check(self):
        log.info("checked")
        returned.append("tc_picked.check check")

    @test
    def unpicked(self):
        returned.append("tc_picked.unpicked unpicked")

    @skip("not in this lab")
    @test
    def skipped(self):
        returned.append("tc_picked.skipped skipped")

    @skipIf(True, "the link is slow")
    @test
    def slow(self):
        returned.append("tc_picked.slow slow")

    @skipUnless(True, "no traffic generator")
    @test
    def traffic(self):
        log.info("traffic sent")
        returned.append("tc_picked.traffic traffic")

    @processors(Guard, pre=[not_now])
    @test
    def guarded(self):
        returned.append("tc_picked.guarded guarded")

    @test
    def skips_itself(self):
        raise TrelvoSkippedSignal("nothing to check")

    @cleanup
    def tidy(self):
        returned.append("tc_picked.tidy tidy")


class tc_unpicked(Testcase):
    groups = ["sanity"]

    @test
    def check(self):
        returned.append("tc_unpicked.check check")


class tc_regression(Testcase):
    groups = ["regression"]

    @test
    def check(self):
        returned.append("tc_regression.check check")


@skip("the whole testcase waits for a fix")
class tc_waits(Testcase):
    groups = ["sanity"]

    @test
    def check(self):
        returned.append("tc_waits.check check")


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        log.info("disconnected")
        returned.append("common_cleanup.disconnect disconnect")
