"""What a ctrl+c or a sys.exit() that cuts a run short leaves where people
and tools read the run:

- every log handler gets one result line per item, however far the record
  of that line had got through the handlers when the interrupt landed;
- every item with a result line has its row in the results tree, with that
  result, and the summary counts it, also when the interrupt landed as the
  item's report context opened;
- every item whose stop_section went out leaves its task-result file;
- a report client whose own method was cut short has nothing left open.

An interrupt is put where a real one comes out: a profile function raises it
as a Python function starts, or as a call into C returns (a signal is taken
between two instructions, never inside a C function that does not look).
"""

import io
import logging
import os
import re
import sys

import pytest

from korvel import results
from korvel.trelvo import executer, harness
from korvel.trelvo import base
from korvel.trelvo.reporter.qvreport import QVReporter

SCRIPT = '''
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


@processors.report
def audit(section):
    pass


class tc(Testcase):
    @test
    def first(self):
        pass

    @processors(post=[audit])
    @test
    def second(self):
        pass

    @test
    def third(self):
        pass
'''

SECOND = "The result of section second is => "
AUDIT = re.compile(r"The result of PostProcessor-\d+ 'audit' is => ")
# The parent of the engine's loggers: a handler there takes the record
# before the root logger's do.
ENGINE_LOGGER = "korvel.trelvo"


@pytest.fixture
def script(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    path = tmp_path / "cut_outputs.py"
    path.write_text(SCRIPT)
    (tmp_path / "taskresults").mkdir()
    yield path
    sys.modules.pop("cut_outputs", None)
    executer.configure()


@pytest.fixture
def root():
    """The root logger at INFO with none of the test runner's handlers: each
    test counts what its own handlers get."""
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    for handler in handlers:
        root.removeHandler(handler)
    root.setLevel(logging.INFO)
    yield root
    root.setLevel(level)
    for handler in handlers:
        root.addHandler(handler)


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.extend(record.getMessage().splitlines())


class Cut:
    """Profile function: raises `error` at the `at`-th point (a Python call
    or a return from C) while a frame that `arms(frame)` accepts runs, and
    then no more.  `armed` is None before that frame, the frame (or True,
    set by a test that arms it itself) while points are counted, False
    after."""

    def __init__(self, at, error, arms):
        self.at, self.error, self.arms = at, error, arms
        self.armed = None
        self.seen = 0
        self.fired = False

    def __call__(self, frame, event, arg):
        if self.fired:
            return
        if self.armed is None:
            if event == "call" and self.arms(frame):
                self.armed = frame
            else:
                return
        elif event == "return" and frame is self.armed:
            self.armed = False
            return
        if self.armed is False or event not in ("call", "c_return"):
            return
        self.seen += 1
        if self.seen == self.at:
            self.fired = True
            sys.setprofile(None)
            raise self.error


def run_cut(script, cut, reporter=None):
    """Runs the script under `cut`; what run() returned or raised."""
    sys.setprofile(cut)
    try:
        return harness.run(script, reporter=reporter)
    except (KeyboardInterrupt, SystemExit) as raised:
        return raised
    finally:
        sys.setprofile(None)
        release_handler_locks()


def release_handler_locks():
    """Lets go of a handler's lock where the interrupt left it held: a point
    inside logging's own lock handling (between a handler's `acquire` and
    its `try`) is the interpreter's to lose, and would keep the lock from
    every later test's threads."""
    for ref in list(logging._handlerList):
        lock = getattr(ref(), "lock", None)
        while hasattr(lock, "_is_owned") and lock._is_owned():
            lock.release()


def every_point(run_at):
    """Calls `run_at(k)` for k = 1, 2, ... until a run passes every point
    without being cut; the number of points."""
    k = 1
    while run_at(k):
        k += 1
    return k - 1


# ---------------------------------------------------------------------------
# One result line per item, for every handler

def is_line(msg, line):
    return isinstance(msg, str) and (line.match(msg) if isinstance(line, re.Pattern) else msg.startswith(line))


def in_logging_call(line):
    # The record of the line is made by the logger's `_log`, or, while the
    # logger's methods are logging's own, by the engine itself, which calls
    # `makeRecord` and then `handle` as `_log` does.
    codes = (logging.Logger._log.__code__, logging.Logger.makeRecord.__code__)

    def arms(frame):
        return frame.f_code in codes and is_line(frame.f_locals.get("msg"), line)
    return arms


class LineCut(Cut):
    """A cut anywhere in the logging call of one line: from the call of
    `_log` to its return, or, where the engine makes the record itself,
    from the call of `makeRecord` to the return of the `handle` that hands
    that record on."""

    def __init__(self, at, error, line):
        super().__init__(at, error, in_logging_call(line))
        self.line = line

    def __call__(self, frame, event, arg):
        if event == "return" and not self.fired and self.armed is not None and self.armed is not False:
            if frame is self.armed and frame.f_code is logging.Logger.makeRecord.__code__:
                # Made: the call goes on until the record is handed on.
                self.armed = True
                return
            if (self.armed is True and frame.f_code is logging.Logger.handle.__code__
                    and is_line(getattr(frame.f_locals.get("record"), "msg", None), self.line)):
                self.armed = False
                return
        return super().__call__(frame, event, arg)


class Formatted(logging.Formatter):
    """A formatter of the user's, in Python: more places to land in."""

    def format(self, record):
        return "[%s] %s" % (record.levelname, super().format(record))


@pytest.mark.parametrize("line", [SECOND, AUDIT], ids=["section", "reported processor"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_anywhere_in_a_result_line_leaves_one_line_per_handler(script, root, tmp_path, error, line):
    # The handlers a user has: a console stream on the engine's logger, a log
    # file and a filtered, formatted stream on the root logger, and the
    # command line's own, whose handle() is its own.
    engine = logging.getLogger(ENGINE_LOGGER)
    file_path = tmp_path / "run.log"

    def run_at(k):
        console, filtered, command_line = io.StringIO(), io.StringIO(), io.StringIO()
        handlers = [(engine, logging.StreamHandler(console)), (root, logging.FileHandler(file_path, mode="w")),
                    (root, logging.StreamHandler(filtered)), (root, harness._CommandLineHandler(command_line))]
        handlers[2][1].addFilter(lambda record: "Starting" not in record.getMessage())
        handlers[2][1].setFormatter(Formatted())
        for logger, handler in handlers:
            logger.addHandler(handler)
        cut = LineCut(k, error, line)
        try:
            outcome = run_cut(script, cut)
        finally:
            for logger, handler in handlers:
                logger.removeHandler(handler)
                handler.close()
        if not cut.fired:
            return False
        written = {"console": console.getvalue(), "file": file_path.read_text(), "filtered": filtered.getvalue(),
                   "command line": command_line.getvalue()}
        counts = {name: sum(bool(re.search(line if isinstance(line, re.Pattern) else re.escape(line), row))
                            for row in text.splitlines()) for name, text in written.items()}
        assert counts == {"console": 1, "file": 1, "filtered": 1, "command line": 1}, "point %d: %s" % (k, written)
        assert outcome == results.Aborted, "point %d" % k
        return True

    assert every_point(run_at) > 20


class RaisingHandler(logging.Handler):
    """A handler of the user's that raises the interrupt itself, once, on the
    result line of section second, where `where` says."""

    def __init__(self, error, where):
        super().__init__()
        self.error, self.where, self.done = error, where, False
        if where == "filter":
            self.addFilter(self.cut)
        self.lines = []

    def cut(self, record):
        if not self.done and record.getMessage().startswith(SECOND):
            self.done = True
            raise self.error
        return True

    def emit(self, record):
        if self.where == "emit":
            self.cut(record)
        self.lines.append(record.getMessage())


class FlushCut(io.StringIO):
    """A stream whose flush is where the interrupt lands, once, after the
    result line of section second was written to it."""

    def __init__(self, error):
        super().__init__()
        self.error, self.done = error, False

    def flush(self):
        if not self.done and SECOND in self.getvalue():
            self.done = True
            raise self.error


@pytest.mark.parametrize("where", [
    # A first handler wrote the line, a later one raises as it takes it.
    "a later handler's emit",
    # The handler that raises never took it: it gets it after all.
    "a later handler's filter",
    # The first handler, a stream, wrote it and was cut as it flushed.
    "the first handler's flush",
])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_a_result_line_cut_short_inside_a_handler_is_not_written_twice(script, root, error, where):
    first, last = Lines(), Lines()
    if where == "the first handler's flush":
        stream = FlushCut(error)
        first = logging.StreamHandler(stream)
        middle = Lines()
    else:
        middle = RaisingHandler(error, "emit" if where.endswith("emit") else "filter")
    for handler in (first, middle, last):
        root.addHandler(handler)
    try:
        outcome = harness.run(script)
    finally:
        for handler in (first, middle, last):
            root.removeHandler(handler)
    assert outcome == results.Aborted
    seen = {"first": stream.getvalue().splitlines() if isinstance(first, logging.StreamHandler) else first.lines,
            "middle": middle.lines, "last": last.lines}
    assert {name: [row for row in rows if row.startswith(SECOND)] for name, rows in seen.items()} == {
        "first": [SECOND + "PASSED"], "middle": [SECOND + "PASSED"], "last": [SECOND + "PASSED"]}
    # The interrupt still ends the run where it landed: nothing after.
    assert not any("third" in row for row in last.lines)


# ---------------------------------------------------------------------------
# A row in the results tree for every item with a result line

def entering(uid):
    code = base.TestItem.__enter__.__code__

    def arms(frame):
        return frame.f_code is code and str(getattr(frame.f_locals.get("self"), "uid", "")) == uid
    return arms


@pytest.mark.parametrize("uid, kind", [("second", "section"), ("tc", "testcase")])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_item_cut_short_as_its_report_opens_has_its_row_and_is_counted(script, root, error, uid, kind):
    def run_at(k):
        lines = Lines()
        root.addHandler(lines)
        cut = Cut(k, error, entering(uid))
        try:
            outcome = run_cut(script, cut)
        finally:
            root.removeHandler(lines)
        if not cut.fired:
            return False
        logged = [row.split(" is => ")[1] for row in lines.lines if row.startswith("The result of %s %s " % (kind, uid))]
        rows = [row.split()[-1] for row in lines.lines if re.search(r"── %s\s" % uid, row)]
        assert logged == ["ABORTED"] and rows == logged, "point %d: %s" % (k, lines.lines)
        counted = {m.group(1): int(m.group(2)) for m in map(re.compile(r" Number of (\w+)\s+(\d+) $").match, lines.lines)
                   if m}
        assert counted == {"ABORTED": 1}, "point %d: %s" % (k, lines.lines)
        assert outcome == results.Aborted
        return True

    assert every_point(run_at) > 5


# ---------------------------------------------------------------------------
# The report client and the task-result files

class Client(harness.RecordingClient):
    """Arms a profile function once it has taken stop_section for section
    "first", and disarms it at the next call it gets."""

    def __init__(self, cut):
        super().__init__()
        self.cut = cut

    def _next(self):
        if self.cut.armed:
            self.cut.armed = False

    def start_section(self, **kwargs):
        self._next()
        super().start_section(**kwargs)

    def stop_section(self, **kwargs):
        self._next()
        super().stop_section(**kwargs)
        if kwargs["id"] == "first" and self.cut.armed is None:
            self.cut.armed = True
            sys.setprofile(self.cut)

    def stop_task(self, **kwargs):
        self._next()
        super().stop_task(**kwargs)


def files_of(tmp_path):
    return sorted(os.listdir(tmp_path / "taskresults"))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_every_item_whose_stop_section_went_out_leaves_its_file(script, root, tmp_path, error):
    def run_at(k):
        for name in files_of(tmp_path):
            os.remove(tmp_path / "taskresults" / name)
        cut = Cut(k, error, lambda frame: False)
        client = Client(cut)
        try:
            harness.run(script, reporter=QVReporter(client, str(tmp_path), "T"))
        except (KeyboardInterrupt, SystemExit):
            pass
        finally:
            sys.setprofile(None)
            release_handler_locks()
        if not cut.fired:
            return False
        stopped = [dict(kwargs)["id"] for operation, kwargs in client.calls if operation == "stop_section"]
        files = files_of(tmp_path)
        assert "T.tc-first.passed" in files, "point %d" % k
        assert [uid for uid in stopped if not any(name.split(".")[1].split("-")[-1] == uid for name in files)] == [], \
            "point %d: stop_section %s, files %s" % (k, stopped, files)
        return True

    assert every_point(run_at) > 10


class CutClient:
    """A report client whose method `method` is cut short at its first line,
    once (for a section, that of section "second"): what a ctrl+c that comes
    out of the engine's work into the client's method does."""

    def __init__(self, method, error):
        self.method, self.error, self.taken = method, error, []

    def _first_line(self, method, uid):
        if method == self.method and uid in (None, "second") and self.error:
            error, self.error = self.error, None
            raise error

    def start_task(self, **kwargs):
        self._first_line("start_task", None)
        self.taken.append(("start_task", None))

    def stop_task(self, **kwargs):
        self._first_line("stop_task", None)
        self.taken.append(("stop_task", None))

    def start_section(self, **kwargs):
        self._first_line("start_section", kwargs["id"])
        self.taken.append(("start_section", kwargs["id"]))

    def stop_section(self, **kwargs):
        self._first_line("stop_section", kwargs["id"])
        self.taken.append(("stop_section", kwargs["id"]))

    def add_detail(self, **kwargs):
        pass


@pytest.mark.parametrize("method, taken", [
    # A start cut short may have started what it starts: it is stopped, so a
    # client may get a stop for a start it did not take.
    ("start_task", [("stop_task", None)]),
    ("start_section", [("start_task", None), ("start_section", "tc"), ("start_section", "first"),
                       ("stop_section", "first"), ("stop_section", "second"), ("stop_section", "tc"),
                       ("stop_task", None)]),
    # A stop cut short may not have been taken: it is sent once more.
    ("stop_section", [("start_task", None), ("start_section", "tc"), ("start_section", "first"),
                      ("stop_section", "first"), ("start_section", "second"), ("stop_section", "second"),
                      ("stop_section", "tc"), ("stop_task", None)]),
    ("stop_task", [("start_task", None), ("start_section", "tc"), ("start_section", "first"),
                   ("stop_section", "first"), ("start_section", "second"), ("stop_section", "second"),
                   ("start_section", "third"), ("stop_section", "third"), ("stop_section", "tc"),
                   ("stop_task", None)]),
])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_a_client_whose_method_is_cut_short_is_left_with_nothing_open(script, root, tmp_path, error, method, taken):
    client = CutClient(method, error)
    try:
        outcome = harness.run(script, reporter=QVReporter(client, str(tmp_path), "T"))
    except (KeyboardInterrupt, SystemExit) as raised:
        outcome = raised
    assert client.taken == taken
    if method in ("start_task", "stop_task"):
        # Outside every item: a ctrl+c or an exit leaves run() as itself,
        # with no item reported aborted.
        assert type(outcome) is error
    else:
        assert outcome == results.Aborted
    # Every stop_section the client took left its file.
    stopped = {uid for operation, uid in taken if operation == "stop_section"}
    assert {name.split(".")[1].split("-")[-1] for name in files_of(tmp_path)} == stopped
