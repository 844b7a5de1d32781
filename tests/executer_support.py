"""Runs the scripts under tests/scripts/executer and reads what the engine did.

Shared by the tests/test_executer_*.py files: a run goes through the real
run API with a recording reporter, so every item's final result can be read
back by its path ("tc_one/test_a"), and the engine's log lines in order.
"""

import logging
import sys
from pathlib import Path

import pytest

from korvel.trelvo import executer, harness

SCRIPT_ROOT = Path(__file__).resolve().parent / "scripts"
SCRIPTS = SCRIPT_ROOT / "executer"
ENGINE = "korvel.trelvo.executer.implementation"
GOTO = "Skipping/blocking due to goto: %s"


def script_path(name):
    """A script of tests/scripts/executer by name, or of another folder of
    tests/scripts as "folder/name"."""
    return (SCRIPT_ROOT if "/" in name else SCRIPTS) / (name + ".py")


class Run:
    def __init__(self, result, reporter, records):
        self.result = result
        # The stop event comes when the item's report context closes, after
        # the engine has applied every rule to it.
        self.outcomes = {"/".join(path): outcome for kind, path, outcome in reporter.events
                         if kind == "stop" and path}
        # (kind, path, outcome) of every start and stop, in order.
        self.events = reporter.events
        self.records = records

    def lines(self, *loggers):
        """(level, message) of the engine's records, and of `loggers` too."""
        names = (ENGINE,) + loggers
        return [(r.levelname, r.getMessage()) for r in self.records if r.name in names]

    def messages(self, level):
        return [message for lvl, message in self.lines() if lvl == level]

    def summary(self):
        """Every item that did not pass, as "value" or "value (reason)".

        Containers roll their children up into a bare result, so their
        entries carry no reason.
        """
        out = {}
        for path, outcome in self.outcomes.items():
            if outcome.value == "passed":
                continue
            out[path] = outcome.value if not outcome.reason else "%s (%s)" % (outcome.value, outcome.reason)
        return out


def skipped_by_goto(value, target):
    return "%s (%s)" % (value, GOTO % target)


@pytest.fixture
def run_script(monkeypatch, caplog):
    """run_script(name, **run_arguments) -> Run; keyword arguments that are
    not run() settings become script parameters."""
    # Loading a script puts its directory on sys.path and registers it.
    monkeypatch.setattr(sys, "path", list(sys.path))
    caplog.set_level(logging.DEBUG)
    loaded = []

    def run(name, **kwargs):
        reporter = harness.RecordingReporter()
        loaded.append(name)
        first = len(caplog.records)
        result = harness.run(script_path(name), reporter=reporter, **kwargs)
        return Run(result, reporter, caplog.records[first:])

    yield run
    for name in loaded:
        sys.modules.pop(name.rpartition("/")[2], None)
    # A run leaves its settings on the process's executer; later tests that
    # use the executer directly must not inherit a selection or a count.
    executer.configure()
