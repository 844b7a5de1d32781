"""A testcase that logs the phrase from deep recursion, at each depth from
the recursion limit upwards, with no mail server to send the notification
to.  At some depths the pause writes its file and then logging one of its
own lines meets the recursion limit, so that the logging call raises.
After each try the pause file must be gone.  Prints one JSON line: the
outcome of each try ("logged", "RecursionError" or "too deep") and the
tries that left the pause file."""

import json
import logging
import os
import socket
import sys

from korvel import configuration
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

PAUSE_FILE = "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % os.getpid()


def down(depth):
    if depth:
        return down(depth - 1)
    try:
        logging.getLogger("deep").info("link went down")
        return "logged"
    except RecursionError:
        return "RecursionError"


class tc_deep(Testcase):
    @test
    def body(self):
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            configuration.set("email.smtp.host", "127.0.0.1")
            configuration.set("email.smtp.port", closed.getsockname()[1])
        here, frame = 0, sys._getframe()
        while frame:
            here, frame = here + 1, frame.f_back
        outcomes, left = {}, []
        for spare in range(1, 100):
            try:
                outcome = down(sys.getrecursionlimit() - here - spare)
            except RecursionError:
                outcome = "too deep"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if os.path.lexists(PAUSE_FILE):
                left.append(spare)
                os.remove(PAUSE_FILE)
        print(json.dumps({"outcomes": outcomes, "left": left}), flush=True)
