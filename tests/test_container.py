"""The test container, the common sections and the testcase.

The container's own loop is tested with a stand-in executer (the package's
`execute`, monkeypatched) and a discoverer that records when it creates each
child; runs through the real engine are in test_discovery.py.
"""

import logging
import os
import subprocess
import sys
import weakref

import pytest

import korvel.trelvo.discovery  # noqa: F401  (fills the registry slots)
from korvel.reporter.exceptions import DuplicateIDError
from korvel.results import Aborted, Errored, Failed, Passed
from korvel.trelvo import base, container, executer, runtime
from korvel.trelvo.commons import Common, CommonCleanup, CommonSetup
from korvel.trelvo.testcase import Testcase as Case

# Bound under other names: pytest would try to collect names beginning with "Test".
Container = container.TestContainer
Item = base.TestItem


def again(error):
    # A new instance each time: a raised instance kept in a table would hold
    # the frames of its traceback, and with them the child.
    return type(error)(*error.args)


class Child(Item):
    """A child whose report context and run are recorded in its container's log."""

    def __enter__(self):
        self.parent.log.append(("enter", self.uid))
        if ("enter", self.uid) in self.parent.fail:
            raise again(self.parent.fail[("enter", self.uid)])
        return super().__enter__()

    def __exit__(self, exc_type=None, exc_value=None, traceback=None):
        self.parent.log.append(("exit", self.uid, exc_type))
        super().__exit__(exc_type, exc_value, traceback)
        if ("exit", self.uid) in self.parent.fail:
            raise again(self.parent.fail[("exit", self.uid)])
        return ("swallow", self.uid) in self.parent.fail


class Lazy:
    """Discoverer creating the children named by the container's `children`,
    one per pull, and noting which earlier children are still alive."""

    def __init__(self, target):
        self.target = target

    def __iter__(self):
        refs = []
        for uid in self.target.children:
            alive = [str(ref().uid) for ref in refs if ref() is not None]
            self.target.log.append(("create", uid) + ((alive,) if alive else ()))
            # Not bound to a local: the suspended generator would keep it.
            yield self._create(uid, refs)

    def _create(self, uid, refs):
        child = Child(uid=uid, parent=self.target)
        refs.append(weakref.ref(child))
        return child


class Box(Container):
    discoverer = Lazy

    def __init__(self, *args, children=(), fail=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.children = list(children)
        self.fail = dict(fail or {})
        self.log = []


@pytest.fixture
def stand_in(monkeypatch):
    """The executer package's execute, replaced by one that records the run
    and raises or sets the result a container's `fail` table asks for."""

    def execute(child):
        box = child.parent
        box.log.append(("execute", child.uid))
        if ("execute", child.uid) in box.fail:
            raise again(box.fail[("execute", child.uid)])
        child.result = box.fail.get(("result", child.uid), Passed)
        return child.result

    monkeypatch.setattr(executer, "execute", execute)


def run_of(uid, exc=None):
    return [("create", uid), ("enter", uid), ("execute", uid), ("exit", uid, exc)]


# ---------------------------------------------------------------------------
# Construction, equality and hash


class NoUid(Container):
    pass


class ClassUid(Container):
    """Documented."""

    uid = "from_class"
    description = "from attribute"


class NumberUid(Container):
    uid = 5


class UidFirst(Container):
    def __init__(self, *args, **kwargs):
        self.uid = "set first"
        super().__init__(*args, **kwargs)


class UidByGetattr(Container):
    def __getattr__(self, name):
        if name == "uid":
            return "from __getattr__"
        raise AttributeError(name)


class UidLater(Container):
    pass


UidLater.uid = "assigned later"


@pytest.mark.parametrize(
    "cls, given, expected",
    [
        (Container, None, "TestContainer"),
        (NoUid, None, "NoUid"),
        (NoUid, "given", "given"),
        (ClassUid, None, "from_class"),
        (ClassUid, "given", "given"),
        (ClassUid, "", "from_class"),
        (ClassUid, 0, "from_class"),
        (NoUid, "", "NoUid"),
        (NoUid, 5, "5"),
        (NumberUid, None, "5"),
        (UidFirst, None, "set first"),
        (UidByGetattr, None, "from __getattr__"),
        (UidLater, None, "assigned later"),
    ],
)
def test_uid(cls, given, expected):
    by_position = cls(given)
    by_keyword = cls(uid=given)

    assert by_position.uid == by_keyword.uid == expected
    assert type(by_position.uid) is base.Uid


def test_a_changed_reading_of_the_uid_attribute_is_asked(monkeypatch):
    read = base._UidAttribute.__get__
    asked = []

    def reading(self, item, owner=None):
        asked.append(type(item).__name__)
        return read(self, item, owner)

    monkeypatch.setattr(base._UidAttribute, "__get__", reading)
    assert NoUid().uid == "NoUid"
    assert asked[0] == "NoUid"


def test_description_prefers_the_attribute_over_the_docstring():
    class Documented(Container):
        """The docstring."""

    assert ClassUid().description == "from attribute"
    assert Documented().description == "The docstring."
    assert NoUid().description is None


def test_arguments_reach_the_base_and_a_description_keyword_collides():
    parent = Item(uid="outer")

    item = NoUid("inner", parent=parent, parameters={"a": 1}, colour="blue")

    assert item.uid.full == "outer/inner"
    assert item.parameters["a"] == 1
    assert item.colour == "blue"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'description'"):
        NoUid(description="twice")


def test_equality_needs_the_very_same_class():
    class Derived(NoUid):
        pass

    assert NoUid("x") == NoUid("x")
    assert NoUid("x") != NoUid("y")
    assert NoUid("x") != Derived("x")
    assert Derived("x") != NoUid("x")
    assert NoUid("x") != Item(uid="x")
    assert NoUid("x").__eq__("x") is False
    assert hash(NoUid("x")) == hash(Derived("x")) == hash("x")
    assert len({NoUid("x"), NoUid("x"), Derived("x")}) == 2


# ---------------------------------------------------------------------------
# Running the children


class TestCall:
    def test_children_are_created_one_at_a_time_and_released_after_their_run(self, stand_in):
        box = Box(children=["a", "b", "c"], fail={("result", "b"): Failed})

        result = box()

        # A child is created only after the previous one has run and is
        # gone by then: no entry carries a list of survivors.
        assert box.log == run_of("a") + run_of("b") + run_of("c")
        assert result == Failed

    def test_keywords_reach_the_scope_before_the_first_child(self, stand_in):
        seen = []

        class Peek(Lazy):
            def __iter__(self):
                seen.append(self.target.parameters.get("device"))
                return super().__iter__()

        box = Box(children=["a"])
        box.discoverer = Peek

        box(device="router")

        assert seen == ["router"]
        assert box.parameters.local["device"] == "router"

    @pytest.mark.parametrize("keywords", [{}, {"x": 1}])
    def test_the_scope_is_updated_even_without_keywords(self, stand_in, keywords):
        updates = []

        class Scope:
            def update(self, mapping):
                updates.append((type(mapping), dict(mapping)))

        box = Box(children=[])
        box.parameters = Scope()

        box(**keywords)

        assert updates == [(dict, keywords)]

    def test_a_failing_update_creates_no_child(self, stand_in):
        class Scope:
            def update(self, mapping):
                raise RuntimeError("read-only")

        box = Box(children=["a"])
        box.parameters = Scope()

        with pytest.raises(RuntimeError, match="read-only"):
            box()
        assert box.log == []

    def test_positional_arguments_are_refused_before_anything_runs(self, stand_in):
        box = Box(children=["a"])

        with pytest.raises(TypeError):
            box({"x": 1})
        assert box.log == []

    def test_no_children(self, stand_in):
        assert Box(children=[])() == Passed

    def test_a_second_call_creates_new_children(self, stand_in):
        box = Box(children=["a"])

        box()
        box()

        assert box.log == run_of("a") + run_of("a")

    @pytest.mark.parametrize(
        "where, expected_b",
        [
            ("enter", [("create", "b"), ("enter", "b"), ("exit", "b", DuplicateIDError)]),
            ("execute", [("create", "b"), ("enter", "b"), ("execute", "b"), ("exit", "b", DuplicateIDError)]),
            ("exit", run_of("b")),
        ],
    )
    def test_a_duplicate_id_errors_that_child_and_the_loop_goes_on(self, stand_in, caplog, where, expected_b):
        box = Box(uid="box", children=["a", "b", "c"], fail={(where, "b"): DuplicateIDError("taken")})
        caplog.set_level(logging.DEBUG)

        box()

        assert box.log == run_of("a") + expected_b + run_of("c")
        # Only b's Errored can have rolled up.  A child refused as it
        # enters is named at ERROR, with the parent that has its uid.
        assert box.result == Errored
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == (
            [("ERROR", "Duplicate Section ID: b is not run, its uid 'b' is taken under box")]
            if where == "enter" else [])

    def test_the_duplicate_result_is_a_copy_with_the_reason(self, stand_in, monkeypatch):
        created = []

        class Keep(Lazy):
            def __iter__(self):
                for child in super().__iter__():
                    created.append(child)
                    yield child

        class DuplicateSubclass(DuplicateIDError):
            pass

        box = Box(children=["a", "b"], fail={("enter", "a"): DuplicateSubclass("taken")})
        box.discoverer = Keep

        box()

        first, second = created
        assert first.result == Errored
        assert first.result is not Errored
        assert first.result.reason == "Duplicate Section ID"
        assert Errored.reason is None
        assert second.result == Passed

    @pytest.mark.parametrize("error, result, reason, leaves", [
        (KeyboardInterrupt(), Aborted, "Caught keyboard interrupt (ctrl+c): aborting script run immediately.",
         SystemExit),
        (SystemExit(3), Aborted, "Caught SystemExit (sys.exit() called): aborting script run immediately.",
         SystemExit),
        (RuntimeError("client gone"), Errored, None, RuntimeError),
    ], ids=["ctrl+c", "SystemExit", "other"])
    def test_a_child_whose_enter_raised_gets_its_result_then_its_exit_and_the_loop_stops(
            self, stand_in, error, result, reason, leaves):
        # The enter may have opened the report context before it raised: a
        # ctrl+c inside the report client's start_section, or right after it.
        # Cut short as it starts, the child is answered for as the executer
        # answers for an item: a ctrl+c goes on as SystemExit.
        results = {}

        class Noting(Child):
            def __exit__(self, exc_type=None, exc_value=None, traceback=None):
                results[self.uid] = self.result
                return super().__exit__(exc_type, exc_value, traceback)

        box = Box(children=["a", "b", "c"], fail={("enter", "b"): error})
        box.discoverer = type("NotingLazy", (Lazy,), {"_create": lambda self, uid, refs: Noting(uid=uid, parent=self.target)})

        with pytest.raises(leaves):
            box()
        assert box.log == run_of("a") + [("create", "b"), ("enter", "b"), ("exit", "b", type(error))]
        # Given before the exit, which reports it.
        assert results["b"] == result and results["b"].reason == reason
        assert result.reason is None

    def test_a_child_cut_short_as_it_starts_is_answered_for_before_anything_imported_the_executer(self):
        # The executer answers for it; in this process something has long
        # imported the executer's module, in a fresh one nothing has.
        test = "%s::TestCall::test_a_child_whose_enter_raised_gets_its_result_then_its_exit_and_the_loop_stops" % (
            os.path.basename(__file__))
        done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", test],
                              cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["ctrl+c", "SystemExit"])
    def test_a_close_cut_short_is_tried_once_more_and_what_cut_it_goes_on(self, stand_in, error):
        closes = []

        class CutOnce(Child):
            def __exit__(self, exc_type=None, exc_value=None, traceback=None):
                closes.append(exc_type)
                if len(closes) == 1:
                    raise again(error)
                return super().__exit__(exc_type, exc_value, traceback)

        box = Box(children=["a", "b"])
        box.discoverer = type("CutLazy", (Lazy,), {"_create": lambda self, uid, refs: CutOnce(uid=uid, parent=self.target)})

        with pytest.raises(type(error)):
            box()
        # The second close is told what cut the first short; b never runs.
        assert closes == [None, type(error)]
        assert box.log == [("create", "a"), ("enter", "a"), ("execute", "a"), ("exit", "a", type(error))]

    @pytest.mark.parametrize("error", [SystemExit(3), RuntimeError("engine broke")], ids=["SystemExit", "other"])
    def test_anything_else_closes_the_context_and_stops_the_loop(self, stand_in, error):
        box = Box(children=["a", "b", "c"], fail={("execute", "b"): error})

        with pytest.raises(type(error)):
            box()

        assert box.log == run_of("a") + [("create", "b"), ("enter", "b"), ("execute", "b"), ("exit", "b", type(error))]

    def test_an_exit_that_answers_true_swallows_the_error(self, stand_in):
        box = Box(children=["a", "b"], fail={("execute", "a"): RuntimeError("x"), ("swallow", "a"): True})

        box()

        assert box.log == run_of("a", RuntimeError) + run_of("b")

    def test_an_error_of_the_discoverer_leaves_the_call_after_earlier_children_ran(self, stand_in):
        class Breaks(Lazy):
            def __iter__(self):
                yield from super().__iter__()
                raise LookupError("structure")

        box = Box(children=["a"], fail={("result", "a"): Failed})
        box.discoverer = Breaks

        with pytest.raises(LookupError, match="structure"):
            box()
        assert box.log == run_of("a")
        assert box.result == Failed

    def test_execute_is_looked_up_for_every_child(self, monkeypatch):
        calls = []

        def first(child):
            calls.append(("first", child.uid))
            monkeypatch.setattr(executer, "execute", second)

        def second(child):
            calls.append(("second", child.uid))

        monkeypatch.setattr(executer, "execute", first)

        Box(children=["a", "b"])()

        assert calls == [("first", "a"), ("second", "b")]


# ---------------------------------------------------------------------------
# Where the children come from


class TestIteration:
    @pytest.mark.parametrize(
        "cls, slot",
        [(Container, "testcase"), (Case, "testcase"), (CommonSetup, "common"), (CommonCleanup, "common")],
    )
    def test_the_registry_slot_is_the_default(self, monkeypatch, cls, slot):
        built = []

        def discoverer(target):
            built.append(target)
            return iter(["child"])

        monkeypatch.setattr(runtime.discoverer, slot, discoverer)
        item = cls()

        children = iter(item)

        # Not a generator: the discoverer is built as soon as iteration starts.
        assert built == [item]
        assert list(children) == ["child"]

    @pytest.mark.parametrize(
        "cls, slot",
        [(Container, "testcase"), (Case, "testcase"), (CommonSetup, "common")],
    )
    def test_an_own_discoverer_wins_but_the_slot_must_exist(self, monkeypatch, cls, slot):
        class Own:
            def __init__(self, target):
                self.target = target

            def __iter__(self):
                return iter([("own", self.target.uid)])

        class WithOwn(cls):
            discoverer = Own

        assert list(WithOwn("x")) == [("own", "x")]

        instance = cls("y")
        instance.discoverer = Own
        assert list(instance) == [("own", "y")]

        looked_up = []

        class Watched(cls):
            @property
            def discoverer(self):
                looked_up.append(self.uid)
                return Own

        monkeypatch.delattr(runtime.discoverer, slot)
        with pytest.raises(AttributeError):
            iter(Watched("x"))
        # The slot is read before the container's own attribute.
        assert looked_up == []

    def test_only_attribute_errors_fall_back_to_the_slot(self):
        class Broken(Container):
            @property
            def discoverer(self):
                raise KeyError("broken")

        with pytest.raises(KeyError):
            iter(Broken())


# ---------------------------------------------------------------------------
# Common sections and testcase


class TestKinds:
    @pytest.mark.parametrize(
        "cls, kind, uid_constant, text",
        [
            (CommonSetup, "CommonSetup", "common_setup", "common setup"),
            (CommonCleanup, "CommonCleanup", "common_cleanup", "common cleanup"),
        ],
    )
    def test_common_sections(self, cls, kind, uid_constant, text):
        class Script(cls):
            pass

        class common_setup(cls):  # noqa: N801  (a script may name it so)
            pass

        assert cls.__bases__ == (Common,)
        assert cls.__context_type__ == kind
        assert cls.__uid__ == uid_constant
        assert Script().uid == "Script"
        assert common_setup().uid == "common_setup"
        assert str(Script()) == str(Script("other")) == text

    def test_common_has_no_kind_or_text_form_of_its_own(self):
        assert Common.__bases__ == (Container,)
        assert "__context_type__" not in vars(Common)
        assert "__str__" not in vars(Common)
        assert str(Common("plain")) == "plain"

    def test_testcase_text_form_and_kind(self):
        class PingTest(Case):
            pass

        assert Case.__context_type__ == "Testcase"
        assert str(PingTest()) == "testcase PingTest"
        assert str(PingTest("ping_1")) == "testcase ping_1"
        assert str(PingTest(uid=7)) == "testcase 7"

    def test_class_groups_are_shared_not_copied(self):
        class Grouped(Case):
            groups = ["sanity"]

        first, second = Grouped(), Grouped()
        first.groups.append("nightly")

        assert first.groups is second.groups is Grouped.groups
        assert Grouped.groups == ["sanity", "nightly"]

    def test_without_groups_each_testcase_gets_its_own_list(self):
        first, second = Case(), Case()

        assert first.groups == second.groups == []
        assert first.groups is not second.groups

    @pytest.mark.parametrize("groups", [("a", "b"), "text"])
    def test_groups_are_taken_unchanged(self, groups):
        class Grouped(Case):
            pass

        Grouped.groups = groups

        assert Grouped().groups is groups

    def test_an_odd_groups_lookup_error_propagates(self):
        class Odd(Case):
            @property
            def groups(self):
                raise KeyError("groups")

        with pytest.raises(KeyError):
            Odd()
