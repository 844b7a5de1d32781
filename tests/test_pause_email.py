"""The e-mail pause action, end to end: a script runs through the run API,
pauses on its log line, writes the pause file, notifies an SMTP sink on
127.0.0.1 and waits for a simulated user to delete or change the file.

The action's one-second sleeps are counted (and still slept), so the user
acts on what the action has done, never on guessed delays; a pause that
the user ends has a time-out that only a hung user runs out of, and every
pause file is gone when a test ends."""

import getpass
import json
import logging
import os
import resource
import select
import signal
import socket
import stat
import sys
import threading
import time
import types

import pytest

from korvel import configuration
from korvel.results import Aborted, Passed
from korvel.trelvo import executer
from korvel.trelvo.utils import pause
from korvel.trelvo.utils.pause import EMAIL_BANNER, PauseOnPhrase
from pause_support import (LINKS, PAUSE_FILE, SCRIPTS, FakeStack, closed_port, line_of,  # noqa: F401
                           no_pause_file, pause_handlers, run_child, run_links)
from smtp_sink import SmtpSink

# Bounds the waits of the test's own threads; only a hang reaches it.
LIMIT = 120
# The time-out of a pause that the simulated user ends: however long a busy
# machine keeps the user's thread waiting, only a hung user runs out of it.
USER_TIME = 3600
LOGGED = line_of(LINKS, "went down")
NAME = os.path.basename(PAUSE_FILE)
REMOVED = "Pause file removed. Resuming execution..."
TIMED_OUT = "Pause timed-out. Resuming automatically..."
MODIFIED = "Pause file is modified therefore timer is cancelled. Execution will continue only if %s is deleted."


def body(timeout, pause_file=PAUSE_FILE, script=LINKS, line=LOGGED, section="tc_links.verify_state"):
    return ("\n"
            "Execution of\n"
            "    '%s'\n"
            "\n"
            "is currently paused on the following log message:\n"
            "    'link to the peer r1 went down'\n"
            "\n"
            "at:\n"
            "-> %s[%d] verify_state()\n"
            "\n"
            "%s\n"
            "Section    : %s\n"
            "Pattern    : went down\n"
            "Timeout    : %s\n"
            "Hostname   : %s\n"
            "Pause File : %s\n"
            "             (delete this file to resume execution)\n"
            "\n") % (script, script, line, "-" * 80, section, timeout, socket.gethostname(), pause_file)


def email_input(timeout=None):
    content = {"action": "email", "patterns": [{"pattern": "went down", "section": "^tc_links"}]}
    if timeout is not None:
        content["timeout"] = timeout
    return content


class Clock:
    """The action's time module: counts each sleep as it starts."""

    def __init__(self):
        self.started = 0
        self.changed = threading.Condition()
        self.time = time.time

    def sleep(self, seconds):
        with self.changed:
            self.started += 1
            self.changed.notify_all()
        time.sleep(seconds)

    def wait_for_sleeps(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: self.started >= count, LIMIT)


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(pause, "time", clock)
    return clock


@pytest.fixture
def sink(monkeypatch):
    with SmtpSink() as sink:
        monkeypatch.setitem(configuration._values, "email.smtp.host", "127.0.0.1")
        monkeypatch.setitem(configuration._values, "email.smtp.port", sink.port)
        yield sink


@pytest.fixture
def user():
    """user(act): runs act() on a thread, as the person who reads the
    e-mail; the returned function joins it and raises what it raised."""
    def start(act, pause_file=PAUSE_FILE):
        failures = []

        def run():
            try:
                act()
            except BaseException as error:
                failures.append(error)
                # A user that failed must not leave the run paused for good.
                if os.path.lexists(pause_file):
                    os.remove(pause_file)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def finish():
            thread.join(LIMIT)
            assert not thread.is_alive()
            if failures:
                raise failures[0]

        return finish

    return start


def pause_lines(records):
    return [(r.levelname, r.getMessage()) for r in records
            if r.name == pause.logger.name and r.levelno >= logging.INFO]


class TestWait:
    def test_deleting_the_pause_file_resumes_the_run(self, run_links, sink, clock, user, no_pause_file):
        seen = {}

        def act():
            seen["mail"] = sink.next()
            status = os.lstat(PAUSE_FILE)
            seen["file"] = (stat.S_ISREG(status.st_mode), stat.S_IMODE(status.st_mode), open(PAUSE_FILE).read())
            os.remove(PAUSE_FILE)

        finished = user(act)
        result, records = run_links(email_input(timeout=USER_TIME))
        finished()

        assert result == Passed
        assert seen["file"] == (True, 0o600, body(USER_TIME))
        mail = seen["mail"]
        assert mail.body == body(USER_TIME)
        assert mail.message["Subject"] == "Trelvo Execution Paused"
        me = getpass.getuser()
        assert (mail.message["From"], mail.message["To"], mail.sender, mail.recipients) == (me, me, me, [me])
        assert pause_lines(records) == [("INFO", EMAIL_BANNER.format(pause_file=PAUSE_FILE)), ("INFO", REMOVED)]
        assert EMAIL_BANNER.format(pause_file=PAUSE_FILE) == (
            "\n%s\nPause On Phrase: Email Notification\n-> %s\n(delete this file to resume execution)\n"
            % ("-" * 80, PAUSE_FILE))
        assert sink.all() == []
        # the run went on from the log call that matched
        messages = [r.getMessage() for r in records]
        assert messages.index("after pause: resumed") > messages.index("link to the peer r1 went down")

    @pytest.mark.parametrize("timeout, sleeps", [(1, 1), (-5, 0)], ids=["short", "negative"])
    def test_an_untouched_file_times_out_and_is_removed(self, timeout, sleeps, run_links, sink, clock,
                                                        no_pause_file):
        result, records = run_links(email_input(timeout=timeout))

        assert result == Passed
        assert pause_lines(records)[1:] == [("INFO", TIMED_OUT)]
        assert [mail.body for mail in sink.all()] == [body(timeout)]
        assert clock.started == sleeps

    def test_changing_the_file_cancels_the_time_out_with_a_second_email(self, run_links, sink, clock, user,
                                                                        no_pause_file):
        seen = {}

        def act():
            first = sink.next()
            with open(PAUSE_FILE, "w") as notes:
                notes.write("looking into it\n")
            past = time.time() - 3600
            os.utime(PAUSE_FILE, (past, past))
            second = sink.next()
            seen["mails"] = [first, second]
            seen["content"] = open(PAUSE_FILE).read()
            os.remove(PAUSE_FILE)

        finished = user(act)
        result, records = run_links(email_input(timeout=USER_TIME))
        finished()

        assert result == Passed
        first, second = seen["mails"]
        assert [first.body, second.body] == [body(USER_TIME), body("infinite")]
        assert [(m.message["Subject"], m.message["From"], m.message["To"]) for m in (first, second)] == [
            ("Trelvo Execution Paused", getpass.getuser(), getpass.getuser())] * 2
        assert seen["content"] == "looking into it\n"
        assert pause_lines(records)[1:] == [("INFO", MODIFIED % PAUSE_FILE), ("INFO", REMOVED)]
        assert sink.all() == []

    def test_without_a_time_out_a_changed_file_is_not_noticed(self, run_links, sink, clock, user, no_pause_file):
        def act():
            sink.next()
            past = time.time() - 3600
            os.utime(PAUSE_FILE, (past, past))
            # two more passes have looked at the file
            clock.wait_for_sleeps(clock.started + 2)
            os.remove(PAUSE_FILE)

        finished = user(act)
        result, records = run_links(email_input())
        finished()

        assert result == Passed
        assert pause_lines(records)[1:] == [("INFO", REMOVED)]
        assert sink.all() == []


class TestPauseFile:
    @pytest.fixture
    def target(self, tmp_path):
        target = tmp_path / "target.txt"
        target.write_text("keep me\n")
        return target

    @pytest.mark.parametrize("standing", ["link", "dangling-link", "stale-file"])
    def test_whatever_stands_at_the_path_is_replaced_and_a_links_target_left_alone(
            self, standing, target, run_links, sink, clock, user, no_pause_file):
        missing = target.parent / "missing.txt"
        if standing == "link":
            os.symlink(target, PAUSE_FILE)
        elif standing == "dangling-link":
            os.symlink(missing, PAUSE_FILE)
        else:
            with open(PAUSE_FILE, "w") as stale:
                stale.write("an earlier pause\n")
            os.chmod(PAUSE_FILE, 0o644)
        seen = {}

        def act():
            sink.next()
            status = os.lstat(PAUSE_FILE)
            seen["file"] = (stat.S_ISREG(status.st_mode), stat.S_IMODE(status.st_mode), open(PAUSE_FILE).read())
            os.remove(PAUSE_FILE)

        finished = user(act)
        run_links(email_input(timeout=USER_TIME))
        finished()

        assert seen["file"] == (True, 0o600, body(USER_TIME))
        assert target.read_text() == "keep me\n"
        assert not missing.exists()

    def test_the_file_is_owner_only_under_any_umask(self, run_links, sink, clock, user, no_pause_file):
        seen = {}

        def act():
            sink.next()
            seen["mode"] = stat.S_IMODE(os.lstat(PAUSE_FILE).st_mode)
            os.remove(PAUSE_FILE)

        previous = os.umask(0o277)
        try:
            finished = user(act)
            run_links(email_input(timeout=USER_TIME))
            finished()
        finally:
            os.umask(previous)
        assert seen["mode"] == 0o600


    @pytest.mark.parametrize("where", ["uid", "file-name"])
    def test_a_lone_surrogate_in_the_text_is_written_and_sent_as_its_escape(
            self, where, tmp_path, run_links, sink, clock, user, no_pause_file):
        source = LINKS.read_text()
        if where == "uid":
            script = tmp_path / "pause_odd_uid.py"
            source = source.replace("class tc_links(Testcase):\n",
                                    "class tc_links(Testcase):\n    uid = 'tc_links\\udcff'\n")
        else:
            # a byte that the file system encoding cannot decode
            script = tmp_path / os.fsdecode(b"pause_odd_\xff.py")
        script.write_text(source)
        seen = {}

        def act():
            seen["mail"] = sink.next()
            with open(PAUSE_FILE, encoding="utf-8") as written:
                seen["file"] = written.read()
            os.remove(PAUSE_FILE)

        finished = user(act)
        result, records = run_links(email_input(timeout=USER_TIME), script)
        finished()

        escaped = str(script).encode("utf-8", "backslashreplace").decode("ascii")
        section = "tc_links\\udcff.verify_state" if where == "uid" else "tc_links.verify_state"
        expected = body(USER_TIME, script=escaped, line=line_of(script, "went down"), section=section)
        assert seen["file"] == expected
        assert seen["mail"].body == expected
        assert result == Passed
        assert pause_lines(records)[1:] == [("INFO", REMOVED)]

    def test_a_file_that_cannot_be_written_whole_is_removed_and_the_run_goes_on(self, tmp_path):
        def files_of_one_byte():
            # Past the limit a write fails with "File too large" instead of
            # ending the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1, 1))

        status, out, err, was_left = run_child([sys.executable, "-m", "korvel.trelvo", str(LINKS), "--pause-on",
                                                repr(email_input(timeout=20))],
                                               cwd=tmp_path, preexec_fn=files_of_one_byte)

        assert not was_left
        assert status == 0, out + err
        assert "--- Logging error ---" in err and "OSError: [Errno 27] File too large" in err
        assert "Pause notification" not in out
        assert out.index("INFO pause_links: link to the peer r1 went down") < out.index(
            "INFO pause_links: after pause: resumed")


class TestNotification:
    @pytest.mark.parametrize("failure, reason", [
        ("closed-port", "ConnectionRefusedError: "),
        ("no-sender", "ValueError: no sender address"),
    ], ids=["closed-port", "no-sender"])
    @pytest.mark.parametrize("timeout", [None, 20], ids=["no-time-out", "time-out"])
    def test_a_notification_that_cannot_be_sent_ends_the_pause_at_once(
            self, failure, reason, timeout, run_links, clock, no_pause_file, monkeypatch):
        port = closed_port()
        monkeypatch.setitem(configuration._values, "email.smtp.host", "127.0.0.1")
        monkeypatch.setitem(configuration._values, "email.smtp.port", port)
        if failure == "no-sender":
            runtime = types.SimpleNamespace(job=False, env=types.SimpleNamespace(user=""))
            monkeypatch.setattr(pause, "lumbrel", types.SimpleNamespace(runtime=runtime))
        waits = []

        def sleep(seconds):
            # A wait here would never end: fail instead.
            waits.append(seconds)
            raise RuntimeError("the action waits")

        monkeypatch.setattr(clock, "sleep", sleep)

        result, records = run_links(email_input(timeout))

        assert result == Passed
        assert waits == []
        assert not os.path.lexists(PAUSE_FILE)
        lines = pause_lines(records)
        assert lines[0] == ("INFO", EMAIL_BANNER.format(pause_file=PAUSE_FILE))
        assert lines[1][0] == "ERROR"
        assert lines[1][1].startswith("Pause notification could not be sent, so the run does not pause: " + reason)
        if failure == "closed-port":
            # the server it was meant for, and where that is set
            assert lines[1][1].endswith(
                "cannot reach the SMTP server 127.0.0.1 port %d (Connection refused): the server is set by the "
                "configuration keys email.smtp.host and email.smtp.port of korvel.configuration" % port)
        assert len(lines) == 2
        messages = [r.getMessage() for r in records]
        assert messages.index("after pause: resumed") > messages.index("link to the peer r1 went down")

    def test_when_the_second_notification_cannot_be_sent_the_wait_goes_on(self, run_links, sink, clock, user,
                                                                         no_pause_file):
        def act():
            sink.next()
            configuration._values["email.smtp.port"] = closed_port()
            past = time.time() - 3600
            os.utime(PAUSE_FILE, (past, past))
            # a pass after the change has tried to send
            clock.wait_for_sleeps(clock.started + 2)
            os.remove(PAUSE_FILE)

        finished = user(act)
        result, records = run_links(email_input(timeout=USER_TIME))
        finished()

        assert result == Passed
        lines = pause_lines(records)[1:]
        assert lines[0] == ("INFO", MODIFIED % PAUSE_FILE)
        assert lines[1][0] == "ERROR"
        assert lines[1][1].startswith("Pause notification could not be sent: ConnectionRefusedError: ")
        assert lines[2:] == [("INFO", REMOVED)]

    @pytest.mark.parametrize("job", [True, False], ids=["job-running", "no-job"])
    def test_the_job_runner_chooses_directory_and_addresses(self, job, tmp_path, run_links, sink, clock, user,
                                                           no_pause_file, monkeypatch):
        runtime = types.SimpleNamespace(
            job=job, directory=str(tmp_path),
            mailbot=types.SimpleNamespace(from_addrs="bot@lab.test", to_addrs=["ops@lab.test", "qa@lab.test"]),
            env=types.SimpleNamespace(user="tester@lab.test"))
        monkeypatch.setattr(pause, "lumbrel", types.SimpleNamespace(runtime=runtime))
        pause_file = str(tmp_path / NAME) if job else PAUSE_FILE
        seen = {}

        def act():
            seen["mail"] = sink.next()
            os.remove(pause_file)

        finished = user(act, pause_file)
        run_links(email_input(timeout=USER_TIME))
        finished()

        mail = seen["mail"]
        assert mail.body == body(USER_TIME, pause_file)
        if job:
            assert (mail.sender, mail.recipients) == ("bot@lab.test", ["ops@lab.test", "qa@lab.test"])
        else:
            assert (mail.sender, mail.recipients) == ("tester@lab.test", ["tester@lab.test"])

    def test_a_pause_directory_that_cannot_be_written_goes_to_the_error_path(
            self, tmp_path, run_links, sink, clock, no_pause_file, monkeypatch):
        runtime = types.SimpleNamespace(job=True, directory=str(tmp_path / "missing"))
        monkeypatch.setattr(pause, "lumbrel", types.SimpleNamespace(runtime=runtime))
        errors = []
        monkeypatch.setattr(PauseOnPhrase, "handleError",
                            lambda self, record: errors.append((record.getMessage(), sys.exc_info()[0])))

        result, records = run_links(email_input(timeout=20))

        assert result == Passed
        assert errors == [("link to the peer r1 went down", FileNotFoundError)]
        assert sink.all() == [] and clock.started == 0


def ctrl_c():
    """What a ctrl+c on the run's terminal does: SIGINT to this process,
    which its main thread, the one that runs the sections, gets."""
    os.kill(os.getpid(), signal.SIGINT)


class TestEveryEnding:
    """The pause file goes with the pause, however the pause ends."""

    BANNER = ("INFO", EMAIL_BANNER.format(pause_file=PAUSE_FILE))

    @pytest.mark.parametrize("called", ["by-the-run", "directly"])
    def test_a_ctrl_c_in_the_wait(self, called, run_links, sink, clock, user, no_pause_file, monkeypatch, caplog):
        def act():
            sink.next()
            clock.wait_for_sleeps(1)
            ctrl_c()

        finished = user(act)
        if called == "by-the-run":
            result, records = run_links(email_input())
            assert result == Aborted
        else:
            script = types.SimpleNamespace(source=str(LINKS))
            monkeypatch.setitem(vars(executer), "stack",
                                FakeStack([types.SimpleNamespace(uid="tc_links", parent=script)]))
            caplog.set_level(logging.INFO)
            with pytest.raises(KeyboardInterrupt):
                PauseOnPhrase(email_input()).email(frame=sys._getframe(), section="tc_links", message="went down",
                                                   pattern="went down")
            records = caplog.records
        finished()
        # no line of the wait: the user did not resume the run
        assert pause_lines(records) == [self.BANNER]

    def test_closing_the_handler_ends_a_pause_of_another_thread(self, sink, clock, no_pause_file, monkeypatch,
                                                                caplog):
        # As the run does when it ends while a thread of the script pauses.
        script = types.SimpleNamespace(source=str(LINKS))
        monkeypatch.setitem(vars(executer), "stack", FakeStack([types.SimpleNamespace(uid="tc_links", parent=script)]))
        caplog.set_level(logging.INFO)
        handler = PauseOnPhrase(email_input())
        probe = logging.Logger("pause_probe")
        probe.addHandler(handler)
        pausing = threading.Thread(target=probe.info, args=("link went down",), daemon=True)
        pausing.start()
        sink.next()
        clock.wait_for_sleeps(1)

        handler.close()
        left = os.path.lexists(PAUSE_FILE)
        pausing.join(LIMIT)

        assert (left, pausing.is_alive()) == (False, False)
        assert pause_lines(caplog.records) == [self.BANNER]

    def test_a_ctrl_c_while_the_notification_goes_out(self, run_links, clock, user, no_pause_file, monkeypatch):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            monkeypatch.setitem(configuration._values, "email.smtp.host", "127.0.0.1")
            monkeypatch.setitem(configuration._values, "email.smtp.port", silent.getsockname()[1])

            def act():
                # the notification has connected, and waits for a greeting
                # that never comes
                assert select.select([silent], [], [], LIMIT)[0]
                ctrl_c()

            finished = user(act)
            result, records = run_links(email_input())
            finished()
        assert result == Aborted
        assert clock.started == 0
        assert pause_lines(records) == [self.BANNER]

    def test_a_line_of_the_pause_that_cannot_be_logged(self, tmp_path):
        # A script that recursed deeply before it logged; its logging call
        # raises, and the run goes on.
        status, out, err, _ = run_child([sys.executable, "-m", "korvel.trelvo", str(SCRIPTS / "pause_deep.py"),
                                         "--pause-on", repr(email_input())], cwd=tmp_path)
        assert status == 0, out + err
        tries = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
        assert tries["left"] == []
        assert tries["outcomes"]["RecursionError"] > 0 and tries["outcomes"]["logged"] > 0
