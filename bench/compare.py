"""The engine side by side with a hand-written floor, unittest and pytest.

    python3 bench/compare.py [--sizes 1000 10000] [--only engine,floor,unittest,pytest]
                             [--repeat N] [--processors]

Every contestant runs generated tests of the two sizes, in two logging
modes: INFO (the root logger at INFO with one FileHandler to a temporary
file) and WARNING (root at WARNING, same handler).  Each run is its own
fresh subprocess, one after the other.

A testcase is five sections, or five section-equivalents elsewhere (the
class-wide setup and cleanup count as one each, like the engine's setup
and cleanup sections):

- engine: a Testcase with a setup section, three test sections and a
  cleanup section, run by korvel.trelvo.run(path);
- processors (with --processors): the engine's script with one pre- and
  one post-processor (functions that do nothing) on every section;
- floor: a plain class with five methods, each called between the two log
  lines the engine writes for a section ("Starting section %s", "The result
  of section %s is => PASSED"); the class is framed by the engine's two
  testcase lines too, so the floor writes exactly the engine's log;
- unittest: a TestCase with setUpClass, three tests and tearDownClass, run
  by a TextTestRunner writing to a file;
- pytest: a class with setup_class, three tests and teardown_class, run by
  pytest.main([file, "-q", "-p", "no:cacheprovider", "--assert=plain"])
  with its output going to a file.

Section bodies are `pass`.  Compiling one module of thousands of classes
takes CPython seconds (it grows faster than the module), so every file is
compiled to bytecode before any run and every contestant loads that
bytecode; pytest runs without assertion rewriting for that reason (there
are no asserts to rewrite).

Time is wall time around loading the tests and running them.  The marginal
cost per section is (time at the larger size - time at the smaller) /
(5 x difference in testcases): start-up, imports and fixed costs cancel.

Memory is the peak resident set size (ru_maxrss) at the end of the run
minus its value just before loading the tests, after the contestant's own
imports; the table shows the INFO runs.  Resident size is used rather than
tracemalloc because tracemalloc does not see the engine's C++ allocations
and slows the run; reading ru_maxrss costs nothing, so the timed runs
measure it.  It counts pages and starts from the high-water mark of the
imports, so runs of a few testcases may show no growth at all.  KB per
testcase is the slope between the two sizes.  With --repeat, time and
memory are each the minimum over the runs.
"""
import argparse
import concurrent.futures
import contextlib
import dataclasses
import importlib.util
import json
import logging
import os
import py_compile
import resource
import subprocess
import sys
import tempfile
import time

# One testcase: (kind, name) of each section, in order.
SECTIONS = (("setup", "prepare"), ("test", "check_1"), ("test", "check_2"),
            ("test", "check_3"), ("cleanup", "tidy"))
MODES = ("INFO", "WARNING")
LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


@dataclasses.dataclass(frozen=True)
class Layout:
    """How a contestant spells a script: the head, a testcase's class line
    and the text of each kind of section ("{name}" is the section's name).
    A variant of the benchmark, such as a pre- and a post-processor on
    every section (for a later --processors), is a copy with other texts."""

    file: str
    head: str
    testcase: str
    sections: dict


KINDS = ("setup", "test", "cleanup")


def _def(name, decorator="", first="self"):
    head = "    %s\n" % decorator if decorator else ""
    return head + "    def %s(%s):\n        pass\n\n" % (name, first)


LAYOUTS = {
    "engine": Layout(
        file="engine_{testcases}.py",
        head="from korvel.trelvo.sections import cleanup, setup, test\n"
             "from korvel.trelvo.testcase import Testcase\n",
        testcase="\nclass Tc{index}(Testcase):\n",
        sections={kind: _def("{name}", "@" + kind) for kind in KINDS}),
    # The engine again, with one pre- and one post-processor on every
    # section (--processors): what running processors adds per section.
    "processors": Layout(
        file="processors_{testcases}.py",
        head="from korvel.trelvo.processors.decorator import ProcessorDecorator\n"
             "from korvel.trelvo.sections import cleanup, setup, test\n"
             "from korvel.trelvo.testcase import Testcase\n\n"
             "def before():\n    pass\n\n"
             "def after():\n    pass\n\n"
             "around = ProcessorDecorator(pre=[before], post=[after])\n",
        testcase="\nclass Tc{index}(Testcase):\n",
        sections={kind: _def("{name}", "@around\n    @" + kind) for kind in KINDS}),
    "floor": Layout(
        file="floor_{testcases}.py",
        head="",
        testcase="\nclass Tc{index}:\n",
        sections=dict.fromkeys(KINDS, _def("{name}"))),
    "unittest": Layout(
        file="unittest_{testcases}.py",
        head="import unittest\n",
        testcase="\nclass Tc{index}(unittest.TestCase):\n",
        sections={"setup": _def("setUpClass", "@classmethod", "cls"),
                  "test": _def("test_{name}"),
                  "cleanup": _def("tearDownClass", "@classmethod", "cls")}),
    "pytest": Layout(
        file="test_pytest_{testcases}.py",
        head="",
        testcase="\nclass TestTc{index}:\n",
        sections={"setup": _def("setup_class", "@classmethod", "cls"),
                  "test": _def("test_{name}"),
                  "cleanup": _def("teardown_class", "@classmethod", "cls")}),
}


def render(layout, testcases):
    parts = [layout.head]
    for index in range(testcases):
        parts.append(layout.testcase.format(index=index))
        parts.extend(layout.sections[kind].format(name=name) for kind, name in SECTIONS)
    return "".join(parts)


def write(directory, contestant, testcases):
    layout = LAYOUTS[contestant]
    path = os.path.join(directory, layout.file.format(testcases=testcases))
    with open(path, "w") as handle:
        handle.write(render(layout, testcases))
    # The bytecode cache is read even where writing it is switched off
    # (PYTHONDONTWRITEBYTECODE).
    py_compile.compile(path, cfile=importlib.util.cache_from_source(path), doraise=True)
    return path


# --- The measured side: runs in a fresh subprocess --------------------------

def _load(path):
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def _run_engine(path, testcases, output):
    import korvel.trelvo
    from korvel.results import Passed

    return korvel.trelvo.run(path) == Passed


def _run_floor(path, testcases, output):
    log = logging.getLogger("floor")
    module = _load(path)
    count = 0
    for uid, cls in vars(module).items():
        if not isinstance(cls, type):
            continue
        log.info("Starting testcase %s", uid)
        testcase = cls()
        for _, section in SECTIONS:
            log.info("Starting section %s", section)
            getattr(testcase, section)()
            log.info("The result of section %s is => PASSED", section)
        log.info("The result of testcase %s is => PASSED", uid)
        count += 1
    return count == testcases


def _run_unittest(path, testcases, output):
    import unittest

    suite = unittest.defaultTestLoader.loadTestsFromModule(_load(path))
    with open(output, "w") as stream:
        result = unittest.TextTestRunner(stream=stream).run(suite)
    return result.wasSuccessful() and result.testsRun == 3 * testcases


def _run_pytest(path, testcases, output):
    import pytest

    with open(output, "w") as stream, contextlib.redirect_stdout(stream):
        code = pytest.main([path, "-q", "-p", "no:cacheprovider", "--assert=plain"])
    return code == pytest.ExitCode.OK


RUNNERS = {"engine": _run_engine, "floor": _run_floor,
           "unittest": _run_unittest, "pytest": _run_pytest, "processors": _run_engine}
DEFAULT_CONTESTANTS = ("engine", "floor", "unittest", "pytest")

# Imported before the memory baseline: they are the contestant, not its tests.
IMPORTS = {"engine": ("korvel.trelvo.harness", "korvel.trelvo.discovery",
                      "korvel.trelvo.sections", "korvel.trelvo.testcase"),
           "processors": ("korvel.trelvo.harness", "korvel.trelvo.discovery",
                          "korvel.trelvo.sections", "korvel.trelvo.testcase"),
           "floor": (), "unittest": ("unittest",), "pytest": ("pytest",)}


def _peak_rss():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def child(contestant, mode, path, testcases, log_path):
    for name in IMPORTS[contestant]:
        importlib.import_module(name)
    handler = logging.FileHandler(log_path)
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(mode)
    baseline = _peak_rss()
    started = time.perf_counter()
    passed = RUNNERS[contestant](path, testcases, log_path + ".out")
    seconds = time.perf_counter() - started
    memory = _peak_rss() - baseline
    handler.close()
    # Counted: the per-item lines (the engine's executer or the floor); the
    # engine's closing results tree and summary come on top.
    with open(log_path) as log:
        lines = sum(1 for line in log if " korvel.trelvo.executer.implementation: " in line
                    or " floor: " in line)
    json.dump({"passed": passed, "seconds": seconds, "memory": memory, "log_lines": lines},
              sys.stdout)


# --- The driver -------------------------------------------------------------

def measure(contestant, mode, path, testcases, directory):
    log_path = os.path.join(directory, "%s_%s_%d.log" % (contestant, mode, testcases))
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", contestant, mode, path,
         str(testcases), log_path],
        cwd=directory, check=True, stdout=subprocess.PIPE, text=True).stdout
    run = json.loads(out)
    for leftover in (log_path, log_path + ".out"):
        if os.path.exists(leftover):
            os.remove(leftover)
    # Engine and floor write a start and a result line per section and
    # testcase, the others nothing; a run that logged otherwise did not
    # measure what it claims to.  The engine also ends with its results tree
    # and summary, which are part of its cost.
    expected = 0
    if mode == "INFO" and contestant in ("engine", "processors", "floor"):
        expected = 2 * (len(SECTIONS) + 1) * testcases
    if not run["passed"] or run["log_lines"] != expected:
        raise SystemExit("%s %s %d: passed=%s, %d log lines, expected %d"
                         % (contestant, mode, testcases, run["passed"],
                            run["log_lines"], expected))
    return run


def ratio(a, b):
    return "%.1fx" % (a / b) if b > 0 else "-"


def report(results, contestants, small, large):
    sections = len(SECTIONS) * (large - small)
    marginal = {(c, m): 1e6 * (results[c, m, large]["seconds"] - results[c, m, small]["seconds"])
                / sections for c in contestants for m in MODES}

    print("Time: seconds per run, and marginal us per section (%d -> %d testcases x %d sections)"
          % (small, large, len(SECTIONS)))
    print("%-10s" % "" + " ".join("%32s" % ("--- %s ---" % m) for m in MODES))
    columns = "%10s %10s %10s" % ("%d tc" % small, "%d tc" % large, "us/sect")
    print("%-10s" % "" + " ".join([columns] * len(MODES)))
    for c in contestants:
        cells = ["%9.2fs %9.2fs %10.1f" % (results[c, m, small]["seconds"],
                                           results[c, m, large]["seconds"], marginal[c, m])
                 for m in MODES]
        print("%-10s" % c + " ".join(cells))

    if "engine" in contestants and "processors" in contestants:
        print()
        print("A pre- and a post-processor on every section add, per section: "
              + ", ".join("%.1f us at %s" % (marginal["processors", m] - marginal["engine", m], m)
                          for m in MODES))

    if "engine" in contestants and len(contestants) > 1:
        print()
        print("%-26s" % "Engine per section, over" + "".join("%10s" % m for m in MODES))
        for other in contestants:
            if other not in ("engine", "processors"):
                print("%-26s" % ("  " + other)
                      + "".join("%10s" % ratio(marginal["engine", m], marginal[other, m])
                                for m in MODES))

    print()
    print("Peak memory: resident over the baseline after imports, INFO mode")
    print("%-10s %10s %10s %12s" % ("", "%d tc" % small, "%d tc" % large, "KB/testcase"))
    slope = {}
    for c in contestants:
        low, high = (results[c, "INFO", n]["memory"] for n in (small, large))
        slope[c] = (high - low) / 1024 / (large - small)
        print("%-10s %8.1fMB %8.1fMB %12.2f" % (c, low / 2**20, high / 2**20, slope[c]))
    if "engine" in contestants and "unittest" in contestants:
        print("Engine per testcase over unittest: %s" % ratio(slope["engine"], slope["unittest"]))


def main():
    if sys.argv[1:2] == ["--child"]:
        contestant, mode, path, testcases, log_path = sys.argv[2:]
        return child(contestant, mode, path, int(testcases), log_path)

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", nargs=2, type=int, default=[1000, 10000],
                        metavar=("SMALL", "LARGE"), help="testcases per run (default 1000 10000)")
    parser.add_argument("--only", default=",".join(DEFAULT_CONTESTANTS),
                        help="comma-separated contestants out of %s (default %%(default)s)"
                        % ", ".join(RUNNERS))
    parser.add_argument("--processors", action="store_true",
                        help="also run the engine with a pre- and a post-processor on every section")
    parser.add_argument("--repeat", type=int, default=1, help="best of N runs (default 1)")
    args = parser.parse_args()
    contestants = [c for c in args.only.split(",") if c]
    if args.processors and "processors" not in contestants:
        contestants.append("processors")
    unknown = set(contestants) - set(RUNNERS)
    small, large = sorted(args.sizes)
    if unknown or not contestants or small == large or small < 1 or args.repeat < 1:
        parser.error("need known contestants (%s), two different sizes >= 1 and --repeat >= 1"
                     % ", ".join(RUNNERS))

    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        jobs = [(c, n) for c in contestants for n in (small, large)]
        # Compiling is not measured; the files are written side by side.
        with concurrent.futures.ProcessPoolExecutor() as pool:
            paths = dict(zip(jobs, pool.map(write, [directory] * len(jobs), *zip(*jobs))))
        results = {}
        for c in contestants:
            for m in MODES:
                for n in (small, large):
                    runs = [measure(c, m, paths[c, n], n, directory) for _ in range(args.repeat)]
                    results[c, m, n] = {key: min(run[key] for run in runs)
                                        for key in ("seconds", "memory")}
                    print("%-8s %-7s %6d testcases: %8.2f s, peak +%.1f MB"
                          % (c, m, n, results[c, m, n]["seconds"],
                             results[c, m, n]["memory"] / 2**20), file=sys.stderr, flush=True)
    report(results, contestants, small, large)


if __name__ == "__main__":
    main()
