"""A section that returns an object whose `__del__`, once the engine drops
it, works on for ever, calling into the interpreter all the while."""
import __main__
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class Working:
    def __del__(self):
        __main__.inside.set()
        while True:
            sum(range(1000))


class tc_result(Testcase):
    @test
    def returns(self):
        return Working()
