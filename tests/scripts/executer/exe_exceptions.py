"""Sections that raise: an assertion, an error, a result signal, and one
whose message no UTF-8 conversion accepts."""

from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.testcase import Testcase


def compare(expected, got):
    assert expected == got, "expected %s, got %s" % (expected, got)


class tc_one(Testcase):
    @test
    def test_assert(self):
        compare(1, 2)

    @test
    def test_error(self):
        int("forty-two")

    @test
    def test_signal(self):
        raise TrelvoFailedSignal("told to fail")

    @test
    def test_undecodable(self):
        raise OSError("cannot open \udcff.log")

    @test
    def test_after(self):
        pass
