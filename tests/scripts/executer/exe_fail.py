"""One testcase that fails."""

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_one(Testcase):
    @test
    def test_a(self):
        assert 1 + 1 == 3
