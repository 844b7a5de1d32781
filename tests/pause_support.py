"""Shared by the tests/test_pause_*.py files.

A pause handler that `PauseOnPhrase.init` adds stays on the root logger,
so every test that makes one removes it again (`pause_handlers`); the pause
file of this process must not outlive a test (`no_pause_file`).
"""

import logging
import os
import socket
import sys
from pathlib import Path

import pytest

from korvel.trelvo import executer, harness

SCRIPTS = Path(__file__).resolve().parent / "scripts" / "pause"
LINKS = SCRIPTS / "pause_links.py"
PAUSE_FILE = "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % os.getpid()
# Every wait on a child process is bounded by this many seconds.
LIMIT = 60


def pause_file_of(pid):
    return "/tmp/PausePhrase-DeleteMeToContinue-PID:%d.txt" % pid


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
