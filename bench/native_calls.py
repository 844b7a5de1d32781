"""What calling a method of the compiled modules costs, beside a `def`.

    python3 bench/native_calls.py [--number N]

Every method of the engine's classes is a function object written in C++;
the goal is that calling one costs no more than calling the same method
written in Python.  Each pair below does the same work both ways; the
figures are nanoseconds per call, best of five.
"""
import argparse
import timeit

from korvel.trelvo.processors.handler import ProcessorHandler
from korvel.trelvo.processors.store import ProcessorStore
from korvel.trelvo.executer.implementation import Executer


class PythonExecuter:
    def __init__(self):
        self.goto = []

    def goner(self, section):
        if not self.goto:
            return False
        raise AssertionError("no goto here")


class PythonHandler:
    """The start phase of a section without processors, written in Python."""

    def __init__(self):
        self.ctx_processors = []
        self.pre_processors = []

    def start(self):
        self.final_result = None
        if self.ctx_processors or self.pre_processors:
            raise AssertionError("no processors here")
        return self.final_result


class PythonStore:
    def __init__(self):
        self.pre = []

    def get(self, name, default=None):
        return getattr(self, name, default)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--number", type=int, default=1_000_000, metavar="N",
                        help="calls per timing, best of five timings (default 1000000)")
    number = parser.parse_args().number
    scope = {
        "native_executer": Executer(), "python_executer": PythonExecuter(),
        "native_handler": ProcessorHandler(None), "python_handler": PythonHandler(),
        "native_store": ProcessorStore(), "python_store": PythonStore(),
    }
    pairs = [
        ("method, one argument", "python_executer.goner(None)", "native_executer.goner(None)"),
        ("method, no arguments", "python_handler.start()", "native_handler.start()"),
        ("method, two arguments", "python_store.get('pre', None)", "native_store.get('pre', None)"),
    ]
    print("%-24s %10s %10s" % ("", "def", "native"))
    for label, python_call, native_call in pairs:
        timings = [min(timeit.repeat(stmt, globals=scope, number=number, repeat=5)) / number * 1e9
                   for stmt in (python_call, native_call)]
        print("%-24s %8.1fns %8.1fns" % (label, *timings))


if __name__ == "__main__":
    main()
