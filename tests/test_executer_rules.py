"""The rules that decide which items run: goto requests, blocking after failed
setups, must-pass items and the maximum number of failed testcases."""

import logging
import sys

import pytest

from executer_support import GOTO, run_script, script_path, skipped_by_goto  # noqa: F401  (fixture)
from interrupt_sweep import release_logging_locks
from korvel.results import Aborted, Passed
from korvel.trelvo import executer

SYS_EXIT = "Caught SystemExit (sys.exit() called): aborting script run immediately."

def blocked(target):
    return skipped_by_goto("blocked", target)


# Where exe_goto raises its signals: the refusal of a request names it.
RAISED = ' (File "%s", line 21, in jump)' % script_path("exe_goto")
TARGETS = "The targets are 'cleanup', 'next_tc', 'common_cleanup' and 'exit', several in this order"


class TestGoto:
    # Which sections raise: section uid -> (signal result, goto request).
    # The summary lists every item that did not pass.
    @pytest.mark.parametrize("jumps, summary", [
        pytest.param({"test_a": ("failed", ["cleanup"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("cleanup"),
            "tc_one": "failed",
        }, id="cleanup"),
        pytest.param({"test_a": ("passed", ["cleanup"])}, {
            "tc_one/test_b": skipped_by_goto("skipped", "cleanup"),
        }, id="cleanup-after-passing"),
        pytest.param({"test_a": ("failed", ["next_tc"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("next_tc"),
            "tc_one/tc_one_cleanup": blocked("next_tc"),
            "tc_one": "failed",
        }, id="next_tc"),
        pytest.param({"test_a": ("failed", ["common_cleanup"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("common_cleanup"),
            "tc_one/tc_one_cleanup": blocked("common_cleanup"),
            "tc_one": "failed",
            "tc_two": blocked("common_cleanup"),
        }, id="common_cleanup"),
        pytest.param({"test_a": ("failed", ["cleanup", "cleanup"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("cleanup"),
            "tc_one": "failed",
            # the second target is only reached inside a testcase
            "tc_two": blocked("cleanup"),
        }, id="cleanup-twice"),
        pytest.param({"test_a": ("failed", ["cleanup", "common_cleanup"]),
                      "tc_one_cleanup": ("passed", ["bogus"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("cleanup"),
            "tc_one/tc_one_cleanup": "errored ('bogus' is not a valid goto target. %s%s)" % (TARGETS, RAISED),
            "tc_one": "errored",
            # the refused request kept the goto but brought its own result
            "tc_two": skipped_by_goto("skipped", "common_cleanup"),
        }, id="refused-while-active"),
        pytest.param({"test_a": ("failed", "")}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one": "failed",
        }, id="empty-text-is-no-request"),
    ])
    def test_targets(self, run_script, jumps, summary):
        run = run_script("exe_goto", jumps=jumps)
        assert run.summary() == summary
        assert run.outcomes["common_cleanup/cc_two"] == Passed
        state = executer.get()
        assert (state.goto, state.goto_tc_cleanup) == ([], None)

    @pytest.mark.parametrize("goto", [
        pytest.param({"cleanup"}, id="set"),
        pytest.param([["cleanup"]], id="unhashable-entry"),
    ])
    def test_unreadable_request_leaves_the_section_with_its_signal_result(self, run_script, goto):
        # The request raises TypeError out of the goto handling; the
        # section that raised a failed signal is not reported as passed,
        # and its testcase ends with the error.
        run = run_script("exe_goto", jumps={"test_a": ("failed", goto)})
        assert run.outcomes["tc_one/test_a"].value == "failed"
        assert run.outcomes["tc_one"].value == "errored"
        assert any(message.startswith("Caught an exception while executing testcase tc_one")
                   and "TypeError" in message for message in run.messages("ERROR"))
        assert run.outcomes["tc_two"] == Passed

    @pytest.mark.parametrize("jumps, summary, last", [
        pytest.param({"test_a": ("failed", ["exit"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": "aborted",
            "tc_one": "aborted",
        }, "tc_one", id="exit"),
        pytest.param({"test_a": ("failed", ["cleanup", "exit"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("cleanup"),
            "tc_one": "failed",
            "tc_two": "aborted",
        }, "tc_two", id="cleanup-then-exit"),
        pytest.param({"test_a": ("failed", ["common_cleanup", "exit"])}, {
            "tc_one/test_a": "failed (jumping)",
            "tc_one/test_b": blocked("common_cleanup"),
            "tc_one/tc_one_cleanup": blocked("common_cleanup"),
            "tc_one": "failed",
            "tc_two": blocked("common_cleanup"),
            "common_cleanup/cc_one": "aborted",
            "common_cleanup": "aborted",
        }, "common_cleanup", id="common_cleanup-then-exit"),
        pytest.param({"cs_one": ("passed", ["exit"])}, {
            "common_setup/cs_two": "aborted",
            "common_setup": "aborted",
        }, "common_setup", id="exit-from-the-common-setup"),
    ])
    def test_exit_ends_the_run_at_the_next_item(self, run_script, jumps, summary, last):
        run = run_script("exe_goto", jumps=jumps)
        assert run.result == Aborted
        assert run.summary() == summary
        assert list(run.outcomes)[-1] == last
        assert run.messages("WARNING") == ["Goto 'exit': aborting script run immediately."]

    @pytest.mark.parametrize("raiser, goto, reason", [
        ("test_a", ["next_tc", "cleanup"], "Goto 'next_tc' cannot be used before goto 'cleanup'."),
        # the names are all checked before their order
        ("test_a", ["exit", "bogus"], "'bogus' is not a valid goto target. " + TARGETS + RAISED),
        # a text is told to be a list, not refused for its first letter
        ("test_a", "cleanup", "goto must be a list of target names, not the text 'cleanup': write "
                              "goto=['cleanup']" + RAISED),
        ("test_a", "exit", "goto must be a list of target names, not the text 'exit': write goto=['exit']" + RAISED),
        ("test_a", "clenaup", "goto must be a list of target names, not the text 'clenaup': write goto=[...] with "
                              "targets out of 'cleanup', 'next_tc', 'common_cleanup' and 'exit', several in this "
                              "order" + RAISED),
        ("test_a", [("cleanup",)], "'('cleanup',)' is not a valid goto target. " + TARGETS + RAISED),
        ("cs_one", ["cleanup"], "goto cleanup cannot be called in cs_one"),
        ("cs_one", ["next_tc"], "goto next_tc cannot be called in cs_one"),
        ("cc_one", ["next_tc"], "goto next_tc cannot be called in cc_one"),
        ("cc_one", ["common_cleanup"], "goto common_cleanup cannot be called in cc_one"),
        ("tc_one_cleanup", ["cleanup"], "goto cleanup cannot be called in tc_one_cleanup"),
    ])
    def test_refused_requests_error_the_section_and_change_no_course(self, run_script, raiser, goto, reason):
        run = run_script("exe_goto", jumps={raiser: ("failed", goto)})

        section = next(path for path in run.outcomes if path.endswith("/" + raiser))
        container = section.split("/")[0]
        summary = run.summary()
        assert {path: value for path, value in summary.items() if path.split("/")[0] == container} == {
            section: "errored (%s)" % reason, container: "errored"}
        # no goto came of it (a common setup that errored blocks, though)
        assert not [value for value in summary.values() if GOTO % "" in value]
        # the signal's own reason first, then the refusal
        assert run.messages("ERROR") == ["Failed reason: jumping", reason]


class ExitAsItStarts(logging.Handler):
    """Arms a profile function as "Starting section test_b" is logged; it
    raises SystemExit(5) at call number `at` from then on (what a SIGTERM
    handler that calls sys.exit(5) does), or only counts when `at` is None.
    `early` tells whether it raised before the goto's skip line went out;
    `window` is the count when the next section's start line went out."""

    def __init__(self, at):
        super().__init__()
        self.at, self.seen, self.raised, self.early, self.window = at, 0, False, None, None

    def emit(self, record):
        message = record.getMessage()
        if message == "Starting section test_b":
            sys.setprofile(self.profile)
        elif message == GOTO % "cleanup" and self.early is None:
            self.early = self.raised
        elif message == "Starting section tc_one_cleanup":
            self.window = self.seen
            sys.setprofile(None)

    def profile(self, frame, event, arg):
        if event not in ("call", "c_call"):
            return
        self.seen += 1
        if self.seen == self.at:
            sys.setprofile(None)
            self.raised = True
            raise SystemExit(5)


class TestExitWhileAGotoSkips:
    """A sys.exit() that lands while a goto skips an item is the script's, not
    the goto's own way out: the item it cut short ends Aborted with the
    warning, never Passed or Blocked without it, and its testcase with it."""

    def run(self, run_script, at):
        exiting = ExitAsItStarts(at)
        logging.getLogger().addHandler(exiting)
        try:
            run = run_script("exe_goto", jumps={"test_a": ("failed", ["cleanup"])})
        finally:
            sys.setprofile(None)
            # An exit inside logging's own lock handling left a lock held.
            release_logging_locks()
            logging.getLogger().removeHandler(exiting)
        return run, exiting

    def test_at_every_point(self, run_script):
        self.run(run_script, None)  # what a first run imports on first use
        clean, counted = self.run(run_script, None)
        assert clean.outcomes["tc_one/test_b"].reason == GOTO % "cleanup"
        unsound = []
        for at in range(1, counted.window + 1):
            run, exiting = self.run(run_script, at)
            assert exiting.raised
            outcome, testcase = run.outcomes.get("tc_one/test_b"), run.outcomes.get("tc_one")
            sound = (run.result == Aborted and testcase == Aborted and outcome != Passed
                     and run.messages("WARNING") == [SYS_EXIT]
                     and (exiting.early is False or outcome.reason == SYS_EXIT))
            if not sound:
                unsound.append((at, outcome and repr(outcome.value), testcase, run.messages("WARNING")))
        assert counted.window > 20 and not unsound, unsound

    def test_the_goto_exit_is_the_engines_own_and_a_replaced_goners_is_the_scripts(self, run_script, monkeypatch):
        # The engine's own: the item Aborted with the goto's warning alone.
        run = run_script("exe_goto", jumps={"test_a": ("failed", ["exit"])})
        assert run.outcomes["tc_one/test_b"] == Aborted
        assert run.messages("WARNING") == ["Goto 'exit': aborting script run immediately."]

        # One that Python code raises in the goner's place, however like it.
        def goner(self, section):
            if self.goto:
                section.result = Aborted
                raise SystemExit()
            return False

        monkeypatch.setattr(executer.implementation.Executer, "goner", goner)
        run = run_script("exe_goto", jumps={"test_a": ("failed", ["exit"])})
        assert run.result == Aborted
        assert run.outcomes["tc_one/test_b"].reason == SYS_EXIT
        assert run.outcomes["tc_one"] == Aborted
        assert run.messages("WARNING") == [SYS_EXIT]


class TestMissingCleanup:
    def test_a_testcase_that_asked_for_its_missing_cleanup_ends_errored(self, run_script):
        run = run_script("exe_no_cleanup")

        missing = "Testcase %s does not have a cleanup section, and goto cleanup was called."
        assert run.summary() == {
            "tc_plain/test_a": "failed (giving up)",
            "tc_plain/test_b": blocked("cleanup"),
            "tc_plain": "errored",
            "tc_must_pass/test_d": "failed (giving up)",
            "tc_must_pass": "errored",
            "tc_last": blocked("common_cleanup"),
        }
        # the cleanup target was dropped: the next testcase ran in full
        assert run.outcomes["tc_next/tc_next_cleanup"] == Passed
        assert run.outcomes["common_cleanup/disconnect"] == Passed
        # A must-pass failure sends the run to the common cleanup; the
        # missing-cleanup rule that follows must not cancel that jump.
        assert run.messages("ERROR") == [
            "Failed reason: giving up",
            missing % "tc_plain",
            "Failed reason: giving up",
            "Testcase marked must-pass: aborting script execution",
            missing % "tc_must_pass",
        ]
        assert "The result of testcase tc_plain is => ERRORED" in run.messages("INFO")


class TestBlocking:
    @pytest.mark.parametrize("outcome, blocks", [
        ("failed", True), ("errored", True), ("skipped", False), ("passx", False),
    ])
    def test_after_the_common_setup(self, run_script, outcome, blocks):
        run = run_script("exe_blocking", common_outcome=outcome)

        summary = run.summary()
        assert summary["common_setup"] == outcome
        testcases = {path: summary.get(path) for path in ("tc_one", "tc_two")}
        if blocks:
            assert testcases == dict.fromkeys(testcases, "blocked (common_setup did not pass)")
            assert run.messages("INFO").count("Blocking tc_one because common_setup did not pass.") == 1
            assert not any(path.startswith("tc_") and "/" in path for path in run.outcomes)
        else:
            assert testcases == {"tc_one": None, "tc_two": None}
        # the common cleanup always runs in full
        assert run.outcomes["common_cleanup/disconnect"] == Passed

    def test_after_a_testcase_setup(self, run_script):
        run = run_script("exe_blocking", setup_outcome="failed")

        assert run.summary() == {
            "tc_one/tc_one_setup": "failed (as asked)",
            "tc_one/test_a": "blocked (testcase setup did not pass)",
            "tc_one/test_b": "blocked (testcase setup did not pass)",
            "tc_one": "failed",
        }
        assert run.outcomes["tc_one/tc_one_cleanup"] == Passed
        assert run.outcomes["tc_two/test_c"] == Passed
        assert "Blocking test_a because testcase setup did not pass." in run.messages("INFO")


class TestMustPass:
    @pytest.mark.parametrize("outcome, aborts", [
        ("passed", False), ("passx", False), ("skipped", True), ("blocked", True), ("failed", True),
    ])
    def test_a_must_pass_section_that_did_not_pass_sends_the_run_to_the_common_cleanup(
            self, run_script, outcome, aborts):
        run = run_script("exe_must_pass", outcome=outcome)

        summary = run.summary()
        logged = "Testcase marked must-pass: aborting script execution" in run.messages("ERROR")
        assert logged is aborts
        later = {path: summary.get(path) for path in ("tc_one/test_b", "tc_one/tc_one_cleanup", "tc_two")}
        assert later == dict.fromkeys(later, blocked("common_cleanup") if aborts else None)
        assert run.outcomes["common_cleanup/disconnect"] == Passed


class TestMaxFailures:
    # Testcases in order: passed, blocked, failed, errored, passed.
    @pytest.mark.parametrize("max_failures, first_blocked, left", [
        (None, None, None),
        (0, "tc_blocked", 0),  # the first testcase to end, whatever its result
        (1, "tc_errored", 0),  # a blocked testcase does not count
        (2, "tc_last", 0),
        (3, None, 1),
    ])
    def test_failed_testcases_are_counted_down(self, run_script, max_failures, first_blocked, left):
        run = run_script("exe_max_failures", max_failures=max_failures)

        order = ["tc_passed", "tc_blocked", "tc_failed", "tc_errored", "tc_last"]
        summary = run.summary()
        skipped = [tc for tc in order if summary.get(tc) == blocked("common_cleanup")]
        expected = order[order.index(first_blocked):] if first_blocked else []
        assert skipped == expected
        reached = run.messages("ERROR").count("Max failure reached: aborting script execution")
        assert reached == (1 if first_blocked else 0)
        assert run.outcomes["common_cleanup/disconnect"] == Passed
        assert executer.get().max_failures == left
