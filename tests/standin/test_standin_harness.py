import ast
import gc
import importlib
import inspect
import io
import _weakrefset
import logging
import random
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import types
import weakref

import pytest

from korvel.results import Aborted, Errored, Passed
from korvel.trelvo import base, executer, harness, runtime
from korvel.trelvo.parameters import Parameter, ParameterDict
from korvel.trelvo.reporter.base import BaseSectionReporter
from korvel.trelvo.reporter.qvreport import QVReporter, TaskReporter

Or = harness.Or
UsageError = harness.UsageError
STEM = "trelvo_probe_script"

PROBE = """
import inspect
import io
import sys

from korvel.trelvo.base import TestableMeta
from korvel.trelvo.parameters import parametrize

REGISTERED = sys.modules.get(__name__)


class Probe(metaclass=TestableMeta):
    pass


SEEN = inspect.getsourcefile(Probe)
parameters = {"a": 1, "b": 2}


@parametrize
def host(section):
    return "host"
"""


@pytest.fixture
def write_script(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    written = []

    def write(text, name=STEM, directory=tmp_path):
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / (name + ".py")
        path.write_text(textwrap.dedent(text))
        written.append(name)
        return path

    yield write
    for name in written:
        sys.modules.pop(name, None)


@pytest.fixture
def no_executer(monkeypatch):
    """run() must refuse bad input before it builds an executer."""
    def configure(*args):
        raise AssertionError("executer configured")
    monkeypatch.setattr(executer, "configure", configure)


class TestLoading:
    @pytest.mark.parametrize("form", ["str", "path", "relative"])
    def test_a_path_is_loaded_under_its_stem(self, write_script, monkeypatch, tmp_path, form):
        path = write_script(PROBE)
        monkeypatch.chdir(tmp_path)
        argument = {"str": str(path), "path": path, "relative": path.name}[form]

        script = harness.TestScript(argument)

        module = script.module
        assert sys.modules[STEM] is module
        assert module.REGISTERED is module
        assert script.source == module.SEEN == str(path)
        assert module.Probe.source.name == script.source
        assert script.uid == str(script) == STEM
        assert sys.path[0] == str(tmp_path)

    def test_the_same_file_can_be_loaded_again(self, write_script):
        path = write_script(PROBE)
        first = harness.TestScript(path).module
        second = harness.TestScript(path).module
        assert second is not first and sys.modules[STEM] is second

    def test_a_name_taken_by_another_module_is_refused(self, write_script, tmp_path):
        # A module imported as such (not loaded as a script) keeps its name.
        helper = write_script("", directory=tmp_path / "lib")
        sys.path.insert(0, str(tmp_path / "lib"))
        importlib.import_module(STEM)
        script = write_script(PROBE, directory=tmp_path / "two")
        message = ("module name '%s' is already taken by %s: a test script is loaded as a module named after "
                   "its file, so rename the script" % (STEM, helper))
        with pytest.raises(ImportError, match="^%s$" % re.escape(message)) as caught:
            harness.TestScript(script)
        # bad input to run(), which the command line shows as a usage error
        assert isinstance(caught.value, UsageError)
        with pytest.raises(ImportError, match="module name 'json' is already taken by "):
            harness.TestScript(write_script("", name="json"))

    def test_a_script_takes_the_name_of_a_script_loaded_before(self, write_script, tmp_path):
        first = harness.TestScript(write_script(PROBE, directory=tmp_path / "one"))
        second = harness.TestScript(write_script(PROBE, directory=tmp_path / "two"))
        assert sys.modules[STEM] is second.module
        assert first.module.__file__ != second.module.__file__

    def test_a_script_module_let_go_of_is_freed(self, write_script):
        # The harness keeps a script's name, not its module: one that the
        # process let go of does not stay in memory to its end.
        script = harness.TestScript(write_script(PROBE))
        module = weakref.ref(script.module)
        del script, sys.modules[STEM]
        gc.collect()
        assert module() is None
        # The name is free again, for a script of another folder too.
        assert harness.TestScript(write_script(PROBE)).module is sys.modules[STEM]

    def test_errors_of_the_script_body_propagate(self, write_script):
        with pytest.raises(ZeroDivisionError):
            harness.TestScript(write_script("x = 1 / 0"))

    def test_a_module_object_is_used_as_it_is(self, tmp_path):
        (tmp_path / "leaf.py").write_text("")
        module = types.ModuleType("pkg.sub.leaf")
        module.__file__ = str(tmp_path / "leaf.py")
        script = harness.TestScript(module)
        assert script.module is module
        assert script.uid == "leaf"


class TestScriptParameters:
    def test_discovered_parameters_are_copied_and_script_arguments_win(self, write_script):
        script = harness.TestScript(write_script(PROBE), parameters={"b": 3, "c": 4})
        assert isinstance(script.parameters, ParameterDict)
        assert {k: v for k, v in script.parameters.items() if k != "host"} == {"a": 1, "b": 3, "c": 4}
        assert isinstance(script.parameters["host"], Parameter)
        assert script.module.parameters["b"] == 2
        script.parameters["a"] = 10
        assert script.module.parameters["a"] == 1

    @pytest.mark.parametrize("state", ["absent", "present", "broken"])
    def test_global_processors_are_discovered_when_the_module_exists(
            self, write_script, monkeypatch, state):
        name = "korvel.trelvo.processors.decorator"
        seen = []
        stub = types.ModuleType(name)
        if state == "absent":
            stub = None  # the import then fails as for a missing module
        elif state == "present":
            stub.discover_global_processors = seen.append
        else:
            def missing_dependency(attribute):
                raise ModuleNotFoundError("No module named 'dependency'", name="dependency")
            stub.__getattr__ = missing_dependency
        monkeypatch.setitem(sys.modules, name, stub)
        path = write_script(PROBE)
        if state == "broken":
            with pytest.raises(ModuleNotFoundError, match="dependency"):
                harness.TestScript(path)
        else:
            script = harness.TestScript(path)
            assert seen == ([script.module] if state == "present" else [])


class TestRandom:
    @pytest.mark.parametrize("value", [None, False])
    def test_falsy_keeps_source_order(self, write_script, value):
        assert harness.TestScript(write_script(""), random=value).random is None

    @pytest.mark.parametrize("seed", [0, 7])
    def test_an_int_seeds_a_generator(self, write_script, seed):
        generator = harness.TestScript(write_script(""), random=seed).random
        expected = random.Random(seed)
        assert [generator.random() for _ in range(3)] == [expected.random() for _ in range(3)]

    def test_true_draws_a_seed_and_logs_it(self, write_script, caplog):
        caplog.set_level(logging.INFO, logger="korvel.trelvo.harness")
        generator = harness.TestScript(write_script(""), random=True).random
        [record] = [r for r in caplog.records if r.name == "korvel.trelvo.harness"]
        assert record.msg == "Testcase order shuffled with seed %d"
        seed = record.args[0]
        assert record.getMessage() == "Testcase order shuffled with seed %d" % seed
        assert generator.random() == random.Random(seed).random()

    def test_an_object_with_random_is_kept(self, write_script):
        chooser = types.SimpleNamespace(random=lambda: 0.5)
        assert harness.TestScript(write_script(""), random=chooser).random is chooser


class TestScriptRun:
    @pytest.fixture
    def stubbed(self, monkeypatch, write_script):
        try:
            importlib.import_module("korvel.trelvo.discovery")
        except ModuleNotFoundError:
            monkeypatch.setitem(sys.modules, "korvel.trelvo.discovery",
                                types.ModuleType("korvel.trelvo.discovery"))
        resets, made, ran = [], [], []
        monkeypatch.setattr(executer, "get",
                            lambda: types.SimpleNamespace(reset=lambda: resets.append(True)))

        def execute(container):
            ran.append(str(container.uid))
            if container.uid == "exit":
                raise SystemExit
            container.result = Passed

        def discover(script):
            for uid in script.module.UIDS:
                made.append(base.TestItem(uid=uid, parent=script))
                yield made[-1]

        monkeypatch.setattr(executer, "execute", execute)
        monkeypatch.setattr(runtime.discoverer, "script", discover, raising=False)

        def make(uids):
            script = harness.TestScript(write_script("UIDS = %r" % (uids,)))
            return script, types.SimpleNamespace(resets=resets, made=made, ran=ran)
        return make

    def test_a_duplicate_container_ends_errored_and_the_run_goes_on(self, stubbed):
        script, seen = stubbed(["a", "a", "b"])
        assert script.run() is Errored
        assert seen.resets == [True]
        assert seen.ran == ["a", "b"]
        assert seen.made[1].result == Errored
        assert seen.made[1].result.reason == "Duplicate Section ID"
        assert script.reporter.events[0] == ("start", (), None)
        assert script.reporter.events[-1] == ("stop", (), Errored)

    def test_other_exceptions_leave_after_the_script_context_closed(self, stubbed):
        script, seen = stubbed(["a", "exit", "never"])
        with pytest.raises(SystemExit):
            script.run()
        assert seen.ran == ["a", "exit"]
        assert script.reporter.events[-1][:2] == ("stop", ())
        # The reporter learns that the run was aborted.
        assert script.reporter.events[-1][2] == Aborted


class TestOr:
    @pytest.mark.parametrize("names, values, expected", [
        (("a", "b"), ("x", "b"), True),
        (("a",), ("x", "y"), False),
        (("1",), (1,), True),
        ((2,), ("2",), True),
        (("a",), (), False),
    ])
    def test_any_value_matches_any_name(self, names, values, expected):
        assert Or(*names)(*values) is expected

    def test_text_forms(self):
        assert str(Or("A", "B")) == repr(Or("A", "B")) == "Or('A', 'B')"


class TestRunArguments:
    @pytest.mark.parametrize("arguments, message", [
        ({"testscript": 42}, "testscript must be a module or a path"),
        ({"testscript": "no/such/script.py"}, "test script not found: no/such/script.py"),
        ({"uids": 5}, "uids must be"),
        ({"groups": ["a", 1]}, "groups must be texts"),
        ({"max_failures": -1}, "max_failures must be an integer >= 0"),
        ({"max_failures": "3"}, "max_failures must be an integer >= 0"),
        ({"max_failures": True}, "max_failures must be an integer >= 0"),
    ])
    def test_bad_input_is_a_usage_error(self, write_script, no_executer, arguments, message):
        arguments.setdefault("testscript", write_script(""))
        with pytest.raises(UsageError, match=message):
            harness.run(**arguments)

    @pytest.mark.parametrize("name, message", [
        ("scripts", "test script is a directory, not a file: {path}"),
        ("notes.txt", "cannot load a test script from {path}: it is not a Python file (.py)"),
    ])
    def test_a_path_that_is_no_script_is_refused_before_the_run(self, tmp_path, no_executer, name, message):
        path = tmp_path / name
        path.mkdir() if "." not in name else path.write_text("ping r1\n")
        with pytest.raises(UsageError) as caught:
            harness.run(path)
        assert str(caught.value) == message.format(path=path)
        # as a failed load was told before
        assert isinstance(caught.value, ImportError)

    def test_a_usage_error_keeps_its_cause(self, write_script, no_executer):
        with pytest.raises(UsageError) as caught:
            harness.run(write_script(""), uids=5)
        assert isinstance(caught.value.__cause__, TypeError)
        assert isinstance(caught.value, ValueError)

    @pytest.mark.parametrize("given, expected", [
        (lambda: None, None),
        (lambda: "", None),
        (lambda: [], None),
        (lambda: (name for name in ()), None),
        (lambda: "tc_one", "Or('tc_one')"),
        (lambda: ["a", "b"], "Or('a', 'b')"),
        (lambda: ("a" for _ in range(1)), "Or('a')"),
    ], ids=["none", "empty text", "empty list", "empty iterator", "text", "list", "iterator"])
    def test_selections_become_or(self, write_script, monkeypatch, given, expected):
        class Stop(Exception):
            pass

        configured = []

        def configure(*args):
            configured.append(args)
            raise Stop

        monkeypatch.setattr(executer, "configure", configure)
        with pytest.raises(Stop):
            harness.run(write_script(""), uids=given(), groups=given(), max_failures=0)
        [(uids, groups, pdb, max_failures)] = configured
        assert (repr(uids) if uids else uids) == expected
        assert (repr(groups) if groups else groups) == expected
        assert (pdb, max_failures) == (False, 0)

    def test_a_selection_callable_is_used_as_it_is(self, write_script, monkeypatch):
        configured = []
        monkeypatch.setattr(executer, "configure", lambda *args: configured.append(args) or 1 / 0)
        with pytest.raises(ZeroDivisionError):
            harness.run(write_script(""), uids=len)
        assert configured[0][0] is len


@pytest.fixture
def root_logger_kept():
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    yield
    assert root.handlers == handlers and root.level == level


class TestCommandLine:
    @pytest.mark.parametrize("argv, message", [
        ([], "the following arguments are required: SCRIPT"),
        (["{missing}"], "python3 -m korvel.trelvo: error: test script not found"),
        (["{script}", "--max-failures", "x"], "argument --max-failures: invalid int value"),
        (["{script}", "--max-failures", "-1"],
         "python3 -m korvel.trelvo: error: max_failures must be an integer >= 0"),
        (["{script}", "--random-seed", "1.5"], "argument --random-seed: invalid int value"),
        (["{script}", "--loglevel", "loud"], "argument --loglevel: invalid choice"),
        (["{script}", "--uids"], "argument --uids: expected at least one argument"),
    ])
    def test_usage_errors_exit_with_2(self, write_script, tmp_path, capsys, no_executer,
                                      root_logger_kept, argv, message):
        names = {"script": write_script(""), "missing": tmp_path / "missing.py"}
        status = harness.main([arg.format(**names) for arg in argv])
        err = capsys.readouterr().err
        assert status == 2
        assert message in err
        assert "Traceback" not in err

    def test_help_exits_with_0(self, capsys):
        assert harness.main(["--help"]) == 0
        assert "--max-failures" in capsys.readouterr().out

    def test_a_broken_script_is_logged_and_exits_with_1(
            self, write_script, monkeypatch, capsys, root_logger_kept):
        monkeypatch.setattr(executer, "configure", lambda *args: None)
        status = harness.main([str(write_script("raise RuntimeError('broken script')")),
                               "--loglevel", "warning"])
        out = capsys.readouterr().out
        assert status == 1
        assert out.startswith("ERROR korvel.trelvo.harness: Test script run failed\nTraceback")
        assert "RuntimeError: broken script" in out

    def test_a_ctrl_c_while_the_run_writes_a_record_leaves_the_output_to_other_threads(self):
        # The interrupt lands where the interpreter runs signal handlers: as
        # a Python function starts and as a call into C returns, at each
        # such point of writing one record in turn.  Then a record of
        # another thread must come out, not wait on the handler for good.
        stream = io.StringIO()
        handler = harness._CommandLineHandler(stream)
        handler.setFormatter(logging.Formatter("%(message)s"))

        def record(message):
            return logging.LogRecord("script", logging.INFO, __file__, 1, message, None, None)

        class Raiser:
            def __init__(self, at):
                self.at, self.seen, self.point = at, 0, None

            def __call__(self, frame, event, arg):
                if self.point is not None or event not in ("call", "c_return"):
                    return
                self.seen += 1
                if self.seen == self.at:
                    self.point = "%s of %s in %s()" % (event, getattr(arg, "__qualname__", ""),
                                                       frame.f_code.co_name)
                    sys.setprofile(None)
                    raise KeyboardInterrupt

        def other_thread_logs(number):
            # Never waits: a lock the run's thread kept is never let go.
            if not handler.lock.acquire(blocking=False):
                outcome.append("the handler's lock is kept")
                return
            handler.lock.release()
            handler.handle(record("other record %d" % number))
            outcome.append("logged")

        at = 0
        while True:
            at += 1
            raiser, before = Raiser(at), sys.getprofile()
            sys.setprofile(raiser)
            try:
                handler.handle(record("main record"))
            except KeyboardInterrupt:
                pass
            finally:
                sys.setprofile(before)
            outcome = []
            other = threading.Thread(target=other_thread_logs, args=(at,), daemon=True)
            other.start()
            # Only a hang reaches the bound.
            other.join(60)
            assert not other.is_alive(), "ctrl+c at point %d (%s)" % (at, raiser.point)
            assert outcome == ["logged"], "ctrl+c at point %d (%s)" % (at, raiser.point)
            assert stream.getvalue().endswith("other record %d\n" % at)
            if raiser.point is None:
                break
        assert at > 5

    def test_invalid_pause_text_exits_with_2(self, write_script, capsys, no_executer):
        pytest.importorskip("korvel.trelvo.utils.pause")
        status = harness.main([str(write_script("")), "--pause-on", "{not a dict"])
        assert status == 2
        assert "python3 -m korvel.trelvo: error: " in capsys.readouterr().err


ONE_TEST = """
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_one(Testcase):
    @test
    def test_a(self):
        pass
"""


class TestRunRoot:
    """The root reporter that run() builds when it is given none."""

    @pytest.fixture
    def reporters_made(self, monkeypatch):
        made = []
        init = BaseSectionReporter.__init__

        def counting(self, section, parent=None):
            made.append(str(section.uid))
            init(self, section, parent)

        monkeypatch.setattr(BaseSectionReporter, "__init__", counting)
        yield made
        executer.configure()

    def reporters_module(self, monkeypatch, state):
        name = "korvel.trelvo.reporter.default"
        summaries = []
        module = types.ModuleType(name)
        if state == "absent":
            module = None  # the import then fails as for a missing module
        elif state == "present":
            class StandaloneReporter(harness.RecordingReporter):
                def log_summary(self):
                    summaries.append(len(self.events))

            module.StandaloneReporter = StandaloneReporter
        elif state == "broken":
            def missing_dependency(attribute):
                raise ModuleNotFoundError("No module named 'dependency'", name="dependency")
            module.__getattr__ = missing_dependency
        monkeypatch.setitem(sys.modules, name, module)
        return summaries

    def test_without_the_reporters_module_items_run_unreported(
            self, write_script, monkeypatch, reporters_made):
        self.reporters_module(monkeypatch, "absent")
        assert harness.run(write_script(ONE_TEST)) is Passed
        assert reporters_made == []

    def test_the_standalone_reporter_reports_and_logs_its_summary(
            self, write_script, monkeypatch, reporters_made):
        summaries = self.reporters_module(monkeypatch, "present")
        assert harness.run(write_script(ONE_TEST)) is Passed
        assert reporters_made == [STEM, "tc_one", "test_a"]
        assert summaries == [6]

    @pytest.mark.parametrize("state, error", [
        ("broken", "No module named 'dependency'"),
        ("without the class", "cannot import name 'StandaloneReporter'"),
    ])
    def test_a_reporters_module_that_fails_to_import_fails_the_run(
            self, write_script, monkeypatch, reporters_made, state, error):
        self.reporters_module(monkeypatch, state)
        with pytest.raises(ImportError, match=error):
            harness.run(write_script(ONE_TEST))


NESTING = """
import threading

import korvel.trelvo
from korvel.trelvo import executer
from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase

INNER = %r
HOW = %r
SEEN = {}


def state():
    current = executer.get()
    return (current, current.uids, current.max_failures, current.goto, list(current.stack.uids))


def nested_run():
    try:
        korvel.trelvo.run(INNER, uids=None, max_failures=5, pause_on="x")
    except Exception as error:
        SEEN["error"] = error


class common_setup(CommonSetup):
    @subsection
    def runs_another_script(self):
        before = state()
        if HOW == "thread":
            thread = threading.Thread(target=nested_run)
            thread.start()
            thread.join(120)  # only a hang reaches it
        else:
            nested_run()
        SEEN["kept"] = state() == before


class tc_selected(Testcase):
    @test
    def fails(self):
        assert False


class tc_not_selected(Testcase):
    @test
    def t(self):
        SEEN["not selected ran"] = True


class tc_after_max_failures(Testcase):
    @test
    def t(self):
        SEEN["ran after max failures"] = True
"""


NESTED_SCRIPT_RUN = """
import threading

from korvel.trelvo import executer, harness
from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import subsection, test
from korvel.trelvo.testcase import Testcase

INNER, WHERE, WHAT = %r, %r, %r
SEEN = {"ran": []}


def nested(premade=None):
    before = list(executer.get().stack.uids)
    try:
        if WHAT == "made before":
            premade.run()
        else:
            harness.TestScript(INNER).run()
    except Exception as error:
        SEEN["error"] = error
    SEEN["stack kept"] = list(executer.get().stack.uids) == before


def in_a_processor(premade):
    if WHERE == "processor":
        nested(premade)


if WHERE == "script body":
    nested()


class common_setup(CommonSetup):
    @subsection
    def runs_another_script(self, premade):
        if WHERE == "section":
            nested(premade)
        elif WHERE == "thread":
            thread = threading.Thread(target=nested, args=(premade,))
            thread.start()
            thread.join(120)  # only a hang reaches it
        SEEN["ran"].append("common_setup")


class tc_after(Testcase):
    @processors(pre=[in_a_processor])
    @test
    def t(self):
        SEEN["ran"].append("tc_after")
"""

REFUSED = ("a test-script run is already in progress in this process, and a process runs one "
           "script at a time: run the other script in a process of its own "
           "(python3 -m korvel.trelvo SCRIPT)")


@pytest.fixture
def fresh_executer():
    yield
    executer.configure()


class TestOneRunAtATime:
    @pytest.mark.parametrize("how", ["from a section", "thread"])
    def test_a_run_started_during_a_run_is_refused_and_the_outer_run_keeps_its_state(
            self, write_script, fresh_executer, how):
        inner = write_script(ONE_TEST, name="trelvo_inner_script")
        outer = write_script(NESTING % (str(inner), how))
        root = logging.getLogger()
        handlers = list(root.handlers)
        reporter = harness.RecordingReporter()

        result = harness.run(outer, reporter=reporter, max_failures=1,
                             uids=["common_setup", "tc_selected", "tc_after_max_failures"])

        seen = sys.modules[STEM].SEEN
        assert type(seen["error"]) is RuntimeError
        assert str(seen["error"]) == REFUSED
        # Nothing of the refused run was set up: its script was not loaded,
        # no pause handler added, the executer, selection, count and stack kept.
        assert "trelvo_inner_script" not in sys.modules
        assert root.handlers == handlers
        assert seen["kept"] is True
        assert "not selected ran" not in seen and "ran after max failures" not in seen
        outcomes = {path: outcome for kind, path, outcome in reporter.events if kind == "stop"}
        assert outcomes[("common_setup",)] == Passed
        assert outcomes[("tc_not_selected",)].value == "skipped"
        assert outcomes[("tc_after_max_failures",)].value == "blocked"
        assert result.value == "failed"
        # Once the outer run has ended, that script runs.
        assert harness.run(inner, reporter=harness.RecordingReporter()) is Passed

    @pytest.mark.parametrize("body, ends", [
        ("x = 1 / 0", ZeroDivisionError),
        ("raise KeyboardInterrupt", KeyboardInterrupt),
        (ONE_TEST + "\n    @test\n    def test_b(self):\n        import sys; sys.exit(3)\n", Aborted),
        (ONE_TEST, Passed),
    ], ids=["script error", "interrupt", "exit in a section", "passed"])
    def test_every_end_of_a_run_lets_the_next_one_start(self, write_script, fresh_executer, body, ends):
        path = write_script(body)
        reporter = harness.RecordingReporter()
        if isinstance(ends, type):
            with pytest.raises(ends):
                harness.run(path, reporter=reporter)
        else:
            assert harness.run(path, reporter=reporter) == ends
        sys.modules.pop(STEM, None)
        assert harness.run(write_script(ONE_TEST), reporter=harness.RecordingReporter()) is Passed


    @pytest.mark.parametrize("where, what", [
        ("section", "TestScript(...).run()"),
        ("processor", "TestScript(...).run()"),
        ("script body", "TestScript(...).run()"),
        ("thread", "TestScript(...).run()"),
        ("section", "made before"),
    ])
    def test_a_test_script_run_during_a_run_is_refused_and_the_outer_run_goes_on(
            self, write_script, fresh_executer, where, what):
        inner = write_script(ONE_TEST, name="trelvo_inner_script")
        outer = write_script(NESTED_SCRIPT_RUN % (str(inner), where, what))
        premade = harness.TestScript(inner) if what == "made before" else None
        reporter = harness.RecordingReporter()

        result = harness.run(outer, reporter=reporter, premade=premade)

        seen = sys.modules[STEM].SEEN
        assert type(seen["error"]) is RuntimeError and str(seen["error"]) == REFUSED
        # The outer run's stack and its sections are as they were: nothing
        # of the refused run was set up, its script not even loaded.
        assert seen["stack kept"] is True
        assert what == "made before" or "trelvo_inner_script" not in sys.modules
        assert result is Passed and seen["ran"] == ["common_setup", "tc_after"]
        assert [event for event in reporter.events if event[0] == "stop"][-1] == ("stop", (), Passed)

    def test_a_child_made_by_fork_during_a_run_is_told_how_to_run_another_script(self, write_script, tmp_path):
        inner = write_script(ONE_TEST, name="trelvo_inner_script")
        outer = write_script(FORKING_SCRIPT)
        done = subprocess.run([sys.executable, "-c", FORKING_DRIVER, str(outer), str(inner)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        refused = ("child: a test-script run is already in progress in this process: it was made by "
                   "os.fork() during that run and carries it (the executer with its stack, the run's detail "
                   "and pause handlers on the root logger, its loaded script modules), which a run here "
                   "would take over: start the other script in a fresh interpreter, with subprocess "
                   "(python3 -m korvel.trelvo SCRIPT) or with multiprocessing's \"spawn\" context")
        assert done.stdout.splitlines() == [
            refused, refused, "parent: child exited with 0", "parent: passed", "parent then: passed"]


FORKING_SCRIPT = """
from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_forks(Testcase):
    @test
    def forks(self, fork):
        fork()
"""

# A section forks; the child tries to run another script, or to make its
# test-script object, then leaves; the parent's run goes on.
FORKING_DRIVER = """
import os, signal, sys

from korvel.trelvo import harness

outer, inner = sys.argv[1], sys.argv[2]


def fork():
    pid = os.fork()
    if pid == 0:
        signal.alarm(120)  # only a hang reaches it
        for attempt in (lambda: harness.run(inner), lambda: harness.TestScript(inner)):
            try:
                attempt()
            except RuntimeError as error:
                print("child:", error, flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("parent: child exited with", os.waitstatus_to_exitcode(status), flush=True)


print("parent:", harness.run(outer, reporter=harness.RecordingReporter(), fork=fork))
print("parent then:", harness.run(inner, reporter=harness.RecordingReporter()))
"""

WARNS = """
import logging

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_warns(Testcase):
    @test
    def warns(self):
        logging.getLogger("trelvo_probe").warning("a warning of the script")
"""


def lines_out_of_reach(*modules):
    """Lines of the modules, by file name, that the interpreter never stops
    at for a signal on its own, where a ctrl+c is only a trace function's:
    every `try:` line, a no-op not even counted inside its block (an
    interrupt raised there escapes every handler), and the lines of the
    `finally` blocks, where the only such stops are the calls they make."""
    lines = {}
    for module in modules:
        found = lines[inspect.getsourcefile(module)] = set()
        for node in ast.walk(ast.parse(inspect.getsource(module))):
            if isinstance(node, ast.Try):
                found.add(node.lineno)
                for statement in node.finalbody:
                    found.update(range(statement.lineno, statement.end_lineno + 1))
    return lines


class Interrupter:
    """A trace function that raises KeyboardInterrupt at the `at`-th point
    (counted from 0) where a ctrl+c can land in the given code objects, then
    traces no more. The interpreter takes a signal as a function begins and
    as a call returns, and a line is stricter still, so the points are: each
    line of that code, but the `skipped` ones, and each start and each
    return of a function that it called, directly or through the compiled
    engine, but the report client's (an interrupt there is the client's
    call failing)."""

    def __init__(self, codes, skipped, at):
        self.codes, self.skipped, self.at, self.seen, self.fired = codes, skipped, at, 0, False
        self.client_code = harness.RecordingClient.start_task.__code__

    def __call__(self, frame, event, arg):
        if frame.f_code in self.codes:
            return self.local
        if self.called_from_the_code(frame):
            self.point()
            return self.local
        return None

    # Weak-reference callbacks that run as a handler is freed (logging's
    # and its lock registry's): an interrupt there is lost by the
    # interpreter itself, reported as unraisable, wherever a handler goes.
    CALLBACKS = (logging._removeHandlerRef.__code__.co_filename, weakref.__file__, _weakrefset.__file__)

    def called_from_the_code(self, frame):
        if frame.f_code.co_filename in self.CALLBACKS and frame.f_code.co_name in ("_remove", "_removeHandlerRef",
                                                                                   "remove"):
            return False
        return frame.f_code is not self.client_code and frame.f_back is not None \
            and frame.f_back.f_code in self.codes

    def local(self, frame, event, arg):
        if self.fired:
            return None
        if event == "line" and frame.f_code in self.codes:
            if frame.f_lineno not in self.skipped[frame.f_code.co_filename]:
                self.point()
        elif event == "return" and self.called_from_the_code(frame):
            self.point()
        return self.local

    def point(self):
        if self.fired:
            return
        if self.seen == self.at:
            self.fired = True
            sys.settrace(None)
            raise KeyboardInterrupt
        self.seen += 1


def interrupted_run(path, client, pause_on, interrupter=None, root=QVReporter):
    """Runs the script for `client` with `interrupter` as the trace
    function; whether a ctrl+c ended the run: run() raised it, or returned
    Aborted for an item that it cut short.  The run information goes to a
    new directory beside the script."""
    runinfo = tempfile.mkdtemp(dir=path.parent)
    previous = sys.gettrace()
    sys.settrace(interrupter)
    try:
        result = harness.run(path, reporter=root(client, runinfo, "T"), pause_on=pause_on)
    except KeyboardInterrupt:
        return True
    finally:
        sys.settrace(previous)
    return result == Aborted


def check_task_closed(client):
    """A task that started ends with stop_task, and no detail follows it."""
    operations = [operation for operation, kwargs in client.calls]
    if operations:
        assert operations[0] == "start_task" and operations[-1] == "stop_task", operations
        assert operations.count("start_task") == operations.count("stop_task") == 1, operations


class TestInterruptedRun:
    """A ctrl+c that lands anywhere while a run opens or closes what it adds
    (the pause handler, the report client's task and its detail handler)
    leaves nothing of it behind."""

    @pytest.fixture
    def pause_on(self):
        pytest.importorskip("korvel.trelvo.utils.pause")
        return {"action": "email", "patterns": [{"pattern": "a phrase never logged"}]}

    def test_at_every_line_of_the_run_api_and_the_test_script_and_every_return_into_them(self, write_script, fresh_executer,
                                                              root_logger_kept, pause_on):
        path = write_script(WARNS)
        codes = {function.__code__ for function in (
            harness.run, harness.run.__wrapped__, harness._start_pausing, harness._run_script,
            harness.TestScript._load, harness.TestScript.__enter__, harness.TestScript.__exit__,
            harness.TestScript._close_context, harness.TestScript._run, base._open_context)}
        skipped = lines_out_of_reach(harness, base)
        root = logging.getLogger()
        handlers = list(root.handlers)
        clients = []
        while True:
            clients.append(harness.RecordingClient())
            interrupter = Interrupter(codes, skipped, len(clients) - 1)
            interrupted = interrupted_run(path, clients[-1], pause_on, interrupter)
            assert interrupted is interrupter.fired
            assert root.handlers == handlers, "left behind by a ctrl+c at point %d" % interrupter.at
            check_task_closed(clients[-1])
            sys.modules.pop(STEM, None)
            if not interrupter.fired:
                break
        # The last run went through uninterrupted, with its warning a detail.
        assert len(clients) > 30
        assert ("add_detail", [("detail", "a warning of the script")]) in clients[-1].calls
        logging.getLogger("trelvo_probe").warning("after every run")
        for client in clients:
            check_task_closed(client)

    @pytest.mark.parametrize("point, task", [
        ("the pause handler joins the root logger", []),
        ("the detail handler joins the root logger", ["start_task", "stop_task"]),
        ("the task reporter's start returns", ["start_task", "stop_task"]),
    ])
    def test_as_the_run_starts_what_it_must_stop(self, write_script, fresh_executer, root_logger_kept,
                                                 monkeypatch, pause_on, point, task):
        # Where the compiled engine's calls return: no line of Python
        # follows them before the interrupt comes.
        add = logging.Logger.addHandler

        def interrupted(logger, handler):
            add(logger, handler)
            if type(handler).__name__ == {"the pause handler joins the root logger": "PauseOnPhrase",
                                          "the detail handler joins the root logger": "QVReportDetails"}.get(point):
                raise KeyboardInterrupt
        monkeypatch.setattr(logging.Logger, "addHandler", interrupted)

        class InterruptedTask(TaskReporter):
            def start(self):
                super().start()
                raise KeyboardInterrupt

        class Root(QVReporter):
            def child(self, section):
                if point == "the task reporter's start returns":
                    return InterruptedTask(section, parent=self)
                return super().child(section)

        client = harness.RecordingClient()
        assert interrupted_run(write_script(WARNS), client, pause_on, root=Root) is True
        monkeypatch.setattr(logging.Logger, "addHandler", add)
        assert [operation for operation, kwargs in client.calls] == task
        logging.getLogger("trelvo_probe").warning("after the run")
        assert [operation for operation, kwargs in client.calls] == task


class TestReporterBase:
    """What a section reporter takes from its parent chain."""

    class Root:
        client = "the client"

    class Plain(BaseSectionReporter):
        """A reporter without slots of its own, as the report-client tree's."""

    class Slotted(BaseSectionReporter):
        __slots__ = ("section_details",)

    def chain(self):
        root = self.Root()
        middle = self.Plain("script", parent=root)
        middle.task_id = 7
        return root, self.Slotted("item", parent=middle)

    def test_missing_names_are_taken_from_the_nearest_reporter_up_the_chain(self):
        root, reporter = self.chain()
        assert (reporter.client, reporter.task_id) == ("the client", 7)
        reporter.section_details = []
        assert reporter.section_details == [] and not hasattr(reporter.parent, "section_details")
        # Reporters without slots of their own take any attribute.
        reporter.parent.note = "kept"
        assert reporter.parent.note == "kept"

    @pytest.mark.parametrize("name, raised_by", [
        ("section_details", "Root"),  # an unset slot is missing too
        ("unknown", "Root"),
        ("__deepcopy__", "Slotted"),  # dunders are not forwarded
    ])
    def test_a_name_found_nowhere_or_a_dunder_raises_attribute_error_naming_it(self, name, raised_by):
        _, reporter = self.chain()
        with pytest.raises(AttributeError, match="'%s' object has no attribute '%s'" % (raised_by, name)):
            getattr(reporter, name)

    def test_section_and_parent_are_never_taken_from_the_parent(self):
        bare = self.Slotted.__new__(self.Slotted)  # no constructor: both unset
        for name in ("section", "parent", "client"):
            with pytest.raises(AttributeError, match="'Slotted' object has no attribute '%s'" % name):
                getattr(bare, name)
