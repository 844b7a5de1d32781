"""A testcase that leaves daemon threads logging as the process ends.  Each
record asks logging for its logger, which takes logging's module lock, as
library code that calls getLogger per call does; a thread that the
interpreter ends at exit may hold that lock for good."""

import logging
import threading
import time

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


def chatter():
    while True:
        logging.getLogger("chatter").info("chatter")


class tc(Testcase):
    @test
    def body(self):
        for _ in range(4):
            threading.Thread(target=chatter, daemon=True).start()
        time.sleep(0.2)
