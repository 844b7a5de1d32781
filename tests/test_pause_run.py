"""Pausing through the run API and the command line: a run removes the
pause handler it put on the root logger, whichever way it ends; the
caller's pause input is left as it was given; input that cannot be meant
is refused with one clear error.

A pause here is the e-mail action with no mail server: it logs that its
notification could not be sent and the run goes on at once."""

import copy
import gc
import logging
import subprocess
import sys
import textwrap
import time
import types

import pytest

from korvel import configuration
from korvel.results import Aborted, Passed
from korvel.trelvo import executer, harness
from korvel.trelvo.utils import pause
from korvel.trelvo.utils.pause import PauseOnPhrase
import pause_support
from pause_support import LIMIT, LINKS, SCRIPTS, closed_port, no_pause_file, pause_handlers, run_links  # noqa: F401

NOT_SENT = "Pause notification could not be sent, so the run does not pause"
EMAIL = {"action": "email", "patterns": [{"pattern": "went down"}]}


@pytest.fixture
def no_mail_server(monkeypatch):
    monkeypatch.setitem(configuration._values, "email.smtp.host", "127.0.0.1")
    monkeypatch.setitem(configuration._values, "email.smtp.port", closed_port())


def pauses(records):
    return sum(1 for r in records if r.name == pause.logger.name and r.getMessage().startswith(NOT_SENT))


def pause_handlers_on_root():
    return [h for h in logging.getLogger().handlers if isinstance(h, PauseOnPhrase)]


class TestSeveralRuns:
    def test_each_run_pauses_on_its_own_input_only_and_leaves_the_callers_input_as_given(
            self, run_links, no_mail_server, no_pause_file):
        pause_on = copy.deepcopy(EMAIL)
        given = copy.deepcopy(pause_on)

        runs = [run_links(pause_on), run_links(None), run_links(pause_on), run_links(pause_on)]

        assert [result for result, _ in runs] == [Passed] * 4
        assert [pauses(records) for _, records in runs] == [1, 0, 1, 1]
        assert pause_on == given
        assert pause_handlers_on_root() == []

    def test_a_pause_file_given_twice_serves_both_runs(self, run_links, no_mail_server, no_pause_file, tmp_path):
        path = tmp_path / "pause.yaml"
        path.write_text("action: email\npatterns:\n  - pattern: went down\n")

        runs = [run_links(str(path)), run_links(str(path))]

        assert [pauses(records) for _, records in runs] == [1, 1]
        assert pause_handlers_on_root() == []


class TestHandlerLifetime:
    def test_the_run_frees_its_pause_handler_when_it_returns(self, tmp_path, run_links, no_mail_server,
                                                            no_pause_file, monkeypatch):
        freed = []
        monkeypatch.setattr(pause_support, "handler_refs", freed, raising=False)
        script = tmp_path / "pause_lifetime.py"
        script.write_text(textwrap.dedent("""\
            import logging
            import weakref

            import pause_support
            from korvel.trelvo.sections import test
            from korvel.trelvo.testcase import Testcase
            from korvel.trelvo.utils.pause import PauseOnPhrase


            class tc_lifetime(Testcase):
                @test
                def body(self):
                    pause_support.handler_refs.extend(
                        weakref.ref(h) for h in logging.getLogger().handlers if isinstance(h, PauseOnPhrase))
                    logging.getLogger("script").info("link went down")
            """))
        gc.disable()
        try:
            result, records = run_links(EMAIL, script)
            alive = [ref() is not None for ref in freed]
        finally:
            gc.enable()
        assert (result, pauses(records)) == (Passed, 1)
        assert alive == [False]

    def test_a_process_whose_daemon_threads_log_to_its_end_exits(self, tmp_path):
        # Left to the collector, the handler would be freed at interpreter
        # exit, where logging's removal of it waits for a lock that a
        # daemon thread ended there may hold: most runs hung.
        command = [sys.executable, "-m", "korvel.trelvo", str(SCRIPTS / "pause_daemons.py"), "--pause-on",
                   repr({"action": "email", "patterns": [{"pattern": "never logged"}]})]
        children = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, cwd=tmp_path) for _ in range(6)]
        deadline = time.monotonic() + LIMIT
        try:
            outcomes = [(child.wait(max(deadline - time.monotonic(), 0.1)), child.stderr.read())
                        for child in children]
        finally:
            for child in children:
                child.kill()
                child.wait()
                child.stderr.close()
        assert outcomes == [(0, "")] * 6


ENDINGS = {
    "passes": ("", "", Passed),
    "error-at-import": ("raise RuntimeError('broken script')", "", RuntimeError),
    "interrupt-at-import": ("raise KeyboardInterrupt", "", KeyboardInterrupt),
    "exit-in-a-section": ("", "sys.exit(3)", Aborted),
    "interrupt-in-a-section": ("", "raise KeyboardInterrupt", Aborted),
}


class TestEveryEnding:
    @pytest.fixture
    def seen(self, monkeypatch):
        seen = []
        monkeypatch.setattr(pause_support, "seen_handlers", seen, raising=False)
        return seen

    @pytest.mark.parametrize("ending", list(ENDINGS))
    def test_the_run_removes_its_pause_handler(self, ending, seen, tmp_path, monkeypatch, caplog, pause_handlers,
                                               no_mail_server, no_pause_file):
        at_import, in_section, outcome = ENDINGS[ending]
        script = tmp_path / "pause_ending.py"
        script.write_text(textwrap.dedent("""\
            import logging
            import sys

            import pause_support
            from korvel.trelvo.sections import test
            from korvel.trelvo.testcase import Testcase

            pause_support.seen_handlers.append([type(h).__name__ for h in logging.getLogger().handlers])
            %s


            class tc_ending(Testcase):
                @test
                def body(self):
                    logging.getLogger("script").info("link went down")
                    %s
            """) % (at_import, in_section))
        monkeypatch.setattr(sys, "path", list(sys.path))
        monkeypatch.delitem(sys.modules, "pause_ending", raising=False)
        caplog.set_level(logging.INFO)
        before = list(logging.getLogger().handlers)

        try:
            if isinstance(outcome, type) and issubclass(outcome, BaseException):
                with pytest.raises(outcome):
                    harness.run(script, reporter=harness.RecordingReporter(), pause_on=EMAIL)
            else:
                assert harness.run(script, reporter=harness.RecordingReporter(), pause_on=EMAIL) == outcome
        finally:
            sys.modules.pop("pause_ending", None)
            executer.configure()

        # it was on the root logger while the script ran, and is gone now
        assert seen and "PauseOnPhrase" in seen[0]
        assert logging.getLogger().handlers == before
        assert pauses(caplog.records) == (0 if at_import else 1)


class TestRefusedInput:
    @pytest.mark.parametrize("text", ["went down", "missing/pause.yaml", "."], ids=["phrase", "missing-file",
                                                                                      "directory"])
    def test_a_text_given_to_run_is_the_path_of_a_pause_file(self, text, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        before = list(logging.getLogger().handlers)
        try:
            with pytest.raises(harness.UsageError) as caught:
                harness.run(LINKS, pause_on=text)
        finally:
            executer.configure()
        message = str(caught.value)
        assert message.startswith("pause_on: cannot read the pause file %r: " % text)
        assert ("a text given to run() is the path of a pause file, and a phrase is given as "
                "PauseOnPhrase.translate_pause_string(%r) (from korvel.trelvo.utils.pause)" % text) in message
        assert "\n" not in message
        assert isinstance(caught.value.__cause__, OSError)
        assert logging.getLogger().handlers == before

    @pytest.mark.parametrize("given, error", [
        ("(unclosed", "the pattern '(unclosed' does not compile: missing ), unterminated subpattern at position 0"),
        ("{'patterns': [{'pattern': 'down', 'section': 'tc_['}]}",
         "the section pattern 'tc_[' does not compile: unterminated character set at position 3"),
        ("pause.yaml", "the pattern 'a(' in the pause file 'pause.yaml' does not compile: missing ), unterminated "
                       "subpattern at position 1"),
    ], ids=["phrase", "mapping", "pause-file"])
    def test_a_pattern_that_does_not_compile_is_one_usage_error_that_names_it(self, given, error, tmp_path,
                                                                             monkeypatch, capsys):
        monkeypatch.chdir(tmp_path)
        # a phrase starts the debugger, which reads the terminal
        monkeypatch.setattr(sys, "stdin", types.SimpleNamespace(fileno=lambda: 0))
        (tmp_path / "pause.yaml").write_text("action: email\npatterns:\n  - pattern: down\n  - pattern: a(\n")
        root = logging.getLogger()
        handlers, level = list(root.handlers), root.level
        try:
            status = harness.main([str(LINKS), "--pause-on", given])
        finally:
            executer.configure()
        out, err = capsys.readouterr()
        assert (status, out) == (2, "")
        assert err == "python3 -m korvel.trelvo: error: %s\n" % error
        assert (root.handlers, root.level) == (handlers, level)

    def test_a_pause_file_name_that_names_no_file_is_searched_for_after_one_warning(self, tmp_path):
        done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(LINKS), "--pause-on", "pause.yaml"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT, cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
        warnings = [line for line in done.stdout.splitlines() if line.startswith("WARNING")]
        assert warnings == ["WARNING korvel.trelvo.utils.pause: 'pause.yaml' names no file: it is taken as a "
                            "phrase to search for in log messages"]

    @pytest.mark.parametrize("text", ["", "   ", " \n\t"], ids=["empty", "blanks", "white-space"])
    def test_an_empty_pause_text_on_the_command_line_is_refused(self, text, capsys, monkeypatch):
        def configure(*args):
            raise AssertionError("the run started")

        monkeypatch.setattr(executer, "configure", configure)
        root = logging.getLogger()
        handlers, level = list(root.handlers), root.level

        status = harness.main([str(LINKS), "--pause-on", text])

        out, err = capsys.readouterr()
        assert (status, out) == (2, "")
        assert err == ("python3 -m korvel.trelvo: error: argument --pause-on: an empty text would pause on every "
                       "message; give a phrase, a mapping in braces or the path of a pause file\n")
        assert (root.handlers, root.level) == (handlers, level)
