"""The report-client reporters: the task and section calls a client gets, the
details forwarded while the task runs, and the task-result files."""

import builtins
import collections.abc
import errno
import functools
import importlib.machinery
import io
import logging
import os
import signal
import subprocess
import sys
import threading
import types
from pathlib import Path

import pytest
import yaml

from korvel.log import managed_handlers
from korvel.results import Failed, Passed
from korvel.trelvo import harness
from korvel.trelvo.base import Uid
from korvel.trelvo.reporter import qvreport
from korvel.trelvo.reporter.qvreport import QVReportDetails, QVReporter, SectionReporter, TaskReporter
from korvel.utils.utils import repr_data

SCRIPTS = Path(__file__).resolve().parent / "scripts" / "reporter"
TASK_SCRIPT = SCRIPTS / "rep_task.py"
TEXT_FORMS_SCRIPT = SCRIPTS / "rep_text_forms.py"
CYCLIC_SCRIPT = SCRIPTS / "rep_cyclic.py"
CLOSES_STREAM_SCRIPT = SCRIPTS / "rep_closes_stream.py"
MOVES_SCRIPT = SCRIPTS / "rep_moves.py"
BACKGROUND_SCRIPT = SCRIPTS / "rep_background.py"
# Bounds the waits of the tests' threads, and of their child processes'
# threads; only a hang reaches it, however busy the machine.  A run on a
# thread of its own, and a child process, get longer.
LIMIT = 120
RUN_LIMIT = 300


def test_the_module_loads_compiled_binds_its_imports_and_marks_itself():
    assert qvreport.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert qvreport.__trelvo_infra__ is True
    assert [name for name in vars(qvreport) if not name.startswith("__")] == [
        "os", "logging", "yaml", "managed_handlers", "get_max_file_length", "repr_data", "BaseRootReporter",
        "BaseSectionReporter", "Testcase", "TRUNC_STR", "STOP_WAIT", "START_WAIT", "QVReporter", "TaskReporter",
        "SectionReporter", "QVReportDetails"]
    assert qvreport.TRUNC_STR == "(truncated)"
    assert (qvreport.STOP_WAIT, qvreport.START_WAIT) == (5.0, 5.0)


@pytest.fixture(autouse=True)
def no_detail_handler_left():
    yield
    for handler in list(logging.root.handlers):
        if isinstance(handler, QVReportDetails):
            logging.root.removeHandler(handler)


@pytest.fixture
def client(monkeypatch):
    """A recording client that also records every flush of the task log."""
    client = harness.RecordingClient()
    monkeypatch.setattr(managed_handlers.tasklog, "flush", lambda: client.calls.append(("flush", [])))
    monkeypatch.setattr(managed_handlers.tasklog, "logfile", "/logs/task-1.log")
    return client


@pytest.fixture
def runinfo(tmp_path):
    (tmp_path / "taskresults").mkdir()
    return tmp_path


def results_of(runinfo):
    folder = runinfo / "taskresults"
    return {name: (folder / name).read_text() for name in sorted(os.listdir(folder))}


def line_of(path, text):
    lines = Path(path).read_text().splitlines()
    return next(number for number, line in enumerate(lines, 1) if text in line)


# ---------------------------------------------------------------------------
# A whole task, end to end

class WindowClient(harness.RecordingClient):
    """Logs a warning while it starts and while it stops the task."""

    def start_task(self, **kwargs):
        super().start_task(**kwargs)
        logging.getLogger("rep_task").warning("starting the task")

    def stop_task(self, **kwargs):
        super().stop_task(**kwargs)
        logging.getLogger("rep_task").warning("stopping the task")


def test_a_task_feeds_the_client_in_order_and_leaves_a_file_per_item(loaded_scripts, monkeypatch, caplog,
                                                                      tmp_path):
    client = WindowClient()
    monkeypatch.setattr(managed_handlers.tasklog, "flush", lambda: client.calls.append(("flush", [])))
    monkeypatch.setattr(managed_handlers.tasklog, "logfile", "/logs/task-1.log")
    root = QVReporter(client, str(tmp_path), "task-1")
    # Sixty characters for a file name: the long section's is shortened.
    monkeypatch.setattr(qvreport, "get_max_file_length", lambda directory: len(directory) + 60)
    caplog.set_level(logging.DEBUG)

    # The run creates the taskresults directory.
    assert harness.run(TASK_SCRIPT, reporter=root) == Failed
    logging.getLogger("rep_task").warning("after the task")

    script = str(TASK_SCRIPT)
    long_name = "test_with_a_long_name_step_of_the_loop_iteration_0007"
    stops = [kwargs for operation, kwargs in client.calls if operation == "stop_section"]
    long_result = dict(stops[3])["result"]
    assert long_result == Failed and long_result.reason == (
        "Caught an assertion failure while executing section " + long_name)
    caught = long_result.reason + ":\n" + long_result.data["traceback"]
    assert 'line %d, in %s' % (line_of(script, "assert False"), long_name) in caught

    assert client.calls == [
        ("flush", []),
        ("start_task", [("id", "task-1"), ("name", "rep_task"), ("logfile", "/logs/task-1.log"),
                        ("testscript", script), ("parameters", {"device": "dut-1"}),
                        ("description", "Checks the link to the device.\n\n"
                                        "A script run for a report client in the reporter tests.\n")]),
        # "starting the task" was logged before the handler went on: no detail.
        ("flush", []),
        ("start_section", [("id", "common_setup"),
                           ("xref", {"file": script, "line": line_of(script, "class common_setup")}),
                           ("logfile", "/logs/task-1.log"), ("type", "CommonSetup"), ("parameters", {})]),
        ("flush", []),
        ("start_section", [("id", "connect"),
                           ("xref", {"file": script, "line": line_of(script, "def connect") - 1}),
                           ("logfile", "/logs/task-1.log"), ("type", "Subsection"), ("parameters", {})]),
        # "connecting to dut-1" is INFO: no detail.
        ("flush", []),
        ("stop_section", [("id", "connect"), ("result", Passed), ("parameters", {})]),
        ("flush", []),
        ("stop_section", [("id", "common_setup"), ("result", Passed), ("parameters", {})]),
        ("flush", []),
        ("start_section", [("id", "tc_link"),
                           ("xref", {"file": script, "line": line_of(script, "class tc_link")}),
                           ("logfile", "/logs/task-1.log"), ("type", "Testcase"), ("parameters", {}),
                           ("description", "the link comes up")]),
        ("flush", []),
        ("start_section", [("id", "test_ping"),
                           ("xref", {"file": script, "line": line_of(script, "def test_ping") - 1}),
                           ("logfile", "/logs/task-1.log"), ("type", "TestSection"), ("parameters", {})]),
        ("add_detail", [("detail", "ping took 12 ms")]),
        ("flush", []),
        ("stop_section", [("id", "test_ping"), ("result", Passed), ("parameters", {})]),
        ("flush", []),
        ("start_section", [("id", long_name),
                           ("xref", {"file": script, "line": line_of(script, "def " + long_name) - 1}),
                           ("logfile", "/logs/task-1.log"), ("type", "TestSection"), ("parameters", {})]),
        ("add_detail", [("detail", "link lost")]),
        ("add_detail", [("detail", caught)]),
        ("flush", []),
        ("stop_section", [("id", long_name), ("result", long_result), ("parameters", {})]),
        ("flush", []),
        ("stop_section", [("id", "tc_link"), ("result", Failed), ("parameters", {}),
                          ("description", "the link comes up")]),
        ("flush", []),
        # Details end where stop_task is called: "stopping the task", logged
        # while the client stops it, is no detail, nor is anything logged
        # after the task.
        ("stop_task", [("parameters", {"device": "dut-1"})]),
    ]
    assert not any(isinstance(handler, QVReportDetails) for handler in logging.root.handlers)
    # The other handlers still get it.
    assert "stopping the task" in caplog.messages

    long_uid = "tc_link-" + long_name
    assert results_of(tmp_path) == {
        "task-1.common_setup-connect.passed": "",
        "task-1.common_setup.passed": "",
        "task-1.tc_link-test_ping.passed": "",
        # 61 characters of uid, 15 too many: 28 are cut, the path is one
        # character shorter than the limit.
        "task-1.tc_link-test_with_a_long_name_ste.(truncated).failed": yaml.dump(
            {"uid": long_uid, "result": long_result}),
        "task-1.tc_link.failed": "",
    }
    assert len("task-1.tc_link-test_with_a_long_name_ste.(truncated).failed") == 59


class TaskOnlyClient:
    """A client that takes the task and its sections but has no `add_detail`."""

    def __init__(self):
        self.calls = []

    start_task, stop_task, start_section, stop_section = (
        vars(harness.RecordingClient)[name] for name in ("start_task", "stop_task", "start_section", "stop_section"))


class AppendingClient(TaskOnlyClient):
    """A client whose `add_detail` is a list's `append`, which takes no keywords."""

    def __init__(self):
        super().__init__()
        self.details = []
        self.add_detail = self.details.append


@pytest.mark.parametrize("client_class, error", [
    (TaskOnlyClient, "AttributeError: 'TaskOnlyClient' object has no attribute 'add_detail'"),
    (AppendingClient, "TypeError: list.append() takes no keyword arguments"),
], ids=["no add_detail", "add_detail fails in C"])
def test_a_client_that_cannot_take_details_leaves_the_run_alone(loaded_scripts, monkeypatch, capsys, tmp_path,
                                                                client_class, error):
    client = client_class()
    monkeypatch.setattr(managed_handlers.tasklog, "flush", lambda: None)
    (tmp_path / "taskresults").mkdir()

    # The standard handleError reports each failed record on stderr.
    assert harness.run(TASK_SCRIPT, reporter=QVReporter(client, str(tmp_path), "task-1")) == Failed

    long_name = "test_with_a_long_name_step_of_the_loop_iteration_0007"
    assert [(operation, dict(kwargs).get("id")) for operation, kwargs in client.calls] == [
        ("start_task", "task-1"), ("start_section", "common_setup"), ("start_section", "connect"),
        ("stop_section", "connect"), ("stop_section", "common_setup"), ("start_section", "tc_link"),
        ("start_section", "test_ping"), ("stop_section", "test_ping"), ("start_section", long_name),
        ("stop_section", long_name), ("stop_section", "tc_link"), ("stop_task", None)]
    # The warning, the error and the caught assertion failure.
    stderr = capsys.readouterr().err
    assert stderr.count("--- Logging error ---") == stderr.count(error + "\nCall stack:\n") == 3
    assert "Message: 'ping took %d ms'\nArguments: (12,)\n" in stderr


def test_text_forms_that_raise_fall_back_and_every_section_is_stopped(loaded_scripts, client, tmp_path):
    (tmp_path / "taskresults").mkdir()

    assert harness.run(TEXT_FORMS_SCRIPT, reporter=QVReporter(client, str(tmp_path), "task-1")) == Passed

    odd = "<unprintable Opaque object>"
    stops = calls_of(client, "stop_section")
    assert stops == [
        [("id", "describe"), ("result", Passed),
         ("parameters", {"Key()": 1, "plain": 2, "opaque": odd, "nested": [3, [odd, "x"]]}),
         ("description", odd), ("returned", {"kept": 1, "odd": odd}), ("hwversion", odd)],
        [("id", "common_setup"), ("result", Passed), ("parameters", {})]]
    assert list(results_of(tmp_path)) == ["task-1.common_setup-describe.passed", "task-1.common_setup.passed"]


def test_a_parameter_computed_per_section_reaches_the_client_as_the_same_text_in_every_run(env, tmp_path):
    # A program of the user's own, feeding a client from the example script.
    program = (
        "import sys\n"
        "import korvel.trelvo\n"
        "from korvel.trelvo.harness import RecordingClient\n"
        "from korvel.trelvo.reporter.qvreport import QVReporter\n"
        "client = RecordingClient()\n"
        "korvel.trelvo.run(sys.argv[1], reporter=QVReporter(client, 'runinfo', 'task-1'))\n"
        "for operation, kwargs in client.calls:\n"
        "    if operation in ('start_task', 'stop_task'):\n"
        "        print(operation, dict(kwargs)['parameters'])\n")
    example = Path(__file__).resolve().parent.parent / "examples" / "passing_script.py"
    shown = []
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", program, str(example)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        shown.append(done.stdout.splitlines())
    parameters = {"hosts": ["alpha", "beta", "gamma"], "inventory": "parametrize(passing_script.inventory)"}
    assert shown[0][0] == "start_task %s" % parameters
    # the common setup's connect put the sessions in by the task's end
    assert shown[0][-1].startswith("stop_task {'hosts': ['alpha', 'beta', 'gamma'], 'inventory': "
                                   "'parametrize(passing_script.inventory)'")
    assert shown[0] == shown[1]


def test_the_standalone_reporter_judges_the_same_script_alike(loaded_scripts, caplog):
    caplog.set_level("INFO")

    assert harness.run(TEXT_FORMS_SCRIPT) == Passed
    # The reported post-processor's line shows what it returned as the
    # engine's lines show any object: here neither str nor repr works.
    assert "PostProcessor-1 'hands_back' returned <unprintable dict object>" in caplog.messages
    assert "The result of PostProcessor-1 'hands_back' is => PASSED" in caplog.messages


def ids_of(client):
    """The client's calls as (operation, id) pairs."""
    return [(operation, dict(kwargs).get("id")) for operation, kwargs in client.calls if operation != "flush"]


def test_values_that_hold_themselves_reach_the_client_with_the_cycle_marked(loaded_scripts, client, runinfo):
    testbed = {"name": "lab", "devices": {"r1": {}}}
    testbed["devices"]["r1"]["testbed"] = testbed
    # What the engine meets: the framework's conversion gives up on such data.
    with pytest.raises(RecursionError):
        repr_data(testbed)

    assert harness.run(CYCLIC_SCRIPT, reporter=QVReporter(client, str(runinfo), "task-1"), testbed=testbed) == Passed

    marked = {"name": "lab", "devices": {"r1": {"testbed": "{...}"}}}
    assert dict(calls_of(client, "start_task")[0])["parameters"] == {"testbed": marked}
    assert calls_of(client, "stop_task") == [[("parameters", {"testbed": marked})]]
    cyclic, deep, common = calls_of(client, "stop_section")
    assert cyclic == [
        ("id", "cyclic"), ("result", Passed),
        ("parameters", {"device": {"testbed": {"name": "lab", "devices": {"r1": "{...}"}}}}),
        ("returned", {"looped": ["[...]"], "pair": [["(...)"]], "odd": "<unprintable Opaque object>"})]
    # Nested past what the walk follows: the rest is shown by its repr,
    # which has none either; the same on every interpreter.
    returned, depth = dict(deep)["returned"], 0
    while isinstance(returned, list):
        (returned,) = returned
        depth += 1
    assert (depth, returned) == (200, "<unprintable list object>")
    assert ids_of(client) == [
        ("start_task", "task-1"), ("start_section", "common_setup"), ("start_section", "cyclic"),
        ("stop_section", "cyclic"), ("start_section", "deep"), ("stop_section", "deep"),
        ("stop_section", "common_setup"), ("stop_task", None)]
    assert list(results_of(runinfo)) == [
        "task-1.common_setup-cyclic.passed", "task-1.common_setup-deep.passed", "task-1.common_setup.passed"]


def flush_each_root_handler():
    """A task log whose flush gives up at the first handler that fails."""
    for handler in list(logging.root.handlers):
        handler.flush()


class Disk(io.StringIO):
    """A log stream on a disk that fills up."""
    full = False

    def flush(self):
        if self.full:
            raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("spoil, flush", [
    ("close", None),
    ("close", flush_each_root_handler),
    ("fill", flush_each_root_handler),
], ids=["closed stream", "closed stream, a flush that gives up", "full disk, a flush that gives up"])
def test_a_log_stream_that_fails_to_flush_does_not_cut_the_report_short(loaded_scripts, monkeypatch, tmp_path,
                                                                       capsys, spoil, flush):
    # The standard handleError reports each record the spoilt stream refuses on stderr.
    if spoil == "close":
        stream = open(tmp_path / "task.log", "w")
        spoiler = stream.close
    else:
        stream = Disk()
        spoiler = lambda: setattr(stream, "full", True)  # noqa: E731
    handler = logging.StreamHandler(stream)
    logging.root.addHandler(handler)
    if flush is not None:
        monkeypatch.setattr(managed_handlers.tasklog, "flush", flush)
    client = harness.RecordingClient()
    (tmp_path / "runinfo").mkdir()
    try:
        result = harness.run(CLOSES_STREAM_SCRIPT, reporter=QVReporter(client, str(tmp_path / "runinfo"), "task-1"),
                             spoil=spoiler)
    finally:
        logging.root.removeHandler(handler)
        stream.close()

    assert result == Passed
    assert ids_of(client) == [
        ("start_task", "task-1"), ("start_section", "tc_closes"), ("start_section", "close_the_stream"),
        ("stop_section", "close_the_stream"), ("stop_section", "tc_closes"), ("start_section", "tc_after"),
        ("start_section", "runs"), ("stop_section", "runs"), ("stop_section", "tc_after"), ("stop_task", None)]
    assert len(results_of(tmp_path / "runinfo")) == 4


def test_the_task_log_flush_passes_over_a_failing_handler_as_shutdown_does(monkeypatch):
    flushed = []

    class Flushing(logging.Handler):
        def __init__(self, error):
            super().__init__()
            self.error = error

        def flush(self):
            flushed.append(self.error)
            if self.error:
                raise self.error

    closed, full = ValueError("I/O operation on closed file."), OSError(errno.ENOSPC, "full")
    monkeypatch.setattr(logging.root, "handlers", [Flushing(closed), Flushing(full), Flushing(None)])
    assert managed_handlers.tasklog.flush() is None
    assert flushed == [closed, full, None]
    # Other errors are no stream's state: they are not passed over.
    monkeypatch.setattr(logging.root, "handlers", [Flushing(RuntimeError("bug"))])
    with pytest.raises(RuntimeError, match="bug"):
        managed_handlers.tasklog.flush()


def test_a_relative_run_information_directory_is_the_one_named(loaded_scripts, monkeypatch, tmp_path):
    start, elsewhere = tmp_path / "start", tmp_path / "elsewhere"
    start.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(start)
    root = QVReporter(harness.RecordingClient(), "runinfo", "T")
    assert root.runinfo_dir == "runinfo"

    assert harness.run(MOVES_SCRIPT, reporter=root, elsewhere=str(elsewhere)) == Passed

    assert os.getcwd() == str(elsewhere)
    assert list(results_of(start / "runinfo")) == [
        "T.tc_after-runs.passed", "T.tc_after.passed", "T.tc_moves-change_directory.passed", "T.tc_moves.passed"]
    assert os.listdir(elsewhere) == []


# ---------------------------------------------------------------------------
# Details and another thread

def run_on_a_thread(script, root, **arguments):
    """`harness.run` on a thread of its own, so that a deadlock fails the test instead of hanging it."""
    outcome = []

    def run():
        try:
            outcome.append(harness.run(script, reporter=root, **arguments))
        except BaseException as error:
            outcome.append(error)
    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    runner.join(RUN_LIMIT)
    assert not runner.is_alive(), "the run hangs"
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


def log_on_a_thread(message, started):
    worker = threading.Thread(target=logging.getLogger("rep_background").error, args=(message,))
    started.append(worker)
    worker.start()
    return worker


def test_a_record_logged_while_the_client_stops_the_task_is_no_detail(loaded_scripts, runinfo, caplog):
    started = []

    class StoppingClient(harness.RecordingClient):
        def stop_task(self, **kwargs):
            super().stop_task(**kwargs)
            log_on_a_thread("logged while the task stops", started).join()

    client = StoppingClient()
    root = QVReporter(client, str(runinfo), "T")
    assert run_on_a_thread(BACKGROUND_SCRIPT, root, background=lambda: None) == Passed
    assert ids_of(client)[-1] == ("stop_task", None) and len(started) == 1
    assert calls_of(client, "add_detail") == []
    # The other handlers still get it.
    assert "logged while the task stops" in caplog.messages


def test_a_record_that_reaches_the_handler_after_the_task_stopped_is_no_detail(loaded_scripts, runinfo, caplog):
    # The other thread found the handler on the root logger before it left
    # and hands it the record only once the task has stopped.
    handed = []

    class StoppingClient(harness.RecordingClient):
        def stop_task(self, **kwargs):
            super().stop_task(**kwargs)
            record = logging.makeLogRecord({"name": "rep_background", "levelno": logging.ERROR,
                                            "levelname": "ERROR", "msg": "late"})
            worker = threading.Thread(target=lambda: handed.append(root.detail_handler.handle(record)))
            worker.start()
            worker.join(LIMIT)

    client = StoppingClient()
    root = QVReporter(client, str(runinfo), "T")
    assert run_on_a_thread(BACKGROUND_SCRIPT, root, background=lambda: None) == Passed
    assert ids_of(client)[-1] == ("stop_task", None) and handed == [False]
    assert calls_of(client, "add_detail") == []


class WatchedLock:
    """A handler's lock that tells when a thread has to wait for it."""

    def __init__(self):
        self.lock = threading.RLock()
        self.waited_for = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self.lock.acquire(blocking=False):
            return True
        self.waited_for.set()
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc_info):
        self.release()


def test_records_of_the_task_waiting_behind_a_slow_client_are_taken_before_stop_task(loaded_scripts, runinfo,
                                                                                        caplog, monkeypatch):
    # One record is with the client, a second waits for the handler behind
    # it, and the section ends: the task waits for both before it stops,
    # however long a busy machine keeps them.
    monkeypatch.setattr(qvreport, "STOP_WAIT", float(LIMIT))
    in_client, section_over, started, lock = threading.Event(), threading.Event(), [], WatchedLock()

    class SlowClient(harness.RecordingClient):
        def add_detail(self, **kwargs):
            super().add_detail(**kwargs)
            if kwargs["detail"] == "first":
                in_client.set()
                assert section_over.wait(LIMIT)
                # The client logs while the task waits for it to return.
                logging.getLogger("rep_background.client").warning("client took %s", kwargs["detail"])
            self.calls.append(("add_detail returned", []))

        def stop_section(self, **kwargs):
            super().stop_section(**kwargs)
            if kwargs["id"] == "tc_background":
                section_over.set()

    def background():
        log_on_a_thread("first", started)
        assert in_client.wait(LIMIT)
        log_on_a_thread("second", started)
        assert lock.waited_for.wait(LIMIT)

    client = SlowClient()
    root = QVReporter(client, str(runinfo), "T")
    root.detail_handler.lock = lock
    assert run_on_a_thread(BACKGROUND_SCRIPT, root, background=background) == Passed
    for worker in started:
        worker.join(LIMIT)
    assert ids_of(client) == [
        ("start_task", "T"), ("start_section", "tc_background"), ("start_section", "start_background"),
        ("add_detail", None), ("stop_section", "start_background"), ("stop_section", "tc_background"),
        ("add_detail returned", None), ("add_detail", None), ("add_detail returned", None), ("stop_task", None)]
    assert [dict(call)["detail"] for call in calls_of(client, "add_detail")] == ["first", "second"]
    assert "client took first" in caplog.messages


def test_a_record_held_up_past_the_wait_sends_stop_task_as_it_leaves(loaded_scripts, runinfo):
    # The client serialises its calls with a lock that the caller of run()
    # holds: the worker's record waits for it inside the handler, and would
    # keep run() waiting for ever.
    class LockedClient(harness.RecordingClient):
        lock = WatchedLock()

        def add_detail(self, **kwargs):
            with self.lock:
                super().add_detail(**kwargs)

        def stop_task(self, **kwargs):
            with self.lock:
                super().stop_task(**kwargs)

    started, outcome = [], []
    client = LockedClient()

    def background():
        log_on_a_thread("held up", started)
        assert client.lock.waited_for.wait(LIMIT)

    root = QVReporter(client, str(runinfo), "T")

    def caller():
        with client.lock:
            outcome.append(harness.run(BACKGROUND_SCRIPT, reporter=root, background=background))
            outcome.append(ids_of(client))
            # The same root cannot start a task while it still owes a stop.
            with pytest.raises(RuntimeError, match="previous task is still stopping"):
                harness.run(BACKGROUND_SCRIPT, reporter=root, background=lambda: None)
            outcome.append(ids_of(client))
    runner = threading.Thread(target=caller, daemon=True)
    runner.start()
    runner.join(RUN_LIMIT)
    assert not runner.is_alive(), "the run waits for ever"
    assert outcome[0] == Passed and root.detail_handler not in logging.root.handlers
    # The record still holds the task's stop when run() returns ...
    assert outcome[1][-1] == ("stop_section", "tc_background") and outcome[2] == outcome[1]
    started[0].join(LIMIT)
    # ... and sends it once its detail is taken: nothing comes after it.
    assert ids_of(client)[-2:] == [("add_detail", None), ("stop_task", None)]


# A ctrl+c lands while the task waits for the worker's record, which is with
# the client: run() raises at once, and the record sends stop_task when it
# leaves the handler; a stop_task that fails there goes to handleError.
INTERRUPTED_WAIT = """
import logging, os, signal, sys, threading, time

from korvel.trelvo import harness
from korvel.trelvo.reporter import qvreport
from korvel.trelvo.reporter.qvreport import QVReporter

LIMIT = 120
# The task waits for the record until the ctrl+c, however late it comes.
qvreport.STOP_WAIT = float(LIMIT)
script, runinfo, failing = sys.argv[1], sys.argv[2], sys.argv[3] == "failing"
in_client, interrupted, workers = threading.Event(), threading.Event(), []


class Client(harness.RecordingClient):
    def add_detail(self, **kwargs):
        super().add_detail(**kwargs)
        in_client.set()
        # Off the root logger, the handler's task is stopping and waits.
        while root.detail_handler in logging.root.handlers:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)
        assert interrupted.wait(LIMIT)
        self.calls.append(("add_detail returned", []))

    def stop_task(self, **kwargs):
        super().stop_task(**kwargs)
        if failing:
            raise ConnectionError("client gone")


def log():
    logging.getLogger("worker").error("from the worker")
    print("the worker's logging call returned", flush=True)


def background():
    workers.append(threading.Thread(target=log))
    workers[0].start()
    assert in_client.wait(LIMIT)


client = Client()
root = QVReporter(client, runinfo, "T")
try:
    harness.run(script, reporter=root, background=background)
except KeyboardInterrupt:
    print("interrupted:", [call[0] for call in client.calls], flush=True)
interrupted.set()
workers[0].join(LIMIT)
print("calls:", [call[0] for call in client.calls])
print("handlers:", logging.root.handlers)
"""


@pytest.mark.parametrize("stop_task", ["taken", "failing"])
def test_a_ctrl_c_in_the_wait_for_a_record_leaves_stop_task_to_the_record(tmp_path, runinfo, stop_task):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_WAIT, str(BACKGROUND_SCRIPT), str(runinfo), stop_task],
                          cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stderr
    sections = ["start_task", "start_section", "start_section", "add_detail", "stop_section", "stop_section"]
    assert done.stdout.splitlines() == [
        "interrupted: %r" % sections,
        "the worker's logging call returned",
        "calls: %r" % (sections + ["add_detail returned", "stop_task"]),
        "handlers: []",
    ]
    if stop_task == "failing":
        assert "--- Logging error ---" in done.stderr and "ConnectionError: client gone" in done.stderr
    else:
        assert "Logging error" not in done.stderr


# A section forks while the worker's record is with the client. The worker
# does not exist in the child, which goes on with the run: its task stops
# without waiting for that record.
FORKING = """
import logging, os, signal, sys, threading

from korvel.trelvo import harness
from korvel.trelvo.reporter.qvreport import QVReporter

LIMIT = 120
script, runinfo = sys.argv[1], sys.argv[2]
in_client, release, children = threading.Event(), threading.Event(), []


class Client(harness.RecordingClient):
    def add_detail(self, **kwargs):
        super().add_detail(**kwargs)
        in_client.set()
        assert release.wait(LIMIT)


def background():
    worker = threading.Thread(target=logging.getLogger("worker").error, args=("from the worker",))
    worker.start()
    assert in_client.wait(LIMIT)
    pid = os.fork()
    if pid == 0:
        signal.alarm(LIMIT)
        return
    children.append(pid)
    release.set()
    worker.join(LIMIT)


client = Client()
result = harness.run(script, reporter=QVReporter(client, runinfo, "T"), background=background)
if not children:
    print("child:", result, [call[0] for call in client.calls][-2:], logging.root.handlers, flush=True)
    os._exit(0)
_, status = os.waitpid(children[0], 0)
print("parent:", result, [call[0] for call in client.calls][-2:], os.waitstatus_to_exitcode(status))
"""


def test_a_child_made_by_fork_stops_its_task_without_the_records_of_the_parents_threads(tmp_path, runinfo):
    done = subprocess.run([sys.executable, "-c", FORKING, str(BACKGROUND_SCRIPT), str(runinfo)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "child: passed ['stop_section', 'stop_task'] []",
        "parent: passed ['stop_section', 'stop_task'] 0",
    ]


# ---------------------------------------------------------------------------
# One client, tasks one after the other

class HeldClient(harness.RecordingClient):
    """Keeps a worker's detail until the test lets it go: the stop_task of
    its task is left to that record, and so owed to the client."""

    def __init__(self):
        super().__init__()
        self.holding, self.release = threading.Event(), threading.Event()

    def add_detail(self, **kwargs):
        super().add_detail(**kwargs)
        self.holding.set()
        assert self.release.wait(LIMIT)


class Bound:
    """A wait's bound in seconds that tells when a wait reads it."""

    def __init__(self, seconds, read):
        self.seconds, self.read = seconds, read

    def __float__(self):
        self.read()
        return float(self.seconds)


@pytest.fixture
def owing(loaded_scripts, runinfo, monkeypatch):
    """Runs task T1 of a HeldClient to its end, its stop_task still owed;
    returns the worker whose record sends it once the client lets it go."""
    clients, workers = [], []

    def run_task_one(client):
        clients.append(client)

        def background():
            log_on_a_thread("held", workers)
            assert client.holding.wait(LIMIT)
        monkeypatch.setattr(qvreport, "STOP_WAIT", 0.0)
        assert run_on_a_thread(BACKGROUND_SCRIPT, QVReporter(client, str(runinfo), "T1"),
                               background=background) == Passed
        assert ids_of(client)[-2:] == [("stop_section", "start_background"), ("stop_section", "tc_background")]
        return workers[0]
    yield run_task_one
    for client in clients:
        client.release.set()
    for worker in workers:
        worker.join(LIMIT)


TASK_ONE = [("start_task", "T1"), ("start_section", "tc_background"), ("start_section", "start_background"),
            ("add_detail", None), ("stop_section", "start_background"), ("stop_section", "tc_background")]


def task_of(task_id):
    return [("start_task", task_id), ("start_section", "tc_background"), ("start_section", "start_background"),
            ("stop_section", "start_background"), ("stop_section", "tc_background"), ("stop_task", None)]


class FailingStopClient(HeldClient):
    def stop_task(self, **kwargs):
        super().stop_task(**kwargs)
        if len(calls_of(self, "stop_task")) == 1:
            raise ConnectionError("client gone")


# A stop_task that fails on the record's thread goes to handleError: it
# came, and the client is owed it no more.
@pytest.mark.parametrize("client_class", [HeldClient, FailingStopClient])
def test_a_later_task_of_the_client_starts_once_the_earlier_task_s_stop_task_came(owing, runinfo, monkeypatch,
                                                                                 capsys, client_class):
    client = client_class()
    worker = owing(client)
    # The record is let go only once the later start waits for it.
    reads = []
    monkeypatch.setattr(qvreport, "START_WAIT", Bound(LIMIT, lambda: (reads.append(LIMIT), client.release.set())))
    assert run_on_a_thread(BACKGROUND_SCRIPT, QVReporter(client, str(runinfo), "T2"),
                           background=lambda: None) == Passed
    assert reads == [LIMIT]
    assert ids_of(client) == TASK_ONE + [("stop_task", None)] + task_of("T2")
    # The failed stop_task is reported on the record's thread, which may
    # still be at it while T2 runs.
    worker.join(LIMIT)
    assert ("ConnectionError: client gone" in capsys.readouterr().err) == (client_class is FailingStopClient)


def test_a_later_task_refuses_to_start_when_the_stop_task_is_still_owed_at_the_bound(owing, runinfo, monkeypatch):
    client = HeldClient()
    worker = owing(client)
    monkeypatch.setattr(qvreport, "START_WAIT", 0.05)
    ran = []
    root = QVReporter(client, str(runinfo), "T2")
    files = results_of(runinfo)
    with pytest.raises(RuntimeError) as refused:
        run_on_a_thread(BACKGROUND_SCRIPT, root, background=lambda: ran.append("T2"))
    assert str(refused.value) == (
        "cannot start task 'T2': its report client has not yet got stop_task of the earlier task 'T1' (a record "
        "of that task is still with the client, and stop_task follows once the client returns it); "
        "waited 0.05 seconds")
    # Nothing of T2 was sent, run, written or left open.
    assert ids_of(client) == TASK_ONE and ran == [] and results_of(runinfo) == files
    assert not [handler for handler in logging.root.handlers if isinstance(handler, QVReportDetails)]
    # T1's stop still comes, and then the client takes a new task.
    client.release.set()
    worker.join(LIMIT)
    monkeypatch.setattr(qvreport, "START_WAIT", Bound(LIMIT, lambda: pytest.fail("nothing is owed")))
    assert run_on_a_thread(BACKGROUND_SCRIPT, QVReporter(client, str(runinfo), "T3"),
                           background=lambda: None) == Passed
    assert ids_of(client) == TASK_ONE + [("stop_task", None)] + task_of("T3")


def test_a_task_of_another_client_does_not_wait_for_a_stop_task_owed_to_this_one(owing, runinfo, monkeypatch):
    held = HeldClient()
    worker = owing(held)
    monkeypatch.setattr(qvreport, "START_WAIT",
                        Bound(LIMIT, lambda: pytest.fail("another client's stop waited for")))
    other = harness.RecordingClient()
    assert run_on_a_thread(BACKGROUND_SCRIPT, QVReporter(other, str(runinfo), "T2"),
                           background=lambda: None) == Passed
    assert ids_of(other) == task_of("T2") and ids_of(held) == TASK_ONE
    held.release.set()
    worker.join(LIMIT)
    assert ids_of(held) == TASK_ONE + [("stop_task", None)]


# T1's stop_task is left to a worker's record that the client holds; a
# ctrl+c comes while T2's start waits for it (for an hour, unless
# interrupted): run() raises it at once, T2 has nothing sent or open, and
# T1's stop_task comes once the record leaves, after which the client takes
# a new task.
INTERRUPTED_START = """
import logging, os, signal, sys, threading, time

from korvel.trelvo import harness
from korvel.trelvo.reporter import qvreport
from korvel.trelvo.reporter.qvreport import QVReporter

LIMIT = 120
script, runinfo = sys.argv[1], sys.argv[2]
holding, release, reading, workers = threading.Event(), threading.Event(), threading.Event(), []
main = threading.main_thread().ident


class Client(harness.RecordingClient):
    def add_detail(self, **kwargs):
        super().add_detail(**kwargs)
        holding.set()
        assert release.wait(LIMIT)


def background():
    workers.append(threading.Thread(target=logging.getLogger("worker").error, args=("held",)))
    workers[0].start()
    assert holding.wait(LIMIT)


class Bound:
    def __float__(self):
        reading.set()
        return 3600.0


def interrupt():
    assert reading.wait(LIMIT)
    # Back in the engine's frames from the bound's, the start is waiting.
    deadline = time.monotonic() + LIMIT
    while sys._current_frames()[main].f_code.co_filename in ("<string>", threading.__file__):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)


def names(client):
    return [call[0] for call in client.calls]


client = Client()
qvreport.STOP_WAIT = 0.0
print("T1:", harness.run(script, reporter=QVReporter(client, runinfo, "T1"), background=background), flush=True)
qvreport.START_WAIT = Bound()
threading.Thread(target=interrupt, daemon=True).start()
try:
    harness.run(script, reporter=QVReporter(client, runinfo, "T2"), background=background)
except KeyboardInterrupt:
    print("T2 interrupted:", names(client), logging.root.handlers, flush=True)
release.set()
workers[0].join(LIMIT)
print("T1 stopped:", names(client)[-2:], flush=True)
qvreport.START_WAIT = 0.0
del client.calls[:]
print("T3:", harness.run(script, reporter=QVReporter(client, runinfo, "T3"), background=lambda: None), names(client))
"""


def test_a_ctrl_c_while_a_start_waits_for_the_earlier_stop_task_ends_the_wait_leaving_nothing_open(tmp_path, runinfo):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_START, str(BACKGROUND_SCRIPT), str(runinfo)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stderr
    task_one = ["start_task", "start_section", "start_section", "add_detail", "stop_section", "stop_section"]
    assert done.stdout.splitlines() == [
        "T1: passed",
        "T2 interrupted: %r []" % task_one,
        "T1 stopped: ['stop_section', 'stop_task']",
        "T3: passed %r" % ([name for name in task_one if name != "add_detail"] + ["stop_task"]),
    ]
    assert sorted(os.listdir(runinfo / "taskresults")) == sorted(
        "%s.%s.passed" % (task, uid)
        for task in ("T1", "T3") for uid in ("tc_background", "tc_background-start_background"))


# A section forks while the worker's record, which owes the client T1's
# stop_task, is with the client. That record does not exist in the child,
# which starts a task of the same client without waiting for it.
FORK_OWING = """
import logging, os, signal, sys, threading

from korvel.trelvo import harness
from korvel.trelvo.reporter import qvreport
from korvel.trelvo.reporter.qvreport import QVReporter

LIMIT = 120
script, runinfo = sys.argv[1], sys.argv[2]
holding, release, workers = threading.Event(), threading.Event(), []


class Client(harness.RecordingClient):
    def add_detail(self, **kwargs):
        super().add_detail(**kwargs)
        holding.set()
        assert release.wait(LIMIT)


def background():
    workers.append(threading.Thread(target=logging.getLogger("worker").error, args=("held",)))
    workers[0].start()
    assert holding.wait(LIMIT)


client = Client()
qvreport.STOP_WAIT = qvreport.START_WAIT = 0.0
harness.run(script, reporter=QVReporter(client, runinfo, "T1"), background=background)
pid = os.fork()
if pid == 0:
    signal.alarm(LIMIT)
    try:
        result = harness.run(script, reporter=QVReporter(client, runinfo, "T2"), background=lambda: None)
    except RuntimeError as error:
        result = error
    print("child:", result, [call[0] for call in client.calls][-6:], flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
release.set()
workers[0].join(LIMIT)
print("parent:", [call[0] for call in client.calls][-2:], os.waitstatus_to_exitcode(status))
"""


def test_a_child_made_by_fork_starts_a_task_of_the_client_without_the_stop_task_a_parent_s_record_owes(tmp_path,
                                                                                                      runinfo):
    done = subprocess.run([sys.executable, "-c", FORK_OWING, str(BACKGROUND_SCRIPT), str(runinfo)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "child: passed ['start_task', 'start_section', 'start_section', 'stop_section', 'stop_section', "
        "'stop_task']",
        "parent: ['stop_section', 'stop_task'] 0",
    ]


# ---------------------------------------------------------------------------
# The keywords of one section

class Item:
    """A stand-in test item with what the section reporter reads."""

    def __init__(self, **attributes):
        self.uid = Uid("test_a", "tc_one/test_a")
        self.source = types.SimpleNamespace(name="/scripts/link.py", location=7)
        self.__context_type__ = "TestSection"
        self.parameters = types.SimpleNamespace(local={"a": 1, "when": types.SimpleNamespace})
        self.result = Passed
        vars(self).update(attributes)


class NoPairs(collections.abc.Mapping):
    """A mapping whose `items()` gives no key-value pairs."""

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter([1])

    def __len__(self):
        return 1

    def items(self):
        return [1, 2]

    def __repr__(self):
        return "NoPairs()"


class Broken:
    """An attribute whose reading fails."""

    def __init__(self, error):
        self.error = error

    def __get__(self, obj, cls=None):
        raise self.error

    def __set__(self, obj, value):
        pass  # the item's constructor sets every attribute


def item_with(**attributes):
    """An item of its own class, so that properties can stand in for attributes."""
    properties = {name: value for name, value in attributes.items() if isinstance(value, Broken)}
    cls = type("Item", (Item,), properties)
    return cls(**{name: value for name, value in attributes.items() if name not in properties})


START = [("id", "test_a"), ("xref", {"file": "/scripts/link.py", "line": 7}), ("logfile", "/logs/task-1.log")]
STOP = [("id", "test_a"), ("result", Passed)]
PARAMETERS = ("parameters", {"a": 1, "when": repr(types.SimpleNamespace)})


@pytest.fixture
def section_reporter(client, runinfo):
    root = QVReporter(client, str(runinfo), "task-1")
    task = root.child("the script")

    def build(item):
        return task.child(item)
    return build


def raise_(error):
    raise error


def calls_of(client, operation):
    return [kwargs for name, kwargs in client.calls if name == operation]


class TestSectionKeywords:
    @pytest.mark.parametrize("attributes, start, stop", [
        ({}, [("type", "TestSection"), PARAMETERS], [PARAMETERS]),
        # Only a falsy kind falls back to the class name.
        ({"__context_type__": None}, [("type", "Item"), PARAMETERS], [PARAMETERS]),
        ({"__context_type__": ""}, [("type", "Item"), PARAMETERS], [PARAMETERS]),
        # A plain parameter dictionary has no own layer: no parameters.
        ({"parameters": {"a": 1}}, [("type", "TestSection")], []),
        ({"parameters": Broken(AttributeError("gone"))}, [("type", "TestSection")], []),
        ({"name": "", "description": ""}, [("type", "TestSection"), PARAMETERS], [PARAMETERS]),
        ({"name": "check", "description": 42},
         [("type", "TestSection"), PARAMETERS, ("name", "check"), ("description", "42")],
         [PARAMETERS, ("name", "check"), ("description", "42")]),
        ({"continue_": False}, [("type", "TestSection"), PARAMETERS, ("continue_", False)], [PARAMETERS]),
        ({"continue_": None}, [("type", "TestSection"), PARAMETERS], [PARAMETERS]),
        ({"returned": None}, [("type", "TestSection"), PARAMETERS], [PARAMETERS]),
        ({"returned": 0}, [("type", "TestSection"), PARAMETERS], [PARAMETERS, ("returned", 0)]),
        ({"returned": ()}, [("type", "TestSection"), PARAMETERS], [PARAMETERS, ("returned", [])]),
        # A value that the conversion cannot take apart is shown by its repr.
        ({"returned": NoPairs()}, [("type", "TestSection"), PARAMETERS], [PARAMETERS, ("returned", "NoPairs()")]),
        ({"hwversion": 3}, [("type", "TestSection"), PARAMETERS], [PARAMETERS, ("hwversion", "3")]),
        ({"tstversion": None, "fwversion": "f", "hwversion": "h", "swversion": "s"},
         [("type", "TestSection"), PARAMETERS],
         [PARAMETERS, ("swversion", "s"), ("hwversion", "h"), ("fwversion", "f"), ("tstversion", "None")]),
        # In stop, an attribute whose reading fails counts as absent.
        ({"swversion": Broken(RuntimeError("no firmware"))}, [("type", "TestSection"), PARAMETERS],
         [PARAMETERS]),
        # A processor is reported like any other item.
        ({"__context_type__": "PreProcessor", "name": "check", "returned": False, "result": Failed},
         [("type", "PreProcessor"), PARAMETERS, ("name", "check")],
         [PARAMETERS, ("name", "check"), ("returned", False)]),
    ])
    def test_optional_keywords_are_sent_only_when_the_item_has_them(self, client, section_reporter,
                                                                     attributes, start, stop):
        item = item_with(**attributes)
        reporter = section_reporter(item)
        assert type(reporter) is SectionReporter
        assert reporter.start() is None
        assert reporter.stop() is None
        stop_head = [("id", "test_a"), ("result", item.result)]
        assert client.calls == [("flush", []), ("start_section", START + start),
                                ("flush", []), ("stop_section", stop_head + stop)]

    def test_stop_sends_the_same_keywords_when_the_item_raised(self, client, section_reporter):
        for how in [(), (ValueError, ValueError("x"), None)]:
            reporter = section_reporter(Item())
            reporter.start()
            reporter.stop(*how)
        reporter = section_reporter(Item())
        reporter.start()
        reporter.stop(exc_type=KeyError, exc_value=None, traceback=None)
        first, second, third = calls_of(client, "stop_section")
        assert first == second == third == STOP + [PARAMETERS]

    @pytest.mark.parametrize("method, attribute", [
        ("start", "name"), ("start", "description"), ("start", "continue_"), ("stop", "returned"),
        ("start", "source"), ("stop", "result"),
    ])
    def test_other_errors_of_the_item_reach_the_caller_and_nothing_is_sent(self, client, section_reporter,
                                                                           method, attribute):
        reporter = section_reporter(item_with(**{attribute: Broken(RuntimeError("unreadable"))}))
        if method == "stop":
            reporter.start()
            del client.calls[:]
        with pytest.raises(RuntimeError, match="unreadable"):
            getattr(reporter, method)()
        assert calls_of(client, "start_section") == calls_of(client, "stop_section") == []

    def test_a_failing_stop_section_writes_no_file(self, client, section_reporter, runinfo, monkeypatch):
        def refuse(**kwargs):
            raise ConnectionError("client gone")
        monkeypatch.setattr(client, "stop_section", refuse, raising=False)
        reporter = section_reporter(Item())
        reporter.start()
        with pytest.raises(ConnectionError):
            reporter.stop()
        assert results_of(runinfo) == {}

    @pytest.mark.parametrize("cut, sent", [
        # Where a ctrl+c lands as the section starts, and whether the stop
        # then sends stop_section: only for a start_section that went out.
        ("before the start", []),
        ("as the client's method is looked up", []),
        ("inside the client's start_section", ["start_section", "stop_section"]),
        ("after the start", ["start_section", "stop_section"]),
    ])
    def test_stop_sends_stop_section_once_and_only_for_a_start_section_that_went_out(
            self, client, section_reporter, runinfo, monkeypatch, cut, sent):
        reporter = section_reporter(Item())
        if cut == "as the client's method is looked up":
            monkeypatch.setattr(type(client), "start_section", property(lambda self: raise_(KeyboardInterrupt)))
        elif cut == "inside the client's start_section":
            monkeypatch.setattr(client, "start_section", lambda **kwargs: raise_(KeyboardInterrupt), raising=False)
        if cut != "before the start":
            with pytest.raises(KeyboardInterrupt):
                reporter.start()
                raise KeyboardInterrupt
        for _ in range(2):
            reporter.stop(KeyboardInterrupt, KeyboardInterrupt(), None)
        operations = [name for name, kwargs in client.calls if name in ("start_section", "stop_section")]
        if cut == "inside the client's start_section":
            operations.insert(0, "start_section")  # the replaced method recorded nothing
        assert operations == sent
        assert len(results_of(runinfo)) == (1 if sent else 0)

    def test_every_nested_item_gets_a_section_reporter_and_a_file(self, client, section_reporter, runinfo):
        outer = section_reporter(Item(uid=Uid("tc_one", "tc_one")))
        inner = outer.child(Item(uid=Uid("step/1", "tc_one/test_a/step/1"), result=Failed))
        assert type(inner) is SectionReporter and inner.parent is outer
        outer.start()
        inner.start()
        inner.stop()
        outer.stop()
        assert list(results_of(runinfo)) == ["task-1.tc_one-test_a-step-1.failed", "task-1.tc_one.passed"]


class Script:
    """A stand-in test-script object: what the task reporter reads."""

    def __init__(self, source="/scripts/link.py", doc=None, **attributes):
        self.source = source
        self.module = types.SimpleNamespace(__doc__=doc)
        self.parameters = {"device": "dut-1"}
        vars(self).update(attributes)


class Unreadable(collections.abc.Mapping):
    """Parameters whose values cannot be read."""

    def __getitem__(self, key):
        raise ValueError("unreadable")

    def __iter__(self):
        return iter(["device"])

    def __len__(self):
        return 1


class TestTaskKeywords:
    @pytest.mark.parametrize("script, start, stop", [
        (Script(), [("name", "link"), ("logfile", "/logs/task-1.log"), ("testscript", "/scripts/link.py"),
                    ("parameters", {"device": "dut-1"})], [("parameters", {"device": "dut-1"})]),
        (Script(source="/scripts/link.test.py", doc="Link checks."),
         [("name", "link.test"), ("logfile", "/logs/task-1.log"), ("testscript", "/scripts/link.test.py"),
          ("parameters", {"device": "dut-1"}), ("description", "Link checks.")],
         [("parameters", {"device": "dut-1"})]),
        (Script(source="/scripts/link", doc=""),
         [("name", "link"), ("logfile", "/logs/task-1.log"), ("testscript", "/scripts/link"),
          ("parameters", {"device": "dut-1"})], [("parameters", {"device": "dut-1"})]),
        # Without parameters, stop_task is called with no keywords at all.
        (types.SimpleNamespace(source="/s/x.py", module=types.SimpleNamespace(__doc__=None)),
         [("name", "x"), ("logfile", "/logs/task-1.log"), ("testscript", "/s/x.py")], []),
    ])
    def test_the_task_is_started_and_stopped_with_the_script(self, client, runinfo, script, start, stop):
        root = QVReporter(client, str(runinfo), "task-1")
        task = root.child(script)
        assert type(task) is TaskReporter and task.section is script and task.parent is root
        task.start()
        assert root.detail_handler in logging.root.handlers
        task.stop()
        assert root.detail_handler not in logging.root.handlers
        assert client.calls == [("flush", []), ("start_task", [("id", "task-1")] + start),
                                ("flush", []), ("stop_task", stop)]

    def test_a_failing_start_task_leaves_the_handler_off(self, client, runinfo, monkeypatch):
        root = QVReporter(client, str(runinfo), "task-1")

        def refuse(**kwargs):
            raise ConnectionError("client gone")
        monkeypatch.setattr(client, "start_task", refuse, raising=False)
        with pytest.raises(ConnectionError):
            root.child(Script()).start()
        assert root.detail_handler not in logging.root.handlers

    def test_the_handler_leaves_the_root_logger_even_when_stop_task_fails(self, client, runinfo, monkeypatch):
        root = QVReporter(client, str(runinfo), "task-1")
        task = root.child(Script())
        task.start()

        def refuse(**kwargs):
            raise ConnectionError("client gone")
        monkeypatch.setattr(client, "stop_task", refuse, raising=False)
        with pytest.raises(ConnectionError, match="client gone"):
            task.stop()
        assert root.detail_handler not in logging.root.handlers

    @pytest.mark.parametrize("where", ["before", "after"])
    def test_a_start_interrupted_once_the_client_started_the_task_stops_it_again(self, client, runinfo,
                                                                                    monkeypatch, where):
        # A ctrl+c inside addHandler, on either side of the handler joining
        # the root logger: no report context is open yet to stop the task.
        root = QVReporter(client, str(runinfo), "task-1")
        add = logging.Logger.addHandler

        def interrupted(logger, handler):
            if where == "after":
                add(logger, handler)
            raise KeyboardInterrupt
        monkeypatch.setattr(logging.Logger, "addHandler", interrupted)
        task = root.child(Script())
        with pytest.raises(KeyboardInterrupt):
            task.start()
        monkeypatch.setattr(logging.Logger, "addHandler", add)
        assert root.detail_handler not in logging.root.handlers
        assert [name for name, kwargs in client.calls if name != "flush"] == ["start_task", "stop_task"]
        # Stopped once: the report context's stop finds nothing to stop.
        task.stop()
        logging.getLogger("rep_task").warning("after the task")
        assert [name for name, kwargs in client.calls if name != "flush"] == ["start_task", "stop_task"]

    @pytest.mark.parametrize("spoil, error", [
        ("flush", KeyboardInterrupt),
        ("parameters", ValueError),
        ("removeHandler", KeyboardInterrupt),
    ])
    def test_stop_task_reaches_the_client_whatever_fails_the_stop(self, client, runinfo, monkeypatch,
                                                                  spoil, error):
        root = QVReporter(client, str(runinfo), "task-1")
        script = Script()
        task = root.child(script)
        task.start()
        if spoil == "flush":
            def flush():
                raise KeyboardInterrupt
            monkeypatch.setattr(managed_handlers.tasklog, "flush", flush)
        elif spoil == "parameters":
            script.parameters = Unreadable()
        else:
            remove = logging.Logger.removeHandler

            def interrupted(logger, handler):
                remove(logger, handler)
                monkeypatch.setattr(logging.Logger, "removeHandler", remove)
                raise KeyboardInterrupt
            monkeypatch.setattr(logging.Logger, "removeHandler", interrupted)
        with pytest.raises(error):
            task.stop()
        assert root.detail_handler not in logging.root.handlers
        assert [name for name, kwargs in client.calls if name != "flush"] == ["start_task", "stop_task"]
        task.stop()
        assert [name for name, kwargs in client.calls if name != "flush"] == ["start_task", "stop_task"]


# ---------------------------------------------------------------------------
# A ctrl+c that arrives while the reporter works

def _raise_sigint():
    """A C function that raises SIGINT and returns without looking at it, as
    a signal arrives while C code works; None where there is none."""
    try:
        import ctypes
        return getattr(ctypes.CDLL(None), "raise")
    except (ImportError, OSError, AttributeError):
        return None


RAISE_SIGINT = _raise_sigint()


def signalled_text():
    """An object whose text form is made in C, by C functions only, and a
    SIGINT arrives while it is made: the interpreter takes the signal only
    once Python code runs, or C code looks.  Once: then its text is empty."""
    # Neither str() nor repr(): they look for signals themselves.
    made = map("%d".__mod__, map(RAISE_SIGINT, [signal.SIGINT]))
    return type("SignalledText", (), {"__str__": staticmethod(functools.partial(str.join, "", made))})()


@pytest.mark.skipif(RAISE_SIGINT is None, reason="no C function that raises a signal")
@pytest.mark.parametrize("reporter", ["task", "section"])
def test_a_ctrl_c_that_arrives_as_a_start_is_made_comes_out_before_the_client_is_called(
        client, runinfo, section_reporter, reporter):
    # The client is the reporter's own attribute: no Python code runs between
    # the description's text form and the call.
    if reporter == "task":
        made = QVReporter(client, str(runinfo), "task-1").child(Script(doc=signalled_text()))
    else:
        made = section_reporter(Item(description=signalled_text()))
    made.client = client
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        made.start()
    made.stop(KeyboardInterrupt, KeyboardInterrupt(), None)
    # The client's method was never entered: it has nothing to stop.
    assert [name for name, kwargs in client.calls if name != "flush"] == []
    assert results_of(runinfo) == {}


# ---------------------------------------------------------------------------
# The root

class AskedClient:
    """A client that records every name asked of it."""

    def __init__(self):
        vars(self)["asked"] = []
        vars(self)["extra"] = 5

    def __getattribute__(self, name):
        if name != "__dict__":
            object.__getattribute__(self, "__dict__")["asked"].append(name)
        return object.__getattribute__(self, name)

    def start_task(self, **kwargs):
        pass


class TestRoot:
    def test_own_names_never_reach_the_client_and_other_names_always_do(self, runinfo):
        client = AskedClient()
        root = QVReporter(client, str(runinfo), "task-1")
        for name in ["client", "runinfo_dir", "task_id", "detail_handler", "taskresultsDir", "logfile",
                     "taskresults", "child"]:
            getattr(root, name)
        assert vars(client)["asked"] == []
        assert root.extra == 5
        assert root.start_task == client.start_task
        with pytest.raises(AttributeError, match="'AskedClient' object has no attribute 'missing'"):
            root.missing
        assert vars(client)["asked"] == ["extra", "start_task", "start_task", "missing"]

    def test_the_constructor_keeps_its_arguments_and_touches_nothing(self, tmp_path):
        client = AskedClient()
        root = QVReporter(client=client, runinfo_dir=str(tmp_path / "run"), task_id="task-1")
        assert vars(client)["asked"] == [] and not (tmp_path / "run").exists()
        assert (root.client, root.runinfo_dir, root.task_id) == (client, str(tmp_path / "run"), "task-1")
        assert isinstance(root.detail_handler, QVReportDetails) and root.detail_handler.client is client
        assert root.taskresultsDir == str(tmp_path / "run" / "taskresults") + "/"
        assert QVReporter(client, str(tmp_path / "run") + "/", "t").taskresultsDir == root.taskresultsDir

    def test_a_root_made_without_its_constructor_answers_missing_names_without_recursion(self):
        root = QVReporter.__new__(QVReporter)
        with pytest.raises(AttributeError, match="'QVReporter' object has no attribute 'client'"):
            root.client
        with pytest.raises(AttributeError, match="no attribute 'start_task'"):
            root.start_task

    @pytest.mark.parametrize("with_client", [False, True], ids=["made without its constructor", "with a client"])
    @pytest.mark.parametrize("name, type_name", [(12345, "int"), (b"start_task", "bytes")])
    def test_a_name_that_is_not_text_is_refused_as_getattr_refuses_it(self, runinfo, with_client, name, type_name):
        if with_client:
            root = QVReporter(harness.RecordingClient(), str(runinfo), "task-1")
        else:
            root = QVReporter.__new__(QVReporter)
        with pytest.raises(TypeError, match="^attribute name must be string, not '%s'$" % type_name):
            root.__getattr__(name)

    def test_logfile_is_read_anew_and_falls_back_to_the_client(self, runinfo, monkeypatch):
        client = harness.RecordingClient()
        root = QVReporter(client, str(runinfo), "task-1")
        monkeypatch.setattr(managed_handlers.tasklog, "logfile", "/logs/one.log")
        assert root.logfile == "/logs/one.log"
        monkeypatch.setattr(managed_handlers.tasklog, "logfile", "/logs/two.log")
        assert root.logfile == "/logs/two.log"
        monkeypatch.setattr(managed_handlers, "tasklog", types.SimpleNamespace())
        client.logfile = "/client/own.log"
        assert root.logfile == "/client/own.log"

    @pytest.mark.parametrize("task_id", ["../x", "/abs/task", "runs/task", "task\0x", "..\0"])
    def test_a_task_id_that_leads_out_of_the_taskresults_directory_is_refused(self, runinfo, task_id):
        with pytest.raises(ValueError, match="outside the taskresults directory"):
            QVReporter(harness.RecordingClient(), str(runinfo), task_id)
        # Also when it is changed after construction, before anything is written.
        root = QVReporter(harness.RecordingClient(), str(runinfo), "task-1")
        root.task_id = task_id
        with pytest.raises(ValueError, match="outside the taskresults directory"):
            root.taskresults(Item())
        assert results_of(runinfo) == {}
        assert sorted(os.listdir(runinfo)) == ["taskresults"]


# ---------------------------------------------------------------------------
# Task-result files

class FakeFiles:
    """Stands in for the file system: what was opened, how, and written."""

    def __init__(self):
        self.files = {}

    def open(self, path, mode="r", *args, **kwargs):
        files = self.files

        class Recorded(io.StringIO):
            def close(self):
                files[path] = (mode, self.getvalue())
                super().close()
        return Recorded()


@pytest.fixture
def fake_files(monkeypatch):
    fake = FakeFiles()
    monkeypatch.setattr(builtins, "open", fake.open)
    return fake


def taskresults(root, full_uid, result=Passed):
    item = types.SimpleNamespace(uid=Uid(full_uid.rpartition("/")[2], full_uid), result=result)
    assert root.taskresults(item) is None


class TestTaskResultFiles:
    @pytest.mark.parametrize("full_uid, limit, path, length, mapping_uid", [
        ("tc_one/test_a", 255, "/runs/r1/taskresults/task-1.tc_one-test_a.passed", 48, None),
        ("tc_one/test_with_a_long_name/step_of_the_loop_iteration_0007", 64,
         "/runs/r1/taskresults/task-1.tc_one-test_with.(truncated).passed", 63,
         "tc_one-test_with_a_long_name-step_of_the_loop_iteration_0007"),
        # The whole uid is dropped and the path stays over the limit.
        ("tc_one/test_a", 40, "/runs/r1/taskresults/task-1..(truncated).passed", 47, "tc_one-test_a"),
        # Exactly at the limit keeps the ordinary name; one over gives one under.
        ("tc_one/test_a", 48, "/runs/r1/taskresults/task-1.tc_one-test_a.passed", 48, None),
        ("tc_one/test_a", 47, "/runs/r1/taskresults/task-1..(truncated).passed", 47, "tc_one-test_a"),
        ("tc_one/test_abcdefg", 53, "/runs/r1/taskresults/task-1.tc_on.(truncated).passed", 52,
         "tc_one-test_abcdefg"),
        # Blanks, colons and backslashes stay as they are.
        ("tc one/a:b\\c/d", 255, "/runs/r1/taskresults/task-1.tc one-a:b\\c-d.passed", 49, None),
    ])
    def test_names_lengths_and_contents(self, fake_files, monkeypatch, full_uid, limit, path, length,
                                        mapping_uid):
        seen = []
        monkeypatch.setattr(qvreport, "get_max_file_length", lambda d: seen.append(d) or limit)
        root = QVReporter(harness.RecordingClient(), "/runs/r1", "task-1")
        taskresults(root, full_uid)
        assert seen == ["/runs/r1/taskresults/"]
        assert len(path) == length
        content = "" if mapping_uid is None else yaml.dump({"uid": mapping_uid, "result": Passed})
        assert fake_files.files == {path: ("a", content)}

    def test_files_are_appended_to_never_rewritten(self, runinfo, monkeypatch):
        root = QVReporter(harness.RecordingClient(), str(runinfo), "task-1")
        folder = runinfo / "taskresults"
        (folder / "task-1.tc_one-test_a.passed").write_text("kept\n")
        taskresults(root, "tc_one/test_a")
        monkeypatch.setattr(qvreport, "get_max_file_length", lambda d: len(d) + 20)
        taskresults(root, "tc_one/test_with_a_long_name", Failed)
        taskresults(root, "tc_one/test_with_a_long_name", Failed)
        once = yaml.dump({"uid": "tc_one-test_with_a_long_name", "result": Failed})
        assert results_of(runinfo) == {"task-1.tc_one-test_a.passed": "kept\n",
                                       "task-1..(truncated).failed": once + once}

    def test_a_missing_taskresults_directory_fails_the_item(self, tmp_path):
        root = QVReporter(harness.RecordingClient(), str(tmp_path), "task-1")
        with pytest.raises(FileNotFoundError):
            taskresults(root, "tc_one/test_a")
        assert os.listdir(tmp_path) == []

    @pytest.mark.skipif(os.pathconf("/tmp", "PC_NAME_MAX") != 255, reason="needs 255-byte file names")
    @pytest.mark.parametrize("uid_text, written", [
        # Within the limit by characters, but 417 bytes: cut to half the uid.
        ("tc-" + "é" * 200, "task-1.tc-" + "é" * 98 + ".(truncated).passed"),
        # Shortened by the character count, still 482 bytes: cut further.
        ("é" * 300, "task-1." + "é" * 114 + ".(truncated).passed"),
    ])
    def test_a_name_the_file_system_refuses_as_too_long_is_cut_further(self, tmp_path, uid_text, written):
        (tmp_path / "taskresults").mkdir()
        root = QVReporter(harness.RecordingClient(), str(tmp_path), "task-1")
        taskresults(root, uid_text)
        assert results_of(tmp_path) == {written: yaml.dump({"uid": uid_text, "result": Passed})}


# ---------------------------------------------------------------------------
# Details

@pytest.fixture
def details(monkeypatch):
    """A detail handler on the root logger, its client's details and the records it gave up on."""
    client = harness.RecordingClient()
    handler = QVReportDetails(client)
    failed = []
    monkeypatch.setattr(handler, "handleError", lambda record: failed.append((record.msg, sys.exc_info()[0])))
    logging.root.addHandler(handler)
    logger = logging.getLogger("rep_details")
    logger.setLevel(logging.DEBUG)
    yield types.SimpleNamespace(client=client, handler=handler, failed=failed, logger=logger,
                                sent=lambda: [kwargs for name, kwargs in client.calls])
    logging.root.removeHandler(handler)
    logger.setLevel(logging.NOTSET)


class TestDetails:
    def test_the_handler_takes_warnings_and_above(self):
        client = object()
        handler = QVReportDetails(client=client)
        assert handler.client is client and handler.level == logging.WARNING
        assert handler.filters == [] and handler.formatter is None

    @pytest.mark.parametrize("level, sent", [
        (logging.DEBUG, False), (logging.INFO, False), (logging.WARNING, True), (logging.ERROR, True),
        (logging.CRITICAL, True), (35, True),
    ])
    def test_records_at_warning_or_above_are_sent_once(self, details, level, sent):
        details.logger.log(level, "link %s after %d tries", "down", 3)
        assert details.sent() == ([[("detail", "link down after 3 tries")]] if sent else [])

    def test_a_record_with_exception_information_is_sent_as_its_message_only(self, details):
        try:
            raise OSError("cable")
        except OSError:
            details.logger.exception("lost the link")
        assert details.sent() == [[("detail", "lost the link")]]

    def test_a_record_whose_message_cannot_be_built_goes_to_handle_error(self, details, monkeypatch):
        # Kept away from the test runner's own handlers, which raise on such a record.
        monkeypatch.setattr(details.logger, "propagate", False)
        monkeypatch.setattr(details.logger, "handlers", [details.handler])
        details.logger.warning("%d tries", "many")
        details.logger.warning("next")
        assert details.failed == [("%d tries", TypeError)]
        assert details.sent() == [[("detail", "next")]]

    def test_a_client_that_fails_does_not_stop_the_run(self, details, monkeypatch):
        def refuse(**kwargs):
            raise ConnectionError("client gone")
        monkeypatch.setattr(details.client, "add_detail", refuse, raising=False)
        details.logger.warning("one")
        details.logger.error("two")
        assert details.failed == [("one", ConnectionError), ("two", ConnectionError)]

    def test_an_interrupt_in_the_client_reaches_the_code_that_logged(self, details, monkeypatch):
        def interrupt(**kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(details.client, "add_detail", interrupt, raising=False)
        with pytest.raises(KeyboardInterrupt):
            details.logger.warning("one")
        assert details.failed == []

    def test_a_client_that_logs_while_it_takes_a_detail_does_not_recurse(self, details, monkeypatch, caplog):
        taken = []

        def add_detail(detail):
            taken.append(detail)
            logging.getLogger("rep_details.client").warning("client saw %s", detail)
        monkeypatch.setattr(details.client, "add_detail", add_detail, raising=False)
        caplog.set_level(logging.WARNING)
        details.logger.warning("outer")
        assert taken == ["outer"] and details.failed == []
        # The nested record still reaches the other handlers.
        assert sorted(r.getMessage() for r in caplog.records) == ["client saw outer", "outer"]
        details.logger.warning("again")
        assert taken == ["outer", "again"]

    def test_a_logger_that_does_not_propagate_never_reaches_the_handler(self, details, monkeypatch):
        monkeypatch.setattr(details.logger, "propagate", False)
        details.logger.error("kept to itself")
        assert details.sent() == []
