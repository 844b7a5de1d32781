"""A test spoils the stream that a root log handler writes to."""

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_closes(Testcase):
    @test
    def close_the_stream(self, spoil):
        spoil()


class tc_after(Testcase):
    @test
    def runs(self):
        pass
