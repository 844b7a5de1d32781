"""A reported context processor whose enter part is interrupted (the script
parameter `error` names how); it records how its report context closes."""

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

parameters = {"error": "KeyboardInterrupt"}
closed = []


@processors.report
class SlowCheck(BaseContextProcessor):
    def __enter__(self):
        raise {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[self.parameters["error"]]()

    def stop_report(self, *exc_info):
        closed.append(exc_info)
        super().stop_report(*exc_info)


class tc_interrupted(Testcase):
    @processors(SlowCheck)
    @test
    def test_a(self):
        pass
