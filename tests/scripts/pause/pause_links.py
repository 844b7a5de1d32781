"""A testcase that logs the phrase the pause tests match, between two
local variables: a pause shows the first, and the second once it resumes;
then whether the first still holds what it held before the pause."""

import logging

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("pause_links")


class tc_links(Testcase):
    @test
    def verify_state(self):
        peer = "r1"
        log.info("link to the peer %s went down", peer)
        after = "resumed"
        log.info("after pause: %s", after)
        log.info("peer kept: %s", peer == "r1")

    @test
    def verify_counters(self):
        log.info("counters of %s checked", "r1")
