"""Cost of one pre- and one post-processor on a section, in a loop.

The executer builds a processor handler for every section that has
processors, runs its start phase, calls the section and runs its stop
phase; the handler builds one processor item per declared function for
that run.  Prints microseconds per section, in one process, for:

- section alone:       TestSection(...) built and called, no processors
- handler and phases:  the same section with one pre- and one
                       post-processor (functions that take nothing):
                       ProcessorHandler(section), start(), the call, stop()
- added by the pair:   the difference of the two
- building the pair:   ProcessorHandler(section) alone
- one item:            PreProcessor(func=..., index=1, section=section)
- pair, reported:      what the pair adds when both functions are marked
                       `report`, inside the section's report context (no
                       reporter), so the display texts are made
- pair, naming:        what the pair adds when both functions name
                       `section` and a parameter of the testcase

    python3 bench/bench_processors.py [--number N] [--repeat R]
"""
import argparse

from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.processors.handler import ProcessorHandler
from korvel.trelvo.processors.wrappers import PreProcessor
from korvel.trelvo.sections import TestSection

# The same timing loop as the section item's benchmark, beside it in bench/.
from bench_section_item import per_section
from korvel.trelvo.testcase import Testcase


def before():
    pass


def after():
    pass


@ProcessorDecorator.report
def before_reported():
    pass


@ProcessorDecorator.report
def after_reported():
    pass


def before_naming(section, host):
    pass


def after_naming(section, host):
    pass


class Case(Testcase):
    def plain(self):
        pass

    @ProcessorDecorator(pre=[before], post=[after])
    def around(self):
        pass

    @ProcessorDecorator(pre=[before_reported], post=[after_reported])
    def reported(self):
        pass

    @ProcessorDecorator(pre=[before_naming], post=[after_naming])
    def naming(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=50000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    testcase = Case(parameters={"host": "router"})

    def section_alone(n):
        for _ in range(n):
            TestSection(testcase.plain, parent=testcase)()

    def phases(method):
        def loop(n):
            for _ in range(n):
                section = TestSection(method, parent=testcase)
                handler = ProcessorHandler(section)
                handler.start()
                section()
                handler.stop()
        return loop

    def building(n):
        section = TestSection(testcase.around, parent=testcase)
        for _ in range(n):
            ProcessorHandler(section)

    def one_item(n):
        section = TestSection(testcase.around, parent=testcase)
        for _ in range(n):
            PreProcessor(func=before, index=1, section=section)

    def reported(n):
        # Uids must differ under an open parent.
        uids = ["reported_%d" % i for i in range(n)]
        with testcase:
            for uid in uids:
                section = TestSection(testcase.reported, uid, parent=testcase)
                with section:
                    handler = ProcessorHandler(section)
                    handler.start()
                    section()
                    handler.stop()

    alone = per_section(section_alone, args.number, args.repeat)
    pair = per_section(phases(testcase.around), args.number, args.repeat)
    rows = [("section alone", alone), ("handler and phases", pair), ("added by the pair", pair - alone),
            ("building the pair", per_section(building, args.number, args.repeat)),
            ("one item", per_section(one_item, args.number, args.repeat)),
            ("pair, reported", per_section(reported, args.number, args.repeat) - alone),
            ("pair, naming", per_section(phases(testcase.naming), args.number, args.repeat) - alone)]
    for label, value in rows:
        print("%-20s %6.2f us" % (label, value))


if __name__ == "__main__":
    main()
