"""Cost of the standalone reporter per reported item.

Generates a script of N testcases with M sections each, runs it with
`korvel.trelvo.run(path, reporter=...)` with logging at WARNING, once with
a standalone reporter (what the run API builds by default) and once with a
root that reports nothing, and prints the time that reporting adds per item
and the memory its entries keep until the summary.  Then times the results
tree and summary at the end of the run, logged at INFO into a string.

    python3 bench/bench_reporter.py [--testcases N] [--sections M] [--repeat R]
"""
import argparse
import gc
import io
import logging
import os
import sys
import tempfile
import time
import tracemalloc

import korvel.trelvo as trelvo
from korvel.trelvo.reporter.base import BaseRootReporter
from korvel.trelvo.reporter.default import StandaloneReporter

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

        root = StandaloneReporter()
        sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
        trelvo.run(path, reporter=root)
        logger = logging.getLogger("korvel.trelvo.reporter.default")
        handler = logging.StreamHandler(io.StringIO())
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False
        started = time.perf_counter()
        root.log_summary()
        elapsed = time.perf_counter() - started
        print("  results tree and summary: %.1f ms (%.2f us per item), %d characters"
              % (elapsed * 1e3, elapsed / items * 1e6, len(handler.stream.getvalue())))


if __name__ == "__main__":
    main()
