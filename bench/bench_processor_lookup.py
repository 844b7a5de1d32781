"""Cost of finding a section's processors, as the handler asks for them.

The handler looks up four kinds, global processors included, for every
section it runs, and most sections declare nothing: that look-up should
cost little more than the call itself.  Prints nanoseconds per look-up for
a testcase section without processors and for one with a declaration on
the method and on its testcase, next to an empty call for scale.

    python3 bench/bench_processor_lookup.py [--number N] [--repeat R]
"""
import argparse
import timeit

from korvel.trelvo.function import TestFunction
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.testcase import Testcase

KINDS = ("context", "pre", "post", "exception")


def check():
    pass


class Plain(Testcase):
    def test_a(self):
        pass


@ProcessorDecorator.exception(check)
class Declaring(Testcase):
    @ProcessorDecorator(pre=[check], exception=[check])
    def test_a(self):
        pass


def section_of(cls):
    testcase = cls()
    return TestFunction(testcase.test_a, parent=testcase)


def best(statement, number, repeat):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    get = ProcessorDecorator.get
    print("empty call           %6.0f ns" % best(lambda: None, args.number, args.repeat))
    for label, cls in (("no processors", Plain), ("declared", Declaring)):
        section = section_of(cls)
        for kind in KINDS:
            cost = best(lambda: get(section, kind, incl_globals=True), args.number, args.repeat)
            print("%-13s %-9s %6.0f ns" % (label, kind, cost))


if __name__ == "__main__":
    main()
