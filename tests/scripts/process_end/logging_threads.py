"""A section that starts daemon threads which log warnings without end,
then waits for ever itself, from the moment their records come through."""
import logging
import threading
import time

import __main__
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("worker")
# A record has passed every handler of the root logger once its logging
# call returns.
logged = threading.Event()


def keep_logging(number):
    while True:
        log.warning("worker %d is still here", number)
        logged.set()
        time.sleep(0.0002)


class tc_logging(Testcase):
    @test
    def works_on(self):
        for number in range(4):
            threading.Thread(target=keep_logging, args=(number,), daemon=True).start()
        logged.wait(120)
        __main__.inside.set()
        while True:
            time.sleep(0.0005)
