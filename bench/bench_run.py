"""Throughput and memory of a script run through the engine.

Generates a script with many testcases and sections, runs it through the
run API with logging switched off, and prints sections per second and the
peak of traced memory.  Memory must stay flat as the script grows: the
engine creates each section just before it runs and drops it afterwards.

    python3 bench/bench_run.py [--testcases N] [--tests M] [--repeat R]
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

TEMPLATE_HEAD = """
from korvel.trelvo.commons import CommonSetup, CommonCleanup
from korvel.trelvo.testcase import Testcase
from korvel.trelvo.sections import subsection, setup, test, cleanup

parameters = {"value": 1}

class common_setup(CommonSetup):
    @subsection
    def prepare(self):
        pass
"""

TEMPLATE_TESTCASE = """
class Tc{index}(Testcase):
    @setup
    def prepare(self, value):
        pass
{tests}
    @cleanup
    def tidy(self):
        pass
"""

TEMPLATE_TEST = """
    @test
    def check_{index}(self, value, section):
        assert value == 1
"""


def write_script(directory, testcases, tests):
    body = [TEMPLATE_HEAD]
    test_text = "".join(TEMPLATE_TEST.format(index=i) for i in range(tests))
    for index in range(testcases):
        body.append(TEMPLATE_TESTCASE.format(index=index, tests=test_text))
    path = os.path.join(directory, "bench_script_%d_%d.py" % (testcases, tests))
    with open(path, "w") as handle:
        handle.write("".join(body))
    return path


def run_once(path):
    sys.modules.pop(os.path.splitext(os.path.basename(path))[0], None)
    gc.collect()
    tracemalloc.start()
    started = time.perf_counter()
    result = trelvo.run(path)
    elapsed = time.perf_counter() - started
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return result, elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testcases", type=int, default=200)
    parser.add_argument("--tests", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)

    with tempfile.TemporaryDirectory() as directory:
        for testcases in (args.testcases // 4, args.testcases):
            path = write_script(directory, testcases, args.tests)
            sections = 2 + testcases * (args.tests + 3)
            best = None
            for _ in range(args.repeat):
                result, elapsed, peak = run_once(path)
                best = elapsed if best is None else min(best, elapsed)
            print("%4d testcases x %3d tests: %s, %6d items, %8.0f items/s, peak %6.1f MiB"
                  % (testcases, args.tests, result, sections, sections / best, peak / 2**20))


if __name__ == "__main__":
    main()
