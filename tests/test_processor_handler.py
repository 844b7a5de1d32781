"""Sections running between their processors' phases, end to end: scripts
with processors run through the run API, read back by results and log lines."""

import contextlib
import sys

import pytest

from executer_support import run_script  # noqa: F401  (fixture)
from korvel.log.utils import banner
from korvel.results import Aborted, Errored, Passed, Skipped
from korvel.trelvo import CFG_LOG_BANNERS, utils
from korvel.trelvo.processors import decorator, wrappers
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.processors.handler import ProcessorHandler
from korvel.trelvo.processors.store import ProcessorStore
from korvel.trelvo.processors.wrappers import PostProcessor

HANDLER = "korvel.trelvo.processors.handler"


def script(name):
    return sys.modules[name]


def handler_lines(run):
    return [(r.levelname, r.getMessage()) for r in run.records if r.name == HANDLER]


@pytest.fixture
def global_store():
    """The one global processor store of the process, restored after a
    script that declares global processors has run."""
    store = decorator._global_processors
    saved = dict(vars(store))
    yield store
    vars(store).clear()
    vars(store).update(saved)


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


def entered_and_left(uid):
    """What the script's two global context processors record around a
    section that they entered and left."""
    return [("enter", uid, "PreContextProcessor-1"), ("traffic started", uid),
            ("exit", uid, "PostContextProcessor-1", None), ("traffic stopped", uid)]


class TestExitsAfterAStartResult:
    """The start phase keeps the section from running; the context
    processors that entered still get their exit part."""

    @pytest.mark.parametrize("uid, own", [
        ("test_skipped", []),
        ("test_broken_pre", []),
        # an enter part that returned False entered: its exit part runs
        ("test_enter_skips", [("exit", "test_enter_skips", "PostContextProcessor-3")]),
        # an enter part that raised never entered: no exit part for it
        ("test_enter_raises", []),
        ("test_exits_fail", []),
    ])
    def test_every_context_processor_that_entered_exits_once(self, run_script, global_store, uid, own):
        run_script("processors/proc_start_exits")

        calls = script("proc_start_exits").calls
        assert [call for call in calls if call[1] == uid] == entered_and_left(uid) + own

    def test_a_section_that_runs_is_left_once_by_the_stop_phase(self, run_script, global_store):
        run_script("processors/proc_start_exits")

        calls = [call for call in script("proc_start_exits").calls if call[0] == "ran" or call[1] == "test_runs"]
        enter, left = entered_and_left("test_runs")[:2], entered_and_left("test_runs")[2:]
        assert calls == enter + [("ran", "test_runs")] + left

    def test_sections_keep_the_start_result_and_failed_exit_parts_keep_their_own(self, run_script,
                                                                               global_store):
        run = run_script("processors/proc_start_exits")

        assert run.summary() == {
            "tc_start_exits": "errored",
            "tc_start_exits/test_skipped": "skipped (PreProcessor-1 'skip' - not today)",
            "tc_start_exits/test_broken_pre": "errored (PreProcessor-1 'broken' - Caught an exception while "
                                              "executing PreProcessor-1 'broken')",
            "tc_start_exits/test_enter_skips": "skipped (PreContextProcessor-3 'SkipsOnEnter' - no device)",
            "tc_start_exits/test_enter_raises": "errored (PreContextProcessor-3 'RaisesOnEnter' - Caught an "
                                                "exception while executing PreContextProcessor-3 'RaisesOnEnter')",
            "tc_start_exits/test_exits_fail": "skipped (PreProcessor-1 'not_ready' - not ready)",
            "tc_start_exits/test_exits_fail/PostContextProcessor-3": "errored (Caught an exception while "
                                                                     "executing PostContextProcessor-3 "
                                                                     "'RaisesOnExit')",
            "tc_start_exits/test_exits_fail/PostContextProcessor-4": "failed (capture incomplete)",
        }
        errors = [message for level, message in handler_lines(run) if level == "ERROR"]
        assert [message.partition(":\n")[0] for message in errors] == [
            "Caught an exception while executing PreProcessor-1 'broken'",
            "Caught an exception while executing PreContextProcessor-3 'RaisesOnEnter'",
            "Caught an exception while executing PostContextProcessor-3 'RaisesOnExit'",
        ]
        assert errors[2].endswith("RuntimeError: capture lost\n")


CTRL_C = "Caught keyboard interrupt (ctrl+c): aborting script run immediately."
SYS_EXIT = "Caught SystemExit (sys.exit() called): aborting script run immediately."


def exits_of(calls):
    """The exit parts recorded by proc_start_raises, with the type of the
    exception each was given and whether its traceback is that exception's."""
    out = []
    for call in calls:
        if call[0] != "exit":
            continue
        if len(call) == 5:
            uid, exc_type, exc_value, own_traceback = call[1:]
            out.append((uid, exc_type, own_traceback))
        else:
            out.append(call[1:])
    return out


class TestExitsAfterAStartPhaseThatRaises:
    """An exception leaves the start phase after context processors entered:
    as in a `with` statement each gets its exit part, in enter order, with
    that exception, and the exception keeps leaving."""

    @pytest.mark.parametrize("raiser, error, outcome, later", [
        # str() of the skip reason raises while the phase rolls it up
        ("bad_reason", ValueError, "errored (Caught an exception while executing section test_a)",
         [("ran", "test_b")]),
        ("KeyboardInterrupt", KeyboardInterrupt, "aborted (%s)" % CTRL_C, []),
        ("SystemExit", SystemExit, "aborted (%s)" % SYS_EXIT, []),
    ])
    def test_every_entered_processor_exits_with_the_leaving_exception(self, run_script, raiser, error, outcome,
                                                                     later):
        run = run_script("processors/proc_start_raises", raiser=raiser, uids=["tc_plain"])

        calls = script("proc_start_raises").calls
        assert calls == [("enter", "PreContextProcessor-1"), ("enter", "session")] + calls[2:4] + later
        assert exits_of(calls) == [("PostContextProcessor-1", error, True), ("session", error)]
        assert isinstance(calls[2][3], error)
        assert run.summary()["tc_plain/test_a"] == outcome
        if error is ValueError:
            assert run.outcomes["tc_plain/test_a"].data["traceback"].endswith("ValueError: no text form\n")
        else:
            assert run.result == Aborted

    @pytest.mark.parametrize("raiser, outcome", [
        ("bad_reason", "errored (Caught an exception while executing section test_a)"),
        ("KeyboardInterrupt", "aborted (%s)" % CTRL_C),
    ])
    def test_a_failing_exit_part_keeps_its_own_result_and_the_others_still_exit(self, run_script, raiser,
                                                                               outcome):
        run = run_script("processors/proc_start_raises", raiser=raiser, uids=["tc_broken"])

        summary = run.summary()
        assert summary["tc_broken/test_a"] == outcome
        assert summary["tc_broken/test_a/PostContextProcessor-1"] == (
            "errored (Caught an exception while executing PostContextProcessor-1 'BrokenExit')")
        error_type = ValueError if raiser == "bad_reason" else KeyboardInterrupt
        assert exits_of(script("proc_start_raises").calls) == [("PostContextProcessor-2", error_type, True)]
        errors = [message for level, message in handler_lines(run) if level == "ERROR"]
        assert len(errors) == 1 and errors[0].endswith("RuntimeError: release failed\n")

    def test_an_interrupt_out_of_an_exit_part_leaves_in_place_of_the_exception(self, run_script):
        run = run_script("processors/proc_start_raises", raiser="bad_reason", uids=["tc_interrupting"])

        calls = script("proc_start_raises").calls
        assert exits_of(calls) == [("PostContextProcessor-1", "interrupts"),
                                   ("PostContextProcessor-2", KeyboardInterrupt, True)]
        # the interrupt knows what it interrupted
        assert isinstance(calls[-1][3].__context__, ValueError)
        assert run.result == Aborted
        assert run.outcomes["tc_interrupting/test_a"] == Aborted
        assert run.outcomes["tc_interrupting/test_a"].reason == CTRL_C
        assert ("ran", "test_b") not in calls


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

    def test_a_reported_processor_start_line_is_framed_when_the_configuration_asks_for_it(self, run_script,
                                                                                       clean_configuration):
        clean_configuration.set(CFG_LOG_BANNERS, True)
        run = run_script("processors/proc_report")

        assert handler_lines(run)[0] == ("INFO", banner("Starting PreProcessor-1 'reported'"))
        assert ("INFO", banner("Starting section test_a")) in run.lines()


class TestInterrupts:
    # After an exception processor ended the run the post-processor does not
    # run either: what ends the run out of a processor ends the section's
    # processing, whichever phase it came from.
    @pytest.mark.parametrize("phase, calls", [
        ("start", ["start"]),
        ("exception", ["start", "section", "exception"]),
        ("stop", ["start", "section", "stop"]),
    ])
    def test_system_exit_in_a_processor_ends_the_run(self, run_script, phase, calls):
        run = run_script("processors/proc_interrupt", phase=phase, error="SystemExit")

        assert run.result == Aborted
        assert script("proc_interrupt").calls == calls
        # The section whose processing it cut short is aborted, from any of
        # its phases, and its testcase rolls that up.
        assert run.summary() == {"tc_interrupt/test_a": "aborted (%s)" % SYS_EXIT, "tc_interrupt": "aborted"}
        assert run.messages("WARNING") == [SYS_EXIT]

    @pytest.mark.parametrize("phase, calls", [
        ("start", ["start"]),
        ("exception", ["start", "section", "exception"]),
    ])
    def test_a_keyboard_interrupt_before_or_around_the_section_aborts_it(self, run_script, phase, calls):
        run = run_script("processors/proc_interrupt", phase=phase, error="KeyboardInterrupt")

        assert run.result == Aborted
        assert run.outcomes["tc_interrupt/test_a"] == Aborted
        assert run.outcomes["tc_interrupt/test_a"].reason == (
            "Caught keyboard interrupt (ctrl+c): aborting script run immediately.")
        assert script("proc_interrupt").calls == calls

    @pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit"])
    @pytest.mark.parametrize("phase", ["start", "exception", "stop"])
    def test_every_report_context_opened_is_closed(self, run_script, clean_configuration, phase, error):
        clean_configuration.set("trelvo.processors.report", True)
        run = run_script("processors/proc_interrupt", phase=phase, error=error)

        started = [path for kind, path, outcome in run.events if kind == "start"]
        stopped = [path for kind, path, outcome in run.events if kind == "stop"]
        assert sorted(stopped) == sorted(started)
        interrupted = ("tc_interrupt", "test_a", {"start": "PreProcessor-1", "exception": "ExceptionProcessor-1",
                                                  "stop": "PostProcessor-1"}[phase])
        assert interrupted in stopped
        # Its call never returned: it is reported ABORTED, and its start line
        # has its result line, before its report closes.
        closed = [outcome for kind, path, outcome in run.events if kind == "stop" and path == interrupted]
        assert closed == [Aborted] and closed[0].reason == (SYS_EXIT if error == "SystemExit" else
                                                            "Caught keyboard interrupt (ctrl+c): aborting script "
                                                            "run immediately.")
        lines = [message for level, message in run.lines("korvel.trelvo.processors.handler")]
        display = [line for line in lines if line.startswith("Starting " + interrupted[-1])][0][len("Starting "):]
        assert "The result of %s is => ABORTED" % display in lines

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_an_interrupted_processor_closes_its_report_with_the_exception(self, run_script, error):
        run_script("processors/proc_interrupt_reported", error=error.__name__)

        closed = script("proc_interrupt_reported").closed
        assert [(exc_type, type(exc_value)) for exc_type, exc_value, traceback in closed] == [(error, error)]

    def test_a_keyboard_interrupt_after_the_section_aborts_it(self, run_script):
        # The stop phase is the section's own processing still: the interrupt
        # aborts the section, and its testcase rolls that up.
        run = run_script("processors/proc_interrupt", phase="stop", error="KeyboardInterrupt")

        assert run.result == Aborted
        assert run.outcomes["tc_interrupt/test_a"] == Aborted
        assert run.outcomes["tc_interrupt"] == Aborted
        assert ("WARNING", "Caught keyboard interrupt (ctrl+c): aborting script run immediately.") in run.lines()
        assert script("proc_interrupt").calls == ["start", "section", "stop"]


class TestSharedSignals:
    def test_one_signal_object_gives_every_section_a_result_of_its_own(self, run_script):
        run = run_script("processors/proc_shared_signal")

        assert run.summary() == {
            "tc_shared": "blocked",
            "tc_shared/test_one": "blocked (PreProcessor-1 'lab_open' - lab in maintenance)",
            "tc_shared/test_two": "blocked (PreProcessor-1 'lab_open' - lab in maintenance)",
            "tc_shared/test_three": "passx (known issue (ticket 42))",
            "tc_shared/test_four": "passx (known issue (ticket 42))",
        }
        assert script("proc_shared_signal").MAINTENANCE.result.reason == "lab in maintenance"
        assert script("proc_shared_signal").KNOWN_ISSUE.result.reason == "known issue"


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


def replace_get(monkeypatch, asked):
    original = vars(ProcessorDecorator)["get"].__func__

    def get(cls, section, type_=decorator.CONTEXT_PROCESSORS, incl_globals=False):
        asked.append((getattr(section, "uid", None), type_, incl_globals))
        return original(cls, section, type_, incl_globals)

    monkeypatch.setattr(ProcessorDecorator, "get", classmethod(get))


def replace_unwrap(monkeypatch, asked):
    original = utils.unwrap

    def unwrap(section):
        asked.append((getattr(section, "uid", None),))
        return original(section)

    monkeypatch.setattr(utils, "unwrap", unwrap)


def replace_store_get(monkeypatch, asked):
    original = ProcessorStore.get

    def get(self, name, default=None):
        asked.append((name,))
        return original(self, name, default)

    monkeypatch.setattr(ProcessorStore, "get", get)


class TestReplacedLookUp:
    """The handler asks the look-up through the decorator's class, the
    harness's unwrap and the store as they are when the section runs: a
    replacement of any of them is asked, and the section runs between its
    processors as before."""

    @pytest.mark.parametrize("replace, asked_for_the_section", [
        (replace_get, [("test_a", kind, True) for kind in ("context", "pre", "post", "exception")]),
        # once for each of the four kinds
        (replace_unwrap, [("test_a",)] * 4),
        (replace_store_get, [(kind,) for kind in ("context", "pre", "post", "exception")]),
    ], ids=["ProcessorDecorator.get", "unwrap", "ProcessorStore.get"])
    def test_a_replaced_piece_is_asked_for_every_kind(self, run_script, monkeypatch, replace,
                                                     asked_for_the_section):
        asked = []
        replace(monkeypatch, asked)

        run = run_script("processors/proc_asked")

        assert run.result == Passed
        assert script("proc_asked").ran == [("before", "test_a"), ("section",), ("after",)]
        assert [entry for entry in asked if entry[0] not in ("tc_asked", None)] == asked_for_the_section


class Capture:
    """A context manager, not a context processor."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class CaptureOwnArguments(BaseContextProcessor):
    def __init__(self):
        pass


class CaptureOnItsOwn:
    """Not derived from the base, but built as the handler builds one."""

    def __init__(self, index, section):
        self.index = index


class TestBuildingContextProcessors:
    class Section:
        uid = "sec"

        def __str__(self):
            return "section sec"

    def test_a_class_not_derived_from_the_base_is_told_what_it_must_be_when_it_cannot_be_built(self):
        section = ProcessorDecorator(Capture)(self.Section())

        with pytest.raises(TypeError) as caught:
            ProcessorHandler(section)

        assert str(caught.value) == (
            "the context processor Capture of section sec cannot be built: a context processor class must derive "
            "from BaseContextProcessor (korvel.trelvo.processors.bases), or be a generator function decorated "
            "with ProcessorDecorator.context (Capture() takes no arguments)")

    def test_a_derived_class_keeps_its_own_error_and_a_class_built_alike_is_built(self):
        with pytest.raises(TypeError, match="unexpected keyword argument 'index'"):
            ProcessorHandler(ProcessorDecorator(CaptureOwnArguments)(self.Section()))

        [built] = ProcessorHandler(ProcessorDecorator(CaptureOnItsOwn)(self.Section())).ctx_processors
        assert type(built) is CaptureOnItsOwn and built.index == 1


class TestHandleExit:
    """`_handle_exit` and the phases called directly, as a handler of one's
    own would call them."""

    class Section:
        uid = "sec"

    @pytest.mark.parametrize("args, returned, result", [
        ((), "ran", None),
        ([], "ran", None),
        ((arg for arg in ()), "ran", None),
        (5, None, "errored"),
        ((1,), None, "errored"),
    ], ids=["tuple", "list", "generator", "not iterable", "too many"])
    def test_arguments_are_spread_inside_the_guarded_part(self, args, returned, result):
        handler = ProcessorHandler(self.Section())
        handler.final_result = None
        processor = PostProcessor(func=lambda: "ran", index=1, section=self.Section())

        assert handler._handle_exit(processor, args) == returned
        if result is None:
            assert handler.final_result is None
        else:
            assert handler.final_result is processor.result
            assert processor.result.reason == ("PostProcessor-1 '<lambda>' - Caught an exception while "
                                               "executing PostProcessor-1 '<lambda>'")

    @pytest.mark.parametrize("where", ["class", "instance"])
    def test_the_exit_phases_run_each_processor_through_the_handlers_handle_exit(self, where):
        seen = []

        def handle_exit(handler, processor, args):
            seen.append((processor.uid, tuple(args)))
            return True

        class Replacing(ProcessorHandler):
            pass

        handler = (Replacing if where == "class" else ProcessorHandler)(self.Section())
        if where == "class":
            Replacing._handle_exit = handle_exit
        else:
            handler._handle_exit = lambda processor, args: handle_exit(handler, processor, args)
        handler.post_processors = [PostProcessor(func=lambda: None, index=1, section=self.Section())]
        handler.exc_processors = [PostProcessor(func=lambda: None, index=2, section=self.Section())]
        error = ValueError("boom")

        # `True` from the replacement suppresses, as a processor's `True` would.
        assert handler.exception(ValueError, error, None) is True
        assert handler.stop() is None
        assert seen == [("PostProcessor-2", (ValueError, error, None)), ("PostProcessor-1", ())]

    @pytest.mark.parametrize("phase, attribute", [
        ("start", "ctx_processors"),
        ("start", "pre_processors"),
        ("stop", "ctx_processors"),
        ("stop", "post_processors"),
    ])
    def test_a_list_without_a_length_raises_its_own_error(self, phase, attribute):
        handler = ProcessorHandler(self.Section())
        setattr(handler, attribute, 5)

        with pytest.raises(TypeError, match="has no len"):
            getattr(handler, phase)()


def _contextmanager_elsewhere(func):
    return contextlib.contextmanager(func)


class TestGeneratorContextProcessors:
    """A generator context processor runs as a class would, without its
    generator function wrapped anew for every run: what a run shows is what
    it shows when the processor wraps it anew, as it does with a
    contextmanager that is not the one it knows."""

    def test_a_run_shows_what_a_wrapping_anew_shows(self, run_script, monkeypatch):
        shown = []
        for elsewhere in (False, True):
            with monkeypatch.context() as patch:
                if elsewhere:
                    patch.setattr(wrappers, "contextmanager", _contextmanager_elsewhere)
                run = run_script("processors/proc_generators", device="router-1")
            shown.append((run.result, run.summary(), run.events, handler_lines(run),
                          list(script("proc_generators").calls)))
        assert shown[0] == shown[1]

        result, summary, events, lines, calls = shown[0]
        raised = "Caught an exception while executing PreContextProcessor-1 '%s'"
        assert summary == {
            "tc_generators": "errored",
            "tc_generators/test_not_handled": "errored (Caught an exception while executing section "
                                              "test_not_handled)",
            "tc_generators/test_positional_only": "errored (PreContextProcessor-1 'positional_only' - "
                                                  + raised % "positional_only" + ")",
            "tc_generators/test_twice": "errored (PostContextProcessor-1 'twice' - Caught an exception while "
                                        "executing PostContextProcessor-1 'twice')",
            "tc_generators/test_never": "errored (PreContextProcessor-1 'never' - " + raised % "never" + ")",
            "tc_generators/test_broken": "errored (PreContextProcessor-1 'broken' - " + raised % "broken" + ")",
            "tc_generators/test_skipped": "skipped (PreContextProcessor-1 'skipping' - not today)",
        }
        assert calls == ["plain entered", "plain section", "plain left",
                         ("entered", "test_naming", "router-1"), "plain entered", ("left", "test_naming"),
                         "plain left", ("handled", "test_handled", "handled by the generator")]
        errors = {message.partition(":\n")[0]: message for level, message in lines if level == "ERROR"}
        # Called as contextmanager's wrapper calls it, in the same frames.
        assert 'contextlib.py", line' in errors[raised % "positional_only"]
        assert errors[raised % "positional_only"].endswith(
            "TypeError: positional_only() missing 1 required positional argument: 'device'\n")
        assert errors[raised % "never"].endswith("RuntimeError: generator didn't yield\n")
        assert errors["Caught an exception while executing PostContextProcessor-1 'twice'"].endswith(
            "RuntimeError: generator didn't stop\n")
        assert ("INFO", "PreContextProcessor-1 'reported' returned up on router-1") in lines
