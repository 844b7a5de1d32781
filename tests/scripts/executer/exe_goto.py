"""Every section may raise a result signal with a goto request.

The script argument `jumps` maps a section uid to (result, goto) for the
sections that raise.
"""

from korvel.trelvo import signals
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase

SIGNALS = {
    "passed": signals.TrelvoPassedSignal,
    "failed": signals.TrelvoFailedSignal,
}


def jump(section, jumps):
    if section.uid in jumps:
        result, goto = jumps[section.uid]
        raise SIGNALS[result]("jumping", goto=goto)


class common_setup(CommonSetup):
    @subsection
    def cs_one(self, section, jumps):
        jump(section, jumps)

    @subsection
    def cs_two(self):
        pass


class tc_one(Testcase):
    @setup
    def tc_one_setup(self):
        pass

    @test
    def test_a(self, section, jumps):
        jump(section, jumps)

    @test
    def test_b(self):
        pass

    @cleanup
    def tc_one_cleanup(self, section, jumps):
        jump(section, jumps)


class tc_two(Testcase):
    @test
    def test_c(self):
        pass

    @cleanup
    def tc_two_cleanup(self):
        pass


class common_cleanup(CommonCleanup):
    @subsection
    def cc_one(self, section, jumps):
        jump(section, jumps)

    @subsection
    def cc_two(self):
        pass
