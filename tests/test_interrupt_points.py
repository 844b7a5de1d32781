"""A ctrl+c, or the sys.exit() of a SIGTERM handler, at every point of a run
leaves every output a user sees sound.

Three reference scripts take the engine's paths (tests/scripts/interrupt/):
`int_reference.py` every kind of item and processor, `int_gotos.py` the
gotos and blocking (run twice: as it is, and with its common setup
failing), `int_selection.py` uid and group selection and skips.  Each runs
once through the report client and once through the standalone reporter
(with a pause handler either way), and a profile function counts the points
of an uninterrupted run: every Python call, call into C and return from C
(tests/interrupt_sweep.py).  Then the script runs once per point with
KeyboardInterrupt raised there as a ctrl+c's handler raises it, and once
with SystemExit as a SIGTERM handler that calls sys.exit() raises it, and
every run must end sound:

- an item whose start line was logged has one result line in the user's
  handler (a second only where the docs name it: the handler's own
  emit was cut short with the line), and an item has no result line
  without its start line unless it was cut short as its report opened,
  ABORTED;
- no item is PASSED unless its body, and its processors, returned;
- a container's result is at least the worst of its children's;
- what ended the run is told in one WARNING when it cut an item short;
  run() returns Aborted, or raises what ended the run when that cut no item
  short;
- every context processor whose enter part returned has its exit part
  reach the user's code before run() returns, told the exception that
  leaves; no part of the user's code runs twice;
- after the point, nothing but what "What ends a run" names (the README's
  docs/beyond-the-first-day.md): the WARNING, the result lines of the
  items the point cut short, their post-processors and exit parts, the
  results tree and summary; to the client only stop_section, add_detail
  and stop_task;
- no handler of the run is left on the root logger;
- standalone: a row in the results tree for every item with a result line,
  with that result, and a summary that counts the tree's top rows and
  agrees with what run() returned (the command line's exit status);
- report client: in its view every start it took has one stop, in nesting
  order, with the result of the item's result line, and stop_task once and
  last, where a start that the point cut short inside the client counts as
  taken and a stop that it cut short after the client took it may come
  twice, as the docs say; every stop_section that went out leaves its
  task-result file.

Beyond what the docs say the engine does (above), the only outputs let
differ are the interpreter's own windows, each named with its reason in
interrupt_sweep.WINDOWS (and in docs/beyond-the-first-day.md).

The sweep runs in parallel worker processes, as many as the machine has
cores (KORVEL_SWEEP_WORKERS sets another number).  KORVEL_SWEEP_STRIDE=N
runs every N-th point only, from an offset that moves with the day and the
interpreter's version (KORVEL_SWEEP_OFFSET sets it); without it every
point runs.  .ci/run runs every point on its first CPython and a stride on
the others; to run every point on every CPython, run `.ci/run` with
KORVEL_SWEEP_STRIDE=1 in the environment.  The points differ a little
between interpreters: they are counted on the one running the tests, never
written down.
"""

import datetime
import json
import logging
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from korvel import results
from korvel.trelvo import base, executer, harness
from korvel.trelvo.reporter.qvreport import QVReporter

import interrupt_sweep

WORKER = Path(interrupt_sweep.__file__)
# The engine's paths that each script must take, by the result lines of its
# uninterrupted run: a script that stopped taking one would sweep nothing
# of it.
PATHS = {
    "reference": {"testcase tc_one / section prepare / PostProcessor-2 'audit'": "PASSED",
                  "testcase tc_one / section port_b": "PASSED", "common cleanup": "PASSED"},
    "gotos": {"testcase tc_goto_cleanup / section second": "BLOCKED",
              "testcase tc_goto_cleanup / section tidy": "PASSED",
              "testcase tc_next / section tidy": "BLOCKED",
              "testcase tc_setup_fails / section check": "BLOCKED",
              "testcase tc_setup_fails / section tidy": "PASSED",
              "testcase tc_must / section later": "BLOCKED", "testcase tc_after": "BLOCKED",
              "common cleanup / subsection never": "ABORTED"},
    "gotos, common setup failing": {"common setup": "FAILED", "testcase tc_goto_cleanup": "BLOCKED",
                                    "testcase tc_after": "BLOCKED", "common cleanup / subsection never": "ABORTED"},
    "selection": {"testcase tc_picked / section unpicked": "SKIPPED", "testcase tc_picked / section skipped": "SKIPPED",
                  "testcase tc_picked / section slow": "SKIPPED", "testcase tc_picked / section traffic": "PASSED",
                  "testcase tc_picked / section guarded": "SKIPPED",
                  "testcase tc_picked / section skips_itself": "SKIPPED",
                  "testcase tc_unpicked": "SKIPPED", "testcase tc_regression": "SKIPPED",
                  "testcase tc_waits": "SKIPPED"},
}
COMBINATIONS = [(config, reporter, exception) for config in interrupt_sweep.CONFIGS
                for reporter in interrupt_sweep.REPORTERS for exception in interrupt_sweep.EXCEPTIONS]


def workers():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return int(os.environ.get("KORVEL_SWEEP_WORKERS") or 0) or cores


def stride():
    """The stride and its offset: every point unless KORVEL_SWEEP_STRIDE
    says otherwise; the offset moves with the day and the version, so that
    runs on several interpreters and days cover different points, and is
    the same all day (a failure can be run again)."""
    step = int(os.environ.get("KORVEL_SWEEP_STRIDE") or 1)
    offset = os.environ.get("KORVEL_SWEEP_OFFSET")
    if offset is None:
        offset = datetime.date.today().toordinal() + sys.version_info[1]
    return step, int(offset) % step


def worker(*arguments):
    done = subprocess.run([sys.executable, str(WORKER)] + list(arguments), capture_output=True, text=True,
                          env=dict(os.environ, PYTHONHASHSEED="0"), timeout=3600)
    if done.returncode != 0:
        raise RuntimeError("sweep worker %s failed (%d):\n%s" % (arguments[:1], done.returncode, done.stderr[-3000:]))
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


@pytest.fixture(scope="module")
def counted():
    """The points of every script with each reporter, counted in a worker
    as the sweep's workers count them."""
    return worker("count")[0]


@pytest.fixture(scope="module")
def sweep(request, counted):
    """Every task of the sweep's selected tests, started at once on the
    workers: the futures of their findings, by combination."""
    step, offset = stride()
    selected = [item.callspec.params for item in request.session.items
                if getattr(item, "originalname", None) == "test_every_point_of_a_run_ends_sound"]
    combinations = [(params["config"], params["reporter"], params["exception"]) for params in selected]
    total = sum(counted["%s|%s" % (config, reporter)]["last"] - counted["%s|%s" % (config, reporter)]["first"]
                for config, reporter, _ in combinations) // step
    size = max(200, total // (workers() * 3))
    tasks = []
    for config, reporter, exception in combinations:
        found = counted["%s|%s" % (config, reporter)]
        first, last = found["first"], found["last"]
        start = first + (offset - first) % step
        points = range(start, last, step)
        for begin in range(0, len(points), size):
            chunk = points[begin:begin + size]
            tasks.append({"config": config, "reporter": reporter, "exception": exception,
                          "first": first, "last": last, "start": chunk.start, "stop": chunk.stop, "stride": step})
    tasks.sort(key=lambda task: task["start"] - task["stop"])
    pool = ThreadPoolExecutor(workers())
    began = time.monotonic()
    futures = {}
    for task in tasks:
        futures.setdefault((task["config"], task["reporter"], task["exception"]), []).append(
            pool.submit(worker, "sweep", json.dumps(task)))
    yield futures
    pool.shutdown(wait=True)
    sys.stderr.write("\ninterrupt sweep: %d tasks on %d workers, stride %d offset %d, %.0f s\n"
                     % (len(tasks), workers(), step, offset, time.monotonic() - began))


@pytest.mark.parametrize("config", list(interrupt_sweep.CONFIGS))
def test_the_reference_scripts_take_the_engines_paths_soundly(counted, config):
    for reporter in interrupt_sweep.REPORTERS:
        found = counted["%s|%s" % (config, reporter)]
        assert found["unsound"] == [], reporter
        assert {path: found["results"].get(path) for path in PATHS[config]} == PATHS[config], reporter
        assert found["last"] - found["first"] > 1000, reporter


@pytest.mark.parametrize("config, reporter, exception", COMBINATIONS)
def test_every_point_of_a_run_ends_sound(sweep, config, reporter, exception):
    found, swept = [], 0
    for future in sweep[(config, reporter, exception)]:
        for task in future.result():
            assert "error" not in task, task["error"]
            swept += task["swept"]
            found.extend(task["found"])
    assert swept > 0
    by_kind = {}
    for finding in found:
        by_kind.setdefault(finding["kind"], set()).add(finding["point"])
    assert not found, "%d of %d points end unsound, by invariant %s:\n%s" % (
        len({finding["point"] for finding in found}), swept,
        {kind: len(points) for kind, points in sorted(by_kind.items())},
        "\n".join("%s: %s" % (finding["where"], finding["what"]) for finding in found[:60]))


# The windows of a section interrupted as it starts, one by one.

class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


class Raiser:
    """Profile function: raises `exception` at point `at`, then no more."""

    def __init__(self, at, exception):
        self.at, self.exception, self.seen = at, exception, 0

    def __call__(self, frame, event, arg):
        if event != "call" and event != "c_call":
            return
        if self.seen < self.at:
            self.seen += 1
            return
        sys.setprofile(None)
        raise self.exception


@pytest.fixture
def quiet_root():
    """The root logger at INFO with none of the test runner's handlers."""
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    for handler in handlers:
        root.removeHandler(handler)
    root.setLevel(logging.INFO)
    yield
    root.setLevel(level)
    for handler in handlers:
        root.addHandler(handler)


WINDOWS = """
import logging
import sys

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

bodies = []


class tc(Testcase):
    @test
    def first(self):
        bodies.append("first")

    @test
    def second(self):
        bodies.append("second")

    @test
    def third(self):
        bodies.append("third")
"""


class InterruptingClient(harness.RecordingClient):
    """Interrupts as section "second" starts: inside its start_section, or at
    the first call after it returned."""

    def __init__(self, where):
        super().__init__()
        self.where = where

    def start_section(self, **kwargs):
        super().start_section(**kwargs)
        if kwargs["id"] == "second":
            if self.where == "inside the client's start_section":
                raise KeyboardInterrupt
            if self.where == "right after the client's start_section":
                sys.setprofile(Raiser(0, KeyboardInterrupt))


class InterruptOnStartLine(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Starting section second":
            raise KeyboardInterrupt


@pytest.mark.parametrize("where, reporter", [
    ("as its start line is written", "report client"),
    ("as its start line is written", "standalone"),
    ("inside the client's start_section", "report client"),
    ("right after the client's start_section", "report client"),
])
def test_a_section_interrupted_as_it_starts_ends_aborted_everywhere(tmp_path, monkeypatch, quiet_root, where,
                                                                      reporter):
    monkeypatch.setattr(sys, "path", list(sys.path))
    path = tmp_path / "int_windows.py"
    path.write_text(WINDOWS)
    (tmp_path / "taskresults").mkdir()
    root = logging.getLogger()
    lines, interrupter = Lines(), InterruptOnStartLine()
    client = InterruptingClient(where)
    for handler in (lines, interrupter) if where == "as its start line is written" else (lines,):
        root.addHandler(handler)
    try:
        result = harness.run(path, reporter=QVReporter(client, str(tmp_path), "T") if reporter == "report client"
                             else None)
    finally:
        sys.setprofile(None)
        root.removeHandler(lines)
        root.removeHandler(interrupter)
        sys.modules.pop("int_windows", None)
        executer.configure()
    assert result == results.Aborted
    # Also a section whose report's start was cut short inside the client
    # (which may have opened it) is the one the WARNING is about, and ends
    # with its result line before the testcase rolls it up.
    warning = "Caught keyboard interrupt (ctrl+c): aborting script run immediately."
    assert [line for line in lines.lines if line.startswith("The result of") or line == warning] == [
        "The result of section first is => PASSED", warning, "The result of section second is => ABORTED",
        "The result of testcase tc is => ABORTED"]
    if reporter == "report client":
        stops = [(dict(kwargs)["id"], str(dict(kwargs)["result"])) for op, kwargs in client.calls
                 if op == "stop_section"]
        assert stops == [("first", "passed"), ("second", "aborted"), ("tc", "aborted")]
        starts = [dict(kwargs)["id"] for op, kwargs in client.calls if op == "start_section"]
        assert starts == ["tc", "first", "second"]
    else:
        tree = [line.split()[-2:] for line in "\n".join(lines.lines).splitlines() if "── " in line]
        assert tree == [["tc", "ABORTED"], ["first", "PASSED"], ["second", "ABORTED"]]


class AfterTheLastResult(logging.Handler):
    """Once the last container's result line is written, raises what a
    signal handler raises at the first Python call outside logging: a
    signal that lands after the last item ended."""

    def __init__(self, exception):
        super().__init__()
        self.exception = exception

    def emit(self, record):
        if record.getMessage() == "The result of testcase tc is => PASSED":
            sys.setprofile(self.profile)

    def profile(self, frame, event, arg):
        if event == "call" and frame.f_code.co_filename != logging.__file__:
            sys.setprofile(None)
            raise self.exception


@pytest.mark.parametrize("exception", [KeyboardInterrupt(), SystemExit(143)], ids=["ctrl+c", "SIGTERM's exit"])
def test_what_cuts_no_item_short_leaves_run_as_itself(tmp_path, monkeypatch, quiet_root, exception):
    # Returned as Aborted, it would say the run aborted while its results,
    # and the command line's summary, show nothing aborted.
    monkeypatch.setattr(sys, "path", list(sys.path))
    path = tmp_path / "int_windows.py"
    path.write_text(WINDOWS)
    root = logging.getLogger()
    lines, raiser = Lines(), AfterTheLastResult(exception)
    root.addHandler(lines)
    root.addHandler(raiser)
    try:
        with pytest.raises(type(exception)) as raised:
            harness.run(path)
    finally:
        sys.setprofile(None)
        root.removeHandler(lines)
        root.removeHandler(raiser)
        sys.modules.pop("int_windows", None)
        executer.configure()
    assert raised.value is exception
    assert not [line for line in lines.lines if line.startswith("Caught ")]
    tree = [line.split()[-2:] for line in "\n".join(lines.lines).splitlines() if "── " in line]
    assert tree == [["tc", "PASSED"], ["first", "PASSED"], ["second", "PASSED"], ["third", "PASSED"]]


REPORTED_POST = """
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


@processors.report
def audit(section):
    pass


class tc(Testcase):
    @processors(post=[audit])
    @test
    def first(self):
        pass

    @test
    def second(self):
        pass
"""


class InterruptAsAProcessorReportOpens:
    """The report context of a processor open, its reporter's start not yet
    called: the signal lands as the start's arguments are read."""

    def __init__(self, exception):
        self.exception = exception

    def __call__(self, frame, event, arg):
        if event == "c_call" and arg is getattr and frame.f_code is base.TestItem.__enter__.__code__ \
                and frame.f_locals.get("processor") and frame.f_locals.get("reporter") is not None:
            sys.setprofile(None)
            raise self.exception


@pytest.mark.parametrize("exception, warning", [
    (KeyboardInterrupt, "Caught keyboard interrupt (ctrl+c): aborting script run immediately."),
    (SystemExit, "Caught SystemExit (sys.exit() called): aborting script run immediately."),
])
def test_a_processor_cut_short_as_its_report_opens_leaves_the_run_aborted(tmp_path, monkeypatch, quiet_root,
                                                                          exception, warning):
    # Its reporter is stopped without a start: a stop that read the start's
    # number up the chain of reporters ended in an AttributeError that took
    # the place of the ctrl+c, the section ended ERRORED and the run went on.
    monkeypatch.setattr(sys, "path", list(sys.path))
    path = tmp_path / "int_reported_post.py"
    path.write_text(REPORTED_POST)
    root = logging.getLogger()
    lines = Lines()
    root.addHandler(lines)
    try:
        sys.setprofile(InterruptAsAProcessorReportOpens(exception))
        result = harness.run(path)
    finally:
        sys.setprofile(None)
        root.removeHandler(lines)
        sys.modules.pop("int_reported_post", None)
        executer.configure()
    assert result == results.Aborted
    assert [line for line in lines.lines if line.startswith(("The result of", "Caught", "Starting"))] == [
        "Starting testcase tc", "Starting section first", warning,
        "The result of section first is => ABORTED", "The result of testcase tc is => ABORTED"]
    tree = [line.split()[-2:] for line in "\n".join(lines.lines).splitlines() if "── " in line]
    # The processor's run may have its row (it never started: no line of it).
    assert [row for row in tree if row[0] != "audit"] == [["tc", "ABORTED"], ["first", "ABORTED"]]
