"""Context processors whose exit parts are owed, one testcase per way a
section comes to its exit parts, in both forms (a class, a generator).

Every exit part records, as its first statement and with no call, what it
was told and the count of calls the test's profile function had seen by
then (`at`); `book` holds what each processor's enter and exit parts
recorded.  The point where the profile function starts counting is set in
the item's own code: the section's last statement, or the pre-processor
that skips it.
"""
import sys

from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import test
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.testcase import Testcase

book = {}
at = [0]
hooks = {"profile": None}
# The code of every exit part: what runs there is the user's own.
EXIT_CODES = set()


def lease_class(key):
    class Lease(BaseContextProcessor):
        def __enter__(self):
            book[key + " entered"] = True

        def __exit__(self, *exc):
            book[key] = (exc[0], at[0])

    EXIT_CODES.add(Lease.__exit__.__code__)
    return Lease


def lease_generator(key):
    def lease(section):
        book[key + " entered"] = True
        try:
            yield
        except BaseException as error:
            book[key] = (error.__class__, at[0])
            raise
        else:
            book[key] = (None, at[0])

    EXIT_CODES.add(lease.__code__)
    return processors.context(lease)


def skip_it(section):
    sys.setprofile(hooks["profile"])
    return False


def build(form):
    """The testcases of one form: `tc_<way>_<form>`."""
    lease = lease_class if form == "class" else lease_generator

    class returns(Testcase):
        uid = "tc_returns_" + form

        @processors(lease(uid))
        @test
        def body(self):
            sys.setprofile(hooks["profile"])

    class signals(Testcase):
        uid = "tc_signals_" + form

        @processors(lease(uid))
        @test
        def body(self):
            sys.setprofile(hooks["profile"])
            raise TrelvoFailedSignal("link down")

    class raises(Testcase):
        uid = "tc_raises_" + form

        @processors(lease(uid))
        @test
        def body(self):
            sys.setprofile(hooks["profile"])
            raise ValueError("no link")

    class skips(Testcase):
        uid = "tc_skips_" + form

        @processors(lease(uid), pre=[skip_it])
        @test
        def body(self):
            pass

    class two(Testcase):
        uid = "tc_two_" + form

        @processors(lease(uid + " first"), processors.report(lease(uid + " second")))
        @test
        def body(self):
            sys.setprofile(hooks["profile"])

    @processors(lease("tc_container_" + form))
    class container(Testcase):
        uid = "tc_container_" + form

        @test
        def body(self):
            sys.setprofile(hooks["profile"])

    return [returns, signals, raises, skips, two, container]


for _form in ("class", "generator"):
    for _testcase in build(_form):
        globals()[_testcase.uid] = _testcase
del _form, _testcase
