"""The reference script of the interrupt sweep: every kind of item and
processor once, with a report of its own of what ran to the end.

`returned` gets an entry from every section, and from every processor part,
whose body got to its last statement: an append that is the last thing the
body does, so that nothing a ctrl+c could land on lies between it and the
return.  An entry starts with the qualified name of the function that
appends it (a generator's with "on" for its enter part and "off" for its
exit part) and ends with the uid of the section it ran for.

`told` gets, as the first statement of every context processor's exit part
(a plain store, which nothing can cut short), what that exit part was told:
the exception type, the exception, or None.  `CONTEXTS` names each of them
with the entry of its enter part, and `MAY_FOLLOW` the entries and log
lines of what may still run once a ctrl+c or an exit ended the run: the
exit parts and the post-processors of what was running.
"""
import logging
import re

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)
returned = []
told = {}

CONTEXTS = {"Timer": "Timer.__enter__ prepare", "capture": "capture on check"}
MAY_FOLLOW = re.compile(r"(Timer\.__exit__|capture off|collect|audit) \w+$|timer off$|captured \w+$"
                        r"|collected after \w+$|audited \w+$")


def check_ready(section):
    log.info("ready for %s", section.uid)
    returned.append("check_ready prepare")


@processors.report
def audit(section):
    log.info("audited %s", section.uid)
    returned.append("audit prepare")


def collect(section):
    log.info("collected after %s", section.uid)
    returned.append("collect prepare")


class Timer(BaseContextProcessor):
    def __enter__(self):
        log.info("timer on")
        returned.append("Timer.__enter__ prepare")

    def __exit__(self, exc_type, exc_value, traceback):
        told["Timer"] = exc_type
        log.info("timer off")
        returned.append("Timer.__exit__ prepare")


def capture(section):
    log.info("capturing %s", section.uid)
    returned.append("capture on check")
    try:
        yield
    except BaseException as leaving:
        told["capture"] = leaving
        raise
    told["capture"] = None
    log.info("captured %s", section.uid)
    returned.append("capture off check")


class common_setup(CommonSetup):
    @subsection
    def connect(self):
        log.info("connected")
        returned.append("common_setup.connect connect")


class tc_one(Testcase):
    @processors(Timer, pre=[check_ready], post=[collect, audit])
    @setup
    def prepare(self):
        log.info("prepared")
        returned.append("tc_one.prepare prepare")

    @processors(processors.context(capture))
    @test
    def check(self):
        log.warning("a warning of the check")
        returned.append("tc_one.check check")

    @test.loop(uids=["port_a", "port_b"], port=["port_a", "port_b"])
    def ports(self, port):
        log.info("port %s", port)
        returned.append("tc_one.ports " + port)

    @cleanup
    def tidy(self):
        returned.append("tc_one.tidy tidy")


class tc_two(Testcase):
    @setup
    def setup_two(self):
        returned.append("tc_two.setup_two setup_two")

    @test
    def check_two(self):
        returned.append("tc_two.check_two check_two")

    @cleanup
    def tidy_two(self):
        returned.append("tc_two.tidy_two tidy_two")


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        log.info("disconnected")
        returned.append("common_cleanup.disconnect disconnect")
