"""A context processor whose enter part returned gets its exit part, told
what leaves, wherever a ctrl+c or a sys.exit() lands on the way to it.

The script (tests/scripts/processors/proc_exit_owed.py) has one testcase per
way a section comes to its exit parts: it returns, it raises a result
signal, it raises an error (the exception phase), a pre-processor skips it
(the exit parts run in the start phase), two context processors (the second
one reported), and a context processor of the testcase itself; each in both
forms.  A profile function counts every call from the item's last
statement on; a clean run tells where each exit part's first line is.  Then
the testcase runs once for every point up to the last exit part's first
line, with KeyboardInterrupt (or SystemExit) raised there, and every exit
part must have been reached before run() returned: told the exception when
the point came first, never GeneratorExit (the collector's, after the fact).
A point inside an exit part's own code is that exit part's to lose.
"""

import gc
import importlib.util
import logging
import sys
from pathlib import Path

import pytest

from interrupt_sweep import release_logging_locks
from korvel import results
from korvel.trelvo import executer, harness

SCRIPT = Path(__file__).parent / "scripts" / "processors" / "proc_exit_owed.py"
WAYS = ["returns", "signals", "raises", "skips", "two", "container"]


class Profile:
    """Counts calls into the script's `at`; raises `exception` at call
    number `raise_at` (never when it is None), then no more."""

    def __init__(self, module, raise_at=None, exception=None):
        self.module, self.raise_at, self.exception = module, raise_at, exception
        self.seen, self.raised, self.inside = 0, False, None

    def __call__(self, frame, event, arg):
        if event != "call" and event != "c_call":
            return
        self.seen += 1
        self.module.at[0] = self.seen
        if self.seen == self.raise_at:
            sys.setprofile(None)
            self.raised = True
            # The exit part whose own code runs here (a c_call's frame is
            # its caller's), by the key it closes over.
            if frame.f_code in self.module.EXIT_CODES:
                self.inside = frame.f_locals["key"]
            raise self.exception


@pytest.fixture(scope="module")
def script():
    spec = importlib.util.spec_from_file_location("proc_exit_owed", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules["proc_exit_owed"] = module
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    for handler in handlers:
        root.removeHandler(handler)
    # The lines go somewhere, as in a user's run: a handler's own calls are
    # points too.
    sink = logging.StreamHandler(open("/dev/null", "w"))
    root.addHandler(sink)
    root.setLevel(logging.INFO)
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        root.removeHandler(sink)
        sink.stream.close()
        root.setLevel(level)
        for handler in handlers:
            root.addHandler(handler)
        sys.modules.pop("proc_exit_owed", None)
        executer.configure()


def run(module, uid, profile):
    module.book.clear()
    module.hooks["profile"] = profile
    try:
        return harness.run(module, uids=harness.Or(uid))
    finally:
        sys.setprofile(None)
        # A point inside logging's own lock handling left a lock held.
        release_logging_locks()


def exit_parts(module):
    """What each exit part owed was told, and when: {key: (told, at) or None}."""
    entered = [key[:-len(" entered")] for key in module.book if key.endswith(" entered")]
    return {key: module.book.get(key) for key in entered}


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("form", ["class", "generator"])
@pytest.mark.parametrize("way", WAYS)
def test_every_point_before_an_exit_part_leaves_it_reached_and_told(script, way, form, exception):
    uid = "tc_%s_%s" % (way, form)
    run(script, uid, Profile(script))  # what a first run imports on first use
    run(script, uid, Profile(script))
    clean = exit_parts(script)
    assert clean and all(told is not None for told in clean.values()), clean
    window = max(at for _, at in clean.values())

    found = []
    enabled = gc.isenabled()
    gc.disable()  # the collector would close a generator left behind
    try:
        for point in range(1, window + 1):
            profile = Profile(script, point, exception)
            result = run(script, uid, profile)
            assert profile.raised, "the run ended before point %d" % point
            if result != results.Aborted:
                found.append((point, "run() returned %s" % result))
            for key, told in exit_parts(script).items():
                reached_before = clean[key][1] < point
                if told is None:
                    if profile.inside != key or reached_before:
                        found.append((point, "%s: exit part never reached" % key))
                elif told[0] is GeneratorExit:
                    found.append((point, "%s: exit part told GeneratorExit" % key))
                elif not reached_before and told[1] >= point and told[0] is not exception:
                    found.append((point, "%s: exit part told %s, not %s" % (key, told[0], exception.__name__)))
    finally:
        if enabled:
            gc.enable()
    assert not found, "%d of %d points unsound:\n%s" % (
        len({point for point, _ in found}), window, "\n".join("point %d: %s" % item for item in found[:30]))
