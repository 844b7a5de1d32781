"""A small test script that passes.

Run it with:  python3 -m korvel.trelvo examples/passing_script.py
"""
import logging

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.parameters import parametrize
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)

# Script-wide parameters: every section can ask for them by argument name.
parameters = {"hosts": ["alpha", "beta", "gamma"]}


@parametrize
def inventory(section):
    """Computed anew for every section that asks for it."""
    return {"asked_by": str(section.uid)}


class common_setup(CommonSetup):
    @subsection
    def check_hosts(self, hosts):
        assert hosts, "no hosts to test"

    @subsection
    def connect(self, hosts):
        # The common setup's parent is the script: a value written into the
        # script's parameters reaches every section that runs after it.
        self.parent.parameters["connected"] = list(hosts)


class ReachHosts(Testcase):
    """Every host answers."""

    @setup
    def prepare(self, connected):
        log.info("testing %d hosts", len(connected))

    @test.loop(host=["alpha", "beta", "gamma"])
    def ping(self, host, connected):
        assert host in connected

    @test
    def report(self, inventory):
        log.info("inventory %s", inventory)

    @cleanup
    def tidy(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
