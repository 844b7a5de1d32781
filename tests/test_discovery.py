"""Discovery: finding, checking, ordering and lazily creating the children of
a script and of each container, mostly through runs of the real engine."""

import inspect
import json
import logging
import random
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import korvel.trelvo
from korvel.results import Errored, Passed
from korvel.trelvo import base, discovery, executer, harness, runtime
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.exceptions import InvalidContextError, MultiSectionError
from korvel.trelvo.loop import loop
from korvel.trelvo.sections import cleanup, setup, subsection
from korvel.trelvo.sections import test as mark_test
from korvel.trelvo.sections import TestSection as TSection
from korvel.trelvo.testcase import Testcase as Case

SCRIPTS = Path(__file__).parent / "scripts" / "discovery"
FULL = SCRIPTS / "disc_full.py"


@pytest.fixture
def write_script(tmp_path, monkeypatch):
    """Writes a script (and helper modules) into a fresh directory."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    written = []

    def write(name, text):
        path = tmp_path / (name + ".py")
        path.write_text("from korvel.trelvo.commons import CommonSetup, CommonCleanup\n"
                        "from korvel.trelvo.testcase import Testcase\n"
                        "from korvel.trelvo.sections import subsection, setup, test, cleanup\n"
                        + textwrap.dedent(text))
        written.append(name)
        return path

    yield write
    for name in written:
        sys.modules.pop(name, None)


@pytest.fixture
def full_script():
    yield FULL
    sys.modules.pop(FULL.stem, None)


def run(path, **kwargs):
    """Runs a script through the engine; returns the script and its reporter's events."""
    executer.configure()
    reporter = harness.RecordingReporter()
    script = harness.TestScript(path, reporter=reporter, **kwargs)
    script.run()
    return script, reporter.events


def stopped(events, depth=1):
    """{uid path: result} of the items at a depth, in the order they stopped."""
    return {path: result for kind, path, result in events if kind == "stop" and len(path) == depth}


# ---------------------------------------------------------------------------
# A whole script


def sections_of(events, container):
    return [event for event in events if event[1].startswith(container + "/")]


SETUP_EVENTS = [
    ("create", "Setup"), ("run", "Setup"),
    ("create", "Setup/connect"), ("run", "Setup/connect"),
    ("create", "Setup/configure"), ("run", "Setup/configure"),
]
ZETA_EVENTS = [
    ("create", "TcZeta"), ("run", "TcZeta"),
    ("create", "TcZeta/prepare"), ("run", "TcZeta/prepare"),
    ("create", "TcZeta/test_b"), ("run", "TcZeta/test_b"),
    ("create", "TcZeta/test_a_1"), ("run", "TcZeta/test_a_1", 1),
    ("create", "TcZeta/test_a_2"), ("run", "TcZeta/test_a_2", 2),
    ("create", "TcZeta/test_a_3"), ("run", "TcZeta/test_a_3", 3),
    ("create", "TcZeta/tidy"), ("run", "TcZeta/tidy"),
]
ALPHA_EVENTS = [
    ("create", "TcAlpha"), ("run", "TcAlpha"),
    ("create", "TcAlpha/prepare"), ("run", "TcAlpha/prepare"),
    ("create", "TcAlpha/test_b_1"), ("run", "TcAlpha/test_b_1", "x"),
    ("create", "TcAlpha/test_b_2"), ("run", "TcAlpha/test_b_2", "y"),
    ("create", "TcAlpha/test_b_3"), ("run", "TcAlpha/test_b_3", "z"),
    ("create", "TcAlpha/test_a"), ("run", "TcAlpha/test_a"),
    ("create", "TcAlpha/tidy"), ("run", "TcAlpha/tidy"),
]
TEARDOWN_EVENTS = [
    ("create", "Teardown"), ("run", "Teardown"),
    ("create", "Teardown/disconnect"), ("run", "Teardown/disconnect"),
]


class TestWholeScript:
    def test_source_order_with_each_child_created_after_the_previous_one_ran(self, full_script):
        script, events = run(full_script)

        module = script.module
        assert module.EVENTS == SETUP_EVENTS + ZETA_EVENTS + ALPHA_EVENTS + TEARDOWN_EVENTS
        # No section was still alive when the next one was created.
        assert module.LEFTOVERS == []
        assert script.result == Passed
        assert list(stopped(events)) == [("Setup",), ("TcZeta",), ("TcAlpha",), ("Teardown",)]

    @pytest.mark.parametrize("seed", [0, 1])
    def test_a_seeded_run_shuffles_testcases_only(self, full_script, seed):
        # One key per testcase, drawn in the order of the member names.
        keys = random.Random(seed)
        by_name = {"TcAlpha": keys.random(), "TcZeta": keys.random()}
        expected = sorted(by_name, key=by_name.get)

        script, _ = run(full_script, random=seed)

        blocks = {"TcZeta": ZETA_EVENTS, "TcAlpha": ALPHA_EVENTS}
        assert script.module.EVENTS == SETUP_EVENTS + blocks[expected[0]] + blocks[expected[1]] + TEARDOWN_EVENTS

    def test_the_script_discoverer_hands_out_the_three_kinds_in_order(self, full_script):
        script = harness.TestScript(full_script)
        module = script.module

        kinds = [type(child) for child in runtime.discoverer.script(script)]

        assert kinds == [module.Setup, module.TcZeta, module.TcAlpha, module.Teardown]
        # Building them ran nothing.
        assert [event for event in module.EVENTS if event[0] == "run"] == []

    def test_start_lines_use_the_text_forms(self, full_script, caplog):
        caplog.set_level(logging.INFO)

        run(full_script)

        starts = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Starting ")]
        assert starts[:3] == ["Starting common setup", "Starting subsection connect", "Starting subsection configure"]
        assert starts[3:6] == ["Starting testcase TcZeta", "Starting section prepare", "Starting section test_b"]
        assert "Starting section test_a_2" in starts
        assert starts[-2:] == ["Starting common cleanup", "Starting subsection disconnect"]


# ---------------------------------------------------------------------------
# Parameters reaching a section


def test_parameters_reach_a_section_by_name_nearest_scope_first(write_script):
    path = write_script("disc_params", """
        import weakref
        from korvel.trelvo.loop import loop

        parameters = {"a": "script", "b": "script", "c": "script", "section": "shadow"}
        SEEN = []

        @loop(b=["container"], c=["container"])
        class Tc(Testcase):
            @test
            def check(self, a, b, c, section, steps, unknown="default"):
                SEEN.append((a, b, c, unknown, isinstance(section, weakref.ProxyTypes), str(section),
                             section.uid.full, steps == section.steps, isinstance(steps, weakref.ProxyTypes)))

            check.parameters = {"c": "section"}
        """)

    script, _ = run(path)

    assert script.module.SEEN == [
        ("script", "container", "section", "default", True, "section check", "Tc_1/check", True, True)]


def test_a_testcase_class_with_its_own_parameters_and_uid_runs_as_any_other(write_script):
    path = write_script("disc_class_attributes", """
        parameters = {"host": "script"}
        SEEN = []

        class Tc(Testcase):
            uid = "named_by_class"
            parameters = {"host": "class", "only_class": "class"}

            @setup
            def prepare(self):
                SEEN.append(("prepare", self.uid.full))

            @test
            def check(self, host, only_class="absent"):
                SEEN.append((host, only_class))
        """)

    script, events = run(path)

    assert script.module.SEEN == [("prepare", "named_by_class"), ("script", "absent")]
    assert script.module.Tc.parameters == {"host": "class", "only_class": "class"}
    assert stopped(events, depth=2) == {
        ("named_by_class", "prepare"): Passed, ("named_by_class", "check"): Passed}


def test_sections_get_what_they_name_and_nothing_when_they_name_nothing(write_script, caplog):
    path = write_script("disc_named", """
        import functools
        import types

        parameters = {"host": "router"}
        SEEN = []

        def traced(method):
            @functools.wraps(method)
            def wrapper(*args, **kwargs):
                SEEN.append(("traced", sorted(kwargs)))
                return method(*args, **kwargs)
            return wrapper

        class Tc(Testcase):
            @test
            def names_nothing(self):
                SEEN.append(("names_nothing",))

            @test
            @traced
            def wrapped(self, host):
                SEEN.append(("wrapped", host))

            @test
            def with_steps(self, steps):
                steps.details.append(types.SimpleNamespace(index=1, name="ping", result=steps.result))
        """)
    caplog.set_level(logging.INFO, logger="korvel.trelvo.steps")

    script, events = run(path)

    assert script.module.SEEN == [("names_nothing",), ("traced", ["host"]), ("wrapped", "router")]
    assert [r.getMessage() for r in caplog.records if r.name == "korvel.trelvo.steps"] == ["Step 1: ping => PASSED"]
    assert set(stopped(events, depth=2).values()) == {Passed}


# ---------------------------------------------------------------------------
# Structure errors


class TestScriptLevelErrors:
    @pytest.mark.parametrize(
        "body, error, message",
        [
            ("""
             class Beta(CommonSetup):
                 pass

             class Alpha(CommonSetup):
                 pass
             """, MultiSectionError,
             "CommonSetup section is unique to each testscript. Caught duplicate definitions: "
             "<class '{stem}.Alpha'>, <class '{stem}.Beta'> (File \"{path}\", line 8; File \"{path}\", line 5). "
             "Keep one CommonSetup class and move the subsections of the other into it"),
            ("""
             class Zulu(CommonCleanup):
                 pass

             class Yankee(CommonCleanup):
                 pass
             """, MultiSectionError,
             "CommonCleanup section is unique to each testscript. Caught duplicate definitions: "
             "<class '{stem}.Yankee'>, <class '{stem}.Zulu'> (File \"{path}\", line 8; File \"{path}\", line 5). "
             "Keep one CommonCleanup class and move the subsections of the other into it"),
            ("""
             class Tc(Testcase):
                 pass

             @test
             def stray(self):
                 pass
             """, InvalidContextError,
             "Test script can only contain Common sections and Testcases. \nCaught {stray} in Test Script {stem}"),
            ("""
             from disc_helper import stray
             """, InvalidContextError,
             "Test script can only contain Common sections and Testcases. \nCaught {stray} in Test Script {stem}"),
        ],
        ids=["second-common-setup", "second-common-cleanup", "section-function", "imported-section-function"],
    )
    def test_the_error_reaches_the_harness_before_anything_runs(self, write_script, body, error, message):
        write_script("disc_helper", """
            @subsection
            def stray(self):
                pass
            """)
        stem = "disc_script_error"
        path = write_script(stem, body)
        executer.configure()
        reporter = harness.RecordingReporter()
        script = harness.TestScript(path, reporter=reporter)

        with pytest.raises(error) as caught:
            script.run()

        assert str(caught.value) == message.format(stem=stem, stray=getattr(script.module, "stray", None), path=path)
        assert reporter.events == [("start", (), None), ("stop", (), Passed)]

    def test_run_lets_it_out_too(self, write_script):
        path = write_script("disc_run_error", """
            class One(CommonSetup):
                pass

            class Two(CommonSetup):
                pass
            """)

        with pytest.raises(MultiSectionError):
            harness.run(path, reporter=harness.RecordingReporter())


@pytest.mark.parametrize("how", ["its name", "its metaclass", "a changed uid attribute"])
def test_a_testcase_that_takes_the_common_setups_uid_is_refused_however_its_class_gives_it(write_script, monkeypatch,
                                                                                          how):
    # Most testcase classes have no uid of their own and are named by their
    # class: that is told without reading the uid, which the others need.
    if how == "a changed uid attribute":
        read = base._UidAttribute.__get__

        def reading(self, item, owner=None):
            if item is None and owner.__name__ == "Other":
                return "links"
            return read(self, item, owner)
        monkeypatch.setattr(base._UidAttribute, "__get__", reading)
    path = write_script("disc_common_uid", """
        class Common(CommonSetup):
            uid = "links"

        class Giving(type(Testcase)):
            uid = property(lambda cls: "links" if cls.__name__ == "Other" else None)

        class %s(Testcase%s):
            pass
        """ % (("links", "") if how == "its name" else
               ("Other", ", metaclass=Giving" if how == "its metaclass" else "")))

    with pytest.raises(korvel.trelvo.exceptions.ScriptValueError, match="has the uid 'links', which the common setup"):
        run(path)


def test_container_errors_end_that_container_errored_and_the_run_goes_on(write_script):
    path = write_script("disc_container_errors", """
        RAN = []

        class TcDuplicateSetup(Testcase):
            @setup
            def beta(self):
                RAN.append("beta")

            @setup
            def alpha(self):
                RAN.append("alpha")

        class TcMisplaced(Testcase):
            @test
            def check(self):
                RAN.append("check")

            @subsection
            def stray(self):
                RAN.append("stray")

        class TcNested(Testcase):
            class Inner(Testcase):
                pass

        class TcGood(Testcase):
            @test
            def check(self):
                RAN.append("good")

        class Teardown(CommonCleanup):
            @subsection
            def fine(self):
                RAN.append("fine")

            @test
            def misplaced(self):
                RAN.append("misplaced")
        """)

    script, events = run(path)

    results = stopped(events)
    assert results == {("TcDuplicateSetup",): Errored, ("TcMisplaced",): Errored, ("TcNested",): Errored,
                       ("TcGood",): Passed, ("Teardown",): Errored}
    # Discovery checks everything before the first child exists.
    assert script.module.RAN == ["good"]
    traceback = {path[0]: result.data["traceback"] for path, result in results.items() if result == Errored}
    assert ("MultiSectionError: Setup section is unique per Testcase. Caught duplicate definitions: "
            "<bound method TcDuplicateSetup.alpha of " in traceback["TcDuplicateSetup"])
    assert ("InvalidContextError: Only setup/test/cleanup sections can be defined within testcase body.\n"
            "Caught stray, marked with @subsection, in testcase TcMisplaced. " in traceback["TcMisplaced"])
    assert ("Caught <class 'disc_container_errors.TcNested.Inner'> in testcase TcNested. "
            in traceback["TcNested"])
    assert ("InvalidContextError: Only subsections can be defined inside Common sections.\n"
            "Caught misplaced, marked with @test, in common cleanup. " in traceback["Teardown"])
    assert traceback["Teardown"].endswith(' (File "%s", line 39, in misplaced)\n' % path)


# The exact texts, on container instances built here (no script file needed).


def case_duplicate_setup():
    class Tc(Case):
        @setup
        def beta(self):
            pass

        @setup
        def alpha(self):
            pass

    tc = Tc()
    return tc, MultiSectionError, "Setup section is unique per Testcase. Caught duplicate definitions: %s, %s" % (
        tc.alpha, tc.beta)


def case_setup_under_two_names():
    class Tc(Case):
        @setup
        def only(self):
            pass

        again = only

    tc = Tc()
    return tc, MultiSectionError, "Setup section is unique per Testcase. Caught duplicate definitions: %s, %s" % (
        tc.again, tc.only)


def case_duplicate_cleanup():
    class Tc(Case):
        @cleanup
        def zz(self):
            pass

        @cleanup
        def aa(self):
            pass

    tc = Tc()
    return tc, MultiSectionError, "Cleanup section is unique per Testcase. Caught duplicate definitions: %s, %s" % (
        tc.aa, tc.zz)


TESTCASE_BODY = "Only setup/test/cleanup sections can be defined within testcase body.\nCaught %s in %s"
COMMON_BODY = "Only subsections can be defined inside Common sections.\nCaught %s in %s"
# A misplaced section is named with its decorator, and the way out follows.
TESTCASE_MARKED = TESTCASE_BODY % ("%s, marked with %s,", "%s") + (
    ". A testcase holds setup, test and cleanup sections: mark it with @setup, @test or @cleanup, or move it "
    "into the CommonSetup or CommonCleanup (%s)")
COMMON_MARKED = COMMON_BODY % ("%s, marked with %s,", "%s") + (
    ". A common setup or cleanup holds subsections only: mark it with @subsection, or move it into a Testcase (%s)")
NESTED = ". A testcase or common section is a class of its own at the top of the script, not inside another (%s)"


def place(obj):
    """Where the script wrote a class (its class statement) or a method (its first decorator)."""
    if isinstance(obj, type):
        return 'File "%s", line %d' % (obj.source.name, obj.source.location)
    code = obj.__func__.__code__
    return 'File "%s", line %d, in %s' % (code.co_filename, code.co_firstlineno, code.co_name)


def case_subsection_in_testcase():
    class Tc(Case):
        @subsection
        def stray(self):
            pass

    tc = Tc()
    return tc, InvalidContextError, TESTCASE_MARKED % ("stray", "@subsection", "testcase Tc", place(tc.stray))


def case_testcase_in_testcase():
    class Tc(Case):
        class Inner(Case):
            pass

    tc = Tc()
    return tc, InvalidContextError, TESTCASE_BODY % (Tc.Inner, "testcase Tc") + NESTED % place(Tc.Inner)


def case_test_in_common_setup():
    class Cs(CommonSetup):
        @mark_test
        def stray(self):
            pass

    cs = Cs()
    return cs, InvalidContextError, COMMON_MARKED % ("stray", "@test", "common setup", place(cs.stray))


def case_setup_in_common_cleanup():
    class Cc(CommonCleanup):
        @setup
        def stray(self):
            pass

    cc = Cc()
    return cc, InvalidContextError, COMMON_MARKED % ("stray", "@setup", "common cleanup", place(cc.stray))


def case_testcase_in_common_cleanup():
    class Cc(CommonCleanup):
        class Inner(Case):
            pass

    return Cc(), InvalidContextError, COMMON_BODY % (Cc.Inner, "common cleanup") + NESTED % place(Cc.Inner)


@pytest.mark.parametrize(
    "build",
    [case_duplicate_setup, case_setup_under_two_names, case_duplicate_cleanup, case_subsection_in_testcase,
     case_testcase_in_testcase, case_test_in_common_setup, case_setup_in_common_cleanup,
     case_testcase_in_common_cleanup],
)
def test_structure_error_texts(build):
    target, error, message = build()
    discoverer = discovery.CommonDiscovery if isinstance(target, (CommonSetup, CommonCleanup)) else \
        discovery.TestcaseDiscovery

    with pytest.raises(error) as caught:
        discoverer(target).discover()

    assert str(caught.value) == message


@pytest.mark.parametrize("discoverer, kind", [(discovery.TestcaseDiscovery, Case),
                                              (discovery.CommonDiscovery, CommonSetup)])
def test_a_marker_that_is_no_class_stops_discovery_with_the_subclass_error(discoverer, kind):
    class Target(kind):
        def odd(self):
            pass

        odd.__testcls__ = "TestSection"

    with pytest.raises(TypeError, match="issubclass"):
        discoverer(Target()).discover()


# ---------------------------------------------------------------------------
# What the member scans keep


def test_a_class_of_marked_methods_that_a_testcase_mixes_in_is_no_forgotten_base(write_script, caplog):
    path = write_script("disc_mixin", """
        class PingChecks:
            @test
            def ping(self):
                pass


        class Forgotten:
            @test
            def trace(self):
                pass


        class Links(PingChecks, Testcase):
            @test
            def mtu(self):
                pass
        """)
    caplog.set_level(logging.WARNING, logger="korvel.trelvo.discovery")

    script, events = run(path)

    assert stopped(events, depth=2) == {("Links", "ping"): Passed, ("Links", "mtu"): Passed}
    assert [record.getMessage().split(" has ")[0] for record in caplog.records] == ["class Forgotten"]


def test_script_scan_keeps_only_its_own_containers(write_script):
    write_script("disc_other", """
        class Imported(Testcase):
            pass
        """)
    path = write_script("disc_members", """
        from disc_other import Imported

        class Second(Testcase):
            pass

        class Both(CommonSetup, Testcase):
            pass

        class _Hidden(Testcase):
            pass

        @test
        def _private_section(self):
            pass

        def plain():
            pass

        class NotAContainer:
            pass
        """)
    script = harness.TestScript(path)
    module = script.module

    found = discovery.ScriptDiscovery(script).discover()

    assert found == [module.Both, module.Second, module.Both]


def test_script_scan_with_both_common_kinds_in_one_class(write_script):
    path = write_script("disc_both_commons", """
        class Everything(CommonSetup, CommonCleanup):
            pass

        class Tc(Testcase):
            pass
        """)
    script = harness.TestScript(path)

    found = discovery.ScriptDiscovery(script).discover()

    assert found == [script.module.Everything, script.module.Tc, script.module.Everything]


def test_script_without_containers(write_script):
    script = harness.TestScript(write_script("disc_empty", "VALUE = 1\n"))

    assert discovery.ScriptDiscovery(script).discover() == []
    assert list(runtime.discoverer.script(script)) == []


class TestScriptOrder:
    class Keys:
        def __init__(self, *values):
            self.values = list(values)
            self.calls = 0

        def random(self):
            self.calls += 1
            return self.values.pop(0)

    def test_random_keys_are_drawn_once_per_testcase_and_no_source_is_read(self):
        keys = self.Keys(0.9, 0.1, 0.5)
        target = types.SimpleNamespace(random=keys)
        # Plain objects: reading `source` would fail.
        first, second, third, setup_, cleanup_ = (object() for _ in range(5))

        order = discovery.ScriptDiscovery(target).order(setup_, [first, second, third], cleanup_)

        assert order == [setup_, second, third, first, cleanup_]
        assert keys.calls == 3

    def test_defaults_and_none_placement(self):
        target = types.SimpleNamespace(random=None)
        ordering = discovery.ScriptDiscovery(target)

        empty = ordering.order()
        empty.append("mutated")

        assert ordering.order() == []
        assert ordering.order("setup", [], "cleanup") == ["setup", "cleanup"]
        assert ordering.order(0, (), "") == [0, ""]


def test_testcase_order_setup_first_tests_by_source_cleanup_last():
    class Tc(Case):
        @cleanup
        def a_cleanup(self):
            pass

        @mark_test
        def z_first(self):
            pass

        @mark_test
        def a_second(self):
            pass

        @setup
        def z_setup(self):
            pass

        @mark_test
        def m_third(self):
            pass

        def helper(self):
            pass

        @mark_test
        def _private(self):
            pass

        flag = True

    tc = Tc()

    found = discovery.TestcaseDiscovery(tc).discover()

    assert found == [tc.z_setup, tc.z_first, tc.a_second, tc.m_third, tc.a_cleanup]


def test_inherited_sections_are_found_and_an_unplaced_test_gets_a_source():
    class Mixin:
        # Not built by the container metaclass, so the function has no source.
        @mark_test
        def from_mixin(self):
            pass

    class Base(Case):
        @setup
        def prepare(self):
            pass

        @mark_test
        def replaced(self):
            pass

        @mark_test
        def kept(self):
            pass

    class Derived(Mixin, Base):
        @mark_test
        def replaced(self):
            pass

    assert not hasattr(Mixin.from_mixin, "source")
    tc = Derived()

    found = discovery.TestcaseDiscovery(tc).discover()

    assert [method.__func__ for method in found] == [
        Base.prepare, Mixin.from_mixin, Base.kept, Derived.replaced]
    assert Mixin.from_mixin.source.location == inspect.getsourcelines(Mixin.from_mixin)[1]
    again = discovery.TestcaseDiscovery(Derived()).discover()
    assert [method.__func__ for method in again] == [method.__func__ for method in found]


def test_members_with_a_foreign_marker_are_ignored():
    class Tc(Case):
        @mark_test
        def real(self):
            pass

        def foreign(self):
            pass

        foreign.__testcls__ = dict

    tc = Tc()

    assert discovery.TestcaseDiscovery(tc).discover() == [tc.real]


def test_common_sections_keep_subsections_by_source():
    class Cs(CommonSetup):
        @subsection
        def zeta(self):
            pass

        @subsection
        def alpha(self):
            pass

    cs = Cs()

    assert discovery.CommonDiscovery(cs).discover() == [cs.zeta, cs.alpha]
    assert discovery.CommonDiscovery(CommonSetup()).discover() == []


# ---------------------------------------------------------------------------
# One class discovered again: every instance sees the class, its functions
# and itself as they are when it is discovered.


@mark_test
def early_test(self):
    """Written before the classes below, so it sorts before their tests."""


def class_pair():
    class Base(Case):
        @mark_test
        def check_a(self):
            pass

    class Tc(Base):
        @setup
        def prepare(self):
            pass

        @mark_test
        def check_b(self):
            pass

        def helper(self):
            pass

        @cleanup
        def tidy(self):
            pass

    return Base, Tc


def remove_on_read(tc):
    # Read by the scan before check_b: the class changes under the scan.
    # The function lives on, as it may elsewhere.
    removed = type(tc).check_b

    def probe(self, removed=removed):
        if self.removes and "check_b" in vars(type(self)):
            del type(self).check_b
    type(tc).a_probe = property(probe)
    tc.removes = True


def own_test(tc):
    function = types.FunctionType(early_test.__code__, {}, "own_test")
    function.__testcls__ = TSection
    function.source = early_test.source
    tc.own_test = function


BASELINE = ["prepare", "check_a", "check_b", "tidy"]


@pytest.mark.parametrize("change, expected", [
    (lambda Base, Tc, tc: setattr(Tc, "added", early_test), ["prepare", "early_test", "check_a", "check_b", "tidy"]),
    (lambda Base, Tc, tc: setattr(Base, "added", early_test), ["prepare", "early_test", "check_a", "check_b", "tidy"]),
    (lambda Base, Tc, tc: delattr(Tc, "check_b"), ["prepare", "check_a", "tidy"]),
    (lambda Base, Tc, tc: setattr(Tc.helper, "__testcls__", TSection), ["prepare", "check_a", "check_b", "helper", "tidy"]),
    (lambda Base, Tc, tc: delattr(Tc.check_b, "__testcls__"), ["prepare", "check_a", "tidy"]),
    (lambda Base, Tc, tc: setattr(Tc.check_b, "source", early_test.source), ["prepare", "check_b", "check_a", "tidy"]),
    (lambda Base, Tc, tc: setattr(Tc.check_b.source, "location", 1), ["prepare", "check_b", "check_a", "tidy"]),
    (lambda Base, Tc, tc: setattr(tc, "check_a", None), ["prepare", "check_b", "tidy"]),
    (lambda Base, Tc, tc: own_test(tc), ["prepare", "own_test", "check_a", "check_b", "tidy"]),
    (lambda Base, Tc, tc: setattr(Tc, "dynamic", property(lambda self: early_test.__get__(self))),
     ["prepare", "early_test", "check_a", "check_b", "tidy"]),
    (lambda Base, Tc, tc: remove_on_read(tc), ["prepare", "check_a", "tidy"]),
], ids=["test added to the class", "test added to a base", "test removed", "marker given", "marker taken",
        "other source", "source moved", "instance shadows a test", "instance holds a test",
        "property hands out a test", "class changed while scanned"])
def test_each_instance_is_scanned_as_things_are_when_it_is_discovered(change, expected):
    Base, Tc = class_pair()
    names = lambda tc: [method.__name__ for method in discovery.TestcaseDiscovery(tc).discover()]
    assert names(Tc()) == BASELINE

    tc = Tc()
    change(Base, Tc, tc)

    assert names(tc) == expected
    # A later instance sees the class as the change left it.
    later = [name for name in expected if name != "own_test"]
    if "check_a" not in expected and "check_b" in expected:
        later = BASELINE
    assert names(Tc()) == later


class Rank:
    """A source of another kind: ordered by its own comparison alone."""

    def __init__(self, rank):
        self.rank = rank

    def __lt__(self, other):
        return self.rank > other.rank


def test_sources_of_another_kind_order_by_their_own_comparison():
    Base, Tc = class_pair()
    for name, rank in (("check_a", 1), ("check_b", 3), ("helper", 2)):
        function = getattr(Tc, name)
        function.__testcls__ = TSection
        function.source = Rank(rank)

    found = discovery.TestcaseDiscovery(Tc()).discover()

    assert [method.__name__ for method in found] == ["prepare", "check_b", "helper", "check_a", "tidy"]


def test_a_nested_test_item_class_added_later_stops_the_next_discovery():
    Base, Tc = class_pair()
    discovery.TestcaseDiscovery(Tc()).discover()
    Tc.Nested = type("Nested", (Case,), {})

    with pytest.raises(InvalidContextError, match="Only setup/test/cleanup sections"):
        discovery.TestcaseDiscovery(Tc()).discover()


def test_a_looped_testcase_runs_what_its_class_holds_at_each_iteration(write_script):
    path = write_script("disc_growing", """
        from korvel.trelvo.loop import loop

        def extra(self):
            pass

        @loop(uids=["first", "second"])
        class Growing(Testcase):
            @test
            def check(self):
                # The first iteration gives its class one more test.
                if self.uid == "first":
                    type(self).extra = test(extra)
        """)

    script, events = run(path)

    assert list(stopped(events, depth=2)) == [("first", "check"), ("second", "extra"), ("second", "check")]
    assert script.result == Passed


@pytest.mark.parametrize("where", ["class", "base", "metaclass"])
def test_a_testcase_class_loops_by_a_marker_it_finds_by_ordinary_look_up(write_script, where):
    path = write_script("disc_looped_" + where, """
        from korvel.trelvo.base import TestableMeta
        from korvel.trelvo.loop import loop

        WHERE = %r
        looped = loop(uids=["one", "two"])

        class Meta(TestableMeta):
            pass

        class Base:
            pass

        class Looped(Base, Testcase, metaclass=Meta):
            @test
            def check(self):
                pass

        looped({"class": Looped, "base": Base, "metaclass": Meta}[WHERE])
        """ % where)

    _, events = run(path)

    assert list(stopped(events)) == [("one",), ("two",)]


@pytest.mark.parametrize("looped, warned", [
    ("@test.loop\n    def checks(self):", "tc.checks"),
    ("@test.loop(host=[])\n    def checks(self):", "tc.checks"),
    ("@test.loop(uids=[])\n    def checks(self):", "tc.checks"),
    ("@test.loop(host=['h1'])\n    def checks(self):", None),
    ("@subsection.loop\n    def connects(self):", "common_setup.connects"),
    ("@subsection.loop(uids=['one'])\n    def connects(self):", None),
], ids=["bare test.loop", "empty values", "empty uids", "one iteration",
        "bare subsection.loop", "one subsection iteration"])
def test_a_loop_without_iterations_is_a_warning_naming_the_item(write_script, caplog, looped, warned):
    # The item goes on the testcase or the common setup by its decorator.
    on_setup = "subsection" in looped
    path = write_script("disc_empty_loop", textwrap.dedent("""
        from korvel.trelvo.loop import loop

        class common_setup(CommonSetup):
            %s
                pass

            @subsection
            def other(self):
                pass

        class tc(Testcase):
            %s
                pass

            @test
            def other(self):
                pass

        @loop()
        class tc_looped(Testcase):
            @test
            def other(self):
                pass
        """) % ((looped, "@test\n    def checks(self):") if on_setup
                else ("@subsection\n    def connects(self):", looped)))
    caplog.set_level(logging.INFO)
    reporter = harness.RecordingReporter()
    try:
        result = korvel.trelvo.run(path, reporter=reporter)
    finally:
        executer.configure()

    warnings = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "korvel.trelvo.loop"]
    expected = ([warned] if warned else []) + ["tc_looped"]
    assert warnings == [
        ("WARNING", "%s is looped with no iterations and does not run: give its loop uids or lists of "
                    "values, as in loop(uids=['a', 'b'], host=['h1', 'h2'])" % name)
        for name in expected]
    # Only the looped items are missing; the rest of the run goes on.
    assert result == Passed
    ran = [path for kind, path, _ in reporter.events if kind == "stop" and len(path) == 2]
    assert ("common_setup", "other") in ran and ("tc", "other") in ran
    assert not [path for path in ran if path[0] == "tc_looped"]


SECTIONS_HINT = " has no sections and runs nothing: mark its methods with @setup, @test or @cleanup " \
                "(from korvel.trelvo.sections)"
SUBSECTIONS_HINT = " has no subsections and runs nothing: mark its methods with @subsection " \
                   "(from korvel.trelvo.sections)"


@pytest.mark.parametrize("body, warned", [
    ("class tc(Testcase):\n    def checks(self):\n        pass\n", ["testcase tc" + SECTIONS_HINT]),
    ("class tc(Testcase):\n    pass\n", ["testcase tc" + SECTIONS_HINT]),
    ("class tc(Testcase):\n    @setup\n    def prepare(self):\n        pass\n", []),
    ("class tc(Testcase):\n    @cleanup\n    def tidy(self):\n        pass\n", []),
    ("class tc(Testcase):\n    @test.loop(host=[])\n    def checks(self, host):\n        pass\n", []),
    ("class cs(CommonSetup):\n    def connect(self):\n        pass\n", ["common setup" + SUBSECTIONS_HINT]),
    ("class cc(CommonCleanup):\n    pass\n", ["common cleanup" + SUBSECTIONS_HINT]),
], ids=["a forgotten @test", "nothing at all", "a setup only", "a cleanup only", "an empty loop",
        "a common setup", "a common cleanup"])
def test_a_container_without_sections_is_a_warning_naming_it(write_script, caplog, body, warned):
    path = write_script("disc_no_sections", body + textwrap.dedent("""
        class tc_other(Testcase):
            @test
            def other(self):
                pass
        """))
    caplog.set_level(logging.INFO)
    script, events = run(path)

    warnings = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "korvel.trelvo.discovery"]
    assert warnings == [("WARNING", text) for text in warned]
    # It passes as before, and the run goes on.
    assert script.result == Passed
    assert ("tc_other", "other") in stopped(events, depth=2)


@pytest.mark.parametrize("where", ["class", "base testcase", "mixin"])
def test_each_iteration_runs_under_its_own_uid_whatever_uid_its_class_gets_later(write_script, where):
    path = write_script("disc_late_uid_" + where.replace(" ", "_"), """
        from korvel.trelvo.loop import loop

        class _Mixin:
            pass

        class _Base(Testcase):
            pass

        @loop(uids=["tc_a", "tc_b"])
        class Checks(_Mixin, _Base):
            @test
            def check(self):
                pass

        %s.uid = "checks"
        """ % {"class": "Checks", "base testcase": "_Base", "mixin": "_Mixin"}[where])

    script, events = run(path)

    assert stopped(events) == {("tc_a",): Passed, ("tc_b",): Passed}
    assert script.result == Passed


# ---------------------------------------------------------------------------
# The generators


class Listed:
    """Mixin: `discover` returns the items given, counting its calls."""

    def __init__(self, target, items=()):
        super().__init__(target)
        self.items = list(items)
        self.discovered = 0

    def discover(self):
        self.discovered += 1
        return self.items


class ListedCommon(Listed, discovery.CommonDiscovery):
    pass


class ListedTestcase(Listed, discovery.TestcaseDiscovery):
    pass


class ListedScript(Listed, discovery.ScriptDiscovery):
    pass


def marked(name, factory):
    def item():
        pass

    item.__name__ = name
    item.__testcls__ = factory
    return item


class TestGenerators:
    def test_nothing_runs_before_the_first_pull_and_each_iterator_rediscovers(self):
        discoverer = ListedCommon(object(), [marked("one", lambda item, parent: item.__name__)])

        first, second = iter(discoverer), iter(discoverer)
        assert discoverer.discovered == 0

        assert next(first) == "one"
        assert discoverer.discovered == 1
        assert next(second) == "one"
        assert discoverer.discovered == 2
        with pytest.raises(StopIteration):
            next(first)

    def test_children_and_loop_iterations_are_made_one_pull_at_a_time(self, monkeypatch):
        target = object()
        log = []

        def factory(item, **keywords):
            assert keywords.pop("parent") is target
            log.append(("create", item.__name__, keywords))
            return item.__name__

        real_loopable, real_iterations = discovery.loopable, discovery.get_iterations
        monkeypatch.setattr(discovery, "loopable",
                            lambda item: log.append(("loopable", item.__name__)) or real_loopable(item))
        monkeypatch.setattr(discovery, "get_iterations",
                            lambda item: log.append(("iterations", item.__name__)) or real_iterations(item))
        items = [marked("plain", factory), loop(n=[1, 2])(marked("looped", factory)),
                 loop()(marked("empty", factory)), marked("last", factory)]

        for child in ListedCommon(target, items):
            log.append(("ran", child))

        assert log == [
            ("loopable", "plain"), ("create", "plain", {}), ("ran", "plain"),
            ("loopable", "looped"), ("iterations", "looped"),
            ("create", "looped", {"uid": "looped_1", "parameters": {"n": 1}}), ("ran", "looped"),
            ("create", "looped", {"uid": "looped_2", "parameters": {"n": 2}}), ("ran", "looped"),
            ("loopable", "empty"), ("iterations", "empty"),
            ("loopable", "last"), ("create", "last", {}), ("ran", "last"),
        ]

    def test_script_items_are_called_without_positional_arguments(self):
        target = object()
        made = []

        class Made(CommonSetup):
            def __init__(self, *args, **kwargs):
                made.append((args, kwargs))
                super().__init__(*args, **kwargs)

        @loop(uids=["x"])
        class Looped(Made):
            pass

        children = list(ListedScript(target, [Made, Looped]))

        assert made == [((), {"parent": target}), ((), {"uid": "x", "parameters": {}, "parent": target})]
        assert [child.uid for child in children] == ["Made", "x"]

    @pytest.mark.parametrize(
        "discoverer, item, message",
        [
            (ListedScript, Case(), "Expected sections inheriting from trelvo.TestContainer class but got: {item}"),
            (ListedScript, int, "Expected sections inheriting from trelvo.TestContainer class but got: {item}"),
            (ListedTestcase, lambda: None,
             "Expected a test section object with '__testcls__' set by the section decorator"),
            (ListedCommon, lambda: None, "Expected a subsection object with '__testcls__' set by the section decorator"),
            (ListedTestcase, marked("foreign", dict),
             "Expected a test section inherited from trelvo.TestFunction class but got {item}"),
        ],
        ids=["script-instance", "script-class", "testcase-unmarked", "common-unmarked", "testcase-foreign"],
    )
    def test_item_checks_run_when_the_item_is_reached(self, discoverer, item, message):
        first = {ListedScript: CommonSetup, ListedTestcase: marked("first", TSection),
                 ListedCommon: marked("first", lambda item, parent: "first child")}[discoverer]
        children = iter(discoverer(object(), [first, item]))

        assert next(children) is not None
        with pytest.raises(TypeError) as caught:
            next(children)

        assert str(caught.value) == message.format(item=item)
        with pytest.raises(StopIteration):
            next(children)

    @pytest.mark.parametrize("discoverer, text", [(ListedTestcase, "a test section object"),
                                                  (ListedCommon, "a subsection object")])
    def test_a_marker_that_cannot_be_read_counts_as_missing(self, discoverer, text):
        class Unreadable:
            @property
            def __testcls__(self):
                raise RuntimeError("unreadable")

        with pytest.raises(TypeError, match="Expected " + text):
            next(iter(discoverer(object(), [Unreadable()])))

    def test_common_discovery_calls_any_marker(self):
        item = marked("foreign", lambda item, parent: ("made", item.__name__))

        assert list(ListedCommon(object(), [item])) == [("made", "foreign")]

    def test_the_marker_is_read_for_every_child(self):
        item = loop(n=[1, 2])(marked("switching", None))
        made = []

        def first(item, **keywords):
            item.__testcls__ = second
            made.append("first")

        def second(item, **keywords):
            made.append("second")

        item.__testcls__ = first

        for _ in ListedCommon(object(), [item]):
            pass

        assert made == ["first", "second"]

    def test_a_child_is_built_in_call_order_callable_uid_parameters_target(self, monkeypatch):
        reads = []

        class Iteration:
            uid = property(lambda self: reads.append("uid") or "u")
            parameters = property(lambda self: reads.append("parameters") or {})

        class Item:
            @property
            def __testcls__(self):
                reads.append("callable")
                return lambda item, **keywords: reads.append("call") or "child"

        class Watched(ListedCommon):
            @property
            def target(self):
                reads.append("target")
                return self._target

            @target.setter
            def target(self, value):
                self._target = value

        monkeypatch.setattr(discovery, "loopable", lambda item: True)
        monkeypatch.setattr(discovery, "get_iterations", lambda item: iter([Iteration()]))
        children = iter(Watched(object(), [Item()]))
        reads.clear()

        assert next(children) == "child"
        # The first read is the presence check.
        assert reads == ["callable", "callable", "uid", "parameters", "target", "call"]

    def test_base_discoverers_are_abstract(self):
        base_discoverer = discovery.BaseDiscovery("target")

        assert base_discoverer.target == "target"
        for operation in (iter, lambda d: d.discover(), lambda d: d.order()):
            with pytest.raises(NotImplementedError):
                operation(base_discoverer)

        children = iter(discovery.BaseTestDiscovery("target"))
        with pytest.raises(NotImplementedError):
            next(children)


def test_a_discoverer_giving_two_children_one_uid_errors_the_second(write_script, caplog):
    path = write_script("disc_duplicates", """
        RAN = []

        class Tc(Testcase):
            @test.loop(uids=["same", "same", "other"], n=[1, 2, 3])
            def check(self, n):
                RAN.append(n)

        class After(Testcase):
            @test
            def check(self):
                RAN.append("after")
        """)
    caplog.set_level(logging.INFO)

    script, events = run(path)

    assert script.module.RAN == [1, 3, "after"]
    assert stopped(events) == {("Tc",): Errored, ("After",): Passed}
    # The second "same" did not run, and is reported in its place.
    assert [(path, result) for kind, path, result in events if kind == "stop" and len(path) == 2] == [
        (("Tc", "same"), Passed), (("Tc", "same"), Errored), (("Tc", "other"), Passed), (("After", "check"), Passed)]
    starts = [record.getMessage() for record in caplog.records if record.getMessage().startswith("Starting section")]
    assert starts == ["Starting section same", "Starting section other", "Starting section check"]
    assert [(record.levelname, record.getMessage()) for record in caplog.records if "Duplicate" in record.getMessage()] \
        == [("ERROR", "Duplicate Section ID: section same is not run, its uid 'same' is taken under testcase Tc")]


# ---------------------------------------------------------------------------
# Modules


def test_registry_slots_hold_the_discoverers():
    assert runtime.discoverer.script is discovery.ScriptDiscovery
    assert runtime.discoverer.testcase is discovery.TestcaseDiscovery
    assert runtime.discoverer.common is discovery.CommonDiscovery
    assert not hasattr(discovery, "__trelvo_infra__")


CORE = ["function", "sections", "container", "commons", "testcase", "discovery"]

LOAD_ORDER = {
    "function": ["inspect", "weakref", "TestItem", "Steps", "__trelvo_infra__", "TestFunction"],
    "sections": ["logging", "functools", "TestFunction", "MultiSectionError", "loop", "logger", "__trelvo_infra__",
                 "Subsection", "TestcaseSection", "SetupSection", "TestSection", "CleanupSection", "subsection",
                 "subsection_loop", "setup", "test", "test_loop", "cleanup"],
    "container": ["Errored", "Aborted", "DuplicateIDError", "executer", "runtime", "TestItem", "TestableMeta",
                  "__trelvo_infra__", "logger", "TestContainer", "run_child"],
    "commons": ["logging", "runtime", "TestContainer", "__trelvo_infra__", "logger", "Common", "CommonSetup",
                "CommonCleanup"],
    "testcase": ["logging", "TestContainer", "logger", "__trelvo_infra__", "Testcase"],
    "discovery": ["inspect", "logging", "base", "exceptions", "commons", "testcase", "sections", "runtime",
                  "loopable", "get_iterations", "TestContainer", "TestFunction", "logger", "BaseDiscovery",
                  "ScriptDiscovery", "BaseTestDiscovery", "TestcaseDiscovery", "CommonDiscovery"],
}

LOADS = {
    "function": {"function"},
    "sections": {"function", "sections"},
    "container": {"container"},
    "commons": {"container", "commons"},
    "testcase": {"container", "testcase"},
    "discovery": set(CORE),
}


@pytest.mark.parametrize("name", CORE)
def test_module_imports_and_load_order(name):
    probe = textwrap.dedent("""
        import importlib, json, sys
        module = importlib.import_module("korvel.trelvo." + sys.argv[1])
        names = [key for key in vars(module) if not key.startswith("__") or key == "__trelvo_infra__"]
        loaded = [core for core in sys.argv[2:] if "korvel.trelvo." + core in sys.modules]
        print(json.dumps([names, loaded, vars(module).get("__trelvo_infra__")]))
        """)
    # A fresh interpreter with this one's environment, so the package is
    # found the same way (an installed package, or PYTHONPATH).
    output = subprocess.run([sys.executable, "-c", probe, name, *CORE], capture_output=True, text=True,
                            check=True).stdout

    names, loaded, flag = json.loads(output)
    assert names == LOAD_ORDER[name]
    assert set(loaded) == LOADS[name]
    assert flag is (None if name == "discovery" else True)


def test_container_reaches_the_executer_and_registry_packages():
    from korvel.trelvo import container

    assert container.executer is executer
    assert container.runtime is runtime
