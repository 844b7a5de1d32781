"""The runs and checks of the interrupt sweep (tests/test_interrupt_points.py),
and its worker.

A run is one run of a reference script, through the report client or the
standalone reporter, with a profile function that raises what a signal
handler raises (KeyboardInterrupt as a ctrl+c's handler does, SystemExit as
a SIGTERM handler that calls sys.exit() does) at one point: a Python call, a
call into C, or the return of a call into C, counted from the start of
run().  A signal handler's exception comes out at a bytecode boundary of
whatever Python code runs; these are the boundaries a profile function can
reach, and the return of a call into C is where the interpreter itself
looks at pending signals.

The worker runs the points the test hands it and prints, per task, one JSON
line with what it found:

    python tests/interrupt_sweep.py count
    python tests/interrupt_sweep.py sweep '{"config": ..., ...}' ...
"""

import contextlib
import gc
import importlib.util
import json
import logging
import os
import re
import shutil
import signal
import sys
import tempfile
import time
from collections import Counter
from functools import reduce
from pathlib import Path

from korvel import results
from korvel.trelvo import harness
from korvel.trelvo.reporter.qvreport import QVReporter

SCRIPTS = Path(__file__).parent / "scripts" / "interrupt"

# The reference scripts and how each is run: the script's file and the
# keywords of run() (a text value "module:NAME" is the script's NAME).
CONFIGS = {
    "reference": ("int_reference.py", {}),
    "gotos": ("int_gotos.py", {"max_failures": 4}),
    "gotos, common setup failing": ("int_gotos.py", {"max_failures": 4, "common_setup_fails": True}),
    "selection": ("int_selection.py", {"uids": "module:selected", "groups": ["sanity"]}),
}
REPORTERS = ("client", "standalone")
EXCEPTIONS = ("KeyboardInterrupt", "SystemExit")
PAUSE_ON = {"action": "email", "patterns": [{"pattern": "a phrase never logged"}]}
TASK_ID = "T"

WARNING_OF = {
    "KeyboardInterrupt": "Caught keyboard interrupt (ctrl+c): aborting script run immediately.",
    "SystemExit": "Caught SystemExit (sys.exit() called): aborting script run immediately.",
}
STARTING = re.compile(r"Starting (.+)$")
RESULT = re.compile(r"The result of (.+) is => (\w+)$")
PROCESSOR = re.compile(r"(\w*)Processor-(\d+) '(.*)'$")
TREE_PROCESSOR = re.compile(r"\w*Processor-\d+ ")
TREE_ROW = re.compile(r"((?:│   |    )*)[├└]── (.*\S)\s+(\S+)$")
COUNT_ROW = re.compile(r" Number of (\S+)\s+(\d+) $")
TOTAL_ROW = re.compile(r" Total Number\s+(\d+) $")
SUMMARY_LOGGER = "korvel.trelvo.reporter.default"
PASSING = ("PASSED", "PASSX", "SKIPPED")
# Where the runs' task-result files go: memory, where the machine has it
# (thousands of runs write and remove a dozen files each).
FILES = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


# ---------------------------------------------------------------------------
# What a signal handler raises

def sigint_handler(signum, frame):
    signal.default_int_handler(signum, frame)


def sigterm_handler(signum, frame):
    # What a program's own SIGTERM handler does to end "cleanly".
    sys.exit(128 + signum)


RAISERS = {
    "KeyboardInterrupt": (sigint_handler, signal.SIGINT),
    "SystemExit": (sigterm_handler, signal.SIGTERM),
}
POINT_EVENTS = frozenset(("call", "c_call", "c_return"))


# ---------------------------------------------------------------------------
# A user's view of a run: its log, its report client, its files

class Lines(logging.Handler):
    """The log as a user's handler sees it: (logger, level, message, how
    many entries the script's `returned` had then)."""

    def __init__(self, returned):
        super().__init__()
        self.records, self.returned = [], returned

    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage(), len(self.returned)))


class Client:
    """A report client that takes each call as its one statement."""

    def __init__(self):
        self.calls = []

    def start_task(self, **kwargs):
        self.calls.append(("start_task", kwargs))

    def stop_task(self, **kwargs):
        self.calls.append(("stop_task", kwargs))

    def start_section(self, **kwargs):
        self.calls.append(("start_section", kwargs))

    def stop_section(self, **kwargs):
        self.calls.append(("stop_section", kwargs))

    def add_detail(self, **kwargs):
        self.calls.append(("add_detail", kwargs))


CLIENT_CODES = {getattr(Client, name).__code__: name
                for name in ("start_task", "stop_task", "start_section", "stop_section", "add_detail")}
RUN_CODE = harness.run.__code__
LINES_CODE = Lines.emit.__code__
CONTEXTLIB_ENTER = contextlib._GeneratorContextManager.__enter__.__code__


def _summary_line():
    source, first = harness.inspect.getsourcelines(harness._run_script)
    return next(first + i for i, line in enumerate(source) if ".log_summary()" in line)


SUMMARY_CALL = (harness._run_script.__code__, _summary_line())


# ---------------------------------------------------------------------------
# The interpreter's own windows: where the sweep lets an output differ from
# a sound one, each with its reason.  They are the standard library's and
# the interpreter's, never the engine's or a user's.

WINDOWS = {
    "lost by the interpreter": (
        "The exception comes out of code that the interpreter runs where no "
        "caller can take it (a weak reference's callback, a finalizer, a "
        "generator closed as it is freed): it is "
        "reported as unraisable and lost, and the run goes on as if no signal "
        "had come.  A run that lost its point must end as an uninterrupted run."),
    "logging's lock handling": (
        "Between a lock's acquire and the release that logging makes in its "
        "own code (Handler.handle, the module lock as a handler is added): the "
        "lock stays held by the thread that ran the script.  Nothing of the "
        "run notices (the locks are re-entrant); the sweep lets go of them "
        "after each run so that later runs and tests can log from other threads."),
}


def release_logging_locks():
    """Lets go of logging's locks that a point inside logging's own lock
    handling left held (the window "logging's lock handling")."""
    locks = [logging._lock] + [getattr(ref(), "lock", None) for ref in list(logging._handlerList)]
    for lock in locks:
        while hasattr(lock, "_is_owned") and lock._is_owned():
            lock.release()


# ---------------------------------------------------------------------------
# The point

class Point:
    """Where the signal came: the function, its caller, the log lines and the
    report client's call being made there, what the run had logged, sent and
    run so far, and the functions that were running."""

    def __init__(self, index, frame, event, arg, run):
        self.index, self.event, self.innermost = index, event, frame.f_code
        if event == "call":
            self.called = frame.f_code.co_qualname
            caller = frame.f_back
        else:
            self.called = getattr(arg, "__qualname__", None) or repr(arg)
            caller = frame
        self.caller = "%s:%d" % (Path(caller.f_code.co_filename).name, caller.f_lineno) if caller else "?"
        self.lines = len(run.lines.records)
        self.calls = len(run.client.calls) if run.client else 0
        self.returned = len(run.module.returned)
        self.told = dict(run.module.told)
        self.in_flight, self.client, self.codes = [], None, set()
        self.summarising, self.own_emit = False, None
        chain = frame
        while chain is not None:
            code = chain.f_code
            self.codes.add(code)
            local = chain.f_locals
            record = local.get("record")
            message = record.getMessage() if isinstance(record, logging.LogRecord) else None
            if code.co_filename == logging.__file__ and isinstance(local.get("msg"), str):
                message = local["msg"]  # Logger._log, before the record is made
            if message is not None and message not in self.in_flight:
                self.in_flight.append(message)
            if code in CLIENT_CODES and self.client is None:
                kwargs = local.get("kwargs")
                taken = bool(run.client.calls) and run.client.calls[-1][1] is kwargs
                self.client = (CLIENT_CODES[code], dict(kwargs or {}), taken)
            if (code, chain.f_lineno) == SUMMARY_CALL:
                self.summarising = True
            if code is LINES_CODE:
                self.own_emit = message
            chain = chain.f_back

    def __str__(self):
        text = "point %d: %s %s() from %s" % (self.index, self.event, self.called, self.caller)
        if self.in_flight:
            text += ", logging %r" % [m.splitlines()[0] for m in self.in_flight]
        if self.summarising:
            text += ", as the summary is logged"
        if self.client:
            text += ", inside the client's %s(%s)%s" % (self.client[0], self.client[1].get("id", ""),
                                                        " after taking it" if self.client[2] else "")
        return text


def make_raiser(at, exception, run):
    """A profile function that raises `exception` as its signal handler
    would at point `at`, once; `run.point` tells where."""
    handler, signum = RAISERS[exception]
    seen = -1

    def profile(frame, event, arg):
        nonlocal seen
        if event not in POINT_EVENTS:
            return
        seen += 1
        if seen < at:
            return
        sys.setprofile(None)
        run.point = Point(at, frame, event, arg, run)
        handler(signum, frame)

    return profile


class Counted:
    """A profile function that counts the points, and notes those of run()
    itself: from its call to its return."""

    def __init__(self):
        self.seen, self.first, self.last = 0, None, None

    def __call__(self, frame, event, arg):
        if event in POINT_EVENTS:
            if event == "call" and frame.f_code is RUN_CODE and self.first is None:
                self.first = self.seen
            self.seen += 1
        elif event == "return" and frame.f_code is RUN_CODE:
            self.last = self.seen


# ---------------------------------------------------------------------------
# One run

def load(config):
    """The script module of `config`, loaded anew under its own name."""
    filename, _ = CONFIGS[config]
    name = filename[:-3]
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / filename)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def run_keywords(config, module):
    keywords = {}
    for key, value in CONFIGS[config][1].items():
        if isinstance(value, str) and value.startswith("module:"):
            value = getattr(module, value[len("module:"):])
        keywords[key] = value
    return keywords


class Run:
    """One run of a script module, under `profile` (a function of the run)."""

    def __init__(self, config, module, reporter, runinfo, make_profile=None):
        self.config, self.module, self.point = config, module, None
        module.returned.clear()
        module.told.clear()
        files = os.path.join(runinfo, "taskresults")
        self.client = Client() if reporter == "client" else None
        if self.client:
            shutil.rmtree(files, ignore_errors=True)
            os.mkdir(files)
        root_reporter = QVReporter(self.client, runinfo, TASK_ID) if self.client else None
        keywords = run_keywords(config, module)
        root = logging.getLogger()
        self.lines = Lines(module.returned)
        root.addHandler(self.lines)
        before = list(root.handlers)
        self.raised = self.result = None
        self.lost = []
        profile = make_profile(self) if make_profile else None
        unraisable, sys.unraisablehook = sys.unraisablehook, self.lost.append
        try:
            sys.setprofile(profile)
            try:
                self.result = harness.run(module, reporter=root_reporter, pause_on=PAUSE_ON, **keywords)
            finally:
                sys.setprofile(None)
        except (KeyboardInterrupt, SystemExit) as raised:
            self.raised = raised
        finally:
            sys.unraisablehook = unraisable
            release_logging_locks()
            self.left = [handler for handler in root.handlers if not any(handler is b for b in before)]
            for handler in self.left:
                root.removeHandler(handler)
            root.removeHandler(self.lines)
        self.files = sorted(os.listdir(files)) if self.client else []
        self.returned = list(module.returned)
        self.told = dict(module.told)


# ---------------------------------------------------------------------------
# Reading a run: its items, by their path of start and result lines

def key_uid(key):
    """The uid of an item named by its log key ("section prepare")."""
    match = PROCESSOR.match(key)
    if match:
        return None
    return "common_setup" if key == "common setup" else "common_cleanup" if key == "common cleanup" \
        else key.split()[-1]


def tree_name(key):
    """The item's name in the results tree."""
    match = PROCESSOR.match(key)
    if match:
        return "Processor-%s %s" % (match.group(2), match.group(3))
    return key_uid(key)


class Items:
    """The items of a run as its log shows them, each by its path of keys:
    start and result lines (with the order in which they came), which
    entries of `returned` each item's time saw."""

    def __init__(self, records, point=None, upto=None):
        self.started, self.ended, self.results = Counter(), Counter(), {}
        self.orphans = []  # result lines with no start line
        self.needs, self.children = {}, {}
        stack = []
        count = len(records) if upto is None else upto
        for position, (name, level, message, entries) in enumerate(records[:count]):
            if point is not None and position == point.lines:
                self._in_flight(stack, records, point)
            self._line(stack, message, entries, position)
        if point is not None and count <= point.lines:
            self._in_flight(stack, records, point)
        self.open = list(stack)

    def _in_flight(self, stack, records, point):
        # A start line being logged at the point counts as logged, also
        # when the user's handler did not get it.
        got = records[point.lines - 1][2] if point.lines else None
        for message in point.in_flight:
            match = STARTING.match(message)
            if match and message != got:
                self._start(stack, match.group(1), point.returned)

    def _start(self, stack, key, entries):
        path = (stack[-1] if stack else ()) + (key,)
        self.started[path] += 1
        self.children.setdefault(stack[-1] if stack else (), []).append(path)
        stack.append(path)
        self.needs.setdefault(path, [entries, None])

    def _line(self, stack, message, entries, position):
        match = STARTING.match(message)
        if match:
            self._start(stack, match.group(1), entries)
            return
        match = RESULT.match(message)
        if not match:
            return
        key, result = match.groups()
        for depth in range(len(stack) - 1, -1, -1):
            if stack[depth][-1] == key:
                path = stack[depth]
                del stack[depth:]
                break
        else:
            path = (stack[-1] if stack else ()) + (key,)
            if path not in self.ended:
                self.orphans.append(path)
        self.ended[path] += 1
        self.results[path] = result
        if path in self.needs:
            self.needs[path][1] = entries

    def entries_of(self, path, returned):
        """The entries of `returned` made while the item ran."""
        first, last = self.needs.get(path, (None, None))
        if first is None or last is None:
            return set()
        return set(returned[first:last])


# ---------------------------------------------------------------------------
# The clean run of a script, against which the swept runs are read

class Clean:
    def __init__(self, run):
        self.result = run.result
        self.items = Items(run.lines.records)
        self.told = {key: told_type(value) for key, value in run.told.items()}
        self.needs = {path: self.items.entries_of(path, run.returned) for path in self.items.results}
        self.aborted = {path for path, result in self.items.results.items() if result == "ABORTED"}


def told_type(value):
    if value is None or isinstance(value, type):
        return value
    return type(value)


# ---------------------------------------------------------------------------
# The checks

def voided(run, point):
    """The entries of `returned` whose function did not return: the point
    came right after the function made its entry, as its last call returned
    (or, for a generator's enter part, as contextlib's __enter__ took what
    it yielded)."""
    if point is None or point.event != "c_return" or not point.returned:
        return set()
    last = point.returned - 1
    words = run.returned[last].split()
    if point.called == "list.append" and point.innermost.co_qualname == words[0]:
        return {last}
    if point.innermost is CONTEXTLIB_ENTER and words[1:2] == ["on"]:
        return {last}
    return set()


def unsound(run, point, exception, clean):
    """What the run broke: (invariant, what) for each."""
    broken = []
    module = run.module
    if point is not None and run.lost:
        # The window "lost by the interpreter": the run must be the clean one.
        items = Items(run.lines.records)
        if run.raised is not None or run.result != clean.result or items.results != clean.items.results:
            broken.append(("lost point", "the point was lost (%s) and the run differs from an uninterrupted one"
                           % [getattr(info.object, "__qualname__", repr(info.object)) for info in run.lost]))
        point = None
    items = Items(run.lines.records, point)
    messages = [message for _, _, message, _ in run.lines.records]
    interrupted = point is not None

    # The run's end.
    aborted = {path for path, result in items.results.items() if result == "ABORTED"}
    cut = aborted - clean.aborted
    if interrupted:
        if run.raised is not None:
            if type(run.raised).__name__ != exception:
                broken.append(("run end", "run() raised %r" % run.raised))
            elif cut:
                broken.append(("run end", "run() raised %r, and %s ABORTED" % (run.raised, sorted(cut))))
        elif run.result != results.Aborted:
            broken.append(("run end", "run() returned %s" % run.result))
        elif not aborted:
            broken.append(("run end", "run() returned Aborted, and no item ended ABORTED"))
    elif run.raised is not None or run.result != clean.result:
        broken.append(("run end", "an uninterrupted run ended %r" % (run.raised or run.result)))
    if run.left:
        broken.append(("handler left", "left on the root logger: %r" % run.left))

    # Start and result lines: one each per item.
    for path, count in items.started.items():
        if count > 1:
            broken.append(("start lines", "%d start lines for %s" % (count, " / ".join(path))))
        if items.ended[path] == 0:
            broken.append(("result lines", "%s started and has no result line" % " / ".join(path)))
    # The docs: a handler of the user's own that is cut short inside its
    # own emit gets the record once more.
    again = RESULT.match(point.own_emit or "") if point else None
    for path, count in items.ended.items():
        if count > 1 and not (count == 2 and again and again.group(1) == path[-1]):
            broken.append(("result lines", "%d result lines for %s" % (count, " / ".join(path))))
    # An item cut short as its report opens, before its start line, ends
    # ABORTED with its result line; no other item has one without a start.
    for path in items.orphans:
        if not interrupted or items.results[path] != "ABORTED" or len(items.orphans) > 1:
            broken.append(("result lines", "a result line for %s, which never started" % " / ".join(path)))

    # What the point cut short: an item that had still to run some of its
    # children or of its code, or a container around it, ends ABORTED.  An
    # item whose code and children all ended keeps its result.
    void = voided(run, point)
    if interrupted:
        before = Items(run.lines.records, point, upto=point.lines)
        ending = {match.group(1) for match in map(RESULT.match, point.in_flight) if match}
        done_entries = {entry for index, entry in enumerate(run.returned[:point.returned]) if index not in void}
        running = [path for path in before.open if path[-1] not in ending and not (
            clean.needs.get(path, set()) <= done_entries and all(
                before.ended[child] or child[-1] in ending for child in clean.items.children.get(path, ())))]
        if running and not any(running[-1][:depth] in aborted for depth in range(1, len(running[-1]) + 1)):
            broken.append(("cut short", "%s had still to run at the point, and it ended %s"
                           % (" / ".join(running[-1]), items.results.get(running[-1]))))

    # The WARNING of what ended the run: one, if it cut an item short.
    warnings = [m for m in messages if m.startswith("Caught ") and m.endswith("aborting script run immediately.")]
    expected = WARNING_OF[exception]
    if any(m != expected for m in warnings) or len(warnings) > 1 or (cut and not warnings) or \
            (not interrupted and warnings):
        broken.append(("warning", "WARNING lines %r, with %s cut short" % (warnings, sorted(cut) or "nothing")))

    # Nothing PASSED that did not run to its end; a container at least as
    # bad as its children.
    valid = {entry for index, entry in enumerate(run.returned) if index not in void}
    for path, result in items.results.items():
        if result == "PASSED":
            if clean.items.results.get(path) != "PASSED":
                broken.append(("passed unfinished", "%s PASSED, which an uninterrupted run does not"
                               % " / ".join(path)))
            missing = clean.needs.get(path, set()) - valid
            if missing:
                broken.append(("passed unfinished", "%s PASSED, and %s never returned"
                               % (" / ".join(path), sorted(missing))))
        mine = getattr(results, result.capitalize(), None)
        for child in clean.items.children.get(path, ()):
            theirs = items.results.get(child)
            if mine is not None and theirs is not None:
                if (mine + getattr(results, theirs.capitalize())).value != mine.value:
                    broken.append(("roll-up", "%s is %s and its %s is %s"
                                   % (" / ".join(path), result, child[-1], theirs)))

    # Every part of the user's code runs at most once: an exit part or a
    # post-processor called again after it ran would release or report
    # twice.
    for entry, count in Counter(run.returned).items():
        if count > 1:
            broken.append(("ran twice", "%r ran %d times" % (entry, count)))

    # Every exit part whose enter part returned is reached before run()
    # returns, told what leaves.
    for name, enter in module.CONTEXTS.items():
        if not any(entry == enter and index not in void for index, entry in enumerate(run.returned)):
            continue
        part = getattr(module, name)
        part = (part.__exit__ if isinstance(part, type) else part).__code__
        inside = point is not None and part in point.codes
        if name not in run.told:
            if inside:
                continue  # cut short as it was called, before its first line
            broken.append(("exit part", "%s entered and its exit part was never reached" % name))
            continue
        told, usual = told_type(run.told[name]), clean.told.get(name)
        if interrupted and name not in point.told:
            if not inside and (told is None or told.__name__ != exception):
                broken.append(("exit part", "%s's exit part was told %s, and %s left"
                               % (name, told and told.__name__, exception)))
        elif told is not usual:
            broken.append(("exit part", "%s's exit part was told %s, and %s in an uninterrupted run"
                           % (name, told and told.__name__, usual and usual.__name__)))

    # After the point: only what the docs name.
    if interrupted:
        opened = set(before.open)
        again_sent = point.own_emit
        # An item cut short as its report opened, under one that ran.
        opened.update(path for path in items.orphans if path[:-1] in opened or not path[:-1])
        for name, level, message, _ in run.lines.records[point.lines:]:
            if allowed_after(name, message, module, clean, run, opened, expected) or message == again_sent:
                continue
            broken.append(("after the end", "logged after the point: %r" % message.splitlines()[0]))
        open_uids = {key_uid(path[-1]) for path in opened}
        for entry in run.returned[point.returned:]:
            if not (module.MAY_FOLLOW.match(entry) and entry.split()[-1] in open_uids):
                broken.append(("after the end", "ran after the point: %r" % entry))
        if run.client is not None:
            for operation, keywords in run.client.calls[point.calls:]:
                if operation in ("stop_section", "add_detail", "stop_task"):
                    continue
                broken.append(("after the end", "sent after the point: %s(%s)" % (operation, keywords.get("id", ""))))

    if run.client is not None:
        broken.extend(client_view(run, point, items))
    else:
        broken.extend(results_tree(run, point, items))
    return broken


def allowed_after(name, message, module, clean, run, opened, expected):
    """Whether a line logged after the point is one that "What ends a run"
    (docs/beyond-the-first-day.md) names."""
    if message == expected:
        return True
    if name == SUMMARY_LOGGER and run.client is None:
        return True
    if name == module.__name__:
        return bool(module.MAY_FOLLOW.match(message))
    match = RESULT.match(message) or STARTING.match(message)
    if not match:
        return False
    key = match.group(1)
    # The result line of an item open at the point; a post-processor of one
    # (its start and result lines when it is reported).
    if any(path[-1] == key for path in opened):
        return True
    processor = PROCESSOR.match(key)
    return bool(processor) and processor.group(1).startswith("Post") and any(
        path[:-1] in opened and path[-1] == key for path in clean.items.results)


def client_view(run, point, items):
    """The report client's view: every start it took has one stop, in
    nesting order, with the result of the item's result line; stop_task
    once and last; a task-result file for every stop_section that went out."""
    broken = []
    calls = list(run.client.calls)
    cut = point.client if point else None
    # What the docs say of a client's method that the signal cut short:
    # a start counts as taken (a client may get a stop for a start it did
    # not take); a stop is sent once more (a client that had taken it gets
    # it twice).
    if cut and cut[0] in ("start_task", "start_section") and not cut[2]:
        calls.insert(point.calls, cut[:2])
    elif cut and cut[0] in ("stop_task", "stop_section") and cut[2]:
        again = next((i for i in range(point.calls, len(calls))
                      if calls[i][0] == cut[0] and calls[i][1].get("id") == cut[1].get("id")), None)
        if again is not None:
            del calls[again]
    operations = [operation for operation, _ in calls]
    by_path = {}
    for path, result in items.results.items():
        by_path[tuple(key_uid(key) for key in path if key_uid(key))] = result

    # The task.
    if "start_task" in operations:
        stops = operations.count("stop_task")
        if operations.count("start_task") != 1 or operations[0] != "start_task" or stops != 1 \
                or operations[-1] != "stop_task":
            broken.append(("task", "task calls %s" % compact(operations)))
    elif operations:
        broken.append(("task", "client calls without start_task: %s" % compact(operations)))

    # The sections, in nesting order.
    stack = []
    for operation, keywords in calls:
        if operation == "start_section":
            stack.append(keywords["id"])
            path = tuple(stack)
            if path not in by_path:
                broken.append(("result lines", "%s reported started and has no result line" % " / ".join(path)))
        elif operation == "stop_section":
            ident = keywords["id"]
            if not stack or stack[-1] != ident:
                broken.append(("section calls", "stop_section %s, with %s open" % (ident, stack)))
                continue
            path = tuple(stack)
            stack.pop()
            if path in by_path and str(keywords["result"]).upper() != by_path[path]:
                broken.append(("results differ", "stop_section %s %s, and its result line says %s"
                               % (" / ".join(path), keywords["result"], by_path[path])))
            expected = "%s.%s.%s" % (TASK_ID, "-".join(path), keywords["result"])
            if expected not in run.files:
                broken.append(("task-result file", "no file %s" % expected))
    if stack:
        broken.append(("no stop_section", "start_section without stop_section: %s" % stack))
    names = Counter(name.rsplit(".", 1)[0] for name in run.files)
    for name, count in names.items():
        if count > 1:
            broken.append(("task-result file", "%d files for %s: %s" % (
                count, name, [f for f in run.files if f.rsplit(".", 1)[0] == name])))
    return broken


def compact(operations):
    text = " ".join(operations)
    return text if len(text) < 300 else text[:140] + " ... " + text[-140:]


def results_tree(run, point, items):
    """The standalone reporter's results tree and summary: a row for every
    item with a result line, with that result; a summary that counts the
    top-level rows and agrees with what run() returned (the exit status)."""
    broken = []
    summary = [m for name, _, m, _ in run.lines.records if name == SUMMARY_LOGGER]
    if point is not None and point.own_emit in summary:
        # The docs: a handler of the user's own that is cut short inside its
        # own emit gets the record once more.
        at = summary.index(point.own_emit)
        if point.own_emit in summary[at + 1:]:
            del summary[summary.index(point.own_emit, at + 1)]
    trees = [m for m in summary if m.startswith(".\n")]
    if len(trees) != 1:
        if items.results or trees:
            broken.append(("results tree", "%d results trees" % len(trees)))
        return broken
    rows, stack = Counter(), []
    top = Counter()
    for row in trees[0].splitlines()[1:]:
        match = TREE_ROW.match(row)
        if not match:
            broken.append(("results tree", "a row that reads %r" % row))
            continue
        depth = len(match.group(1)) // 4
        del stack[depth:]
        stack.append(match.group(2))
        rows[(tuple(stack), match.group(3))] += 1
        if depth == 0:
            top[match.group(3)] += 1
    expected = Counter((tuple(tree_name(key) for key in path), result) for path, result in items.results.items())
    for (path, result), count in (expected - rows).items():
        broken.append(("results tree", "no row %s %s" % (" / ".join(path), result)))
    ran = {path for path, _ in expected}
    for (path, result), count in (rows - expected).items():
        # A processor run whose start was cut short has no line of its own,
        # and may have its row under the item that ran it.
        if count == 1 and TREE_PROCESSOR.match(path[-1]) and path[:-1] in ran and \
                not any(row[-1] == path[-1] for row, _ in expected if row[:-1] == path[:-1]):
            continue
        broken.append(("results tree", "a row %s %s, and no such result line" % (" / ".join(path), result)))

    counts = Counter({m.group(1): int(m.group(2)) for m in map(COUNT_ROW.match, summary) if m})
    totals = [int(m.group(1)) for m in map(TOTAL_ROW.match, summary) if m]
    if counts != top or totals != [sum(top.values())]:
        broken.append(("summary", "summary %s, total %s, and the tree's top rows %s" % (dict(counts), totals, dict(top))))
    if run.raised is None and counts:
        rolled = reduce(lambda a, b: a + b, (getattr(results, key.capitalize()) for key in counts))
        status = 0 if run.result in (results.Passed, results.Passx, results.Skipped) else 1
        if rolled != run.result or (status == 0) != all(key in PASSING for key in counts):
            broken.append(("summary", "the summary counts %s, and run() returned %s (exit status %d)"
                           % (dict(counts), run.result, status)))
    return broken


# ---------------------------------------------------------------------------
# The worker

def prepared(config, reporter, runinfo):
    """The script module of `config`, warmed up (a first run imports what a
    run imports on first use), its clean run and its points."""
    module = load(config)
    Run(config, module, reporter, runinfo)
    points = None
    for _ in range(5):
        # Until two runs agree: some of what a run makes on first use is
        # made in its second.
        counted = Counted()
        clean = Run(config, module, reporter, runinfo, lambda run: counted)
        if (counted.first, counted.last) == points:
            break
        points = (counted.first, counted.last)
    return module, Clean(clean), points, clean


def count_points():
    """The points of every script with each reporter, and whether their
    uninterrupted runs are sound."""
    found = {}
    with tempfile.TemporaryDirectory(dir=FILES) as runinfo:
        for config in CONFIGS:
            for reporter in REPORTERS:
                module, clean, (first, last), run = prepared(config, reporter, runinfo)
                found["%s|%s" % (config, reporter)] = {
                    "first": first, "last": last,
                    "unsound": ["%s: %s" % item for item in unsound(run, None, "KeyboardInterrupt", clean)],
                    "results": {" / ".join(path): result for path, result in clean.items.results.items()},
                }
                sys.modules.pop(module.__name__, None)
    return found


def sweep(task):
    """Runs the points of one task and says what it found."""
    config, reporter, exception = task["config"], task["reporter"], task["exception"]
    began = time.process_time()
    with tempfile.TemporaryDirectory(dir=FILES) as runinfo:
        module, clean, (first, last), _ = prepared(config, reporter, runinfo)
        if (first, last) != (task["first"], task["last"]):
            return dict(task, error="points %s..%s here, %s..%s when counted" % (
                first, last, task["first"], task["last"]))
        found, lost, swept = [], Counter(), 0
        enabled = gc.isenabled()
        gc.disable()  # a collection in the middle would move the points
        try:
            for at in task["points"]:
                run = Run(config, module, reporter, runinfo, lambda run: make_raiser(at, exception, run))
                swept += 1
                if run.point is None:
                    return dict(task, error="the run ended before point %d" % at)
                if run.lost:
                    lost[str(run.point.called)] += 1
                for kind, what in unsound(run, run.point, exception, clean):
                    found.append({"point": at, "where": str(run.point), "kind": kind, "what": what})
                if swept % 200 == 0:
                    gc.collect()
        finally:
            if enabled:
                gc.enable()
            sys.modules.pop(module.__name__, None)
    return dict(task, swept=swept, found=found, lost=dict(lost), seconds=time.process_time() - began)


def main(argv):
    logging.getLogger().setLevel(logging.INFO)
    if argv[0] == "count":
        print(json.dumps(count_points()))
        return 0
    for text in argv[1:]:
        task = json.loads(text)
        task["points"] = list(range(task["start"], task["stop"], task["stride"]))
        found = sweep(task)
        found.pop("points")
        print(json.dumps(found), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
