"""The interactive pause actions, driven from the command line in a child
process: the debugger through piped input, the console through a
pseudo-terminal.  Every wait on the child is bounded."""

import bdb
import logging.handlers
import os
import subprocess
import sys
import types

import pytest

from korvel.trelvo.utils import pause
from korvel.trelvo.utils.pause import CODE_BANNER, PDB_BANNER, PausePdb
from pause_support import LIMIT, LINKS, SCRIPTS, Terminal, child_env, line_of

LOGGED = line_of(LINKS, "went down")
CONSOLE_WORKER = SCRIPTS / "pause_console_worker.py"


def command(*options):
    return [sys.executable, "-m", "korvel.trelvo", str(LINKS), *options]


class TestDebugger:
    def test_a_phrase_opens_the_debugger_on_the_line_after_the_logging_call(self, tmp_path):
        typed = "p peer\np after\nn\np after\nc\n"
        done = subprocess.run(command("--pause-on", "  went down "), input=typed, capture_output=True, text=True,
                              timeout=LIMIT, cwd=tmp_path, env=child_env(tmp_path))
        out = done.stdout
        assert done.returncode == 0, out + done.stderr
        banner_at = out.index(PDB_BANNER + "\n")
        assert out.index("INFO pause_links: link to the peer r1 went down") < banner_at
        session = out[banner_at + len(PDB_BANNER) + 1:]
        assert session.startswith("> %s(%d)verify_state()\n-> after = \"resumed\"\n" % (LINKS, LOGGED + 1))
        assert "(Pdb) 'r1'\n(Pdb) *** NameError: name 'after' is not defined\n" in session
        assert "(Pdb) > %s(%d)verify_state()\n" % (LINKS, LOGGED + 2) in session
        assert "(Pdb) 'resumed'\n(Pdb) INFO pause_links: after pause: resumed\n" in session
        assert session.count("(Pdb)") == 5
        assert "The result of section verify_counters is => PASSED" in session

    def test_after_continuing_the_next_matching_message_pauses_again(self, tmp_path):
        done = subprocess.run(command("--pause-on", "r1"), input="c\nc\n", capture_output=True, text=True,
                              timeout=LIMIT, cwd=tmp_path, env=child_env(tmp_path))
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.count(PDB_BANNER) == 2 and done.stdout.count("(Pdb)") == 2
        assert "verify_counters()" in done.stdout.split(PDB_BANNER)[2]

    def test_a_plain_phrase_that_no_message_matches_runs_through(self, tmp_path):
        done = subprocess.run(command("--pause-on", "never logged"), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=LIMIT, cwd=tmp_path, env=child_env(tmp_path))
        assert done.returncode == 0 and "Pause On Phrase" not in done.stdout

    @pytest.mark.parametrize("filename, consulted", [
        (logging.__file__, False),
        (pause.__file__, False),
        (logging.handlers.__file__, True),
        ("C:\\python\\lib\\logging\\__init__.py", True),
        (__file__, True),
    ], ids=["logging-package", "pause-module", "other-logging-module", "backslashes", "user-code"])
    def test_the_debugger_passes_over_logging_and_pausing(self, filename, consulted, monkeypatch):
        calls = []
        monkeypatch.setattr(bdb.Bdb, "trace_dispatch", lambda self, *args: calls.append(args) or "base")
        frame = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=filename))
        result = PausePdb().trace_dispatch(frame, "line", None)
        assert (result, calls) == (("base", [(frame, "line", None)]) if consulted else (None, []))


class TestStandardInput:
    def test_the_process_keeps_its_standard_input_when_the_reader_of_a_pause_is_dropped(self, tmp_path):
        # A harness that runs with its own standard input and restores the
        # process's afterwards.
        driver = ("import gc, os, sys\n"
                  "import korvel.trelvo\n"
                  "sys.stdin = open(os.devnull)\n"
                  "result = korvel.trelvo.run(%r, pause_on={'action': 'pdb', 'patterns': [{'pattern': 'never'}]})\n"
                  "sys.stdin = sys.__stdin__\n"
                  "gc.collect()\n"
                  "print(result, sys.stdin.readline().strip())\n" % str(LINKS))
        done = subprocess.run([sys.executable, "-c", driver], input="still here\n", capture_output=True, text=True,
                              timeout=LIMIT, cwd=tmp_path, env=child_env(tmp_path))
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[-1] == "passed still here"

    @pytest.mark.parametrize("pause_on", ["went down", "{'action': 'code', 'patterns': [{'pattern': 'went down'}]}"],
                             ids=["pdb", "code"])
    def test_without_standard_input_an_interactive_pause_is_refused_with_one_clear_error(self, pause_on, tmp_path):
        # the shell starts the run with descriptor 0 closed
        done = subprocess.run(["sh", "-c", 'exec "$@" <&-', "sh", *command("--pause-on", pause_on)],
                              capture_output=True, text=True, timeout=LIMIT, cwd=tmp_path, env=child_env(tmp_path))
        action = "pdb" if pause_on == "went down" else "code"
        assert (done.returncode, done.stdout, done.stderr) == (
            2, "", "python3 -m korvel.trelvo: error: Pause on Phrase cannot run the '%s' action: "
                   "standard input has no file descriptor\n" % action)


class TestConsole:
    def test_the_console_opens_on_the_logging_frame_and_ctrl_d_resumes(self, tmp_path):
        (tmp_path / "pause.yaml").write_text(
            "action: code\npatterns:\n  - pattern: went down\n    section: ^tc_links\\.verify_state$\n")
        terminal = Terminal(command("--pause-on", "pause.yaml"), tmp_path)
        try:
            terminal.expect("Pause On Phrase: Interactive Console\n".replace("\n", "\r\n"))
            terminal.expect("-> %s[%d] verify_state()\r\n(press Ctrl-D to resume execution)" % (LINKS, LOGGED))
            terminal.expect(">>> ")
            terminal.send("print(peer, len(peer))\n")
            terminal.expect("r1 2")
            terminal.send("print(sorted(n for n in dir() if not n.startswith('__')))\n")
            terminal.expect("['peer', 'self']")
            # what the user assigns stays in the console: the function's
            # variable keeps its value
            terminal.send("peer = 'changed'\n")
            terminal.expect(">>> ")
            terminal.send("print(peer)\n")
            terminal.expect("changed")
            # logged from the console: the pause does not pause again
            terminal.send("import logging; logging.getLogger('typed').info('went down once more')\n")
            terminal.expect("INFO typed: went down once more")
            terminal.expect(">>> ")
            terminal.send("\x04")
            terminal.expect("INFO pause_links: after pause: resumed")
            terminal.expect("INFO pause_links: peer kept: True")
        finally:
            status = terminal.close()
        assert status == 0, terminal.text()
        assert terminal.text().count("Interactive Console") == 1

    def test_a_statement_that_logs_while_another_thread_forwards_a_record_does_not_hang(self, tmp_path):
        # The other thread is inside a root handler's emit, holding its
        # lock, and logs from there once released; the typed statement then
        # logs through that handler.
        terminal = Terminal([sys.executable, "-m", "korvel.trelvo", str(CONSOLE_WORKER), "--pause-on",
                             "{'action': 'code', 'patterns': [{'pattern': 'went down'}]}"], tmp_path)
        try:
            terminal.expect(">>> ")
            terminal.send("release(); import logging; logging.getLogger('typed').info('typed after the release')\n")
            terminal.expect("INFO typed: typed after the release")
            terminal.expect(">>> ")
            terminal.send("\x04")
            terminal.expect("INFO pause_console_worker: after the console")
        finally:
            status = terminal.close()
        assert status == 0, terminal.text()
        assert "INFO forwarder: forwarded the worker's record" in terminal.text()

    def test_banner_for_a_frame(self):
        frame = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename="/tmp/s.py", co_name="test_one"),
                                      f_lineno=12)
        assert CODE_BANNER.format(frame=frame) == (
            "\n" + "-" * 80 + "\nPause On Phrase: Interactive Console\n-> /tmp/s.py[12] test_one()\n"
            "(press Ctrl-D to resume execution)")
