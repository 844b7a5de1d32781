"""How the engine ends with its process.

A run on a daemon thread, or a thread that logs through the engine's log
handlers, may be inside engine code when the main thread returns; the
interpreter then ends that thread while it finalizes.  The process must end
with its main thread's exit status, without a signal and without hanging
(scripts/process_end/end_during_run.py).  A hang is a fault too, so every
process runs with a time-out, one that only a hang reaches.

Which thread the interpreter is ending is read from its runtime state,
whose layout is the build's only when the interpreter is the very release
the engine was built on (src/support/runtime.c); on another release the
engine reads what the interpreter itself gives.  Every test of the end of
a process runs each way the engine may choose: the way of the build, and
the two others as the test hook KORVEL_TEST_RUNTIME_FALLBACK forces them.

What a run makes is freed by reference counting as the run lets go of it,
never left to the collector, which frees it at some later moment on
whichever thread happens to run it, the exit included.
"""

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = Path(__file__).resolve().parent / "scripts" / "process_end"
END_DURING_RUN = SCRIPTS / "end_during_run.py"
# Longer than the children's own bounds (120 s), which only a hang reaches
# either, however busy the machine.
LIMIT = 300
# The fault showed in every process; a few of them side by side keep the
# test quick.
PROCESSES = 3


# How the engine tells the thread that finalizes the interpreter from the
# others, by the value of the test hook KORVEL_TEST_RUNTIME_FALLBACK:
#   build        (no hook) the running interpreter is the release the engine
#                was built on: the runtime state's fields where the build has
#                them;
#   interpreter  ("release": as if built on the next patch release, so that
#                `Py_Version` differs from the build's) the finalizing
#                thread's state where the interpreter gives it, the thread
#                told by its own state, nothing read by the build's layout
#                that a patch release moves;
#   calls        ("layout": as if the runtime state's head were not found
#                either) the interpreter's exported functions only.
WAYS = {"build": None, "interpreter": "release", "calls": "layout"}
HOOK = "KORVEL_TEST_RUNTIME_FALLBACK"


@pytest.fixture(params=list(WAYS))
def way(request, monkeypatch):
    """Each way of telling the finalizing thread, in the children that a
    test starts (they inherit the environment)."""
    if WAYS[request.param] is None:
        monkeypatch.delenv(HOOK, raising=False)
    else:
        monkeypatch.setenv(HOOK, WAYS[request.param])
    return request.param


def run_side_by_side(command, count, cwd):
    """Runs `count` processes of `command` at once in directory `cwd`; their
    (status, stdout, stderr), the status "hang" for one still running after
    LIMIT seconds."""
    children = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
                for _ in range(count)]
    ended = []
    try:
        for child in children:
            try:
                out, err = child.communicate(timeout=LIMIT)
                ended.append((child.returncode, out, err))
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                ended.append(("hang", out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return ended


def statuses(ended):
    return [status for status, _, _ in ended]


# ---------------------------------------------------------------------------
# Threads inside the engine when the process ends

@pytest.mark.parametrize("script, options", [
    ("busy_section.py", []),
    ("logging_threads.py", ["--report"]),
], ids=["run-inside-a-section", "threads-logging-through-report-detail-and-pause-handlers"])
def test_the_process_ends_with_the_main_threads_status_while_other_threads_are_inside_the_engine(script, options,
                                                                                                 tmp_path, way):
    # Unbuffered (-u): a daemon thread ended while it writes to a buffered
    # stderr keeps the buffer's lock, and the interpreter's last flush of
    # stderr then aborts the process, whatever code the thread ran.
    command = [sys.executable, "-u", str(END_DURING_RUN), str(SCRIPTS / script)] + options
    ended = run_side_by_side(command, PROCESSES, tmp_path)

    assert statuses(ended) == [3] * PROCESSES, "\n".join(err[-2000:] for _, _, err in ended)
    if options:
        # The records did reach the report client through the engine.
        assert all(int(out.split()[-1]) > 0 for _, out, _ in ended)


# Whether the interpreter is ending a thread is its own state to tell: a
# program may run the exit functions itself, early or on a thread with no
# Python frame, and a module imported while they run at exit never sees its
# own.  A thread may also be ended below the engine's code, in the `__del__`
# of an object that the engine lets go of, where a destructor of ours waits
# for the call to return.
WITHOUT_EXIT_FUNCTIONS = SCRIPTS / "without_exit_functions.py"


@pytest.mark.parametrize("mode, scripts", [
    ("run_first", ["busy_section.py", "quick.py"]),
    ("imported_late", ["busy_section.py"]),
    ("frameless", ["quick.py"]),
    ("del_in_result", ["slow_del_result.py"]),
])
def test_the_process_ends_with_its_status_however_the_exit_functions_ran(mode, scripts, tmp_path, way):
    command = [sys.executable, "-u", str(WITHOUT_EXIT_FUNCTIONS), mode] + [str(SCRIPTS / s) for s in scripts]
    ended = run_side_by_side(command, PROCESSES, tmp_path)

    assert statuses(ended) == [3] * PROCESSES, "\n".join(err[-2000:] for _, _, err in ended)


def test_exit_functions_that_a_program_runs_itself_do_not_stop_its_exit(tmp_path, way):
    # A program may run the exit functions itself, on any thread, and go
    # on; only the interpreter's own exit tells which thread finalizes.
    child = tmp_path / "exit_functions.py"
    child.write_text(textwrap.dedent("""
        import atexit, sys, threading
        import korvel.trelvo.sections, korvel.trelvo.testcase
        runner = threading.Thread(target=atexit._run_exitfuncs)
        runner.start()
        runner.join()
        sys.exit(5)
    """))

    assert statuses(run_side_by_side([sys.executable, str(child)], 1, tmp_path)) == [5]


# ---------------------------------------------------------------------------
# The way chosen

CHOSEN = textwrap.dedent("""
    import ctypes, importlib, json, sys
    chosen = {}
    for name in sys.argv[1:]:
        module = ctypes.CDLL(importlib.import_module(name).__file__)
        module.korvel_runtime_way.restype = ctypes.c_char_p
        module.korvel_runtime_built_for.restype = ctypes.c_ulong
        chosen[name] = [module.korvel_runtime_way().decode(), module.korvel_runtime_built_for()]
    print(json.dumps(chosen))
""")


def extension_modules():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"set\(KORVEL_EXTENSIONS(.*?)\)", text, re.S).group(1).split()


def test_each_module_reads_the_runtime_by_its_build_only_on_the_release_it_was_built_on(tmp_path, way):
    # Every module links its own copy of runtime.c and chooses as it is
    # loaded.  The suite's interpreter is normally the one the engine was
    # built for; the hook makes the build's recorded release the next one,
    # and the guard compares the two as it would on an interpreter updated
    # under the engine.
    modules = extension_modules()
    done = subprocess.run([sys.executable, "-c", CHOSEN] + modules, capture_output=True, text=True,
                          timeout=LIMIT, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    chosen = json.loads(done.stdout)

    built = {release for _, release in chosen.values()}
    assert len(built) == 1
    if way == "build" and built != {sys.hexversion}:
        way = "interpreter"  # the engine was built on another release than this interpreter
    assert way == "build" or built != {sys.hexversion}
    assert {name: found for name, (found, _) in chosen.items()} == {name: way for name in modules}


# ---------------------------------------------------------------------------
# Nothing of a run left to the collector

GARBAGE = textwrap.dedent("""
    import gc, json, os, sys, tempfile
    from korvel.trelvo import harness
    from korvel.trelvo.reporter.qvreport import QVReporter

    class Client:
        def start_task(self, **kw): pass
        def stop_task(self, **kw): pass
        def start_section(self, **kw): pass
        def stop_section(self, **kw): pass
        def add_detail(self, **kw): pass

    def engine_object(obj):
        kind = type(obj)
        return any((getattr(cls, "__module__", None) or "").startswith("korvel") for cls in kind.__mro__)

    examples = sys.argv[1]
    runinfo = tempfile.mkdtemp(dir=os.getcwd())
    os.mkdir(os.path.join(runinfo, "taskresults"))
    reporter = QVReporter(Client(), runinfo, "T")
    # What importing the engine left is not the runs'.
    gc.collect()
    gc.disable()
    results = [str(harness.run(os.path.join(examples, "processors.py"))),
               str(harness.run(os.path.join(examples, "failures_goto_blocking.py"))),
               str(harness.run(os.path.join(examples, "passing_script.py"), reporter=reporter)),
               str(harness.run(os.path.join(examples, "pause_on_phrase.py"),
                               pause_on={"action": "email", "patterns": [{"pattern": "never logged"}]}))]
    del reporter
    gc.set_debug(gc.DEBUG_SAVEALL)
    gc.collect()
    garbage = gc.garbage
    engine = [obj for obj in garbage if engine_object(obj)]
    ids = {id(obj) for obj in engine}
    holders = [obj for obj in garbage if not engine_object(obj) and any(id(r) in ids for r in gc.get_referents(obj))]
    print(json.dumps({"results": results, "engine": [repr(obj)[:200] for obj in engine],
                      "holders": [type(obj).__qualname__ for obj in holders]}))
""")


def test_a_run_leaves_no_engine_object_to_the_collector(tmp_path):
    # Every kind of processor (a generator context processor among them),
    # failures, goto and blocking under the standalone reporter, loops
    # under the report client's reporter, and a run's pause handler.
    child = tmp_path / "garbage.py"
    child.write_text(GARBAGE)
    done = subprocess.run([sys.executable, str(child), str(ROOT / "examples")], capture_output=True, text=True,
                          timeout=LIMIT, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])

    assert found["results"] == ["errored", "errored", "passed", "passed"]
    assert (found["engine"], found["holders"]) == ([], [])
