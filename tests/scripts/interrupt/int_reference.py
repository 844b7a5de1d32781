"""The reference script of the interrupt sweep: every kind of item and
processor once, with a report of its own of what ran to the end.

`returned` gets the name of every section, and of every processor part,
whose body got to its last statement: an append that is the last thing the
body does, so that nothing a ctrl+c could land on lies between it and the
return.
"""
import logging

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)
returned = []


def check_ready(section):
    log.info("ready for %s", section.uid)
    returned.append("pre " + section.uid)


@processors.report
def audit(section):
    log.info("audited %s", section.uid)
    returned.append("audit " + section.uid)


def collect(section):
    log.info("collected after %s", section.uid)
    returned.append("post " + section.uid)


class Timer(BaseContextProcessor):
    def __enter__(self):
        log.info("timer on")
        returned.append("timer on")

    def __exit__(self, exc_type, exc_value, traceback):
        log.info("timer off")
        returned.append("timer off")


def capture(section):
    log.info("capturing %s", section.uid)
    returned.append("capture on")
    yield
    log.info("captured %s", section.uid)
    returned.append("capture off")


class common_setup(CommonSetup):
    @subsection
    def connect(self):
        log.info("connected")
        returned.append("connect")


class tc_one(Testcase):
    @processors(Timer, pre=[check_ready], post=[collect, audit])
    @setup
    def prepare(self):
        log.info("prepared")
        returned.append("prepare")

    @processors(processors.context(capture))
    @test
    def check(self):
        log.warning("a warning of the check")
        returned.append("check")

    @test.loop(uids=["port_a", "port_b"], port=["port_a", "port_b"])
    def ports(self, port):
        log.info("port %s", port)
        returned.append(port)

    @cleanup
    def tidy(self):
        returned.append("tidy")


class tc_two(Testcase):
    @setup
    def setup_two(self):
        returned.append("setup_two")

    @test
    def check_two(self):
        returned.append("check_two")

    @cleanup
    def tidy_two(self):
        returned.append("tidy_two")


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        log.info("disconnected")
        returned.append("disconnect")
