"""A ctrl+c or a sys.exit() at every point of a run leaves it sound.

The reference script (tests/scripts/interrupt/int_reference.py) has a
common setup and cleanup, two testcases with setup and cleanup sections,
pre-, post- (one of them reported), class and generator context
processors and a loop, and is run
with a report client and a pause handler.  A profile function counts the
points of a clean run: each Python call and each call into C, the engine's,
the logging handlers' and the client's alike.  Then the script runs once per
point, with a profile function that raises KeyboardInterrupt (or SystemExit)
at that point, and every run must end sound:

- an item is PASSED only if its body, and its processors', returned;
- an item whose start line was logged, or whose report's start went out
  (or was cut short inside the client), ends with one result line;
- a section the client got `start_section` for (or that the interrupt cut
  short inside the client's `start_section`) gets one `stop_section`, in
  nesting order, with the result of the item's result line;
- a container's result is at least the worst of its children's;
- `stop_task` comes once and last after `start_task`;
- no handler is left on the root logger (the detail and pause handlers);
- `run()` returns Aborted or raises what ended the run.

The points differ a little between interpreters: they are counted on the
one running the tests, never written down.
"""

import gc
import importlib.util
import logging
import re
import sys
from pathlib import Path

import pytest

from korvel import results
from korvel.trelvo import executer, harness
from korvel.trelvo.reporter.qvreport import QVReporter

SCRIPT = Path(__file__).parent / "scripts" / "interrupt" / "int_reference.py"
CHUNKS = 4

PROCESSED = {
    "section prepare": {"timer on", "pre prepare", "prepare", "timer off", "post prepare", "audit prepare"},
    "PostProcessor-2 'audit'": {"audit prepare"},
    "section check": {"capture on", "check", "capture off"},
}
CHILDREN = {
    "common setup": ["subsection connect"],
    "testcase tc_one": ["section prepare", "section check", "section port_a", "section port_b", "section tidy"],
    "testcase tc_two": ["section setup_two", "section check_two", "section tidy_two"],
    "common cleanup": ["subsection disconnect"],
}
PAUSE_ON = {"action": "email", "patterns": [{"pattern": "a phrase never logged"}]}
CLIENT_CODE = harness.RecordingClient.start_section.__code__

STARTING = re.compile(r"Starting (.+)$")
RESULT = re.compile(r"The result of (.+) is => (\w+)$")


def body_of(key):
    """The names in the script's `returned` that item `key` needs to pass."""
    if key in CHILDREN:
        return set().union(*(body_of(child) for child in CHILDREN[key]))
    return PROCESSED.get(key, {key.split()[-1]})


def client_id(key):
    return "common_setup" if key == "common setup" else "common_cleanup" if key == "common cleanup" \
        else key.split()[-1]


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


class Point:
    """Where the profile function raised: the function called, its caller,
    the log lines being logged there and the client call it was in (with
    its keywords, and how many calls the client had recorded before it)."""

    def __init__(self, index, frame, event, arg, calls):
        self.index, self.recorded = index, len(calls)
        if event == "call":
            self.called = frame.f_code.co_qualname if hasattr(frame.f_code, "co_qualname") else frame.f_code.co_name
            caller = frame.f_back
            chain = frame
        else:
            self.called = getattr(arg, "__qualname__", repr(arg))
            caller = chain = frame
        self.caller = "%s:%d" % (Path(caller.f_code.co_filename).name, caller.f_lineno) if caller else "?"
        self.in_flight, self.client = [], None
        while chain is not None:
            local = chain.f_locals
            record = local.get("record")
            message = record.getMessage() if isinstance(record, logging.LogRecord) else None
            if chain.f_code.co_filename == logging.__file__ and isinstance(local.get("msg"), str):
                message = local["msg"]  # Logger._log, before the record is made
            if message is not None and message not in self.in_flight:
                self.in_flight.append(message)
            if chain.f_code is CLIENT_CODE and self.client is None:
                self.client = (local.get("operation"), list(local.get("kwargs", {}).items()))
            chain = chain.f_back

    def __str__(self):
        text = "point %d: %s() from %s" % (self.index, self.called, self.caller)
        if self.in_flight:
            text += ", logging %r" % self.in_flight
        if self.client:
            text += ", inside the client's %s(%s)" % (self.client[0], dict(self.client[1]).get("id", ""))
        return text


class Raiser:
    """Profile function: raises `exception` at point `at`, then no more."""

    def __init__(self, at, exception):
        self.at, self.exception, self.seen, self.point, self.calls = at, exception, 0, None, []

    def __call__(self, frame, event, arg):
        if self.point is not None or (event != "call" and event != "c_call"):
            return
        if self.seen < self.at:
            self.seen += 1
            return
        self.point = Point(self.at, frame, event, arg, self.calls)
        sys.setprofile(None)
        raise self.exception


class Counter:
    def __init__(self):
        self.seen, self.calls = 0, []

    def __call__(self, frame, event, arg):
        if event == "call" or event == "c_call":
            self.seen += 1


def release_logging_lock():
    """Lets go of logging's own module lock where the interrupt left it held.

    A point inside logging's lock handling (the release of `_lock` as
    `addHandler` or `getLogger` leaves it) is the interpreter's to lose: the
    interrupt ends the release before it runs, and the lock stays with the
    thread that ran the script.  Nothing of the run notices (the lock is
    re-entrant), but every later test that logs from another thread would
    wait on it for good.  So it is with a handler's own lock, between
    `acquire` and `release` in `Handler.handle`: the test run's capture
    handlers serve every later test."""
    locks = [logging._lock] + [getattr(ref(), "lock", None) for ref in list(logging._handlerList)]
    for lock in locks:
        while hasattr(lock, "_is_owned") and lock._is_owned():
            lock.release()


class Run:
    """One run of the reference script under `profile`."""

    def __init__(self, module, runinfo, profile):
        module.returned.clear()
        self.client = harness.RecordingClient()
        profile.calls = self.client.calls
        root = logging.getLogger()
        self.lines = Lines()
        root.addHandler(self.lines)
        before = list(root.handlers)
        self.raised = self.result = None
        unraisable, sys.unraisablehook = sys.unraisablehook, self.unraisable
        self.lost = []
        try:
            sys.setprofile(profile)
            try:
                self.result = harness.run(module, reporter=QVReporter(self.client, str(runinfo), "T"),
                                          pause_on=PAUSE_ON)
            finally:
                sys.setprofile(None)
        except (KeyboardInterrupt, SystemExit) as raised:
            self.raised = raised
        finally:
            sys.unraisablehook = unraisable
            release_logging_lock()
            self.left = [handler for handler in root.handlers if not any(handler is b for b in before)]
            for handler in self.left:
                root.removeHandler(handler)
            root.removeHandler(self.lines)
        self.returned = list(module.returned)

    def unraisable(self, info):
        self.lost.append(info)


def unsound(run, point, exception):
    """What the run broke: (invariant, what) for each."""
    broken = []
    lines, calls = run.lines.lines, list(run.client.calls)
    in_flight = point.in_flight if point else []
    # A client call that the interrupt cut short went out: the client may
    # have acted on it before its record of it.  A stop cut short is sent
    # once more, which the client then records.
    def same_call(call):
        return call[0] == point.client[0] and dict(call[1]).get("id") == dict(point.client[1]).get("id")

    if point and point.client and not any(map(same_call, calls[point.recorded:])):
        calls.insert(point.recorded, point.client)

    # The run's end.
    if point is not None and not run.lost:
        if run.raised is not None:
            if type(run.raised) is not exception:
                broken.append(("run end", "run() raised %r" % run.raised))
        elif run.result != results.Aborted:
            broken.append(("run end", "run() returned %s" % run.result))
    elif run.raised is not None or run.result != results.Passed:
        broken.append(("run end", "an uninterrupted run ended %r" % (run.raised or run.result)))
    if run.left:
        broken.append(("handler left", "left on the root logger: %r" % run.left))

    # Start and result lines, and what passed.
    started = [m.group(1) for m in map(STARTING.match, lines + in_flight) if m]
    ended = {}
    for match in filter(None, map(RESULT.match, lines)):
        key, result = match.groups()
        if key in ended:
            broken.append(("result lines", "two result lines for %s" % key))
        ended[key] = result
    for key in dict.fromkeys(started):
        if key not in ended and not any(RESULT.match(m) and RESULT.match(m).group(1) == key for m in in_flight):
            broken.append(("result lines", "%s started and has no result line" % key))
    for key, result in ended.items():
        missing = body_of(key) - set(run.returned)
        if result == "PASSED" and missing:
            broken.append(("passed unfinished", "%s PASSED, and %s never returned" % (key, sorted(missing))))
        if key in CHILDREN:
            mine = getattr(results, result.capitalize())
            for child in CHILDREN[key]:
                if child in ended:
                    theirs = getattr(results, ended[child].capitalize())
                    if (mine + theirs).value != mine.value:
                        broken.append(("roll-up", "%s is %s and its %s is %s" % (key, result, child, ended[child])))

    # Raised only when it cut no item short (it landed outside every item):
    # an item cut short makes run() return Aborted.
    if run.raised is not None and "ABORTED" in ended.values():
        broken.append(("run end", "run() raised %r, and %s ABORTED" % (
            run.raised, [key for key, result in ended.items() if result == "ABORTED"])))

    # The client's view.
    operations = [operation for operation, _ in calls]
    task_cut = point and point.client and point.client[0] == "start_task"
    if "start_task" in operations:
        # A start_task that raised leaves no task to stop.
        stops = operations.count("stop_task")
        if operations.count("start_task") != 1 or stops > 1 or (stops == 0 and not task_cut) \
                or (stops and operations[-1] != "stop_task"):
            broken.append(("task", "task calls %s" % operations))
    elif [o for o in operations if o != "stop_task"] or operations.count("stop_task") > 1:
        broken.append(("task", "client calls without start_task: %s" % operations))
    open_sections = []
    written = {client_id(m.group(1)) for m in map(RESULT.match, lines + in_flight) if m}
    for operation, keywords in calls:
        keywords = dict(keywords)
        if operation == "start_section":
            open_sections.append(keywords["id"])
            if keywords["id"] not in written:
                broken.append(("result lines", "%s reported started and has no result line" % keywords["id"]))
        elif operation == "stop_section":
            if open_sections and open_sections[-1] == keywords["id"]:
                open_sections.pop()
            else:
                broken.append(("section calls", "stop_section %s, with %s open" % (keywords["id"], open_sections)))
            by_log = {client_id(key): result for key, result in ended.items()}
            if keywords["id"] in by_log and str(keywords["result"]).upper() != by_log[keywords["id"]]:
                broken.append(("results differ", "stop_section %s %s, and its result line says %s"
                                               % (keywords["id"], keywords["result"], by_log[keywords["id"]])))
    if open_sections:
        broken.append(("no stop_section", "start_section without stop_section: %s" % open_sections))
    return broken


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The reference script's module, loaded once: the sweep is about the
    run, and loading it again every time would double the points."""
    spec = importlib.util.spec_from_file_location("int_reference", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules["int_reference"] = module
    try:
        spec.loader.exec_module(module)
        runinfo = tmp_path_factory.mktemp("runinfo")
        (runinfo / "taskresults").mkdir()
        yield module, runinfo
    finally:
        sys.modules.pop("int_reference", None)
        executer.configure()


@pytest.fixture(scope="module")
def points(reference, quiet_root):
    """The points of a clean run, which must itself be sound.  A first run
    imports what a run imports on first use."""
    module, runinfo = reference
    Run(module, runinfo, Counter())
    counter = Counter()
    run = Run(module, runinfo, counter)
    assert unsound(run, None, None) == []
    assert run.returned and len(run.lines.lines) > 20
    return counter.seen


@pytest.fixture(scope="module")
def quiet_root():
    """The root logger at INFO with none of the test runner's handlers: the
    points are the run's own, and thousands of runs are not kept as
    captured log text."""
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    for handler in handlers:
        root.removeHandler(handler)
    root.setLevel(logging.INFO)
    yield
    root.setLevel(level)
    for handler in handlers:
        root.addHandler(handler)


@pytest.mark.parametrize("chunk", range(CHUNKS))
@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_every_point_of_a_run_ends_sound(reference, points, quiet_root, exception, chunk):
    module, runinfo = reference
    first, last = points * chunk // CHUNKS, points * (chunk + 1) // CHUNKS
    found = []
    enabled = gc.isenabled()
    gc.disable()  # a collection in the middle would move the points
    try:
        for at in range(first, last):
            raiser = Raiser(at, exception)
            run = Run(module, runinfo, raiser)
            assert raiser.point is not None, "the run ended before point %d of %d" % (at, points)
            found.extend((raiser.point, kind, what) for kind, what in unsound(run, raiser.point, exception))
            if at % 200 == 0:
                gc.collect()
    finally:
        if enabled:
            gc.enable()
    points_by_kind = {}
    for point, kind, _ in found:
        points_by_kind.setdefault(kind, set()).add(point.index)
    assert not found, "%d of points %d..%d end unsound, by invariant %s:\n%s" % (
        len({point.index for point, _, _ in found}), first, last - 1,
        {kind: len(indices) for kind, indices in points_by_kind.items()},
        "\n".join("%s: %s" % (point, what) for point, _, what in found[:40]))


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
