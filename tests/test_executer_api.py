"""The engine's own objects (settings, run state, the stack, the framing of
`execute`) and the command line that runs a script through it."""

import logging
import pdb
import subprocess
import sys
import textwrap
import traceback

import pytest

from executer_support import ENGINE, script_path
from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo import executer, harness
from korvel.trelvo.executer import implementation
from korvel.trelvo.executer.implementation import Executer, ExecuterStack
from korvel.trelvo import sections, testcase


class TestSettings:
    def test_a_new_executer_starts_with_an_empty_run_state(self):
        e = Executer()
        assert (e.uids, e.groups, e.pdb, e.max_failures) == (None, None, False, None)
        assert type(e.stack) is ExecuterStack and e.stack == []
        assert e.goto == [] and e.goto_result is Skipped
        assert (e.common_setup_failed, e.setup_failed, e.goto_tc_cleanup) == (False, False, None)

    @pytest.mark.parametrize("kwargs, message", [
        ({"uids": "tc_one"}, "uids must be a callable object"),
        ({"groups": 5}, "groups must be a callable object"),
        ({"uids": ["tc_one"], "groups": 5}, "uids must be a callable object"),
    ])
    def test_selection_settings_must_be_callable_when_true(self, kwargs, message):
        with pytest.raises(TypeError, match="^%s$" % message):
            Executer(**kwargs)

    def test_false_settings_and_every_other_setting_are_kept_unchecked(self):
        e = Executer(0, "", "yes", "many")
        assert (e.uids, e.groups, e.pdb, e.max_failures) == (0, "", "yes", "many")

    @pytest.mark.parametrize("name", ["uids", "groups"])
    def test_a_rejected_assignment_keeps_the_previous_setting(self, name):
        def select(*values):
            return True

        e = Executer(**{name: select})
        with pytest.raises(TypeError, match="^%s must be a callable object$" % name):
            setattr(e, name, ["tc_one"])
        assert getattr(e, name) is select
        setattr(e, name, None)
        assert getattr(e, name) is None

    def test_reset_renews_the_run_state_but_keeps_the_settings(self):
        def select(*values):
            return True

        e = Executer(select, select, True, 2)
        old_stack, old_goto = e.stack, e.goto
        old_stack.append("running")
        old_goto.append(("exit", SystemExit))
        e.goto_result, e.common_setup_failed, e.goto_tc_cleanup = Blocked, True, "tc"
        e.setup_failed = e.max_failures = 1

        assert e.reset() is None

        assert e.stack == [] and e.stack is not old_stack and old_stack == ["running"]
        assert e.goto == [] and e.goto is not old_goto
        assert e.goto_result is Skipped
        assert (e.common_setup_failed, e.setup_failed, e.goto_tc_cleanup) == (False, False, None)
        assert (e.uids, e.groups, e.pdb, e.max_failures) == (select, select, True, 1)

    def test_max_failures_counts_down_across_runs(self, monkeypatch):
        monkeypatch.setattr(sys, "path", list(sys.path))
        e = executer.configure(max_failures=3)
        try:
            for left in (2, 1):
                script = harness.TestScript(script_path("exe_fail"))
                assert script.run() == Failed
                # the harness resets the executer before every run
                assert e.max_failures == left
        finally:
            sys.modules.pop("exe_fail", None)
            executer.configure()


class Item:
    def __init__(self, uid, result=Passed):
        self.uid = uid
        self.result = result

    def __str__(self):
        return "item " + self.uid


class TestStack:
    @staticmethod
    def bare(cls):
        # only the class matters to `types`
        return cls.__new__(cls)

    def test_types_lists_the_kind_of_every_item_in_stack_order(self):
        class Both(sections.SetupSection, sections.CleanupSection):
            pass

        stack = ExecuterStack([self.bare(testcase.Testcase), self.bare(sections.TestSection), object(),
                               self.bare(Both)])
        assert stack.types == [testcase.Testcase, sections.TestSection,
                               sections.SetupSection, sections.CleanupSection]
        assert ExecuterStack().types == []

    def test_uids_in_stack_order(self):
        assert ExecuterStack([Item("tc_one"), Item("test_a")]).uids == ["tc_one", "test_a"]
        assert ExecuterStack().uids == []
        with pytest.raises(AttributeError):
            ExecuterStack([object()]).uids


class TestTracking:
    def test_execute_is_the_wrapped_function(self):
        execute = Executer.execute
        assert execute.__name__ == "execute"
        assert execute.__qualname__ == "Executer.execute"
        assert execute.__wrapped__.__name__ == "execute"
        assert execute.__wrapped__ is not execute

    def test_a_wrapped_function_runs_on_the_stack_between_its_lines(self, caplog):
        caplog.set_level(logging.INFO, logger=ENGINE)
        e = Executer()
        seen = []

        def run(self, section, *args, **kwargs):
            """Runs."""
            seen.append((list(self.stack), args, kwargs))
            section.result = Passx
            return "returned"

        wrapped = Executer.track_execution_stack(run)
        assert wrapped.__wrapped__ is run
        assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__) == (
            "run", run.__qualname__, "Runs.")

        item = Item("x")
        assert wrapped(e, item, 1, key=2) == "returned"
        assert seen == [([item], (1,), {"key": 2})]
        assert e.stack == []
        assert [r.getMessage() for r in caplog.records] == [
            "Starting item x", "The result of item x is => PASSX"]

    def test_the_result_line_and_the_pop_also_follow_an_exception(self, caplog):
        caplog.set_level(logging.INFO, logger=ENGINE)
        e = Executer()
        e.stack.append("outer")

        def run(self, section):
            section.result = Aborted
            raise SystemExit(3)

        with pytest.raises(SystemExit) as caught:
            Executer.track_execution_stack(run)(e, Item("x"))
        assert caught.value.code == 3
        assert e.stack == ["outer"]
        assert caplog.records[-1].getMessage() == "The result of item x is => ABORTED"


class TestResultReasons:
    @pytest.mark.parametrize("result, level", [
        (Errored, "ERROR"), (Failed, "ERROR"), (Aborted, "ERROR"),
        (Passed, "INFO"), (Passx, "INFO"), (Skipped, "INFO"), (Blocked, "INFO"),
    ])
    def test_a_reason_is_logged_at_the_level_of_its_result(self, caplog, result, level):
        caplog.set_level(logging.INFO, logger=ENGINE)
        Executer().log_result_reason(result.clone(reason="because"))
        Executer().log_result_reason(result.clone(reason=""))
        Executer().log_result_reason(result)
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            (level, result.value.capitalize() + " reason: because")]


def test_the_module_binds_its_names_in_order():
    expected = ["sys", "logging", "weakref", "functools", "product", "results",
                "ResultSignal", "TerminateStepSignal", "format_filter_exception", "ProcessorHandler",
                "banner", "CFG_LOG_BANNERS", "DEFAULT_LOG_BANNERS", "cfg", "__trelvo_infra__",
                "logger", "ExecuterStack", "Executer"]
    names = [name for name in vars(implementation) if name in expected]
    assert names == expected
    assert implementation.logger.name == ENGINE
    assert implementation.__trelvo_infra__ is True
    # The debugger is bound on first use.
    assert implementation.pdb is pdb


def test_the_debugger_is_loaded_only_when_asked_for():
    code = ("import sys, korvel.trelvo.executer.implementation, korvel.trelvo.signals\n"
            "assert 'pdb' not in sys.modules, 'pdb imported at load'\n"
            "import korvel.trelvo.executer.implementation as m\n"
            "assert m.pdb is sys.modules['pdb']\n")
    subprocess.run([sys.executable, "-c", code], check=True)


class TestCommandLine:
    def run(self, env, tmp_path, *args):
        return subprocess.run([sys.executable, "-m", "korvel.trelvo", *map(str, args)],
                              env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)

    def test_a_failing_testcase_exits_1(self, env, tmp_path):
        done = self.run(env, tmp_path, script_path("exe_fail"))
        assert done.returncode == 1, done.stderr
        assert "INFO %s: The result of testcase tc_one is => FAILED" % ENGINE in done.stdout.splitlines()

    def test_a_passing_run_exits_0(self, env, tmp_path):
        done = self.run(env, tmp_path, script_path("exe_flow"))
        assert done.returncode == 0, done.stderr
        assert "INFO %s: The result of common cleanup is => PASSED" % ENGINE in done.stdout.splitlines()

    def test_a_section_that_calls_sys_exit_is_aborted_in_the_tree_and_the_run_exits_1(self, env, tmp_path):
        done = self.run(env, tmp_path, script_path("exe_abort_stop"))
        assert done.returncode == 1, done.stderr
        lines = done.stdout.splitlines()
        assert "WARNING %s: Caught SystemExit (sys.exit() called): aborting script run immediately." % ENGINE in lines
        tree = [line.split()[-2:] for line in lines if line.lstrip("│ ").startswith(("├", "└"))]
        assert tree == [["tc_leaves", "ABORTED"], ["test_before", "PASSED"], ["test_leaves", "ABORTED"]]

    def test_a_reader_that_closes_the_output_ends_the_run_without_a_word(self, env, tmp_path):
        # The section says it is ready, then goes on only once the reader
        # has closed its end of the pipe: its next line meets the closed pipe.
        (tmp_path / "piped.py").write_text(textwrap.dedent("""\
            import logging, os, time
            from korvel.trelvo.sections import test
            from korvel.trelvo.testcase import Testcase

            log = logging.getLogger(__name__)

            class Piped(Testcase):
                @test
                def first(self):
                    log.info("ready")
                    deadline = time.monotonic() + 120
                    while not os.path.exists("closed") and time.monotonic() < deadline:
                        time.sleep(0.01)
                    for number in range(100):
                        log.info("line %d", number)

                @test
                def second(self):
                    open("second ran", "w").close()
            """))
        child = subprocess.Popen([sys.executable, "-m", "korvel.trelvo", "piped.py"], env=env, cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for line in child.stdout:
                if line.endswith(": ready\n"):
                    break
            child.stdout.close()
            (tmp_path / "closed").touch()
            stderr = child.stderr.read()
            status = child.wait(timeout=120)
        finally:
            child.kill()
            child.wait()
        assert stderr == ""
        assert status == 1
        # The run ended there, as a sys.exit() ends it.
        assert not (tmp_path / "second ran").exists()

    @pytest.mark.parametrize("args", [
        ["no_such_script.py"],
        [script_path("exe_fail"), "--max-failures", "many"],
    ])
    def test_bad_options_exit_2(self, env, tmp_path, args):
        done = self.run(env, tmp_path, *args)
        assert done.returncode == 2
        assert "error:" in done.stderr
        assert "Starting" not in done.stdout


class TestRunsInOneProcess:
    SCRIPT = textwrap.dedent("""\
        from korvel.trelvo.sections import test
        from korvel.trelvo.testcase import Testcase

        class %s(Testcase):
            @test
            def check(self):
                assert %s
        """)

    def test_scripts_of_one_name_in_two_directories_run_one_after_the_other(self, env, tmp_path):
        for directory, testcase, passes in (("bgp", "tc_bgp", True), ("ospf", "tc_ospf", False)):
            (tmp_path / directory).mkdir()
            (tmp_path / directory / "sanity.py").write_text(self.SCRIPT % (testcase, passes))
        program = textwrap.dedent("""\
            import logging, sys
            logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
            import korvel.trelvo
            from korvel.trelvo.harness import TestScript
            print("result:", korvel.trelvo.run("bgp/sanity.py"))
            print("result:", korvel.trelvo.run("ospf/sanity.py"))
            # Both loaded before either runs: each runs its own testcases.
            bgp, ospf = TestScript("bgp/sanity.py"), TestScript("ospf/sanity.py")
            print("result:", bgp.run())
            print("result:", ospf.run())
            """)
        done = subprocess.run([sys.executable, "-c", program], env=env, cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        shown = [line for line in done.stdout.splitlines()
                 if line.startswith(("result:", "The result of testcase"))]
        assert shown == [
            "The result of testcase tc_bgp is => PASSED", "result: passed",
            "The result of testcase tc_ospf is => FAILED", "result: failed",
        ] * 2


class TestScriptThatFailsToLoad:
    """A script whose module body fails is shown as Python shows it: its own
    frames and the error, none of the harness's."""

    FAILED = "ERROR korvel.trelvo.harness: Test script run failed"

    def run(self, env, tmp_path, script, source, **others):
        for name, text in others.items():
            (tmp_path / (name + ".py")).write_text(text)
        path = tmp_path / (script + ".py")
        path.write_text(source)
        done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(path)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 1, done.stderr
        lines = done.stdout.splitlines()
        self.before = lines[:lines.index(self.FAILED)]
        # What follows the line is the error, to the end of the output.
        return lines[lines.index(self.FAILED) + 1:]

    @pytest.mark.parametrize("others, frames", [
        ({}, [("broken", 6, "<module>"), ("broken", 4, "lookup")]),
        ({"helper": "import os\n\nraise KeyError('missing')\n"}, [("broken", 1, "<module>"), ("helper", 3, "<module>")]),
    ], ids=["in the script", "in a module it imports"])
    def test_an_error_in_the_module_body_shows_the_scripts_frames(self, env, tmp_path, others, frames):
        source = "import helper\n" if others else "import os\n\ndef lookup():\n    return {}['missing']\n\nlookup()\n"
        shown = self.run(env, tmp_path, "broken", source, **others)
        assert shown[0] == "Traceback (most recent call last):"
        assert [line for line in shown if line.startswith("  File ")] == [
            '  File "%s", line %d, in %s' % (tmp_path / (name + ".py"), line, function) for name, line, function in frames]
        assert shown[-1] == "KeyError: 'missing'"
        # A script that never loaded ran nothing: no results box before its error.
        assert self.before == []

    def test_a_syntax_error_shows_the_place_in_the_script(self, env, tmp_path):
        source = "x = 1\nif x\n    pass\n"
        with pytest.raises(SyntaxError) as info:
            compile(source, str(tmp_path / "broken.py"), "exec")
        shown = self.run(env, tmp_path, "broken", source)
        assert shown == "".join(traceback.format_exception_only(info.type, info.value)).splitlines()
        assert self.before == []

    def test_a_mistake_found_as_the_script_is_discovered_is_shown_by_its_message_alone(self, env, tmp_path):
        # No frame of the script shows it: the message names the places.
        source = ("from korvel.trelvo.commons import CommonSetup\n\n"
                  "class First(CommonSetup):\n    pass\n\nclass Second(CommonSetup):\n    pass\n")
        shown = self.run(env, tmp_path, "broken", source)
        path = tmp_path / "broken.py"
        assert shown == [
            "korvel.trelvo.exceptions.MultiSectionError: CommonSetup section is unique to each testscript. Caught "
            "duplicate definitions: <class 'broken.First'>, <class 'broken.Second'> (File \"%s\", line 3; File "
            "\"%s\", line 6). Keep one CommonSetup class and move the subsections of the other into it"
            % (path, path)]

    def test_an_error_after_loading_keeps_its_whole_traceback(self, env, tmp_path):
        # Testcases whose places cannot be ordered: no mistake the engine
        # knows, so all there is to see of it is kept.
        source = ("from korvel.trelvo.testcase import Testcase\n\n"
                  "class First(Testcase):\n    pass\n\nclass Second(Testcase):\n    pass\n\n"
                  "First.source = object()\nSecond.source = object()\n")
        shown = self.run(env, tmp_path, "broken", source)
        assert shown[0] == "Traceback (most recent call last):"
        assert any(line.startswith('  File "%s"' % harness.__file__) for line in shown)
        assert shown[-1].startswith("TypeError: '<' not supported between instances of 'object' and 'object'")


# Interrupts the first import of a module: the import that reaches `TARGET`
# while the compiled executer is first imported (directly in its own
# initialisation, or in the modules that its initialisation imports) gets a
# ctrl+c, an ImportError caused by one, or another error.
INTERRUPTED_IMPORT = """
import runpy, signal, sys

TARGET, HOW = sys.argv.pop(1), sys.argv.pop(1)
# A child started with SIGINT ignored (under nohup, or from a shell that
# ignores it) would leave it ignored: the ctrl+c must be a ctrl+c.
signal.signal(signal.SIGINT, signal.default_int_handler)


class Halt(BaseException):
    pass


class Interrupting:
    def find_spec(self, name, path=None, target=None):
        if name == TARGET:
            sys.meta_path.remove(self)
            if HOW == "ctrl+c":
                signal.raise_signal(signal.SIGINT)
            if HOW == "exit":
                sys.exit(5)
            if HOW == "other base exception":
                raise Halt()
            if HOW == "import error":
                raise ImportError("initialization failed") from KeyboardInterrupt()
            raise RuntimeError("not an interrupt")


sys.meta_path.insert(0, Interrupting())
"""

INTERRUPTED_IN = {
    "executer": "korvel.trelvo.processors.handler",
    "module it imports": "korvel.trelvo.steps",
}


class TestInterruptedStartUp:
    def run(self, env, tmp_path, code, target, how, *args):
        return subprocess.run([sys.executable, "-c", INTERRUPTED_IMPORT + code, INTERRUPTED_IN[target], how,
                               *map(str, args)], env=env, cwd=tmp_path, capture_output=True, text=True,
                              timeout=120)

    @pytest.mark.parametrize("target, how, said", [
        ("executer", "ctrl+c", "Run interrupted"),
        ("module it imports", "ctrl+c", "Run interrupted"),
        ("executer", "import error", "Run interrupted"),
        ("executer", "other error", "Test script run failed"),
    ])
    def test_the_command_line_reports_an_interrupt_as_an_interrupt(self, env, tmp_path, target, how, said):
        code = "sys.argv[0] = 'korvel.trelvo'\nrunpy.run_module('korvel.trelvo', run_name='__main__', alter_sys=True)\n"
        done = self.run(env, tmp_path, code, target, how, script_path("exe_flow"))
        assert done.returncode == 1, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] == "ERROR korvel.trelvo.harness: " + said
        assert ("Traceback (most recent call last):" in lines) is (said != "Run interrupted")
        assert "Starting" not in done.stdout

    @pytest.mark.parametrize("target", sorted(INTERRUPTED_IN))
    def test_an_exit_while_the_command_line_starts_ends_it_with_its_status(self, env, tmp_path, target):
        # A signal handler's sys.exit(5), as a SIGTERM handler has it.
        code = "sys.argv[0] = 'korvel.trelvo'\nrunpy.run_module('korvel.trelvo', run_name='__main__', alter_sys=True)\n"
        done = self.run(env, tmp_path, code, target, "exit", script_path("exe_flow"))
        assert done.returncode == 5, done.stderr
        assert (done.stdout, done.stderr) == ("", "")

    @pytest.mark.parametrize("target", sorted(INTERRUPTED_IN))
    @pytest.mark.parametrize("how, raised", [
        ("ctrl+c", "KeyboardInterrupt"),
        ("exit", "SystemExit"),
        ("other base exception", "Halt"),
    ])
    def test_run_raises_what_ends_it_as_itself_and_the_next_run_starts(self, env, tmp_path, target, how, raised):
        code = ("import korvel.trelvo\n"
                "try:\n"
                "    korvel.trelvo.run(sys.argv[1])\n"
                "except BaseException as error:\n"
                "    print('first run:', type(error).__name__, error.__cause__)\n"
                "print('second run:', korvel.trelvo.run(sys.argv[1]))\n")
        done = self.run(env, tmp_path, code, target, how, script_path("exe_flow"))
        assert done.returncode == 0, done.stderr
        # The script's own result, as an uninterrupted run gives it.
        assert done.stdout.splitlines() == ["first run: %s None" % raised, "second run: passx"]


class TestReplacedMethods:
    """`execute` calls the executer's own selection, goto, reason and signal
    methods, and the containers the executer's own `execute`; a subclass or
    an instance that replaces one gets its own called, for every item."""

    ITEMS = ["tc_one", "test_a", "test_signal", "test_reason"]

    @pytest.mark.parametrize("where", ["subclass", "instance"])
    @pytest.mark.parametrize("name, argument, expected", [
        ("execute", "uid", ITEMS),
        ("bouncer", "uid", ITEMS),
        ("goner", "uid", ITEMS),
        ("signal_processor", "result", ["passx"]),
        ("log_result_reason", "reason", ["signalled", "returned", None]),
    ])
    def test_a_replacement_is_called_for_every_item(self, monkeypatch, where, name, argument, expected):
        seen = []
        original = getattr(Executer, name)

        def replacement(self, value):
            seen.append(str(value.uid) if argument == "uid" else
                        str(value.result) if argument == "result" else value.reason)
            return original(self, value)

        if where == "subclass":
            engine = type("Replacing", (Executer,), {name: replacement})()
        else:
            engine = Executer()
            setattr(engine, name, replacement.__get__(engine))
        monkeypatch.setattr(executer, "_current", engine)
        script = harness.TestScript(script_path("exe_overrides"), reporter=harness.RecordingReporter())
        try:
            assert script.run() == Passx
        finally:
            sys.modules.pop("exe_overrides", None)
        assert seen == expected

    def test_a_replaced_selection_decides(self, monkeypatch):
        class Selecting(Executer):
            def bouncer(self, section):
                if section.uid == "test_a":
                    section.result = Skipped.clone(reason="not today")
                    return True
                return False

        monkeypatch.setattr(executer, "_current", Selecting())
        reporter = harness.RecordingReporter()
        script = harness.TestScript(script_path("exe_overrides"), reporter=reporter)
        try:
            script.run()
        finally:
            sys.modules.pop("exe_overrides", None)
        outcomes = {path[-1]: result for kind, path, result in reporter.events if kind == "stop" and path}
        assert outcomes["test_a"] == Skipped and outcomes["test_a"].reason == "not today"
        assert outcomes["test_signal"] == Passx
