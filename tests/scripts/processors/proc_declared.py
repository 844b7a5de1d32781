"""Processors declared every way a script can: for the whole script, on
testcase classes and their methods, on a common section, inherited and
added to."""

from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase


def global_pre():
    pass


def global_exception(exc_type):
    pass


def check_link():
    pass


def own_exception(exc_type):
    pass


def testcase_exception(exc_type):
    pass


def base_post():
    pass


def extra_post():
    pass


@ProcessorDecorator.context
def capture():
    yield


global_processors = {"pre": [global_pre], "exception": [global_exception]}


class common_setup(CommonSetup):
    @ProcessorDecorator.pre(check_link)
    @subsection
    def connect(self):
        pass


@ProcessorDecorator(capture, post=[base_post], exception=[testcase_exception])
class tc_one(Testcase):
    @ProcessorDecorator(pre=[check_link], exception=[own_exception])
    @test
    def test_declared(self):
        pass

    @test
    def test_plain(self):
        pass


class tc_two(tc_one):
    pass


ProcessorDecorator.add(tc_two, post=[extra_post])
