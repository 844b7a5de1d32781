"""Running scripts through the engine: the lines around every item, selection,
exceptions turned into results, the processor phases and post-mortem debugging."""

import _thread
import inspect
import logging
import operator
import os
import re
import sys
import threading
import types

import pytest

from executer_support import ENGINE, run_script, script_path  # noqa: F401  (fixture)
from korvel import configuration
from korvel.log.utils import banner
from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo import CFG_LOG_BANNERS, executer, harness
from korvel.trelvo.executer import implementation
from korvel.trelvo.reporter.qvreport import QVReporter
from korvel.trelvo.signals import ResultSignal


HANDLER = "korvel.trelvo.processors.handler"


def traceback_files(text):
    return set(re.findall(r'File "([^"]+)"', text))


class TestNesting:
    def test_start_and_result_lines_frame_every_item_and_the_stack_holds_the_running_ones(self, run_script):
        run = run_script("exe_flow")

        lines = run.lines("exe_flow", "korvel.trelvo.steps")
        stack_line = "stack %s %s"
        assert lines[:16] == [
            ("INFO", "Starting common setup"),
            ("INFO", "Starting subsection connect"),
            ("INFO", stack_line % (["common_setup", "connect"], ["CommonSetup", "Subsection"])),
            ("INFO", "The result of subsection connect is => PASSED"),
            ("INFO", "The result of common setup is => PASSED"),
            ("INFO", "Starting testcase tc_one"),
            ("INFO", "Starting section test_a"),
            ("INFO", stack_line % (["tc_one", "test_a"], ["Testcase", "TestSection"])),
            ("INFO", "The result of section test_a is => PASSED"),
            ("INFO", "Starting section test_b"),
            ("INFO", stack_line % (["tc_one", "test_b"], ["Testcase", "TestSection"])),
            # steps with details are reported before the section's result line
            ("INFO", "Step 1: ping => PASSED"),
            ("INFO", "The result of section test_b is => PASSED"),
            ("INFO", "The result of testcase tc_one is => PASSED"),
            ("INFO", "Starting testcase tc_two"),
            ("INFO", "Starting section test_known_issue"),
        ]
        assert lines[-5:] == [
            ("INFO", "Starting common cleanup"),
            ("INFO", "Starting subsection disconnect"),
            ("INFO", stack_line % (["common_cleanup", "disconnect"], ["CommonCleanup", "Subsection"])),
            ("INFO", "The result of subsection disconnect is => PASSED"),
            ("INFO", "The result of common cleanup is => PASSED"),
        ]
        assert list(executer.stack) == []

    @pytest.mark.parametrize("failing, raises", [
        ("section test_a", None),
        ("testcase tc_one", ValueError),
    ])
    def test_an_item_whose_result_line_cannot_be_written_still_leaves_the_stack(self, run_script, failing,
                                                                               raises):
        class FailsOnOneLine(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("The result of %s is" % failing):
                    raise ValueError("emit fails")

        handler = FailsOnOneLine()
        logging.getLogger().addHandler(handler)
        try:
            if raises:
                with pytest.raises(raises):
                    run_script("exe_flow")
            else:
                run = run_script("exe_flow")
                # the section's error goes to its testcase; the items after
                # it run on a stack without either
                assert run.outcomes["tc_one"] == Errored
                assert run.lines("exe_flow")[-3] == (
                    "INFO", "stack ['common_cleanup', 'disconnect'] ['CommonCleanup', 'Subsection']")
        finally:
            logging.getLogger().removeHandler(handler)
        assert list(executer.stack) == []

    def test_steps_are_made_for_the_sections_that_name_them_only(self, run_script, monkeypatch):
        from korvel.trelvo import function

        made = []

        class Counted(function.Steps):
            def __init__(self, parent=None):
                made.append(str(parent.uid))
                super().__init__(parent)

        monkeypatch.setattr(function, "Steps", Counted)
        run = run_script("exe_flow")

        # The executer reports the steps that hold details; it makes none to
        # find out.
        assert made == ["test_b", "test_terminated"]
        assert ("INFO", "Step 1: ping => PASSED") in run.lines("korvel.trelvo.steps")

    def test_what_a_section_returns_or_leaves_in_its_steps_becomes_its_result(self, run_script):
        run = run_script("exe_flow")

        assert run.summary() == {
            "tc_two/test_known_issue": "passx (known issue)",
            "tc_two/test_terminated": "passx",
            "tc_two": "passx",
        }
        # a result taken from the section's call has its reason logged
        assert ("INFO", "Passx reason: known issue") in run.lines()
        assert run.result == Passx


@pytest.mark.usefixtures("clean_configuration")
class TestBanners:
    def start_lines(self, run):
        return [m for m in run.messages("INFO") if "Starting" in m]

    def test_start_lines_are_framed_when_the_configuration_asks_for_it(self, run_script):
        configuration.set(CFG_LOG_BANNERS, True)
        run = run_script("exe_fail")
        assert self.start_lines(run) == [banner("Starting testcase tc_one"), banner("Starting section test_a")]
        assert "The result of section test_a is => FAILED" in run.messages("INFO")

    def test_the_default_decides_without_a_configuration_object(self, run_script, monkeypatch):
        monkeypatch.setattr(implementation, "cfg", {})
        monkeypatch.setattr(implementation, "DEFAULT_LOG_BANNERS", True)
        run = run_script("exe_fail")
        assert self.start_lines(run)[0] == banner("Starting testcase tc_one")

    def test_plain_start_lines_by_default(self, run_script):
        run = run_script("exe_fail")
        assert self.start_lines(run) == ["Starting testcase tc_one", "Starting section test_a"]


class TestLogRecords:
    """The engine's lines are records as a `logger.info(text)` call makes
    them, whichever way the engine reaches logging."""

    EXPECTED = [("INFO", "Starting testcase tc_one"), ("INFO", "Starting section test_a"),
                ("INFO", "The result of section test_a is => FAILED"),
                ("INFO", "The result of testcase tc_one is => FAILED")]

    @staticmethod
    def where(run):
        return [(r.getMessage(), r.pathname, r.funcName, r.lineno, r.args) for r in run.records
                if r.name == ENGINE and r.levelname == "INFO"]

    def test_a_logger_class_keeping_its_own_info_gives_the_same_records(self, run_script, monkeypatch):
        stock = run_script("exe_fail")
        # A copy of logging's own method, from logging's own file: it makes
        # the record through the logger's level method, skipped as logging's.
        original = logging.Logger.info
        copy = types.FunctionType(original.__code__, original.__globals__, "info", original.__defaults__,
                                  original.__closure__)
        monkeypatch.setattr(logging.Logger, "info", copy)
        through_info = run_script("exe_fail")

        assert [line for line in stock.lines() if line[0] == "INFO"][:4] == self.EXPECTED
        assert self.where(stock) == self.where(through_info)
        assert all(path != logging.__file__ for _, path, _, _, _ in self.where(stock))

    def test_a_replaced_info_is_called_for_every_line(self, run_script, monkeypatch):
        called = []
        original = logging.Logger.info

        def info(self, msg, *args, **kwargs):
            called.append(msg)
            original(self, msg, *args, **kwargs)

        monkeypatch.setattr(logging.Logger, "info", info)
        run = run_script("exe_fail")

        assert [("INFO", text) for text in called[:4]] == self.EXPECTED
        assert [line for line in run.lines() if line[0] == "INFO"][:4] == self.EXPECTED

    def test_a_users_format_shows_the_script_run_that_called_the_engine(self, run_script):
        # The engine's code has no Python frame: its lines name the Python
        # code that called it, as logging names the caller of any compiled
        # code, here the script's run at its call of the containers.
        run = run_script("exe_fail")
        lines, first = inspect.getsourcelines(harness.TestScript._run)
        call = first + next(i for i, line in enumerate(lines) if "run_child(" in line)
        form = logging.Formatter("%(module)s %(funcName)s %(lineno)d: %(message)s")

        shown = [form.format(r) for r in run.records if r.name == ENGINE and r.levelname == "INFO"][:4]
        assert shown == ["harness _run %d: %s" % (call, text) for _, text in self.EXPECTED]
        assert {r.pathname for r in run.records if r.name == ENGINE} == {harness.TestScript._run.__code__.co_filename}

    @staticmethod
    def shim(filename):
        """A function that calls what it is given, compiled as code of
        `filename`: logging takes a frame of its own file, or of the import
        system's bootstrap, for its own and looks past it."""
        namespace = {}
        exec(compile("def through(call, *args):\n    return call(*args)\n", filename, "exec"), namespace)
        return namespace["through"]

    @staticmethod
    def record_path(monkeypatch, variant, made):
        """Changes the record path of logging as `variant` says; `made`
        collects what a replaced makeRecord is given."""
        def copied(name):
            original = getattr(logging.Logger, name)
            monkeypatch.setattr(logging.Logger, name, types.FunctionType(
                original.__code__, original.__globals__, name, original.__defaults__, original.__closure__))

        if variant == "caller look-up off":
            monkeypatch.setattr(logging, "_srcfile", None)
        elif variant in ("info", "_log", "findCaller"):
            copied(variant)
        elif variant == "own findCaller":
            monkeypatch.setattr(logging.Logger, "findCaller",
                                lambda self, stack_info=False, stacklevel=1: ("where", 7, "who", None))
        elif variant == "own makeRecord":
            original = logging.Logger.makeRecord

            def make_record(self, *args, **kwargs):
                made.append(args[2:4] + args[7:8])
                return original(self, *args, **kwargs)
            monkeypatch.setattr(logging.Logger, "makeRecord", make_record)
        elif variant == "a logger's own findCaller":
            monkeypatch.setattr(logging.getLogger(ENGINE), "findCaller",
                                lambda stack_info=False, stacklevel=1: ("mine", 3, "me", None), raising=False)

    @pytest.mark.parametrize("caller", ["direct", logging.__file__, "<frozen importlib._bootstrap>"])
    @pytest.mark.parametrize("variant", ["stock", "caller look-up off", "info", "_log", "findCaller",
                                         "own findCaller", "own makeRecord", "a logger's own findCaller"])
    def test_an_engine_record_is_the_one_a_logger_call_in_its_place_makes(self, caplog, monkeypatch, variant,
                                                                          caller):
        caplog.set_level(logging.INFO, logger=ENGINE)
        made = []
        self.record_path(monkeypatch, variant, made)
        engine, logger = implementation.Executer(), logging.getLogger(ENGINE)
        # operator.call has no Python frame of its own.
        through = operator.call if caller == "direct" else self.shim(caller)
        # Both on one line: the engine's record, then logging's own.
        line = inspect.currentframe().f_lineno + 1
        through(engine.log_result_reason, Passed.clone(reason="x")); through(logger.info, "Passed reason: x")

        engine_record, own_record = caplog.records[-2:]
        fields = [(r.name, r.levelno, r.getMessage(), r.args, r.pathname, r.lineno, r.funcName, r.stack_info)
                  for r in (engine_record, own_record)]
        assert fields[0] == fields[1]
        assert made == ([] if variant != "own makeRecord" else [made[0]] * 2)
        where = fields[0][4:7]
        if variant in ("stock", "info", "_log", "findCaller", "own makeRecord"):
            code = inspect.currentframe().f_code
            assert where == (code.co_filename, line, code.co_name)
        else:
            assert where == {"caller look-up off": ("(unknown file)", 0, "(unknown function)"),
                             "own findCaller": ("where", 7, "who"),
                             "a logger's own findCaller": ("mine", 3, "me")}[variant]

    @pytest.mark.parametrize("filename", [logging.__file__, "<frozen importlib._bootstrap>"])
    def test_a_record_whose_every_frame_is_loggings_own_names_the_outermost(self, caplog, filename):
        # A thread whose only Python frame is of logging's own file: logging
        # finds nothing past it and names that outermost frame.
        caplog.set_level(logging.INFO, logger=ENGINE)
        namespace = {}
        exec(compile("def through(release, call, *args):\n    try:\n        call(*args)\n"
                     "    finally:\n        release()\n", filename, "exec"), namespace)
        engine, logger = implementation.Executer(), logging.getLogger(ENGINE)
        for call, argument in ((engine.log_result_reason, Passed.clone(reason="x")),
                               (logger.info, "Passed reason: x")):
            done = threading.Lock()
            done.acquire()
            _thread.start_new_thread(namespace["through"], (done.release, call, argument))
            assert done.acquire(timeout=60)

        engine_record, own_record = caplog.records[-2:]
        fields = [(r.getMessage(), r.pathname, r.lineno, r.funcName) for r in (engine_record, own_record)]
        assert fields[0] == fields[1] == ("Passed reason: x", filename, 3, "through")

    def test_each_record_names_the_line_the_engine_was_called_from(self, caplog):
        caplog.set_level(logging.INFO, logger=ENGINE)
        engine = implementation.Executer()
        first = inspect.currentframe().f_lineno + 2
        for reason in ("a", "b"):
            engine.log_result_reason(Passed.clone(reason=reason))
            engine.log_result_reason(Passed.clone(reason=reason))
        assert [r.lineno for r in caplog.records] == [first, first + 1] * 2

    def test_logging_disable_silences_the_lines(self, run_script):
        logging.disable(logging.INFO)
        try:
            run = run_script("exe_fail")
        finally:
            logging.disable(logging.NOTSET)

        assert [line for line in run.lines() if line[0] == "INFO"] == []
        assert run.result == Failed


class TestSelection:
    def test_uids_skip_every_item_whose_stack_path_does_not_match(self, run_script):
        run = run_script("exe_selection", uids=["tc_regression"])

        mismatch = "Section '%s' does not match up to: Or('tc_regression')"
        assert run.summary() == {
            name: "skipped (%s)" % (mismatch % name)
            for name in ("common_setup", "tc_sanity", "tc_ungrouped", "common_cleanup")
        }
        assert run.outcomes["tc_regression/test_b"] == Passed
        assert run.messages("WARNING") == [
            mismatch % name + "\nSkipping section..."
            for name in ("common_setup", "tc_sanity", "tc_ungrouped", "common_cleanup")
        ]

    def test_the_uids_callable_gets_the_uid_path_of_the_running_item(self, run_script):
        calls = []

        def uids(*path):
            calls.append(path)
            return "tc_sanity" not in path

        run_script("exe_selection", uids=uids)

        assert calls == [
            ("common_setup",), ("common_setup", "connect"),
            ("tc_sanity",),
            ("tc_regression",), ("tc_regression", "test_b"),
            ("tc_ungrouped",), ("tc_ungrouped", "test_c"),
            ("common_cleanup",), ("common_cleanup", "disconnect"),
        ]

    def test_groups_select_testcases_only(self, run_script):
        calls = []

        def groups(*names):
            calls.append(names)
            return "sanity" in names

        run = run_script("exe_selection", groups=groups)

        # common sections carry no groups; an empty list calls with nothing
        assert calls == [("sanity", "nightly"), ("regression",), ()]
        reason = "Testcase '%s' is not executed due to group mismatch."
        assert run.summary() == {
            "tc_regression": "skipped (%s)" % (reason % "tc_regression"),
            "tc_ungrouped": "skipped (%s)" % (reason % "tc_ungrouped"),
        }
        # the line says which groups the testcase has, and what the run selects
        assert run.messages("WARNING") == [
            (reason % "tc_regression") + " Its groups are 'regression'; the run selects %s." % groups,
            (reason % "tc_ungrouped") + " It has no groups (its class attribute groups names them, as in "
                                        "groups = ['sanity']); the run selects %s." % groups]
        assert run.outcomes["common_cleanup/disconnect"] == Passed

    @pytest.mark.parametrize("groups, asked, skipped", [
        ("sanity", ("sanity",), False),
        ("s", ("s",), True),
        (["sanity"], ("sanity",), False),
        (("sanity", "nightly"), ("sanity", "nightly"), False),
        ("", (), True),
    ], ids=["a text", "a text that is not the group", "a list", "a tuple", "an empty text"])
    def test_a_text_is_the_one_group_it_names(self, groups, asked, skipped):
        calls = []
        engine = implementation.Executer(groups=lambda *names: calls.append(names) or "sanity" in names)
        testcase = types.SimpleNamespace(uid="tc_text", groups=groups, result=None)

        assert engine.bouncer(testcase) is skipped
        assert calls == [asked]
        # the testcase keeps what it was given
        assert testcase.groups is groups

    def test_the_uid_mismatch_wins_and_groups_are_not_asked(self, run_script):
        asked = []
        run = run_script("exe_selection", uids=lambda *path: "tc_sanity" not in path,
                         groups=lambda *names: asked.append(names) or True)
        assert run.outcomes["tc_sanity"].reason.startswith("Section 'tc_sanity' does not match up to: ")
        assert ("sanity", "nightly") not in asked

    @pytest.mark.parametrize("setting, reason", [
        ("uids", "Caught error while checking section uids"),
        ("groups", "Caught error while checking testcase groups"),
    ])
    def test_a_failing_selection_callable_errors_that_item_only(self, run_script, setting, reason):
        def select(*values):
            if "tc_sanity" in values or "sanity" in values:
                raise LookupError("no such lab")
            return True

        run = run_script("exe_selection", **{setting: select})

        outcome = run.outcomes["tc_sanity"]
        assert outcome == Errored and outcome.reason == reason
        trace = outcome.data["traceback"]
        assert trace.endswith("LookupError: no such lab\n")
        assert traceback_files(trace) == {__file__}
        assert run.messages("ERROR") == [reason + ":\n" + trace]
        assert run.outcomes["tc_regression/test_b"] == Passed


class TestExceptions:
    def test_assertions_fail_and_other_exceptions_error_with_their_filtered_traceback(self, run_script):
        run = run_script("exe_exceptions")
        script = str(script_path("exe_exceptions"))

        failed = run.outcomes["tc_one/test_assert"]
        assert failed == Failed
        assert failed.reason == "Caught an assertion failure while executing section test_assert"
        trace = failed.data["traceback"]
        assert trace.startswith("Traceback (most recent call last):\n")
        assert trace.endswith("AssertionError: expected 1, got 2\n")
        # the user's two frames, none of the engine or the harness
        assert traceback_files(trace) == {script}
        assert trace.count('File "') == 2
        assert ("WARNING", failed.reason + ":\n" + trace) in run.lines()

        errored = run.outcomes["tc_one/test_error"]
        assert errored == Errored
        assert errored.reason == "Caught an exception while executing section test_error"
        assert errored.data["traceback"].endswith(
            "ValueError: invalid literal for int() with base 10: 'forty-two'\n")
        assert traceback_files(errored.data["traceback"]) == {script}
        assert ("ERROR", errored.reason + ":\n" + errored.data["traceback"]) in run.lines()

    def test_a_result_signal_gives_its_result_and_logs_its_reason(self, run_script):
        run = run_script("exe_exceptions")
        assert run.summary()["tc_one/test_signal"] == "failed (told to fail)"
        lines = run.lines()
        signal_at = lines.index(("DEBUG", "internal signal: told to fail"))
        assert lines[signal_at + 1] == ("ERROR", "Failed reason: told to fail")

    def test_a_message_no_utf8_conversion_accepts_still_becomes_the_result(self, run_script):
        run = run_script("exe_exceptions")
        outcome = run.outcomes["tc_one/test_undecodable"]
        assert outcome == Errored
        assert outcome.data["traceback"].endswith("OSError: cannot open \udcff.log\n")
        # the run goes on with the next section
        assert run.outcomes["tc_one/test_after"] == Passed

    def test_a_keyboard_interrupt_aborts_the_section_and_ends_the_run(self, run_script):
        run = run_script("exe_interrupt")

        reason = "Caught keyboard interrupt (ctrl+c): aborting script run immediately."
        assert run.result == Aborted
        assert run.summary() == {"tc_one/test_a": "aborted (%s)" % reason, "tc_one": "aborted"}
        assert run.lines()[-3:] == [
            ("WARNING", reason),
            ("INFO", "The result of section test_a is => ABORTED"),
            ("INFO", "The result of testcase tc_one is => ABORTED"),
        ]


CTRL_C = "Caught keyboard interrupt (ctrl+c): aborting script run immediately."
SYS_EXIT = "Caught SystemExit (sys.exit() called): aborting script run immediately."


class TestLeavingTheRun:
    """A section that calls sys.exit() or is interrupted from the keyboard
    ends the run there, and ends Aborted whatever its stop phase does."""

    @pytest.mark.parametrize("stop, after_ran, line", [
        ("runs", True, None),
        ("errors", True, ("ERROR", "Caught an exception while executing PostProcessor-1 'after'")),
        ("raises", False, ("ERROR", "Caught an exception while executing section test_leaves")),
        ("passes", True, ("INFO", "Passed reason: PostProcessor-1 'after' - all good after all")),
    ])
    @pytest.mark.parametrize("leave, reason", [("sys.exit", SYS_EXIT), ("KeyboardInterrupt", CTRL_C)])
    def test_the_section_cut_short_ends_aborted(self, run_script, leave, reason, stop, after_ran, line):
        run = run_script("exe_abort_stop", leave=leave, stop=stop)

        assert run.result == Aborted
        assert run.summary() == {"tc_leaves/test_leaves": "aborted (%s)" % reason, "tc_leaves": "aborted"}
        assert sys.modules["exe_abort_stop"].ran == ["test_before"] + (["after"] if after_ran else [])
        assert run.messages("WARNING") == [reason]
        lines = [(level, message.partition(":\n")[0]) for level, message in run.lines(HANDLER)]
        if line:
            assert line in lines
        assert run.lines()[-2:] == [("INFO", "The result of section test_leaves is => ABORTED"),
                                    ("INFO", "The result of testcase tc_leaves is => ABORTED")]

    def test_the_report_client_gets_the_abort(self, monkeypatch, tmp_path):
        # Loading the script puts its directory on sys.path and registers it.
        monkeypatch.setattr(sys, "path", list(sys.path))
        monkeypatch.delitem(sys.modules, "exe_abort_stop", raising=False)
        client = harness.RecordingClient()
        try:
            result = harness.run(script_path("exe_abort_stop"),
                                 reporter=QVReporter(client, str(tmp_path), "task-1"))
        finally:
            sys.modules.pop("exe_abort_stop", None)

        assert result == Aborted
        stops = [dict(kwargs) for operation, kwargs in client.calls if operation == "stop_section"]
        assert [(stop["id"], stop["result"].value) for stop in stops] == [
            ("test_before", "passed"), ("test_leaves", "aborted"), ("tc_leaves", "aborted")]
        assert stops[1]["result"].reason == SYS_EXIT
        assert sorted(os.listdir(tmp_path / "taskresults")) == [
            "task-1.tc_leaves-test_before.passed", "task-1.tc_leaves-test_leaves.aborted",
            "task-1.tc_leaves.aborted"]


class Leave(BaseException):
    """Stands for the script's own BaseException in the expectations."""


LEAVES = {
    "sys.exit": (SystemExit, SYS_EXIT),
    "KeyboardInterrupt": (KeyboardInterrupt, CTRL_C),
    "GeneratorExit": (GeneratorExit, "Caught GeneratorExit: aborting script run immediately."),
    "Leave": (Leave, "Caught Leave (leaves the run): aborting script run immediately."),
}


class TestRunEnders:
    """Whatever ends the run (sys.exit(), ctrl+c, GeneratorExit, a script's own
    BaseException), from whichever place of an item's processing, after the
    section's body returned or failed: the item it cut short ends Aborted
    with the one warning of the run, its testcase rolls that up, no processor
    but an exit part still owed runs after a processor that ended the run,
    every exit part, of the section and of its testcase, is told what the
    script raised, as a `with` statement tells its exit, and none can
    suppress it."""

    SECTION_EXITS = ("exit_part", "generator_exit_part", "last_exit_part")
    TESTCASE_EXITS = ("testcase_exit_part", "testcase_last_exit_part")

    # (where, body) -> (the item cut short, what ran in order, what each exit
    # part was told: E the exception raised, V the body's ValueError, None
    # nothing). A place that ends the run on its own needs no body variant.
    CASES = {
        ("body", "-"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part post"
            " testcase_exit_part testcase_last_exit_part testcase_post", "E E E E E"),
        ("pre", "-"): (
            "tc_leaves/test_leaves",
            "test_before pre exit_part generator_exit_part last_exit_part"
            " testcase_exit_part testcase_last_exit_part testcase_post", "E E E E E"),
        ("post", "returns"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part post"
            " testcase_exit_part testcase_last_exit_part testcase_post", "None None None E E"),
        ("post", "fails"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part exception post"
            " testcase_exit_part testcase_last_exit_part testcase_post", "V V V E E"),
        ("exception", "fails"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part exception"
            " testcase_exit_part testcase_last_exit_part testcase_post", "V V V E E"),
        ("exit_part", "returns"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part"
            " testcase_exit_part testcase_last_exit_part testcase_post", "None E E E E"),
        ("exit_part", "fails"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part"
            " testcase_exit_part testcase_last_exit_part testcase_post", "V E E E E"),
        ("generator_exit_part", "returns"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part"
            " testcase_exit_part testcase_last_exit_part testcase_post", "None None E E E"),
        ("generator_exit_part", "fails"): (
            "tc_leaves/test_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part"
            " testcase_exit_part testcase_last_exit_part testcase_post", "V V E E E"),
        ("testcase_exit_part", "returns"): (
            "tc_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part post test_never"
            " testcase_exit_part testcase_last_exit_part", "None None None None E"),
        ("testcase_exit_part", "fails"): (
            "tc_leaves",
            "test_before pre test_leaves exit_part generator_exit_part last_exit_part exception post"
            " test_never testcase_exit_part testcase_last_exit_part", "V V V None E"),
    }

    def run(self, monkeypatch, caplog, **parameters):
        monkeypatch.setattr(sys, "path", list(sys.path))
        monkeypatch.delitem(sys.modules, "exe_run_enders", raising=False)
        caplog.set_level(logging.INFO)
        reporter = harness.RecordingReporter()
        try:
            result = harness.run(script_path("exe_run_enders"), reporter=reporter, **parameters)
        except BaseException as error:
            result = error
        finally:
            script = sys.modules.pop("exe_run_enders", None)
        stops = {"/".join(path): outcome for kind, path, outcome in reporter.events if kind == "stop" and path}
        return result, stops, script

    @pytest.mark.parametrize("leave", sorted(LEAVES))
    @pytest.mark.parametrize("where, body", sorted(CASES))
    def test_the_item_cut_short_ends_aborted_and_every_exit_part_is_told(self, monkeypatch, caplog, where, body,
                                                                         leave):
        raised, reason = LEAVES[leave]
        cut_short, ran, told = self.CASES[where, body]
        result, stops, script = self.run(monkeypatch, caplog, where=where, leave=leave,
                                         body="fails" if body == "fails" else "returns")

        if raised in (SystemExit, KeyboardInterrupt):
            assert result == Aborted
        else:
            # A script's own way out goes on to the caller once the run is reported.
            assert type(result).__name__ == raised.__name__
        assert stops[cut_short] == Aborted
        if "/" in cut_short:
            # a container reports what its children roll up to
            assert stops[cut_short].reason == reason
        assert stops["tc_leaves"] == Aborted
        assert "tc_after" not in stops
        assert script.ran == ran.split()
        # One warning for the run: the containers it leaves log none of their own.
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [reason]
        names = {"E": raised.__name__, "V": "ValueError", "None": None}
        got = [script.told[part] for part in self.SECTION_EXITS + self.TESTCASE_EXITS]
        assert [None if kind is None else kind.__name__ for kind in got] == [names[who] for who in told.split()]
        if "testcase_post" in script.handled:
            # It runs while what ended the run is handled, as itself.
            assert script.handled["testcase_post"].__name__ == raised.__name__

    # A testcase exit part that raises another way out cuts the testcase
    # short with a warning of its own; one that raises again the ctrl+c it
    # was told is the interrupt already answered for, and the run still
    # ends as a ctrl+c does.
    @pytest.mark.parametrize("again, warnings, later_told", [
        ("exit", [CTRL_C, SYS_EXIT], SystemExit),
        ("raise", [CTRL_C], KeyboardInterrupt),
    ])
    def test_a_testcase_exit_part_that_ends_the_run_again(self, monkeypatch, caplog, again, warnings, later_told):
        result, stops, script = self.run(monkeypatch, caplog, where="body", leave="KeyboardInterrupt", again=again)

        assert result == Aborted
        assert stops["tc_leaves/test_leaves"].reason == CTRL_C
        assert stops["tc_leaves"] == Aborted
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == warnings
        assert script.told["testcase_last_exit_part"] is later_told
        assert "testcase_post" not in script.ran
        assert "tc_after" not in stops

    def test_a_second_interrupt_while_the_first_is_logged_leaves_the_section_aborted(self, run_script):
        class SecondCtrlC(logging.Handler):
            fired = False

            def emit(self, record):
                if record.getMessage() == CTRL_C and not self.fired:
                    self.fired = True
                    raise KeyboardInterrupt

        second = SecondCtrlC()
        logging.getLogger().addHandler(second)
        try:
            run = run_script("exe_interrupt")
        finally:
            logging.getLogger().removeHandler(second)

        assert second.fired
        assert run.result == Aborted
        assert run.summary() == {"tc_one/test_a": "aborted (%s)" % CTRL_C, "tc_one": "aborted"}

    def test_a_failing_post_processor_after_ctrl_c_shows_the_interrupt_it_followed(self, run_script):
        run = run_script("exe_abort_stop", leave="KeyboardInterrupt", stop="errors")

        [error] = [message for level, message in run.lines(HANDLER)
                   if message.startswith("Caught an exception while executing PostProcessor")]
        assert "KeyboardInterrupt" in error and "ValueError: post-processor broke" in error
        assert "SystemExit" not in error


class TestHandlerErrors:
    """An error of a section's processor handler, while it is built or in
    its stop phase, is that section's error; the run goes on."""

    @pytest.mark.parametrize("error, last_line", [
        ("KeyError", "KeyError: 'device'"),
        ("AssertionError", "AssertionError: no device given"),
    ])
    def test_the_section_errors_and_its_siblings_run(self, run_script, error, last_line):
        run = run_script("exe_handler_errors", error=error)

        assert run.summary() == {
            "common_setup": "errored",
            "common_setup/second": "errored (Caught an exception while executing subsection second)",
            "common_setup/fourth": "errored (Caught an exception while executing subsection fourth)",
        }
        assert sys.modules["exe_handler_errors"].ran == ["first", "third", "fourth", "fifth", "tidy"]
        for uid, end in [("second", last_line), ("fourth", "RuntimeError: lost track of the capture")]:
            outcome = run.outcomes["common_setup/" + uid]
            assert outcome.data["traceback"].endswith(end + "\n")
            assert ("ERROR", outcome.reason + ":\n" + outcome.data["traceback"]) in run.lines()

    def test_a_keyboard_interrupt_while_the_handler_is_built_ends_the_run(self, run_script):
        run = run_script("exe_handler_errors", error="KeyboardInterrupt")

        reason = "Caught keyboard interrupt (ctrl+c): aborting script run immediately."
        assert run.result == Aborted
        assert run.summary() == {"common_setup/second": "aborted (%s)" % reason, "common_setup": "aborted"}
        assert sys.modules["exe_handler_errors"].ran == ["first"]
        assert run.events[-1] == ("stop", (), Aborted)


class FakeHandler:
    """Stands in for the processor handler; `plan[uid][phase]` is what that
    phase of that section returns, or an exception instance it raises."""

    plan = {}
    calls = []

    def __init__(self, section):
        self.uid = str(section.uid)

    def _phase(self, phase, *args):
        self.calls.append((self.uid, phase) + args)
        outcome = self.plan.get(self.uid, {}).get(phase)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def start(self):
        return self._phase("start")

    def exception(self, type_, value, traceback):
        assert traceback is value.__traceback__
        return self._phase("exception", type_)

    def stop(self):
        return self._phase("stop")


class TestProcessorPhases:
    @pytest.mark.parametrize("uid, plan, summary, phases", [
        # a result from start: the section is not called and no later phase runs
        ("test_after", {"start": Skipped.clone(reason="not here")}, "skipped (not here)", ["start"]),
        ("test_after", {"start": ValueError("start broke")},
         "errored (Caught an exception while executing section test_after)", ["start"]),
        # the exception phase handles, suppresses or gives the exception back
        ("test_error", {"exception": Passx.clone(reason="handled")}, "passx (handled)",
         ["start", "exception", "stop"]),
        ("test_error", {"exception": True}, None, ["start", "exception", "stop"]),
        ("test_error", {"exception": 1}, "errored (Caught an exception while executing section test_error)",
         ["start", "exception", "stop"]),
        ("test_assert", {"exception": False},
         "failed (Caught an assertion failure while executing section test_assert)",
         ["start", "exception", "stop"]),
        # signals never reach the exception phase; stop has the last word
        ("test_signal", {"stop": Blocked.clone(reason="post")}, "blocked (post)", ["start", "stop"]),
        ("test_signal", {"stop": "not a result"}, "failed (told to fail)", ["start", "stop"]),
    ])
    def test_phase_results(self, run_script, monkeypatch, uid, plan, summary, phases):
        monkeypatch.setattr(implementation, "ProcessorHandler", FakeHandler)
        monkeypatch.setattr(FakeHandler, "plan", {uid: plan})
        monkeypatch.setattr(FakeHandler, "calls", [])

        run = run_script("exe_exceptions", uids=lambda *path: "test_undecodable" not in path)

        assert run.summary().get("tc_one/" + uid) == summary
        assert [call[1] for call in FakeHandler.calls if call[0] == uid] == phases
        handled = [call for call in FakeHandler.calls if call[1] == "exception"]
        assert {call[2] for call in handled} <= {AssertionError, ValueError}

    def test_a_reason_taken_from_a_phase_is_logged(self, run_script, monkeypatch):
        monkeypatch.setattr(implementation, "ProcessorHandler", FakeHandler)
        monkeypatch.setattr(FakeHandler, "plan", {"test_after": {"start": Skipped.clone(reason="not here")}})
        monkeypatch.setattr(FakeHandler, "calls", [])
        run = run_script("exe_exceptions", uids=lambda *path: "test_undecodable" not in path)
        assert ("INFO", "Skipped reason: not here") in run.lines()


class TestPostMortem:
    # The message no UTF-8 conversion accepts cannot be printed to the
    # captured output, so that section stays out of these runs.
    @staticmethod
    def selection(*path):
        return "test_undecodable" not in path

    def test_the_debugger_opens_on_the_failure_before_it_is_logged(self, run_script, monkeypatch, capsys, caplog):
        seen = []

        def post_mortem(*args):
            logged = any(r.name == ENGINE and r.levelname in ("WARNING", "ERROR") and "Caught" in r.getMessage()
                         for r in caplog.records)
            seen.append((args, sys.exc_info()[0], logged))

        monkeypatch.setattr(implementation.pdb, "post_mortem", post_mortem)
        monkeypatch.setattr(ResultSignal, "post_mortem", lambda signal: None)
        run = run_script("exe_exceptions", pdb=True, uids=self.selection)

        assert seen[0] == ((), AssertionError, False)
        assert seen[1][:2] == ((), ValueError)
        assert len(seen) == 2
        failed = run.outcomes["tc_one/test_assert"]
        message = failed.reason + ":\n" + failed.data["traceback"]
        assert capsys.readouterr().out.startswith(message + "\nEntering PDB...\n")
        assert ("WARNING", message) in run.lines()

    def test_a_caught_signal_is_handed_to_its_post_mortem(self, run_script, monkeypatch):
        seen = []

        def post_mortem(signal):
            seen.append((signal.result, sys.exc_info()[1] is signal))

        monkeypatch.setattr(implementation.pdb, "post_mortem", lambda: None)
        monkeypatch.setattr(ResultSignal, "post_mortem", post_mortem)
        run_script("exe_exceptions", pdb=True, uids=self.selection)

        assert seen == [(Failed, True)]
        assert seen[0][0].reason == "told to fail"

    def test_no_debugger_without_pdb(self, run_script, monkeypatch):
        def refuse(*args):
            raise AssertionError("debugger opened")

        monkeypatch.setattr(implementation.pdb, "post_mortem", refuse)
        monkeypatch.setattr(ResultSignal, "post_mortem", refuse)
        run = run_script("exe_exceptions", uids=self.selection)
        assert run.outcomes["tc_one/test_signal"].reason == "told to fail"


class TestUnprintableItems:
    """An item whose text form raises: its lines name it by its uid, and it
    runs and ends as any other."""

    def test_the_lines_name_the_item_by_its_uid_and_the_run_goes_on(self, run_script):
        run = run_script("exe_unprintable_items")

        assert {path: outcome.value for path, outcome in run.outcomes.items()} == {
            "tc_runs/test_a": "passed", "tc_runs": "passed", "tc_unlisted": "errored", "tc_suppressed": "passed",
            "common_cleanup/disconnect": "passed", "common_cleanup": "passed"}
        lines = run.lines(HANDLER)
        for uid, result in (("tc_runs", "PASSED"), ("tc_unlisted", "ERRORED"), ("tc_suppressed", "PASSED")):
            assert ("INFO", "Starting " + uid) in lines
            assert ("INFO", "The result of %s is => %s" % (uid, result)) in lines
        [caught, suppressed] = [message for level, message in lines if level == "ERROR"]
        assert caught.startswith("Caught an exception while executing tc_unlisted:\n")
        assert suppressed.startswith("Suppressed exception:\nCaught an exception while executing tc_suppressed:\n")


class TestUnprintableReasons:
    """A signal's reason whose text form raises must never cost the section
    the result it signalled, nor the sections after it."""

    def test_every_signal_keeps_its_result_and_the_run_goes_on(self, run_script):
        run = run_script("exe_unprintable")

        results = {path: outcome.value for path, outcome in run.outcomes.items()}
        assert results == {
            "tc_one/test_failed": "failed",
            "tc_one/test_after": "passed",
            "tc_one/test_step": "failed",
            "tc_one/test_goto": "skipped",
            "tc_one/test_skipped_by_goto": "blocked",
            "tc_one/tidy": "passed",
            "tc_one": "failed",
            "tc_two/test_passx_next": "passx",
            "tc_two": "passx",
            "common_cleanup/disconnect": "passed",
            "common_cleanup": "passed",
        }
        assert run.result == Failed

    def test_the_lines_show_a_fallback_text(self, run_script):
        run = run_script("exe_unprintable")

        lines = run.lines()
        assert ("DEBUG", "internal signal: <unprintable TrelvoFailedSignal object>") in lines
        assert ("ERROR", "Failed reason: <unprintable Unprintable object>") in lines
        assert ("INFO", "Passx reason: <unprintable Unprintable object>") in lines
        assert ("INFO", "The result of section test_failed is => FAILED") in lines
