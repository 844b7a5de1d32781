"""A pause while other threads log: from inside a root handler's emit (a
log forwarder, a report client that logs) every pause ends, the pausing
thread logs through that handler, and the other thread's records wait
while the pause holds; one ctrl+c ends the run whichever thread paused.  A
hang is the fault, so each run is a child process with a time-out
(scripts/pause/pause_threads.py, scripts/pause/pause_interrupted.py) that
only a hang reaches: every step of a child waits for the event it follows,
never for a guessed time."""

import json
import sys

import pytest

from korvel.trelvo.utils import pause
from pause_support import SCRIPTS, Terminal, run_child
from smtp_sink import SmtpSink

THREADS = SCRIPTS / "pause_threads.py"
BANNER = "Pause On Phrase: Email Notification"
NOT_SENT = "Pause notification could not be sent, so the run does not pause: ConnectionRefusedError"
REMOVED = "Pause file removed. Resuming execution..."
TIMED_OUT = "Pause timed-out. Resuming automatically..."
MODIFIED = "Pause file is modified therefore timer is cancelled."


def run_threads(ending, cwd):
    status, out, err, _ = run_child([sys.executable, str(THREADS), ending], cwd=cwd)
    assert status == 0, out + err
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("ending, lines, mails", [
    ("failed-notification", [BANNER, NOT_SENT], 0),
    ("removed", [BANNER, REMOVED], 1),
    ("modified", [BANNER, MODIFIED, REMOVED], 2),
    ("timed-out", [BANNER, TIMED_OUT], 1),
])
def test_every_pause_ends_while_another_thread_logs_from_a_handlers_emit(ending, lines, mails, tmp_path):
    out = run_threads(ending, tmp_path)
    records = [tuple(record) for record in out["records"]]

    assert out["result"] == "passed"
    assert (out["mails"], out["pause_file_left"]) == (mails, False)
    logged = [message for thread, name, message in records if name == pause.logger.name]
    assert len(logged) == len(lines) and all(line in message for line, message in zip(lines, logged))
    # The pause logged each line through the forwarder, whose lock the
    # worker held meanwhile, and the worker's records came through.
    pausing = [record for record in records if record[0] == "MainThread"]
    for number, (_, name, _) in enumerate(pausing):
        if name == pause.logger.name:
            assert pausing[number - 1] == ("MainThread", "forwarder", "forwarded a record of %s" % name)
    assert ("worker", "forwarder", "forwarded a record of worker") in records
    assert ("worker", "worker", "worker record") in records
    messages = [message for _, _, message in records]
    assert messages.index("after the pause") > messages.index("link to the peer went down")


@pytest.mark.parametrize("ending", ["removed", "modified"])
def test_another_threads_record_waits_while_the_pause_holds(ending, tmp_path):
    # The worker logs once the pause holds; the user acts only after its
    # record has waited through a whole pass of the pause.
    note = run_threads(ending, tmp_path)["note"]

    assert note["user_acted"] is True
    assert note["sleeps_after"] > note["sleeps_before"] >= 1
    if ending == "removed":
        assert note["file_there"] is False


class TestInterrupt:
    INTERRUPTED = SCRIPTS / "pause_interrupted.py"
    ABORTED = "The result of section body is => ABORTED"

    def finish(self, terminal):
        try:
            terminal.read_to_end()
        finally:
            status = terminal.close()
        return status, terminal.left_pause_file, terminal.text()

    @pytest.mark.parametrize("pause_from, ready", [
        ("main", None),
        # the section's thread is held in its logging call
        ("background", "main logs"),
        # the section's thread is interrupted elsewhere, and its run logs
        # about that while the pause holds
        ("background-quiet", "main sleeps"),
    ])
    def test_one_ctrl_c_during_an_email_pause_ends_the_run(self, pause_from, ready, tmp_path):
        with SmtpSink() as sink:
            terminal = Terminal([sys.executable, str(self.INTERRUPTED), pause_from, "email", str(sink.port)],
                                tmp_path)
            try:
                terminal.expect("the pause holds")
                if ready:
                    terminal.expect(ready)
                terminal.interrupt()
            finally:
                status, left, text = self.finish(terminal)
            assert len(sink.all()) == 1

        assert (status, left) == (1, False), text
        assert "exit status 1" in text
        assert text.count(self.ABORTED) == 1
        assert "Caught keyboard interrupt" in text
        assert "section after the paused one" not in text
        # no line of the wait: the user did not resume the run
        assert "Resuming" not in text

    def test_a_console_on_another_thread_holds_no_thread_after_a_ctrl_c_and_ends_at_its_next_line(self, tmp_path):
        terminal = Terminal([sys.executable, str(self.INTERRUPTED), "background", "code", "0"], tmp_path)
        try:
            terminal.expect("Pause On Phrase: Interactive Console")
            terminal.expect("the pause holds")
            terminal.expect("main logs")
            terminal.interrupt()
            # the run ends while the console still waits for its line
            terminal.expect(self.ABORTED)
            terminal.expect("Number of ABORTED")
            terminal.send("print('typed after the run')\n")
            # The line's output, not its echo: a console that a busy
            # machine kept from reading the terminal until now shows its
            # prompt, and the line again, after the terminal's echo.
            terminal.expect("\ntyped after the run")
        finally:
            status, left, text = self.finish(terminal)

        assert status == 1, text
        assert "exit status 1" in text
        after_the_line = text[text.index("\ntyped after the run"):]
        assert ">>> " not in after_the_line
