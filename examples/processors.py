"""Processors around sections: run with

    python3 -m korvel.trelvo examples/processors.py

Every kind appears once: a global pre-processor for the whole script, pre-
and post-processors, an exception processor, a context processor written
as a class and one written as a generator, the skip decorators, and a
context processor that declines the sections it does not apply to.
"""

import logging
import sys

from korvel.results import Passx
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.processors.filters import TestcaseProcessor
from korvel.trelvo.processors.skips import skip, skipIf, skipUnless
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)

parameters = {"device": "router-1", "firmware": "2.4"}


@processors.report
def check_lab_reachable(section):
    """Runs before every section of the script, and is reported."""
    log.info("lab reachable for %s", section.uid)


def check_firmware(firmware):
    """A pre-processor that gets the script's parameter `firmware` by name."""
    if firmware < "2.0":
        return False, "firmware %s is too old" % firmware


def collect_counters(device):
    """A post-processor: a section signal raised here decides the section."""
    log.info("counters of %s collected", device)


def explain_failure(section, exc_type, exc_value, exc_traceback):
    """An exception processor: four positional parameters, so it gets the
    section and the exception positionally; True would suppress it."""
    log.info("%s raised %s: %s", section.uid, exc_type.__name__, exc_value)


class Timer(BaseContextProcessor):
    """A context processor: its enter part runs before the section, its exit
    part after it (or when it raised)."""

    def __enter__(self):
        log.info("timer started for %s", self.section.uid)

    def __exit__(self, exc_type, exc_value, traceback):
        log.info("timer stopped for %s", self.section.uid)


def capture_logs(section):
    """A generator context processor: up to the yield before the section,
    the rest after it."""
    log.info("capturing logs of %s", section.uid)
    yield
    log.info("stopped capturing logs of %s", section.uid)


class OnlyTestcases(TestcaseProcessor):
    """Declines every section that is not a testcase."""

    def __enter__(self):
        log.info("entering testcase %s", self.section.uid)


global_processors = {"pre": [check_lab_reachable]}


class common_setup(CommonSetup):
    @subsection
    def connect(self, device):
        log.info("connected to %s", device)


@processors(OnlyTestcases)
class Interfaces(Testcase):
    @processors(Timer, pre=[check_firmware], post=[collect_counters])
    @setup
    def prepare(self):
        pass

    @processors(processors.context(capture_logs))
    @test
    def link_up(self, device):
        log.info("link of %s is up", device)

    @processors(exception=[explain_failure])
    @test
    def known_issue(self):
        # The exception processor sees it; the section ends Errored.
        raise ValueError("counter wrapped")

    @skip("not supported on this platform")
    @test
    def jumbo_frames(self):
        pass

    @skipIf(sys.platform == "win32", "needs a POSIX host")
    @test
    def posix_only(self):
        pass

    @skipUnless(False, "the lab has no second router")
    @test
    def redundancy(self):
        pass

    @test
    def release_notes(self):
        return Passx

    @cleanup
    def tidy(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self, device):
        log.info("disconnected from %s", device)
