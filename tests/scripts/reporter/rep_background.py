"""A section that hands work to another thread, which logs."""

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_background(Testcase):
    @test
    def start_background(self, background):
        background()
