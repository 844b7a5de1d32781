"""A testcase whose first section pauses (no time-out) until a ctrl+c ends
the run.  Run by tests/test_pause_threads.py on a pseudo-terminal as

    python pause_interrupted.py PAUSE_FROM ACTION SMTP_PORT

PAUSE_FROM is the thread whose record matches: "main" (the section's own
thread), "background" (another thread, while the section's thread and two
more keep logging, so that the pause holds them) or "background-quiet"
(another thread, while the section's thread sleeps without logging).
ACTION is "email" or "code".

Once the pause holds (the e-mail wait first sleeps, the console first
waits for a line), the program prints "the pause holds"; from then on
the section's thread prints "main logs" or "main sleeps" before it does
so, until the ctrl+c comes.  The threads it starts end with the run.
Prints "exit status N" and ends with the command line's exit status N; a
run still going after WATCHDOG seconds prints its threads and ends.
"""

import builtins
import faulthandler
import logging
import sys
import threading
import time

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger("script")
# Bounds that only a hang reaches, whatever else the machine runs; the
# test's own limit is longer than the watchdog's.
HANG = 120
WATCHDOG = 240


class Clock:
    """The pause module's time: says so when the e-mail wait first sleeps."""

    def __init__(self, holds):
        self.holds = holds
        self.time = time.time

    def sleep(self, seconds):
        if not self.holds.is_set():
            print("the pause holds", flush=True)
            self.holds.set()
        time.sleep(seconds)


def reading(holds, read):
    """The console's input: says so when the console first waits for a line."""
    def input(prompt=""):
        if not holds.is_set():
            print("the pause holds", flush=True)
            holds.set()
        return read(prompt)

    return input


def chatter(tag, stop):
    while not stop.is_set():
        log.info("%s chatter", tag)
        time.sleep(0.001)


class tc(Testcase):
    @test
    def body(self):
        scene = sys.modules["__main__"]
        if scene.PAUSE_FROM == "main":
            log.info("link to the peer main went down")
            return
        threads = [threading.Thread(target=chatter, args=(tag, scene.STOP)) for tag in ("c1", "c2")]
        threads.append(threading.Thread(target=log.info, args=("link to the peer background went down",)))
        scene.THREADS.extend(threads)
        for thread in threads:
            thread.start()
        try:
            assert scene.HOLDS.wait(HANG)
            # Until the ctrl+c, however late a busy machine lets it come.
            while True:
                if scene.PAUSE_FROM == "background":
                    print("main logs", flush=True)
                    log.info("main record")
                else:
                    print("main sleeps", flush=True)
                time.sleep(0.05)
        finally:
            # Not joined here: a pause may hold them until the run ends.
            scene.STOP.set()

    @test
    def after(self):
        log.info("section after the paused one")


PAUSE_FROM = ACTION = None
HOLDS, STOP = threading.Event(), threading.Event()
THREADS = []

if __name__ == "__main__":
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    PAUSE_FROM, ACTION, port = sys.argv[1:]
    from korvel import configuration
    from korvel.trelvo.harness import main
    from korvel.trelvo.utils import pause

    pause.time = Clock(HOLDS)
    builtins.input = reading(HOLDS, builtins.input)
    configuration.set("email.smtp.host", "127.0.0.1")
    configuration.set("email.smtp.port", int(port))
    status = main([__file__, "--pause-on", repr({"action": ACTION, "patterns": [{"pattern": "went down"}]})])
    STOP.set()
    for thread in THREADS:
        thread.join()
    print("exit status", status, flush=True)
    sys.exit(status)
