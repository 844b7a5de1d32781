"""Cost of a section item: building it, calling it, and its report context.

Discovery builds one section object per section around a method bound to
the testcase instance and the executer calls it with no arguments; a
container opens each child's report context around that.  Prints
microseconds per section, in one process, for:

- build:            TestSection(testcase.method, parent=testcase)
- build + call:     the same, then section()
- build + context + call: inside the testcase's open report context (no
                    reporter), `with section: section()`; each section is
                    given its own uid, as duplicates are refused
- naming a parameter: build + call of a method that names `host`, found in
                    the testcase's scope
- reading steps:    build + call of a method that names `steps`

    python3 bench/bench_section_item.py [--number N] [--repeat R]
"""
import argparse
import gc
import time

from korvel.trelvo.sections import TestSection
from korvel.trelvo.testcase import Testcase


class Case(Testcase):
    def check(self):
        pass

    def with_host(self, host):
        return host

    def with_steps(self, steps):
        return steps


def per_section(loop, number, repeat):
    best = None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        loop(number)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / number * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    testcase = Case(parameters={"host": "router"})
    check, with_host, with_steps = testcase.check, testcase.with_host, testcase.with_steps

    def build(n):
        for _ in range(n):
            TestSection(check, parent=testcase)

    def build_call(n):
        for _ in range(n):
            TestSection(check, parent=testcase)()

    def build_context_call(n):
        # Uids must differ under an open parent.
        uids = ["check_%d" % i for i in range(n)]
        with testcase:
            for uid in uids:
                section = TestSection(check, uid, parent=testcase)
                with section:
                    section()

    def naming_a_parameter(n):
        for _ in range(n):
            TestSection(with_host, parent=testcase)()

    def reading_steps(n):
        for _ in range(n):
            TestSection(with_steps, parent=testcase)()

    for label, loop in (("build", build), ("build + call", build_call),
                        ("build + context + call", build_context_call),
                        ("naming a parameter", naming_a_parameter),
                        ("reading steps", reading_steps)):
        print("%-24s %6.2f us" % (label, per_section(loop, args.number, args.repeat)))


if __name__ == "__main__":
    main()
