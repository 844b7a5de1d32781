"""Loading a script, discovering a testcase's sections, and start-up.

    python3 bench/bench_loading.py [--testcases N] [--rounds R] [--against PYTHON ...]
                                   [--only discovery,loading,startup]

Three measurements, each in fresh subprocesses:

- discovery: microseconds per testcase instance for its discoverer's
  `discover()` (the member scan and the order), and for handing out all of
  its sections (`discover()`, the loop-marker checks and the five section
  objects), over the testcases of a generated script, one instance of
  each class; and `discover()` over as many instances of one class;
- loading: seconds to build the test-script object of a generated script
  of N testcases (the shape of `bench/compare.py`: a setup, three tests and
  a cleanup each, compiled beforehand) and the growth of the resident
  peak; in a run of its own, the memory it keeps and its peak over the
  state before (tracemalloc: it sees the Python objects, which is what
  loading makes);
- startup: milliseconds of a whole `python -c` process running one
  testcase through `korvel.trelvo.run`, next to one running one test
  through `unittest.main`, with the package's bytecode compiled first (as
  an install does) and the scripts' too: wall time, and the processor
  time of the process (user and system), which a busy machine disturbs
  less.

With --against, every measurement also runs under each given interpreter
(another checkout's environment, say), interleaved round by round with
this one, so both sides see the same load of a shared machine.  Medians
over the rounds, with the lowest and highest.
"""
import argparse
import concurrent.futures
import importlib.util
import json
import os
import py_compile
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the script generator)


def _compiled(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as handle:
        handle.write(text)
    py_compile.compile(path, cfile=importlib.util.cache_from_source(path), doraise=True)
    return path


def engine_script(directory, testcases):
    return _compiled(directory, "engine_%d.py" % testcases, compare.render(compare.LAYOUTS["engine"], testcases))


# --- measured in the child --------------------------------------------------

def child_discovery(path, testcases):
    from korvel.trelvo import discovery  # noqa: F401  (fills the registry)
    from korvel.trelvo.discovery import TestcaseDiscovery
    from korvel.trelvo.harness import TestScript

    script = TestScript(path)
    classes = [cls for cls in vars(script.module).values()
               if isinstance(cls, type) and cls.__module__ == script.module.__name__]
    figures = {}
    for label, work in (("discover, each class", lambda d: d.discover()),
                        ("sections, each class", lambda d: list(d))):
        best = None
        for _ in range(3):
            instances = [cls(parent=script) for cls in classes]
            started = time.perf_counter()
            for testcase in instances:
                work(TestcaseDiscovery(testcase))
            elapsed = time.perf_counter() - started
            best = elapsed if best is None else min(best, elapsed)
        figures[label] = 1e6 * best / len(classes)
    # Instances of one class, as a looped testcase or a repeated run makes.
    best = None
    for _ in range(3):
        instances = [classes[0](parent=script) for _ in classes]
        started = time.perf_counter()
        for testcase in instances:
            TestcaseDiscovery(testcase).discover()
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    figures["discover, one class"] = 1e6 * best / len(classes)
    return figures


def child_loading(path, testcases):
    from korvel.trelvo.harness import TestScript
    import korvel.trelvo.discovery  # noqa: F401  (as a run has it)

    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    TestScript(path)
    seconds = time.perf_counter() - started
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - baseline
    return {"seconds": seconds, "resident_kb/testcase": rss / testcases}


def child_loading_memory(path, testcases):
    from korvel.trelvo.harness import TestScript
    import korvel.trelvo.discovery  # noqa: F401

    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    script = TestScript(path)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del script
    return {"kept_kb/testcase": (kept - before) / 1024 / testcases,
            "peak_kb/testcase": (peak - before) / 1024 / testcases}


CHILDREN = {"discovery": child_discovery, "loading": child_loading, "loading_memory": child_loading_memory}


# --- start-up ---------------------------------------------------------------

ONE_TESTCASE = ("from korvel.trelvo.sections import test\n"
                "from korvel.trelvo.testcase import Testcase\n\n\n"
                "class One(Testcase):\n"
                "    @test\n"
                "    def check(self):\n"
                "        pass\n")
ONE_UNITTEST = ("import unittest\n\n\n"
                "class One(unittest.TestCase):\n"
                "    def test_check(self):\n"
                "        pass\n")
STARTUP = {
    "engine": "import korvel.trelvo; korvel.trelvo.run({path!r})",
    "unittest": "import sys, unittest; sys.path.insert(0, {directory!r}); "
                "unittest.main(module='one_unittest', argv=['one'], exit=False)",
}


def compile_package(python):
    """Compiles the stand-in's bytecode, as installing a package does: the
    environment may switch writing it off (PYTHONDONTWRITEBYTECODE), and
    compiling every module at each start would be measured instead."""
    subprocess.run([python, "-c", "import compileall, os, korvel; "
                    "compileall.compile_dir(os.path.dirname(korvel.__file__), quiet=1)"], check=True)


def startup_once(python, kind, directory, paths):
    """(wall, cpu) milliseconds of one process.  The processor time (user and
    system) of the child is the steadier figure on a shared machine."""
    code = STARTUP[kind].format(path=paths[kind], directory=directory)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run([python, "-c", code], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return 1e3 * wall, 1e3 * cpu


# --- driver -----------------------------------------------------------------

def in_child(python, what, path, testcases):
    out = subprocess.run([python, os.path.abspath(__file__), "--child", what, path, str(testcases)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def spread(values):
    return "%8.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def main():
    if sys.argv[1:2] == ["--child"]:
        what, path, testcases = sys.argv[2:]
        json.dump(CHILDREN[what](path, int(testcases)), sys.stdout)
        return

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--testcases", type=int, default=10000, help="testcases of the loading script")
    parser.add_argument("--discovery-testcases", type=int, default=2000,
                        help="testcases of the discovery script")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--startup-runs", type=int, default=10, help="processes per side and round")
    parser.add_argument("--against", nargs="*", default=[], metavar="PYTHON")
    parser.add_argument("--only", default="discovery,loading,startup")
    args = parser.parse_args()
    only = set(args.only.split(","))
    pythons = [sys.executable] + args.against
    labels = {python: ("this" if python == sys.executable else "against %d" % n)
              for n, python in enumerate(pythons)}

    with tempfile.TemporaryDirectory(prefix="korvel-loading-") as directory:
        # Written by another process: a child inherits the resident peak of
        # this one, which generating a large script would raise.
        with concurrent.futures.ProcessPoolExecutor(1) as pool:
            big, small = pool.map(engine_script, [directory] * 2, [args.testcases, args.discovery_testcases])
        paths = {"engine": _compiled(directory, "one_engine.py", ONE_TESTCASE),
                 "unittest": _compiled(directory, "one_unittest.py", ONE_UNITTEST)}
        figures = {}
        if "startup" in only:
            for python in pythons:
                compile_package(python)

        def add(key, value):
            figures.setdefault(key, []).append(value)

        for round_ in range(args.rounds):
            for python in pythons:
                label = labels[python]
                if "discovery" in only:
                    for key, value in in_child(python, "discovery", small, args.discovery_testcases).items():
                        add((label, "discovery", key + " us/testcase"), value)
                if "loading" in only:
                    for what in ("loading", "loading_memory"):
                        for key, value in in_child(python, what, big, args.testcases).items():
                            add((label, "loading", key), value)
                if "startup" in only:
                    for kind in ("engine", "unittest"):
                        for _ in range(args.startup_runs):
                            wall, cpu = startup_once(python, kind, directory, paths)
                            add((label, "startup ms", kind + " wall"), wall)
                            add((label, "startup ms", kind + " cpu"), cpu)
            print("round %d of %d done" % (round_ + 1, args.rounds), file=sys.stderr, flush=True)

    print("median (lowest-highest) over %d rounds; loading: %d testcases, discovery: %d"
          % (args.rounds, args.testcases, args.discovery_testcases))
    for (label, what, key), values in figures.items():
        print("%-10s %-11s %-34s %s" % (label, what, key, spread(values)))


if __name__ == "__main__":
    main()
