"""Sections running between their processors' phases, end to end: scripts
with processors run through the run API, read back by results and log lines."""

import sys

import pytest

from executer_support import run_script  # noqa: F401  (fixture)
from korvel.results import Aborted, Errored, Passed, Skipped

HANDLER = "korvel.trelvo.processors.handler"


def script(name):
    return sys.modules[name]


def handler_lines(run):
    return [(r.levelname, r.getMessage()) for r in run.records if r.name == HANDLER]


class TestStartPhase:
    def test_skips_signals_and_failures_become_the_sections_results(self, run_script):
        run = run_script("processors/proc_start")

        assert run.summary() == {
            "tc_start": "errored",
            "tc_start/test_false": "skipped (PreProcessor-1 'returns_false' - returned False)",
            "tc_start/test_pair": "skipped (PreProcessor-1 'returns_pair' - not today)",
            "tc_start/test_section_signal": "failed (PreProcessor-1 'section_signal' - the section fails)",
            "tc_start/test_asserts": "blocked (PreProcessor-1 'asserts' - Caught an assertion failure while "
                                     "executing PreProcessor-1 'asserts')",
            "tc_start/test_raises": "errored (PreProcessor-1 'raises' - Caught an exception while executing "
                                    "PreProcessor-1 'raises')",
            "tc_start/test_contexts": "skipped (PreContextProcessor-3 'SkipsOnEnter' - returned False)",
        }
        # A list is no skip, and a processor's own signal decides only its own result.
        assert script("proc_start").ran == ["test_list", "test_own_signal",
                                            "PreContextProcessor-1", "PreContextProcessor-2"]

    def test_a_failing_processor_logs_one_error_line_and_the_reason_is_logged(self, run_script):
        run = run_script("processors/proc_start")

        errors = [message for level, message in handler_lines(run) if level == "ERROR"]
        assert [message.partition(":\n")[0] for message in errors] == [
            "Caught an assertion failure while executing PreProcessor-1 'asserts'",
            "Caught an exception while executing PreProcessor-1 'raises'",
        ]
        assert errors[0].endswith("AssertionError: pre-condition\n")
        assert ("INFO", "Skipped reason: PreProcessor-1 'returns_false' - returned False") in run.lines()
        assert ("ERROR", "Failed reason: PreProcessor-1 'section_signal' - the section fails") in run.lines()
        # Unreported processors write no lines of their own.
        assert not [message for level, message in handler_lines(run) if level == "INFO"]


class TestExitPhases:
    def test_results_of_sections_around_which_processors_exit(self, run_script):
        run = run_script("processors/proc_exit")

        assert run.summary() == {
            "tc_exit": "errored",
            "tc_exit/test_not_suppressed": "errored (Caught an exception while executing section "
                                           "test_not_suppressed)",
            "tc_exit/test_exception_processors": "failed (ExceptionProcessor-1 'asserting_handler' - Caught an "
                                                 "assertion failure while executing ExceptionProcessor-1 "
                                                 "'asserting_handler')",
            "tc_exit/test_post": "passx (PostProcessor-1 'post_passx' - known issue)",
            "tc_exit/test_returns_result": "passx",
        }

    def test_exit_parts_run_in_enter_order_with_the_exception_or_none(self, run_script):
        run_script("processors/proc_exit")

        calls = script("proc_exit").calls
        assert calls[0] == ("suppresses", "PostContextProcessor-1", ValueError)
        assert calls[1] == ("returns_one", "PostContextProcessor-1", ValueError)
        assert calls[2:7] == [("enter", "First"), ("enter", "Second"), ("section",),
                              ("exit", "First"), ("exit", "Second")]
        assert calls[7] == ("named", "KeyError", "'boom'", "test_exception_processors")
        assert calls[8:] == [("before", "test_generator_passes"), ("after", "test_generator_passes"),
                             ("before", "test_generator_catches"), ("caught", "test_generator_catches")]

    def test_a_suppressed_or_handled_exception_is_logged_by_the_phase(self, run_script):
        run = run_script("processors/proc_exit")

        errors = [message for level, message in handler_lines(run) if level == "ERROR"]
        suppressed = [m for m in errors if m.startswith("Suppressed exception:\n")]
        assert [m.splitlines()[1] for m in suppressed] == [
            "Caught an exception while executing section test_suppressed:",
            "Caught an exception while executing section test_generator_catches:"]
        assert suppressed[0].endswith("ValueError: suppressed\n\n")
        handled = [m for m in errors if m.startswith("Caught an exception while executing section")]
        assert [m.splitlines()[0] for m in handled] == [
            "Caught an exception while executing section test_exception_processors:"]


class TestReporting:
    @pytest.mark.parametrize("configured_report, reported", [
        (None, ["reported"]),
        (True, ["reported", "by_configuration"]),
    ], ids=["default", "configured"])
    def test_only_reported_processors_have_lines_and_report_contexts(self, run_script, clean_configuration,
                                                                     configured_report, reported):
        if configured_report is not None:
            clean_configuration.set("trelvo.processors.report", configured_report)
        run = run_script("processors/proc_report")

        uids = {"reported": "PreProcessor-1", "unreported": "PreProcessor-2", "by_configuration": "PreProcessor-3"}
        returns = {"reported": "True", "by_configuration": "configured"}
        expected = []
        for name in reported:
            display = "%s '%s'" % (uids[name], name)
            expected += [("INFO", "Starting " + display), ("INFO", "%s returned %s" % (display, returns[name])),
                         ("INFO", "The result of %s is => PASSED" % display)]
        assert handler_lines(run) == expected
        processor_paths = [path for path in run.outcomes if path.count("/") == 2]
        assert processor_paths == ["tc_report/test_a/" + uids[name] for name in reported]


class TestInterrupts:
    @pytest.mark.parametrize("phase, calls", [
        ("start", ["start"]),
        ("exception", ["start", "section", "exception", "stop"]),
        ("stop", ["start", "section", "stop"]),
    ])
    def test_system_exit_in_a_processor_ends_the_run(self, run_script, phase, calls):
        run = run_script("processors/proc_interrupt", phase=phase, error="SystemExit")

        assert run.result == Aborted
        assert script("proc_interrupt").calls == calls

    @pytest.mark.parametrize("phase, calls", [
        ("start", ["start"]),
        ("exception", ["start", "section", "exception", "stop"]),
    ])
    def test_a_keyboard_interrupt_before_or_around_the_section_aborts_it(self, run_script, phase, calls):
        run = run_script("processors/proc_interrupt", phase=phase, error="KeyboardInterrupt")

        assert run.result == Aborted
        assert run.outcomes["tc_interrupt/test_a"] == Aborted
        assert run.outcomes["tc_interrupt/test_a"].reason == (
            "Caught keyboard interrupt (ctrl+c): aborting script run immediately.")
        assert script("proc_interrupt").calls == calls

    def test_a_keyboard_interrupt_after_the_section_aborts_its_container(self, run_script):
        # The stop phase runs after the section's own clauses; the interrupt
        # leaves the section and its testcase's run turns it into Aborted.
        run = run_script("processors/proc_interrupt", phase="stop", error="KeyboardInterrupt")

        assert run.result == Aborted
        assert run.outcomes["tc_interrupt/test_a"] == Passed
        assert run.outcomes["tc_interrupt"] == Aborted
        assert ("WARNING", "Caught keyboard interrupt (ctrl+c): aborting script run immediately.") in run.lines()
        assert script("proc_interrupt").calls == ["start", "section", "stop"]


class TestExceptionBeingHandled:
    def test_phases_run_while_the_exception_is_handled_and_constants_stay_untouched(self, run_script):
        run = run_script("processors/proc_handling")

        seen = script("proc_handling").seen
        assert [(where, type(exc).__name__) for where, exc in seen] == [
            ("exit", "ValueError"), ("post", "SystemExit"), ("context", "SystemExit")]
        assert seen[1][1] is seen[2][1]
        # The roll-up names the processor in a copy, never in the constant.
        assert run.outcomes["tc_handling/test_shared_constant"].reason == "PreProcessor-1 'raises_shared'"
        from korvel.results import Failed
        assert Failed.reason is None
        assert run.result == Aborted
