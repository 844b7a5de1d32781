"""The engine side by side with two hand-written floors, unittest and pytest.

    python3 bench/compare.py [--sizes 1000 10000]
                             [--only engine,floor,lines,unittest,pytest]
                             [--rounds N] [--processors] [--contexts]

Every contestant runs generated tests of the two sizes, in two logging
modes: INFO (the root logger at INFO with one FileHandler to a temporary
file) and WARNING (root at WARNING, same handler).  Each run is its own
fresh subprocess.  Every log is formatted "%(levelname)s %(name)s:
%(message)s", as the engine's command line formats it: the same record
costs every contestant the same, so the ratios show what each adds to
the lines it writes (a time stamp would add about 6 us per record to
each alike).

A testcase is five sections, or five section-equivalents elsewhere (the
class-wide setup and cleanup count as one each, like the engine's setup
and cleanup sections):

- engine: a Testcase with a setup section, three test sections and a
  cleanup section, run by korvel.trelvo.run(path);
- processors (with --processors): the engine's script with one pre- and
  one post-processor (functions that do nothing) on every section;
- ctx_class, ctx_gen and ctx_gen_section (with --contexts): the engine's
  script with one context processor on every section that does nothing
  before and after it, written as a BaseContextProcessor subclass (an
  `__enter__` and an `__exit__` that pass) and as a generator function
  made a context processor by ProcessorDecorator.context (a bare `yield`),
  once naming no parameter and once naming `section`, as the README's
  own example does;
- floor: a plain class with five methods, each called between the two log
  lines the engine writes for a section ("Starting section %s", "The result
  of section %s is => PASSED"); the class is framed by the engine's two
  testcase lines too, so the floor writes exactly the engine's log;
- lines: the two-line floor: the floor's classes and calls, but only the
  two section lines per section;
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

Rounds: every figure is measured in each of --rounds rounds (default 5).
A round runs every contestant at both sizes in both modes once, and the
two start-up runs, in a freshly shuffled order, so a slow spell of a busy
machine falls on all contestants alike rather than on one.  Each figure
is the median over the rounds, printed with its spread (min-max) beside
it; a figure derived from several runs (a marginal cost, a ratio, a slope)
is worked out within each round and the median taken over those (a ratio
leaves out a round whose denominator is not above zero).

Time is wall time around loading the tests and running them.  The marginal
cost per section is (time at the larger size - time at the smaller) /
(5 x difference in testcases): start-up, imports and fixed costs cancel.
What a pre- and a post-processor add per section is the processors'
marginal cost minus the engine's, and what a context processor adds is
its form's marginal cost minus the engine's.  Each generator form is
compared with the class form round by round: its addition over the class
form's.

Memory is the peak resident set size (ru_maxrss) at the end of the run
minus its value just before loading the tests, after the contestant's own
imports; the table shows the INFO runs.  Resident size is used rather than
tracemalloc because tracemalloc does not see the engine's C++ allocations
and slows the run; reading ru_maxrss costs nothing, so the timed runs
measure it.  It counts pages and starts from the high-water mark of the
imports, so runs of a few testcases may show no growth at all.  KB per
testcase is the slope between the two sizes.

Start-up is the whole process, from exec to exit, as the driver sees it:
`python -c` importing korvel.trelvo and running a script of one testcase
with one test section through korvel.trelvo.run, its log at INFO going to
a file, against `python -m unittest` on a file of one TestCase with one
test, its output going to a file.  It is measured for those of engine and
unittest that run.  Before any run the korvel package's own Python files
are compiled to bytecode, as the standard library's are on installation:
where writing bytecode is switched off (PYTHONDONTWRITEBYTECODE) every
process would otherwise compile them anew, which no installed package pays.

The targets table at the end compares, by the medians: the engine per
section at WARNING with unittest, at INFO with the two-line floor, what the
processors add per section in each mode, what each generator context
processor (naming no parameter, naming `section`) adds over what a class
context processor adds in each mode,
peak memory per testcase with unittest's, and start-up with unittest's.
"""
import argparse
import collections
import compileall
import concurrent.futures
import contextlib
import dataclasses
import importlib.util
import json
import logging
import os
import py_compile
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

# One testcase: (kind, name) of each section, in order.
SECTIONS = (("setup", "prepare"), ("test", "check_1"), ("test", "check_2"),
            ("test", "check_3"), ("cleanup", "tidy"))
# The start-up script's one testcase.
STARTUP_SECTIONS = (("test", "check"),)
MODES = ("INFO", "WARNING")
LOG_FORMAT = "%(levelname)s %(name)s: %(message)s"


@dataclasses.dataclass(frozen=True)
class Layout:
    """How a contestant spells a script: the head, a testcase's class line
    and the text of each kind of section ("{name}" is the section's name).
    A variant of the benchmark, such as a pre- and a post-processor on
    every section (--processors), is a copy with other texts."""

    file: str
    head: str
    testcase: str
    sections: dict


KINDS = ("setup", "test", "cleanup")


def _def(name, decorator="", first="self"):
    head = "    %s\n" % decorator if decorator else ""
    return head + "    def %s(%s):\n        pass\n\n" % (name, first)


def _generator_context(contestant, parameters):
    """The engine with a context processor on every section written as a
    generator function that names `parameters`."""
    return Layout(
        file=contestant + "_{testcases}.py",
        head="from korvel.trelvo.processors.decorator import ProcessorDecorator\n"
             "from korvel.trelvo.sections import cleanup, setup, test\n"
             "from korvel.trelvo.testcase import Testcase\n\n"
             "@ProcessorDecorator.context\n"
             "def entered(%s):\n    yield\n\n"
             "around = ProcessorDecorator(entered)\n" % parameters,
        testcase="\nclass Tc{index}(Testcase):\n",
        sections={kind: _def("{name}", "@around\n    @" + kind) for kind in KINDS})


_PLAIN = dict.fromkeys(KINDS, _def("{name}"))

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
    # The engine with one context processor on every section (--contexts)
    # that does nothing around it, in each of its two forms.
    "ctx_class": Layout(
        file="ctx_class_{testcases}.py",
        head="from korvel.trelvo.processors.bases import BaseContextProcessor\n"
             "from korvel.trelvo.processors.decorator import ProcessorDecorator\n"
             "from korvel.trelvo.sections import cleanup, setup, test\n"
             "from korvel.trelvo.testcase import Testcase\n\n"
             "class Around(BaseContextProcessor):\n"
             "    def __enter__(self):\n        pass\n\n"
             "    def __exit__(self, exc_type, exc_value, exc_traceback):\n        pass\n\n"
             "around = ProcessorDecorator(Around)\n",
        testcase="\nclass Tc{index}(Testcase):\n",
        sections={kind: _def("{name}", "@around\n    @" + kind) for kind in KINDS}),
    "ctx_gen": _generator_context("ctx_gen", ""),
    "ctx_gen_section": _generator_context("ctx_gen_section", "section"),
    "floor": Layout(file="floor_{testcases}.py", head="",
                    testcase="\nclass Tc{index}:\n", sections=_PLAIN),
    "lines": Layout(file="lines_{testcases}.py", head="",
                    testcase="\nclass Tc{index}:\n", sections=_PLAIN),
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


def render(layout, testcases, sections=SECTIONS):
    parts = [layout.head]
    for index in range(testcases):
        parts.append(layout.testcase.format(index=index))
        parts.extend(layout.sections[kind].format(name=name) for kind, name in sections)
    return "".join(parts)


def write(directory, contestant, testcases, sections=SECTIONS, file=None):
    layout = LAYOUTS[contestant]
    path = os.path.join(directory, (file or layout.file).format(testcases=testcases))
    with open(path, "w") as handle:
        handle.write(render(layout, testcases, sections))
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


def _run_lines(path, testcases, output):
    log = logging.getLogger("lines")
    module = _load(path)
    count = 0
    for cls in vars(module).values():
        if not isinstance(cls, type):
            continue
        testcase = cls()
        for _, section in SECTIONS:
            log.info("Starting section %s", section)
            getattr(testcase, section)()
            log.info("The result of section %s is => PASSED", section)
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


RUNNERS = {"engine": _run_engine, "floor": _run_floor, "lines": _run_lines,
           "unittest": _run_unittest, "pytest": _run_pytest, "processors": _run_engine,
           "ctx_class": _run_engine, "ctx_gen": _run_engine, "ctx_gen_section": _run_engine}
# The engine's variants, each measured against the engine itself.
VARIANTS = ("processors", "ctx_class", "ctx_gen", "ctx_gen_section")
CONTEXT_FORMS = {"ctx_class": "as a class", "ctx_gen": "as a generator function",
                 "ctx_gen_section": "as one naming section"}
# The generator forms, each measured against the class form.
GENERATOR_FORMS = {"ctx_gen": "generator", "ctx_gen_section": "generator(section)"}
DEFAULT_CONTESTANTS = ("engine", "floor", "lines", "unittest", "pytest")

# Imported before the memory baseline: they are the contestant, not its tests.
ENGINE_IMPORTS = ("korvel.trelvo.harness", "korvel.trelvo.discovery",
                  "korvel.trelvo.sections", "korvel.trelvo.testcase")
IMPORTS = {"engine": ENGINE_IMPORTS, "processors": ENGINE_IMPORTS, "ctx_class": ENGINE_IMPORTS,
           "ctx_gen": ENGINE_IMPORTS, "ctx_gen_section": ENGINE_IMPORTS,
           "floor": (), "lines": (), "unittest": ("unittest",), "pytest": ("pytest",)}

# The loggers whose lines are counted: the engine's executer and the floors.
COUNTED = tuple(" %s: " % name for name in
                ("korvel.trelvo.executer.implementation", "floor", "lines"))


def _peak_rss():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def _count_lines(log_path):
    with open(log_path) as log:
        return sum(1 for line in log if any(marker in line for marker in COUNTED))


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
    # Counted: the per-item lines (the engine's executer or a floor); the
    # engine's closing results tree and summary come on top.
    json.dump({"passed": passed, "seconds": seconds, "memory": memory,
               "log_lines": _count_lines(log_path)}, sys.stdout)


# --- The driver -------------------------------------------------------------

def _expected_lines(contestant, mode, testcases, sections):
    """Engine and floor write a start and a result line per section and
    testcase, the two-line floor only the section lines, the others none."""
    if mode != "INFO":
        return 0
    if contestant in ("engine", "floor") + VARIANTS:
        return 2 * (len(sections) + 1) * testcases
    if contestant == "lines":
        return 2 * len(sections) * testcases
    return 0


def _remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def measure(contestant, mode, path, testcases, directory):
    log_path = os.path.join(directory, "%s_%s_%d.log" % (contestant, mode, testcases))
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", contestant, mode, path,
         str(testcases), log_path],
        cwd=directory, check=True, stdout=subprocess.PIPE, text=True).stdout
    run = json.loads(out)
    _remove(log_path, log_path + ".out")
    # A run that logged otherwise did not measure what it claims to.  The
    # engine also ends with its results tree and summary, which are part of
    # its cost.
    expected = _expected_lines(contestant, mode, testcases, SECTIONS)
    if not run["passed"] or run["log_lines"] != expected:
        raise SystemExit("%s %s %d: passed=%s, %d log lines, expected %d"
                         % (contestant, mode, testcases, run["passed"],
                            run["log_lines"], expected))
    return run


# The engine's start-up run: argv is the script and the log file.
ENGINE_STARTUP = """\
import logging, sys
import korvel.trelvo
from korvel.results import Passed
handler = logging.FileHandler(sys.argv[2])
handler.setFormatter(logging.Formatter(%r))
logging.getLogger().addHandler(handler)
logging.getLogger().setLevel(logging.INFO)
sys.exit(0 if korvel.trelvo.run(sys.argv[1]) == Passed else 1)
""" % LOG_FORMAT
STARTUP_CONTESTANTS = ("engine", "unittest")


def measure_startup(contestant, path, directory):
    """Seconds from exec to exit of one process running one testcase."""
    output = os.path.join(directory, "startup_%s.out" % contestant)
    log_path = output + ".log"
    if contestant == "engine":
        command = [sys.executable, "-c", ENGINE_STARTUP, path, log_path]
    else:
        command = [sys.executable, "-m", "unittest",
                   os.path.splitext(os.path.basename(path))[0]]
    with open(output, "w") as stream:
        started = time.perf_counter()
        code = subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL,
                              stdout=stream, stderr=stream).returncode
        seconds = time.perf_counter() - started
    with open(output) as stream:
        text = stream.read()
    if contestant == "engine":
        lines = _count_lines(log_path) if os.path.exists(log_path) else 0
        expected = _expected_lines("engine", "INFO", 1, STARTUP_SECTIONS)
        measured = code == 0 and lines == expected
        found = "%d log lines, expected %d, output %r" % (lines, expected, text[-200:])
    else:
        measured = code == 0 and "Ran 1 test" in text
        found = "output %r" % text[-200:]
    _remove(output, log_path)
    if not measured:
        raise SystemExit("%s start-up: exit code %d, %s" % (contestant, code, found))
    return seconds


# --- The report -------------------------------------------------------------

def spread(values, form):
    return "%s\u2013%s" % (form % min(values), form % max(values))


def summary(values, form, unit=""):
    """The median with the spread beside it; "-" when there is nothing."""
    if not values:
        return "-"
    return "%s%s (%s)" % (form % statistics.median(values), unit, spread(values, form))


def ratios(numerators, denominators):
    """Round by round: both figures of a ratio come from the same round."""
    return [a / b for a, b in zip(numerators, denominators) if b > 0]


def report(samples, contestants, startup, small, large, rounds):
    sections = len(SECTIONS) * (large - small)

    def series(c, m, n, key):
        return [run[key] for run in samples[c, m, n]]

    marginal = {(c, m): [1e6 * (hi - lo) / sections
                         for lo, hi in zip(series(c, m, small, "seconds"),
                                           series(c, m, large, "seconds"))]
                for c in contestants for m in MODES}
    slope = {c: [(hi - lo) / 1024 / (large - small)
                 for lo, hi in zip(series(c, "INFO", small, "memory"),
                                   series(c, "INFO", large, "memory"))]
             for c in contestants}
    def added_to_engine(variant):
        return {m: [v - e for v, e in zip(marginal[variant, m], marginal["engine", m])] for m in MODES}

    added = {}
    if "engine" in contestants and "processors" in contestants:
        added = added_to_engine("processors")
    context_added = {}
    if "engine" in contestants:
        context_added = {form: added_to_engine(form) for form in CONTEXT_FORMS if form in contestants}

    print("%d interleaved round%s: each figure is the median over the rounds, "
          "the spread (min\u2013max) beside it" % (rounds, "" if rounds == 1 else "s"))
    print()
    print("Time: seconds per run, and marginal us per section (%d -> %d testcases x %d sections)"
          % (small, large, len(SECTIONS)))
    print("%-18s%24s%24s%24s" % ("", "%d tc" % small, "%d tc" % large, "us/sect"))
    for m in MODES:
        print(m)
        for c in contestants:
            print("  %-16s%24s%24s%24s"
                  % (c, summary(series(c, m, small, "seconds"), "%.2f", "s"),
                     summary(series(c, m, large, "seconds"), "%.2f", "s"),
                     summary(marginal[c, m], "%.1f")))

    if added:
        print()
        print("A pre- and a post-processor on every section add, per section: "
              + ", ".join("%s us at %s" % (summary(added[m], "%.1f"), m) for m in MODES))
    if context_added:
        print()
        print("A context processor on every section adds, per section:")
        for form, by_mode in context_added.items():
            print("  %-24s" % CONTEXT_FORMS[form]
                  + ", ".join("%s us at %s" % (summary(by_mode[m], "%.1f"), m) for m in MODES))

    others = [c for c in contestants if c != "engine" and c not in VARIANTS]
    if "engine" in contestants and others:
        print()
        print("%-26s" % "Engine per section, over" + "".join("%22s" % m for m in MODES))
        for other in others:
            print("  %-24s" % other
                  + "".join("%22s" % summary(ratios(marginal["engine", m], marginal[other, m]), "%.1f", "x")
                            for m in MODES))

    print()
    print("Peak memory: resident over the baseline after imports, INFO mode")
    print("%-18s%24s%24s%24s" % ("", "%d tc" % small, "%d tc" % large, "KB/testcase"))
    for c in contestants:
        low, high = ([value / 2**20 for value in series(c, "INFO", n, "memory")]
                     for n in (small, large))
        print("  %-16s%24s%24s%24s"
              % (c, summary(low, "%.1f", "MB"), summary(high, "%.1f", "MB"), summary(slope[c], "%.2f")))
    if "engine" in contestants and "unittest" in contestants:
        print("Engine per testcase over unittest: %s"
              % summary(ratios(slope["engine"], slope["unittest"]), "%.1f", "x"))

    if startup:
        print()
        print("Start-up: one testcase, the whole process from exec to exit, output to a file")
        for c in startup:
            print("  %-16s%24s" % (c, summary([1e3 * s for s in samples["startup", c]], "%.0f", " ms")))
        if len(startup) == 2:
            print("Engine over unittest: %s"
                  % summary(ratios(samples["startup", "engine"], samples["startup", "unittest"]),
                            "%.2f", "x"))

    # (what, the figures of each round, their form and unit, the target)
    targets = []
    if "engine" in contestants and "unittest" in contestants:
        targets.append(("per section at WARNING, engine / unittest",
                        ratios(marginal["engine", "WARNING"], marginal["unittest", "WARNING"]),
                        "%.2f", "x", 1.0))
    if "engine" in contestants and "lines" in contestants:
        targets.append(("per section at INFO, engine / two-line floor",
                        ratios(marginal["engine", "INFO"], marginal["lines", "INFO"]),
                        "%.2f", "x", 3.0))
    for m in MODES if added else ():
        targets.append(("a pre- and a post-processor add per section, %s" % m,
                        added[m], "%.1f", " us", 15.0))
    for form in GENERATOR_FORMS if "ctx_class" in context_added else ():
        for m in MODES if form in context_added else ():
            targets.append(("context processor added, %s / class, %s" % (GENERATOR_FORMS[form], m),
                            ratios(context_added[form][m], context_added["ctx_class"][m]),
                            "%.2f", "x", 1.2))
    if "engine" in contestants and "unittest" in contestants:
        targets.append(("peak memory per testcase at INFO, engine / unittest",
                        ratios(slope["engine"], slope["unittest"]), "%.2f", "x", 1.5))
    if len(startup) == 2:
        targets.append(("start-up, engine / unittest",
                        ratios(samples["startup", "engine"], samples["startup", "unittest"]),
                        "%.2f", "x", 1.0))
    if targets:
        print()
        print("Targets, met when the median is at most the target")
        print("  %-62s%10s%16s%12s" % ("", "median", "min\u2013max", "target"))
        for what, values, form, unit, target in targets:
            if not values:
                print("  %-62s%10s" % (what, "-"))
                continue
            middle = statistics.median(values)
            print("  %-62s%10s%16s%12s  %s"
                  % (what, form % middle + unit, spread(values, form),
                     "<= " + form % target + unit, "\u2714" if middle <= target else "\u2718"))


def compile_package(name):
    """Compiles the Python files of an installed package to bytecode."""
    spec = importlib.util.find_spec(name)
    for location in (spec.submodule_search_locations or ()) if spec else ():
        compileall.compile_dir(location, quiet=1)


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
    parser.add_argument("--contexts", action="store_true",
                        help="also run the engine with a context processor on every section, as a class "
                             "and as a generator function")
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds; figures are medians over them (default 5)")
    args = parser.parse_args()
    contestants = [c for c in args.only.split(",") if c]
    if args.processors and "processors" not in contestants:
        contestants.append("processors")
    for form in CONTEXT_FORMS if args.contexts else ():
        if form not in contestants:
            contestants.append(form)
    unknown = set(contestants) - set(RUNNERS)
    small, large = sorted(args.sizes)
    if unknown or not contestants or small == large or small < 1 or args.rounds < 1:
        parser.error("need known contestants (%s), two different sizes >= 1 and --rounds >= 1"
                     % ", ".join(RUNNERS))
    startup = [c for c in STARTUP_CONTESTANTS if c in contestants]
    if startup or {"engine", *VARIANTS} & set(contestants):
        compile_package("korvel")

    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        files = [(c, n) for c in contestants for n in (small, large)]
        # Compiling is not measured; the files are written side by side.
        with concurrent.futures.ProcessPoolExecutor() as pool:
            paths = dict(zip(files, pool.map(write, [directory] * len(files), *zip(*files))))
        for c in startup:
            paths[c, "startup"] = write(directory, c, 1, STARTUP_SECTIONS,
                                        file="%s_startup.py" % c)

        jobs = [(c, m, n) for c in contestants for m in MODES for n in (small, large)]
        jobs += [("startup", c) for c in startup]
        samples = collections.defaultdict(list)
        shuffle = random.Random()
        for number in range(1, args.rounds + 1):
            shuffle.shuffle(jobs)
            for job in jobs:
                if job[0] == "startup":
                    seconds = measure_startup(job[1], paths[job[1], "startup"], directory)
                    samples[job].append(seconds)
                    print("round %d  %-15s start-up           %8.3f s"
                          % (number, job[1], seconds), file=sys.stderr, flush=True)
                    continue
                c, m, n = job
                run = measure(c, m, paths[c, n], n, directory)
                samples[job].append(run)
                print("round %d  %-15s %-7s %6d tc %8.2f s, peak +%.1f MB"
                      % (number, c, m, n, run["seconds"], run["memory"] / 2**20),
                      file=sys.stderr, flush=True)
    report(samples, contestants, startup, small, large, args.rounds)


if __name__ == "__main__":
    main()
