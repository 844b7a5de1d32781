"""A script whose results tree and summary the reporter tests read.

The processors are stand-ins that carry only what reporters read of a
processor; they open their report contexts the way processors do.
"""

from korvel.results import Failed, Passx
from korvel.trelvo.base import TestItem
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.sections import cleanup, setup, subsection, test
from korvel.trelvo.testcase import Testcase


class StandInProcessor(TestItem):
    __context_type__ = "PreProcessor"
    processor_type = "Processor"


class StandInContextProcessor(TestItem):
    # Like a class-based context processor: no processor_type.
    __context_type__ = "PreContextProcessor"


class common_setup(CommonSetup):
    @subsection
    def rep_connect(self):
        pass


class rep_tc_one(Testcase):
    @setup
    def rep_prepare(self):
        pass

    @test
    def rep_check_a(self):
        assert 1 + 1 == 3, "arithmetic is off"

    @cleanup
    def rep_tidy(self):
        pass


class rep_tc_two(Testcase):
    @test
    def rep_known_issue(self, section):
        with StandInProcessor(uid="PreProcessor-1", name="rep_check", index=1, parent=section):
            pass
        with StandInContextProcessor(uid="PreContextProcessor-2", name="rep_guard", index=2,
                                     parent=section) as guard:
            guard.result = Failed.clone(reason="guard tripped")
        return Passx.clone(reason="known issue")


class common_cleanup(CommonCleanup):
    @subsection
    def rep_disconnect(self):
        pass
