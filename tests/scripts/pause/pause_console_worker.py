"""A testcase that opens the pause console while a worker thread is inside
the emit of a root handler that logs from there, holding its lock.  In the
console, `release()` lets the worker log its note through the root
handlers; a statement that then logs needs the forwarder's lock."""

import logging
import threading

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("pause_console_worker")
# Only a hang reaches it, whatever else the machine runs.
HANG = 120


class Forwarder(logging.Handler):
    """Logs a note of the worker's record, once `worker_may_go` is set."""

    busy = threading.local()

    def __init__(self):
        super().__init__()
        self.worker_inside = threading.Event()
        self.worker_may_go = threading.Event()

    def emit(self, record):
        if record.name != "worker" or getattr(self.busy, "on", False):
            return
        self.busy.on = True
        try:
            self.worker_inside.set()
            assert self.worker_may_go.wait(HANG)
            logging.getLogger("forwarder").info("forwarded the worker's record")
        finally:
            self.busy.on = False


class tc_console(Testcase):
    @test
    def verify(self):
        forwarder = Forwarder()
        # after the pause handler, which the run has put on the root logger
        logging.getLogger().addHandler(forwarder)
        try:
            worker = threading.Thread(target=lambda: logging.getLogger("worker").info("worker record"))
            worker.start()
            assert forwarder.worker_inside.wait(HANG)
            release = forwarder.worker_may_go.set
            log.info("link went down")
            release()
            worker.join(HANG)
            log.info("after the console")
        finally:
            logging.getLogger().removeHandler(forwarder)
