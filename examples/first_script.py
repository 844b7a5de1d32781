"""A first test script: the links of two lab routers.

Run it with:  python3 -m korvel.trelvo examples/first_script.py
"""
import logging

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)

# The script's parameters: a section gets one by naming it as an argument.
parameters = {"routers": ["r1", "r2"]}


class common_setup(CommonSetup):
    @subsection
    def connect(self, routers):
        # The common setup's parent is the script: a value put into the
        # script's parameters reaches every section that runs after it.
        self.parent.parameters["sessions"] = {router: "open" for router in routers}


class LinkCheck(Testcase):
    uid = "tc_links"
    groups = ["sanity"]

    @setup
    def prepare(self, sessions):
        log.info("%d sessions open", len(sessions))

    @test.loop(uids=["link_r1", "link_r2"], router=["r1", "r2"])
    def link_up(self, router, sessions):
        assert sessions[router] == "open", "no session to %s" % router

    @cleanup
    def tidy(self):
        log.info("links checked")


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self, sessions):
        sessions.clear()
