"""A section that never ends, calling into the interpreter all the while."""
import time

import __main__
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_busy(Testcase):
    @test
    def works_on(self):
        __main__.inside.set()
        while True:
            time.sleep(0.0005)
