"""Checks the link to the device.

A script run for a report client in the reporter tests.
"""

import logging

from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("rep_task")

parameters = {"device": "dut-1"}


class common_setup(CommonSetup):
    @subsection
    def connect(self, device):
        log.info("connecting to %s", device)


class tc_link(Testcase):
    description = "the link comes up"

    @test
    def test_ping(self):
        log.warning("ping took %d ms", 12)

    @test
    def test_with_a_long_name_step_of_the_loop_iteration_0007(self):
        log.error("link lost")
        assert False, "no link"
