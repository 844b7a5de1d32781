"""Returns from the main thread, with status 3, while a run on a daemon
thread is inside the engine: the interpreter ends the run's thread, and
every thread the script started, as it finalizes.  The sound process ends
with status 3, without a signal and without hanging.

Run as a program by tests/test_process_end.py:

    python -u end_during_run.py SCRIPT [--report]

SCRIPT is a test script whose section calls `__main__.inside.set()` once it
runs, then keeps the engine busy.  With --report the run reports to a
QVReporter whose report client takes every other warning slowly and refuses
the rest (which go to logging's own handleError), and pauses on a phrase
that no record holds, so that the records of the script's threads pass
through the detail handler and the pause handler as the process ends; the
number of details the client was given is printed last.  Unbuffered
(-u), as logging's handleError writes to stderr from those threads.  The
run information goes to a new directory in the current one.
"""

import logging
import os
import sys
import tempfile
import threading
import time

from korvel.trelvo import harness

inside = threading.Event()


class Client:
    def __init__(self):
        self.details = 0

    def start_task(self, **kw): pass
    def stop_task(self, **kw): pass
    def start_section(self, **kw): pass
    def stop_section(self, **kw): pass

    def add_detail(self, **kw):
        self.details += 1
        if self.details % 2:
            raise ValueError("detail refused")
        time.sleep(0.0005)


def main():
    script = sys.argv[1]
    arguments = {}
    client = None
    if "--report" in sys.argv[2:]:
        from korvel.trelvo.reporter.qvreport import QVReporter

        runinfo = tempfile.mkdtemp(dir=os.getcwd())
        os.mkdir(os.path.join(runinfo, "taskresults"))
        client = Client()
        arguments = dict(reporter=QVReporter(client, runinfo, "T"),
                         pause_on={"patterns": [{"pattern": "no record says this"}]})
    threading.Thread(target=harness.run, args=(script,), kwargs=arguments, daemon=True).start()
    # Only a hang reaches the bound, however busy the machine.
    if not inside.wait(120):
        sys.exit("the run never reached its section")
    time.sleep(0.05)
    if client:
        print("details taken:", client.details, flush=True)
    sys.exit(3)


if __name__ == "__main__":
    main()
