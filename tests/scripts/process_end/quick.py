"""One section that passes at once."""
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_quick(Testcase):
    @test
    def passes(self):
        pass
