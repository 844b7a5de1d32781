"""Items whose text form raises: the engine's lines about them must never
cost them their run, their result or the run its way on."""

from korvel.trelvo.commons import CommonCleanup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase


class Unnamed:
    def __str__(self):
        raise ValueError("no text form")


def no_children(container):
    raise ValueError("cannot list the sections")


class Tolerant(BaseContextProcessor):
    def __exit__(self, exc_type, exc_value, exc_traceback):
        return True


class tc_runs(Unnamed, Testcase):
    @test
    def test_a(self):
        pass


class tc_unlisted(Unnamed, Testcase):
    discoverer = staticmethod(no_children)


@ProcessorDecorator(Tolerant)
class tc_suppressed(Unnamed, Testcase):
    discoverer = staticmethod(no_children)


class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
