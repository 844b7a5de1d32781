"""Cost per log record of the pause handler when nothing matches.

The handler sits on the root logger for a whole run and sees every
record, so what a record costs it while no pattern matches is what every
run pays.  This logs records through a logger that reaches only a null
handler, then the same with a pause handler beside it, while a section
runs (a stack of two items) and while none does, and prints the extra
nanoseconds per record.

    python3 bench/bench_pause.py [--records N] [--patterns P] [--repeat R]
"""
import argparse
import logging
import time
import types

from korvel.trelvo import executer
from korvel.trelvo.executer.implementation import ExecuterStack
from korvel.trelvo.utils.pause import PauseOnPhrase


def per_record(logger, records, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for number in range(records):
            logger.info("interface %s counters read", number)
        best = min(best, time.perf_counter() - start)
    return best / records * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--patterns", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    logger = logging.Logger("bench", logging.INFO)
    logger.addHandler(logging.NullHandler())
    base = per_record(logger, args.records, args.repeat)

    patterns = [{"pattern": "link %d went down" % n, "section": "^tc_links"} for n in range(args.patterns - 1)]
    patterns.append({"pattern": "never logged"})
    logger.addHandler(PauseOnPhrase({"patterns": patterns}))
    running = ExecuterStack([types.SimpleNamespace(uid="tc_links"), types.SimpleNamespace(uid="verify_state")])

    vars(executer)["stack"] = running
    with_section = per_record(logger, args.records, args.repeat)
    vars(executer)["stack"] = ExecuterStack()
    without_section = per_record(logger, args.records, args.repeat)
    del vars(executer)["stack"]

    print("record through a null handler:       %7.0f ns" % base)
    print("pause handler, section running:     +%7.0f ns (%d patterns)" % (with_section - base, args.patterns))
    print("pause handler, no section running:  +%7.0f ns" % (without_section - base))


if __name__ == "__main__":
    main()
