"""Shared by the tests/test_pause_*.py files.

A pause handler that `PauseOnPhrase.init` adds stays on the root logger,
so every test that makes one removes it again (`pause_handlers`); the pause
file of this process must not outlive a test (`no_pause_file`).
"""

import logging
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from korvel.trelvo import executer, harness

SCRIPTS = Path(__file__).resolve().parent / "scripts" / "pause"
LINKS = SCRIPTS / "pause_links.py"
PAUSE_FILE = "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % os.getpid()
# Every wait on a child process is bounded by this many seconds: only a
# hang reaches it, not a child that a busy machine starves.  The children's
# own watchdogs (240 s) fire first, so that a hung child prints its threads
# before it is killed.
LIMIT = 300


def pause_file_of(pid):
    return "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % pid


def run_child(argv, **options):
    """Runs a child process to its end: (status, stdout, stderr, whether it
    left its pause file).  A pause file the child leaves, also when it is
    killed or hangs, is removed."""
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, **options)
    try:
        out, err = child.communicate(timeout=LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        left = pause_file_of(child.pid)
        was_left = os.path.lexists(left)
        if was_left:
            os.remove(left)
    return child.returncode, out, err, was_left


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def line_of(path, text):
    """The number of the first line of `path` that holds `text`."""
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if text in line:
            return number
    raise AssertionError("%r not in %s" % (text, path))


class FakeStack(list):
    """Stands in for the executer's stack: items with a `uid`."""

    @property
    def uids(self):
        return [item.uid for item in self]


@pytest.fixture
def pause_handlers():
    root = logging.getLogger()
    before = list(root.handlers)
    yield root
    for handler in list(root.handlers):
        if handler not in before:
            root.removeHandler(handler)


@pytest.fixture
def no_pause_file():
    assert not os.path.lexists(PAUSE_FILE), "a pause file was left behind before this test"
    yield PAUSE_FILE
    left = os.path.lexists(PAUSE_FILE)
    if left:
        os.remove(PAUSE_FILE)
    assert not left, "the test left its pause file behind"


@pytest.fixture
def run_links(monkeypatch, caplog, pause_handlers):
    """run_links(pause_on, script=LINKS) -> (result, records): runs
    pause_links.py, or another script, through the run API with that pause
    input."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    caplog.set_level(logging.DEBUG)
    loaded = []

    def run(pause_on, script=LINKS):
        loaded.append(Path(script).stem)
        first = len(caplog.records)
        result = harness.run(script, reporter=harness.RecordingReporter(), pause_on=pause_on)
        return result, caplog.records[first:]

    yield run
    for name in loaded:
        sys.modules.pop(name, None)
    executer.configure()


def child_env(home):
    # A start-up file of the debugger in the user's home would type for us.
    env = dict(os.environ, TERM="dumb", PYTHONUNBUFFERED="1", HOME=str(home))
    env.pop("PYTHONBREAKPOINT", None)
    return env


class Terminal:
    """A child process on a pseudo-terminal, read up to expected texts."""

    def __init__(self, argv, cwd):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=child_env(cwd),
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.output = b""
        self.seen = 0

    def expect(self, text):
        """Waits until `text` comes after what was expected before."""
        wanted = text.encode()
        deadline = time.monotonic() + LIMIT
        while True:
            found = self.output.find(wanted, self.seen)
            if found >= 0:
                self.seen = found + len(wanted)
                return
            remaining = deadline - time.monotonic()
            ready = select.select([self.master], [], [], max(remaining, 0))[0] if remaining > 0 else []
            chunk = b""
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the child has closed the terminal
                    pass
            if not chunk:
                raise AssertionError("%r did not come; the terminal showed:\n%s"
                                     % (text, self.output.decode(errors="replace")))
            self.output += chunk

    def send(self, text):
        os.write(self.master, text.encode())

    def interrupt(self):
        """What a ctrl+c typed on the terminal sends: SIGINT to the child's
        process group."""
        os.killpg(self.proc.pid, signal.SIGINT)

    def read_to_end(self):
        """Reads what the child writes until it leaves the terminal."""
        deadline = time.monotonic() + LIMIT
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.master], [], [], remaining)[0]:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the child has closed the terminal
                return
            if not chunk:
                return
            self.output += chunk

    def close(self):
        """The child's exit status, once it has ended; a child still going
        after LIMIT seconds is killed.  Whether it left its pause file is
        `left_pause_file`, and the file is removed."""
        try:
            return self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(LIMIT)
            raise
        finally:
            os.close(self.master)
            left = pause_file_of(self.proc.pid)
            self.left_pause_file = os.path.lexists(left)
            if self.left_pause_file:
                os.remove(left)

    def text(self):
        return self.output.decode(errors="replace").replace("\r\n", "\n")
