"""A testcase that pauses on its log line (e-mail action) while a second
thread logs through a root handler that logs from its own emit, as a log
forwarder or a report client that logs does.

Run as a program by tests/test_pause_threads.py:

    python pause_threads.py ENDING

ENDING is how the pause ends: "failed-notification" (no mail server),
"removed" (the user deletes the pause file), "modified" (the user saves it,
then deletes it) or "timed-out".  With "failed-notification" the worker is
inside the forwarder's emit (holding its lock) when the pause begins, and
logs its note from there once the pause file is written, while the pausing
thread logs through the forwarder.  With the other endings the worker logs
once the pause banner is out, and its note from inside the forwarder once
the pause holds the other threads; the pausing thread then ends the pause
and logs through the forwarder.  Nothing waits for a guessed time: the
notification goes out only once the worker's record is inside the
forwarder, and each step waits for the event it follows.  Prints one JSON
line; a run still going after WATCHDOG seconds prints its threads and
exits with status 1.
"""

import faulthandler
import json
import logging
import os
import socket
import sys
import threading
import time
from pathlib import Path

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase
from korvel.utils.email import EmailMsg

log = logging.getLogger("script")
PAUSE_FILE = "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % os.getpid()
# Bounds that only a hang reaches, whatever else the machine runs; the
# test's own limit is longer than the watchdog's.
HANG = 120
WATCHDOG = 240


class Capture(logging.Handler):
    """Notes each record, and calls `seen(record)` when given."""

    def __init__(self, seen=None):
        super().__init__()
        self.records = []
        self.seen = seen

    def emit(self, record):
        self.records.append((record.threadName, record.name, record.getMessage()))
        if self.seen:
            self.seen(record)


class Forwarder(logging.Handler):
    """Logs a note of every record it forwards; the worker's own record is
    held here until `worker_may_go` is set, its lock taken all the while."""

    busy = threading.local()

    def __init__(self):
        super().__init__()
        self.worker_inside = threading.Event()
        self.worker_may_go = threading.Event()

    def emit(self, record):
        if getattr(self.busy, "on", False):
            return
        self.busy.on = True
        try:
            if record.name == "worker":
                self.worker_inside.set()
                assert self.worker_may_go.wait(HANG)
            logging.getLogger("forwarder").info("forwarded a record of %s", record.name)
        finally:
            self.busy.on = False


class Clock:
    """The pause module's time: counts the one-second sleeps as they start."""

    def __init__(self):
        self.sleeps = 0
        self.changed = threading.Condition()
        self.time = time.time

    def sleep(self, seconds):
        with self.changed:
            self.sleeps += 1
            self.changed.notify_all()
        time.sleep(seconds)

    def wait_for_sleeps(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: self.sleeps >= count, HANG)


class HeldMail(EmailMsg):
    """The pause module's e-mail, sent only once the worker's record is
    inside the forwarder.  The pause holds the other threads from the moment
    its notification has gone out: a worker that a busy machine starved
    until then would find its record held in the pause handler, short of
    the forwarder, until the user acts, and the user waits for that
    record."""

    def send(self):
        assert Scene.forwarder.worker_inside.wait(HANG)
        super().send()


class Scene:
    banner_out = threading.Event()
    # The worker's note has reached the handler before the pause handler.
    note_before = threading.Event()

    @classmethod
    def worker(cls):
        if cls.ending != "failed-notification":
            assert cls.banner_out.wait(HANG)
        logging.getLogger("worker").info("worker record")

    ending = None
    forwarder = None
    after = None
    clock = None
    user_acted = False
    note = {}


class tc_threads(Testcase):
    @test
    def body(self):
        # The run loads this file anew: the scene is the program's.
        scene = sys.modules["__main__"].Scene
        # After the pause handler, which the run put on the root logger.
        logging.getLogger().addHandler(scene.forwarder)
        logging.getLogger().addHandler(scene.after)
        worker = threading.Thread(target=scene.worker, name="worker")
        worker.start()
        if scene.ending == "failed-notification":
            assert scene.forwarder.worker_inside.wait(HANG)
        log.info("link to the peer went down")
        log.info("after the pause")
        worker.join(HANG)


def release_the_worker():
    """Lets the worker log its note once the pause file is written, or once
    the pause holds."""
    if Scene.ending == "failed-notification":
        while not os.path.lexists(PAUSE_FILE):
            time.sleep(0.001)
    else:
        Scene.clock.wait_for_sleeps(1)
    Scene.forwarder.worker_may_go.set()


def note_seen_before(record):
    if record.name == "forwarder" and record.getMessage() == "forwarded a record of worker":
        Scene.note["sleeps_before"] = Scene.clock.sleeps
        Scene.note_before.set()


def note_seen_after(record):
    if record.name == "korvel.trelvo.utils.pause" and "Email Notification" in record.getMessage():
        Scene.banner_out.set()
    if record.name == "forwarder" and record.getMessage() == "forwarded a record of worker":
        Scene.note.update(sleeps_after=Scene.clock.sleeps, file_there=os.path.lexists(PAUSE_FILE),
                          user_acted=Scene.user_acted)


def user():
    """Acts on the pause file once the worker's note has waited through a
    whole pass of the pause."""
    assert Scene.note_before.wait(HANG)
    Scene.clock.wait_for_sleeps(Scene.note["sleeps_before"] + 1)
    Scene.user_acted = True
    if Scene.ending == "modified":
        past = time.time() - 3600
        os.utime(PAUSE_FILE, (past, past))
        Scene.clock.wait_for_sleeps(Scene.clock.sleeps + 2)
    os.remove(PAUSE_FILE)


def main(ending):
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    from smtp_sink import SmtpSink

    from korvel import configuration
    from korvel.trelvo import harness
    from korvel.trelvo.utils import pause

    Scene.ending = ending
    Scene.clock = pause.time = Clock()
    pause.EmailMsg = HeldMail
    Scene.forwarder = Forwarder()
    Scene.after = Capture(note_seen_after)
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    # Before the pause handler.
    root.addHandler(Capture(note_seen_before))
    content = {"action": "email", "patterns": [{"pattern": "went down"}]}
    if ending == "timed-out":
        content["timeout"] = 1
    elif ending == "modified":
        # Cancelled by the change; only a hang runs out of it.
        content["timeout"] = 3600
    with SmtpSink() as sink:
        configuration.set("email.smtp.host", "127.0.0.1")
        if ending == "failed-notification":
            with socket.socket() as closed:
                closed.bind(("127.0.0.1", 0))
                port = closed.getsockname()[1]
        else:
            port = sink.port
        configuration.set("email.smtp.port", port)
        helpers = [threading.Thread(target=release_the_worker, daemon=True)]
        if ending in ("removed", "modified"):
            helpers.append(threading.Thread(target=user, daemon=True))
        for helper in helpers:
            helper.start()
        result = harness.run(os.path.abspath(__file__), reporter=harness.RecordingReporter(), pause_on=content)
        mails = len(sink.all()) if ending != "failed-notification" else 0
    print(json.dumps({"result": str(result), "records": Scene.after.records, "note": Scene.note,
                      "mails": mails, "pause_file_left": os.path.lexists(PAUSE_FILE)}))


if __name__ == "__main__":
    main(sys.argv[1])
