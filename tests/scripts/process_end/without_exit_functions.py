"""Ends with status 3 in a way where the engine could not learn of the exit
from an exit function of its own, or where the interpreter ends a thread
below the engine's code.  The sound process ends with status 3, without a
signal and without hanging.

Run as a program by tests/test_process_end.py:

    python -u without_exit_functions.py MODE SCRIPT [FIRST]

MODE is one of
  run_first      the program runs the exit functions itself after a run of
                 FIRST, then exits while a run of SCRIPT on a daemon thread
                 is inside its section;
  imported_late  a daemon thread first imports the engine, and runs SCRIPT,
                 while the interpreter runs the exit functions at exit;
  frameless      after a run of SCRIPT, the program runs the exit functions
                 on a thread of its own that has no Python frame, then exits;
  del_in_result  a run of SCRIPT on a daemon thread drops what its section
                 returned, whose `__del__` is working when the program exits.
SCRIPT's section (or the `__del__` of what it returns) calls
`__main__.inside.set()` once the program may exit, and works on from there,
except in `frameless`.  Every wait is bounded, by a time that only a hang
reaches: a program that waited in vain exits with a status other than 3.
"""

import atexit
import logging
import os
import sys
import threading

LIMIT = 120
MODE, SCRIPT, FIRST = (sys.argv[1:] + [None])[:3]
inside = threading.Event()
exiting = threading.Event()


def run_on_a_daemon_thread():
    from korvel.trelvo import harness

    threading.Thread(target=harness.run, args=(SCRIPT,), daemon=True).start()


def run_first():
    from korvel.trelvo import harness

    harness.run(FIRST)
    atexit._run_exitfuncs()
    run_on_a_daemon_thread()
    if not inside.wait(LIMIT):
        sys.exit("the run never reached its section")


def imported_late():
    def at_exit():
        exiting.set()
        if not inside.wait(LIMIT):
            # The process is already exiting with status 3: a run that never
            # reached its section must not pass for one that did.
            print("the late run never reached its section", file=sys.stderr, flush=True)
            os._exit(4)

    def late():
        exiting.wait(LIMIT)
        from korvel.trelvo import harness

        harness.run(SCRIPT)

    # Registered first, so run last: the engine is first imported while the
    # interpreter runs the exit functions, and its own would come too late.
    atexit.register(at_exit)
    threading.Thread(target=late, daemon=True).start()


def frameless():
    import _thread

    from korvel.trelvo import harness

    ran = threading.Event()
    # Registered before the engine is imported, so run after its own.
    atexit.register(ran.set)
    harness.run(SCRIPT)
    _thread.start_new_thread(atexit._run_exitfuncs, ())
    if not ran.wait(LIMIT):
        sys.exit("the exit functions never ran")


def del_in_result():
    run_on_a_daemon_thread()
    if not inside.wait(LIMIT):
        sys.exit("the result's __del__ never ran")


if __name__ == "__main__":
    logging.getLogger().addHandler(logging.NullHandler())
    {"run_first": run_first, "imported_late": imported_late, "frameless": frameless,
     "del_in_result": del_in_result}[MODE]()
    sys.exit(3)
