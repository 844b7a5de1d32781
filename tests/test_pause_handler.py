"""The pause handler: construction, matching records against the pattern
entries while sections run, the frame handed to the action, and errors."""

import _thread
import gc
import io
import json
import logging
import sys
import threading
import types
import weakref

import pytest

from korvel.trelvo import executer
from korvel.trelvo.utils import pause
from korvel.trelvo.utils.pause import PauseOnPhrase
from pause_support import FakeStack

PAUSE_LOGGER = "korvel.trelvo.utils.pause"


def running(*uids):
    return FakeStack(types.SimpleNamespace(uid=uid) for uid in uids)


class Recording(PauseOnPhrase):
    """Records the action calls instead of pausing; `react(handler, call)`
    runs inside the action."""

    react = None

    def email(self, frame, section, message, pattern):
        self.calls.append({"frame": frame, "section": section, "message": message, "pattern": pattern})
        if self.react:
            self.react(self, self.calls[-1])


@pytest.fixture
def stack(monkeypatch):
    """stack(*uids): the sections the handler sees running."""
    def set_stack(*uids):
        monkeypatch.setitem(vars(executer), "stack", running(*uids))
    set_stack()
    return set_stack


def probe(handler):
    """A logger whose records reach only `handler`: it is no child of the
    root logger, and the test run's own log capture does not know it."""
    logger = logging.Logger("pause_probe", logging.DEBUG)
    logger.addHandler(handler)
    return logger


def recording(patterns, **content):
    handler = Recording(dict(content, patterns=patterns))
    handler.calls = []
    return handler


class TestConstruction:
    class Entry(dict):
        pass

    def test_defaults_and_compiled_entries_of_its_own(self):
        entries = [{"pattern": "went down"}, self.Entry(pattern="x+", section="^tc")]
        given = [dict(entry) for entry in entries]
        handler = PauseOnPhrase({"patterns": entries})
        assert handler.timeout == 0
        assert handler.action == handler.email
        assert handler._processing is False
        own = handler.pause_on
        assert own is not entries and not any(mine is theirs for mine, theirs in zip(own, entries))
        # the caller's entries stay as given, so the same input serves another run
        assert entries == given and [type(entry) for entry in entries] == [dict, self.Entry]
        assert own[1]["pattern_regex"].pattern == "x+" and own[1]["section_regex"].pattern == "^tc"
        assert own[0]["section_regex"].pattern == ".*"
        assert [(e["pattern"], e.get("section")) for e in own] == [("went down", None), ("x+", "^tc")]
        assert handler.level == logging.NOTSET

    def test_listing_at_debug(self, caplog):
        caplog.set_level(logging.DEBUG, logger=PAUSE_LOGGER)
        PauseOnPhrase({"action": "email", "timeout": 300,
                       "patterns": [{"pattern": "went down"}, {"pattern": "%d", "section": "tc_links"}]})
        assert [r.getMessage() for r in caplog.records if r.name == PAUSE_LOGGER] == [
            "Pause on Phrase enabled.",
            "   action: email",
            "  timeout: 300",
            "-" * 80,
            "    pattern : went down",
            "    section : *",
            "    pattern : %d",
            "    section : tc_links",
            "-" * 80,
        ]

    def test_a_bad_pattern_ends_construction_after_the_entries_before_it(self, caplog):
        caplog.set_level(logging.DEBUG, logger=PAUSE_LOGGER)
        entries = [{"pattern": "ok"}, {"pattern": "(unclosed"}]
        with pytest.raises(pause.re.error):
            PauseOnPhrase({"patterns": entries})
        assert entries == [{"pattern": "ok"}, {"pattern": "(unclosed"}]
        assert [r.getMessage() for r in caplog.records][-2:] == ["    pattern : (unclosed", "    section : *"]

    @pytest.mark.parametrize("given", ["mapping", "file", "path"])
    @pytest.mark.parametrize("key, bad, position, what, error", [
        ("pattern", "(unclosed", 0, "pattern", "missing ), unterminated subpattern at position 0"),
        ("section", "tc_[", 3, "section pattern", "unterminated character set at position 3"),
        ("pattern", "a\n(b", 2, "pattern", "missing ), unterminated subpattern at position 2 (line 2, column 1)"),
    ], ids=["pattern", "section", "two-lines"])
    def test_a_pattern_that_does_not_compile_is_named_with_the_file_it_came_from(self, given, key, bad, position,
                                                                                what, error, tmp_path):
        entries = [{"pattern": "ok"}, dict({"pattern": "went down"}, **{key: bad})]
        pause_on = {"patterns": entries}
        if given != "mapping":
            path = tmp_path / "pause.yaml"
            path.write_text(json.dumps(pause_on))  # YAML reads JSON
            pause_on = str(path) if given == "file" else path
        with pytest.raises(pause.re.error) as caught:
            PauseOnPhrase(pause_on)
        where = "" if given == "mapping" else " in the pause file %r" % str(tmp_path / "pause.yaml")
        assert str(caught.value) == "the %s %r%s does not compile: %s" % (what, bad, where, error)
        assert (caught.value.pattern, caught.value.pos) == (bad, position)

    def test_a_subclass_action_is_the_one_run(self):
        handler = recording([])
        assert handler.action.__func__ is Recording.email

    @pytest.mark.parametrize("action", ["email", "pdb", "code"])
    def test_a_dropped_handler_is_freed_at_once_without_the_collector(self, action, stack, monkeypatch):
        # A handler left to the collector may be freed only at interpreter
        # exit, where logging's clean-up of it can wait for good (see
        # test_pause_run.py).
        monkeypatch.setattr(pause.sys, "stdin", types.SimpleNamespace(fileno=lambda: 0))
        stack("tc")
        gc.disable()
        try:
            handler = PauseOnPhrase({"action": action, "patterns": [{"pattern": "went down"}]})
            assert handler.action.__name__ == action
            probe(handler).info("nothing to pause on")
            freed = weakref.ref(handler)
            del handler
            assert freed() is None
        finally:
            gc.enable()

    def test_an_assigned_action_is_the_one_run(self, stack):
        stack("tc")
        handler = PauseOnPhrase({"patterns": [{"pattern": "down"}]})
        calls = []
        handler.action = lambda **call: calls.append(call["message"])
        probe(handler).info("went down")
        assert calls == ["went down"]

    @pytest.mark.parametrize("action, fileno, opened, replaced", [
        ("pdb", 5, "reader", True),
        ("code", 5, "reader", True),
        ("pdb", 0, "reader", False),
        ("email", "raises", "reader", False),
        ("code", 5, "fails", False),
    ], ids=["pdb-reopens", "code-reopens", "already-on-0", "email-leaves-stdin", "reopen-fails"])
    def test_standard_input_for_the_interactive_actions(self, action, fileno, opened, replaced, monkeypatch, caplog):
        def query():
            if fileno == "raises":
                raise OSError("no descriptor")
            return fileno

        def fdopen(fd, closefd=True):
            # the process's standard input must outlive the reader
            assert (fd, closefd) == (0, False)
            if opened == "fails":
                raise OSError("cannot open")
            return "reader on 0"

        old = types.SimpleNamespace(fileno=query)
        monkeypatch.setattr(pause.sys, "stdin", old)
        monkeypatch.setattr(pause, "os", types.SimpleNamespace(fdopen=fdopen))
        PauseOnPhrase({"action": action, "patterns": []})
        assert pause.sys.stdin == ("reader on 0" if replaced else old)
        warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert warned == (["stdin could not be opened for Pause on Phrase"] if opened == "fails" else [])

    @pytest.mark.parametrize("action", ["pdb", "code"])
    @pytest.mark.parametrize("stdin", [None, "in-memory", "closed", "no-fileno"])
    def test_a_standard_input_without_a_descriptor_is_one_clear_error(self, stdin, action, monkeypatch, tmp_path):
        if stdin == "in-memory":
            stdin = io.StringIO("typed\n")
        elif stdin == "closed":
            stdin = open(tmp_path / "input", "w+")
            stdin.close()
        elif stdin == "no-fileno":
            stdin = types.SimpleNamespace(readline=lambda: "")
        monkeypatch.setattr(pause.sys, "stdin", stdin)
        with pytest.raises(RuntimeError) as caught:
            PauseOnPhrase({"action": action, "patterns": []})
        assert str(caught.value) == (
            "Pause on Phrase cannot run the '%s' action: standard input has no file descriptor" % action)
        assert pause.sys.stdin is stdin

    @pytest.mark.parametrize("error", [LookupError("no mail here"), KeyboardInterrupt()],
                             ids=["error", "ctrl+c"])
    def test_an_action_whose_look_up_fails_ends_construction_with_that_error(self, error, caplog):
        class Failing(PauseOnPhrase):
            @property
            def email(self):
                raise error

        caplog.set_level(logging.DEBUG, logger=PAUSE_LOGGER)
        with pytest.raises(type(error)) as caught:
            Failing({"action": "email", "patterns": [{"pattern": "went down"}]})
        # Nothing ran on with the error pending: it leaves as raised, and
        # the handler got no further than the look-up.
        assert caught.value is error and caught.value.__context__ is None
        assert [r for r in caplog.records if r.name == PAUSE_LOGGER] == []

    def test_the_email_action_does_without_standard_input(self, monkeypatch):
        monkeypatch.setattr(pause.sys, "stdin", None)
        assert PauseOnPhrase({"action": "email", "patterns": []}).action.__name__ == "email"


class TestMatching:
    @pytest.mark.parametrize("entries, uids, message, matched", [
        ([{"pattern": "went down"}], ["tc_links", "verify"], "link went down", 0),
        ([{"pattern": "^went"}], ["tc_links", "verify"], "link went down", None),
        ([{"pattern": "went down", "section": r"^tc_links\.verify$"}], ["tc_links", "verify"], "went down", 0),
        ([{"pattern": "went down", "section": "tc_links"}], ["tc_links", "verify", "inner"], "went down", 0),
        ([{"pattern": "went down", "section": "tc_other"}], ["tc_links", "verify"], "went down", None),
        ([{"pattern": "went down", "section": "tc_other"}, {"pattern": "down"}], ["tc_links"], "went down", 1),
        ([{"pattern": "up", "section": "tc"}, {"pattern": "down", "section": "tc"}], ["tc"], "went down", 1),
        ([], ["tc_links"], "went down", None),
    ], ids=["message", "message-not-found", "section-path", "container-covers-its-sections", "other-section",
            "next-entry-after-section-miss", "next-entry-after-message-miss", "no-entries"])
    def test_first_matching_entry_runs_the_action(self, entries, uids, message, matched, stack):
        stack(*uids)
        handler = recording(entries)
        probe(handler).info(message)
        expected = [] if matched is None else [{"section": ".".join(uids), "message": message,
                                                "pattern": entries[matched]["pattern"]}]
        assert [{k: v for k, v in call.items() if k != "frame"} for call in handler.calls] == expected

    def test_only_the_first_of_two_matching_entries_runs_once(self, stack):
        stack("tc")
        handler = recording([{"pattern": "down"}, {"pattern": "went"}])
        probe(handler).info("went down")
        assert [call["pattern"] for call in handler.calls] == ["down"]

    def test_the_formatted_message_is_matched(self, stack):
        stack("tc")
        handler = recording([{"pattern": "peer r1 went"}])
        probe(handler).info("peer %s went %s", "r1", "down")
        assert [call["message"] for call in handler.calls] == ["peer r1 went down"]

    def test_nothing_happens_while_no_section_runs(self, stack):
        handler = recording([{"pattern": ""}])
        probe(handler).info("anything")
        assert handler.calls == [] and handler._processing is False

    def test_the_action_gets_the_frame_that_logged(self, stack):
        stack("tc")
        handler = recording([{"pattern": "down"}])
        log = probe(handler)
        marker = "here"  # noqa: F841  (seen through the frame)
        log.warning("went down")
        frame = handler.calls[0]["frame"]
        assert frame.f_code.co_name == "test_the_action_gets_the_frame_that_logged"
        assert frame.f_locals["marker"] == "here"

    def test_records_logged_by_the_action_do_not_pause_again(self, stack):
        stack("tc")
        seen = []

        def react(handler, call):
            seen.append(handler._processing)
            log.info("went down again, from the action")

        handler = recording([{"pattern": "went down"}])
        handler.react = react
        log = probe(handler)
        log.info("went down")
        assert [call["message"] for call in handler.calls] == ["went down"]
        assert seen == [True] and handler._processing is False
        log.info("went down later")
        assert len(handler.calls) == 2

    def test_the_handlers_lock_is_free_while_the_action_runs(self, stack):
        # The action logs through other handlers, whose locks other threads
        # may hold while they log into this one.
        stack("tc")
        free = []

        def react(handler, call):
            other = threading.Thread(target=lambda: free.append(handler.lock.acquire(blocking=False)))
            other.start()
            other.join()
            if free[0]:
                handler.lock.release()

        handler = recording([{"pattern": "down"}])
        handler.react = react
        probe(handler).info("went down")
        assert free == [True]

    @pytest.mark.parametrize("kind", ["drops", "passes", "replaces"])
    def test_the_handlers_filters_decide_what_is_matched(self, kind, stack):
        stack("tc")
        handler = recording([{"pattern": "down"}])
        if kind == "replaces":
            if sys.version_info < (3, 12):
                pytest.skip("a filter hands back a record of its own from 3.12")
            handler.addFilter(lambda record: logging.makeLogRecord({"msg": "replaced: went down"}))
        else:
            handler.addFilter(lambda record: kind == "passes")
        probe(handler).info("went down")
        assert [call["message"] for call in handler.calls] == {
            "drops": [], "passes": ["went down"], "replaces": ["replaced: went down"]}[kind]

    def test_a_second_handler_matches_what_the_first_ones_action_logs(self, stack):
        stack("tc")
        first, second = recording([{"pattern": "down"}]), recording([{"pattern": "down"}])
        first.react = lambda handler, call: log.info("down inside")
        log = probe(first)
        log.addHandler(second)
        try:
            log.info("went down")
        finally:
            log.removeHandler(second)
        assert [c["message"] for c in first.calls] == ["went down"]
        assert [c["message"] for c in second.calls] == ["down inside", "went down"]


class TestErrors:
    @pytest.fixture
    def errors(self, monkeypatch):
        seen = []

        def handle_error(handler, record):
            seen.append((record.msg, sys.exc_info()[0], sys.exc_info()[2] is not None))

        monkeypatch.setattr(PauseOnPhrase, "handleError", handle_error)
        return seen

    def test_a_message_that_cannot_be_formatted_goes_to_handle_error(self, stack, errors):
        stack("tc")
        handler = recording([{"pattern": ""}])
        probe(handler).info("%d went down", "not a number")
        assert errors == [("%d went down", TypeError, True)] and handler.calls == []
        assert handler._processing is False

    def test_an_action_error_goes_to_handle_error_and_later_records_match_again(self, stack, errors):
        stack("tc")

        def react(handler, call):
            raise RuntimeError("action broke")

        handler = recording([{"pattern": "down"}])
        handler.react = react
        log = probe(handler)
        log.info("went down")
        log.info("down again")
        assert errors == [("went down", RuntimeError, True), ("down again", RuntimeError, True)]

    def test_the_real_handle_error_reports_an_error_raised_in_c_code(self, stack, capsys, monkeypatch):
        monkeypatch.setattr(logging, "raiseExceptions", True)
        stack("tc")
        handler = recording([{"pattern": "down"}])
        handler.pause_on[0]["pattern_regex"] = None  # no search method: an error without a Python frame
        probe(handler).info("went down")
        err = capsys.readouterr().err
        assert "--- Logging error ---" in err and "AttributeError" in err and "Message: 'went down'" in err

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_of_the_action_propagates_and_clears_the_guard(self, error, stack):
        stack("tc")

        def react(handler, call):
            raise error()

        handler = recording([{"pattern": "down"}])
        handler.react = react
        with pytest.raises(error):
            probe(handler).info("went down")
        assert handler._processing is False

    def test_after_a_ctrl_c_in_the_action_nothing_pauses_until_the_handler_is_closed(self, stack):
        # The run is ending: a pause of another thread would hold the lines
        # it logs as it ends.
        stack("tc")

        def react(handler, call):
            if len(handler.calls) == 1:
                raise KeyboardInterrupt

        handler = recording([{"pattern": "down"}])
        handler.react = react
        log = probe(handler)
        with pytest.raises(KeyboardInterrupt):
            log.info("went down")
        log.info("went down while the run ends")
        handler.close()
        log.info("went down in the next run")
        assert [call["message"] for call in handler.calls] == ["went down", "went down in the next run"]

    def test_an_unreadable_stack_propagates_out_of_the_logging_call(self, monkeypatch):
        monkeypatch.setitem(vars(executer), "stack", running(1, 2))
        handler = recording([{"pattern": ""}])
        with pytest.raises(TypeError):
            probe(handler).info("x")
        assert handler._processing is False


class TestUserFrame:
    def test_the_walk_steps_out_of_the_asking_frame_before_it_tests(self):
        def asking():
            return PauseOnPhrase.get_user_frame()

        assert asking().f_code.co_name == "test_the_walk_steps_out_of_the_asking_frame_before_it_tests"

    def test_when_only_logging_frames_remain_two_warnings_and_the_current_frame(self, stack, caplog):
        # A thread started bare has no frames above its function, and this
        # function claims to be the logging package.
        caplog.set_level(logging.WARNING, logger=PAUSE_LOGGER)
        stack("tc")
        handler = recording([{"pattern": "down"}])
        source = ("def body(log, done):\n"
                  "    try:\n"
                  "        log.warning('went down')\n"
                  "    finally:\n"
                  "        done.set()\n")
        namespace = {}
        exec(compile(source, "/fake/logging/__init__.py", "exec"), namespace)
        done = threading.Event()
        _thread.start_new_thread(namespace["body"], (probe(handler), done))
        assert done.wait(120)  # only a hang reaches it
        frame = handler.calls[0]["frame"]
        # the logging framework's frame that called the handler (its
        # `handle` has no frame: it is the handler's own)
        assert (frame.f_code.co_name, frame.f_code.co_filename) == ("callHandlers", logging.__file__)
        warnings = [r.getMessage() for r in caplog.records if r.name == PAUSE_LOGGER]
        assert warnings[0] == ("Failed to find caller stack frame - something wentwrong. "
                               "Please contact korvel support team")
        assert 'File "/fake/logging/__init__.py", line 3, in body' in warnings[1]
        assert "\n\n" in warnings[1]
