"""Cost of the standalone reporter per reported item.

Generates a script of N testcases with M sections each, runs it with
`korvel.trelvo.run(path, reporter=...)` with logging at WARNING, once with
a standalone reporter (what the run API builds by default) and once with a
root that reports nothing, and prints the time that reporting adds per item
and the memory its entries keep until the summary.

Then the reporters alone: `child`, `start` and `stop` called in a loop the
way an item's report context calls them, for a testcase and for a section
of it, on stand-in items that cost nothing to read.

Last, the results tree and summary at the end of the run, logged at INFO
through a file handler with a time-stamped format: their time, and their
peak of traced memory over what the run keeps (the tree's nodes and rows,
its text, and the copies that the handler makes of that text to write it).

    python3 bench/bench_reporter.py [--testcases N] [--sections M] [--repeat R]
"""
import argparse
import gc
import logging
import os
import sys
import tempfile
import time
import tracemalloc

import korvel.trelvo as trelvo
from korvel.results import Passed
from korvel.trelvo.base import Uid
from korvel.trelvo.reporter.base import BaseRootReporter, BaseSectionReporter
from korvel.trelvo.reporter.default import StandaloneReporter
from korvel.trelvo.testcase import Testcase

HEAD = """
from korvel.trelvo.commons import CommonSetup, CommonCleanup
from korvel.trelvo.testcase import Testcase
from korvel.trelvo.sections import subsection, setup, test, cleanup


class common_setup(CommonSetup):
    @subsection
    def prepare(self):
        pass
"""

TESTCASE = """
class Tc{index}(Testcase):
    @setup
    def prepare(self):
        pass
{tests}
    @cleanup
    def tidy(self):
        pass
"""

TEST = """
    @test
    def check_{index}(self):
        pass
"""


def write_script(directory, testcases, sections):
    tests = "".join(TEST.format(index=i) for i in range(sections - 2))
    body = [HEAD] + [TESTCASE.format(index=i, tests=tests) for i in range(testcases)]
    path = os.path.join(directory, "bench_reporter_%d_%d.py" % (testcases, sections))
    with open(path, "w") as handle:
        handle.write("".join(body))
    return path


def run_once(path, reporter):
    sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
    gc.collect()
    started = time.perf_counter()
    trelvo.run(path, reporter=reporter)
    return time.perf_counter() - started


def best(path, make_reporter, repeat):
    return min(run_once(path, make_reporter()) for _ in range(repeat))


def retained(path, root):
    """Traced memory that a run leaves behind while `root` is kept."""
    sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    trelvo.run(path, reporter=root)
    sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return after - before


class Section:
    """An item as the reporters read it: a uid and a result."""

    __slots__ = ("uid", "result")

    def __init__(self, uid):
        self.uid = Uid(uid, uid)
        self.result = Passed


class LoopTestcase(Testcase):
    # Instances are made without the constructor: the reporters only test
    # the kind and read these two.
    uid = Uid("LoopTestcase", "LoopTestcase")
    result = Passed


class IdleReporter(BaseSectionReporter):
    """Does nothing: what is left of the loop below is the driving itself."""

    __slots__ = ()

    def child(self, section):
        return IdleReporter(section, parent=self)

    def start(self):
        pass

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        pass


class IdleRoot(BaseRootReporter):
    def child(self, section):
        return IdleReporter(section, parent=self)


def opened(parent_reporter, item):
    """What the report context does when an item's context opens."""
    reporter = None
    if getattr(type(parent_reporter), "child", None) is not None:
        reporter = parent_reporter.child(item)
    if reporter is not None:
        reporter.start()
    return reporter


def loop(testcases, sections, root_class=StandaloneReporter):
    root = root_class()
    script = opened(root, "the script")
    testcase = LoopTestcase.__new__(LoopTestcase)
    items = [Section("section_%d" % index) for index in range(sections)]
    started = time.perf_counter()
    for _ in range(testcases):
        testcase_reporter = opened(script, testcase)
        for item in items:
            opened(testcase_reporter, item).stop(None, None, None)
        testcase_reporter.stop(None, None, None)
    return time.perf_counter() - started


def reporters_alone(testcases, sections, repeat):
    """Per item, in us: (a testcase with its sections, a testcase alone, a
    section alone, the same loop with reporters that do nothing)."""
    whole = min(loop(testcases, sections) for _ in range(repeat))
    bare = min(loop(testcases, 0) for _ in range(repeat))
    idle = min(loop(testcases, sections, IdleRoot) for _ in range(repeat))
    items = testcases * (sections + 1)
    per_section = (whole - bare) / (testcases * sections)
    return whole / items * 1e6, bare / testcases * 1e6, per_section * 1e6, idle / items * 1e6


def summary_cost(root, items):
    """Time and traced peak of log_summary, logged through a file handler."""
    logger = logging.getLogger("korvel.trelvo.reporter.default")
    with tempfile.TemporaryDirectory() as directory:
        handler = logging.FileHandler(os.path.join(directory, "summary.log"))
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False
        try:
            started = time.perf_counter()
            root.log_summary()
            elapsed = time.perf_counter() - started
            size = os.path.getsize(handler.baseFilename)
            gc.collect()
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
            root.log_summary()
            peak = tracemalloc.get_traced_memory()[1] - before
            tracemalloc.stop()
        finally:
            logger.removeHandler(handler)
            handler.close()
            logger.propagate = True
            logger.setLevel(logging.NOTSET)
    print("  results tree and summary: %.1f ms (%.2f us per item), peak +%.0f bytes per item, "
          "%d bytes logged" % (elapsed * 1e3, elapsed / items * 1e6, peak / items, size))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testcases", type=int, default=1000)
    parser.add_argument("--sections", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    logging.getLogger().setLevel(logging.WARNING)

    with tempfile.TemporaryDirectory() as directory:
        path = write_script(directory, args.testcases, args.sections)
        items = args.testcases * (args.sections + 1) + 2 + 2
        for _ in range(2):  # warm up
            run_once(path, None)
        with_time = best(path, StandaloneReporter, args.repeat)
        without_time = best(path, BaseRootReporter, args.repeat)
        kept_with = retained(path, StandaloneReporter())
        kept_without = retained(path, BaseRootReporter())
        print("%d testcases x %d sections, %d reported items, logging at WARNING"
              % (args.testcases, args.sections, items))
        print("  without reporter: %7.1f ms" % (without_time * 1e3))
        print("  with reporter:    %7.1f ms" % (with_time * 1e3))
        print("  per item: %+.2f us; kept until the summary: %.0f bytes"
              % ((with_time - without_time) / items * 1e6, (kept_with - kept_without) / items))

        whole, testcase, section, idle = reporters_alone(args.testcases, args.sections, args.repeat)
        print("  reporters alone: %.2f us per item (a testcase %.2f us, a section %.2f us); "
              "%.2f us with reporters that do nothing" % (whole, testcase, section, idle))

        root = StandaloneReporter()
        sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
        trelvo.run(path, reporter=root)
        summary_cost(root, items)


if __name__ == "__main__":
    main()
