import collections
import copy as copy_module
import functools
import gc
import inspect
import pickle
import types
import weakref

import pytest

from korvel.reporter.exceptions import DuplicateIDError
from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo import base, harness
from korvel.trelvo.function import TestFunction as SectionFunction
from korvel.trelvo.parameters import Parameter, ParameterDict, ParameterMap, discover_parameters
from korvel.trelvo.processors.bases import BaseProcessor
from korvel.trelvo.reporter.base import BaseSectionReporter

Item = base.TestItem


class Processor(Item):
    __context_type__ = "PreContextProcessor"
    index = 1


def read_uid(item):
    item.uid
    return item


def delattr_uid(item):
    del item.uid
    return item


class FakeScript:
    """Stands where the test-script object stands: a parent that is no TestItem."""

    def __init__(self, parameters=None):
        self.parameters = parameters


class TestUid:
    def test_full_joins_the_uids_below_the_script(self):
        top = Item(uid="tc_one", parent=FakeScript())
        section = Item(uid="test_a", parent=top)
        step = Item(uid=3, parent=section)

        assert (top.uid.full, section.uid.full, step.uid.full) == (
            "tc_one", "tc_one/test_a", "tc_one/test_a/3")
        assert step.uid == "3" and isinstance(step.uid, base.Uid)
        assert type(str(step.uid)) is str
        assert hash(step.uid) == hash("3")

    def test_a_later_assignment_is_converted_too(self):
        top = Item(uid="tc", parent=None)
        processor = Processor(uid=None, parent=top)
        assert processor.uid is None and str(processor) == "Processor"

        processor.uid = "PreContextProcessor-1"
        assert processor.uid.full == "tc/PreContextProcessor-1"
        assert str(processor) == "PreContextProcessor-1"

    def test_full_is_the_parents_full_uid_at_construction(self):
        top = Item(uid="tc", parent=FakeScript())
        section = Item(uid="test_a", parent=top)
        top.uid = "renamed"
        deeper = Item(uid="step", parent=section)

        assert (section.uid.full, deeper.uid.full, top.uid.full) == ("tc/test_a", "tc/test_a/step", "renamed")

    @pytest.mark.parametrize("copy", [copy_module.copy, copy_module.deepcopy,
                                      lambda uid: pickle.loads(pickle.dumps(uid))])
    def test_copies_keep_the_text_and_the_full_uid(self, copy):
        section = Item(uid="test_a", parent=Item(uid="tc"))
        for uid in (section.uid, base.Uid("x", "a/x")):
            copied = copy(uid)
            assert type(copied) is base.Uid and copied == uid and copied.full == uid.full

    def test_classes_have_no_uid_unless_they_set_one(self):
        class Own(Item):
            uid = "from_class"

        class Inherited(Own):
            pass

        assert getattr(Item, "uid", None) is None
        assert Own.uid == Inherited.uid == "from_class"
        item = Inherited.__new__(Inherited)
        # Before the constructor has run, an item reads its class's uid.
        assert item.uid == "from_class"
        Item.__init__(item, uid="given", parent=Item(uid="tc"))
        assert item.uid == "given" and item.uid.full == "tc/given"
        item.uid = 7
        assert type(item.uid) is base.Uid and item.uid.full == "tc/7"
        del item.uid
        assert item.uid == "from_class"
        assert not hasattr(Item.__new__(Item), "uid")

    @pytest.mark.parametrize("where", [
        "the class, after its statement", "the class, by setattr", "a base item class",
        "a base that is no item, in its body", "a base that is no item, after its statement",
        "the class, past any metaclass"])
    def test_a_given_uid_wins_over_a_plain_class_uid_however_and_whenever_set(self, where):
        class Mixin:
            if where == "a base that is no item, in its body":
                uid = "from_class"

        class Base(Item):
            pass

        class Own(Mixin, Base):
            pass

        if where == "the class, after its statement":
            Own.uid = "from_class"
        elif where == "the class, by setattr":
            setattr(Own, "uid", "from_class")
        elif where == "a base item class":
            Base.uid = "from_class"
        elif where == "a base that is no item, after its statement":
            Mixin.uid = "from_class"
        elif where == "the class, past any metaclass":
            type.__setattr__(Own, "uid", "from_class")

        parent = Item(uid="tc")
        first, second = Own(uid="a", parent=parent), Own(uid="b", parent=parent)
        assert (first.uid, second.uid) == ("a", "b")
        assert type(first.uid) is base.Uid and first.uid.full == "tc/a"
        # The class's value stays the default: before the constructor has
        # run, and for the class itself.
        assert Own.__new__(Own).uid == Own.uid == "from_class"
        # What is assigned later is a Uid like a constructed one.
        first.uid = 7
        assert type(first.uid) is base.Uid and first.uid.full == "tc/7"
        with parent:
            with first, second:
                pass

    def test_a_class_data_descriptor_for_uid_decides(self):
        class Fixed(Item):
            uid = property(lambda self: "fixed", lambda self, value: None)

        assert Fixed(uid="given").uid == "fixed"

    @pytest.mark.parametrize("make, given", [
        (lambda: Item(uid="u"), True),
        (lambda: Item.__new__(Item), False),
        (lambda: SectionFunction(lambda: None, uid="t"), True),
        (lambda: BaseProcessor(index=1, section=Item(uid="s")), True),
        (lambda: read_uid(BaseProcessor(index=1, section=Item(uid="s"))), True),
    ], ids=["item", "never constructed", "section", "processor, uid not read yet", "processor, uid read"])
    def test_an_item_without_a_uid_has_no_attribute_uid(self, make, given):
        item = make()
        if given:
            del item.uid
        message = "'%s' object has no attribute 'uid'" % type(item).__name__
        for attempt in (lambda: item.uid, lambda: delattr(item, "uid")):
            with pytest.raises(AttributeError) as info:
                attempt()
            assert str(info.value) == message and info.value.name == "uid"

    @pytest.mark.parametrize("make", [
        lambda: Item.__new__(Item),
        lambda: Processor.__new__(Processor),
        lambda: delattr_uid(Item(uid="u")),
        lambda: delattr_uid(SectionFunction(lambda: None, uid="t")),
    ], ids=["never constructed", "a subclass, before its constructor", "deleted", "section, deleted"])
    def test_an_absent_uid_costs_one_error(self, make):
        # Every container reads `uid` once before its constructor has run:
        # the error about `uid` is the only one raised, not one raised while
        # another is handled.
        item = make()
        with pytest.raises(AttributeError) as info:
            item.uid
        assert info.value.__context__ is None and info.value.name == "uid"
        assert getattr(item, "uid", "absent") == "absent" and str(item) == type(item).__name__

    def test_equality_is_by_uid_and_never_not_implemented(self):
        a, b = Item(uid="x"), Processor(uid="x")
        assert a == b and hash(a) == hash(b)
        assert a != Item(uid="y")
        assert Item.__eq__(a, "x") is False


class TestConstruction:
    def test_keywords_become_attributes_name_and_report_only_when_given(self):
        class Named(Item):
            def __init__(self, **kwargs):
                self.name = "kept"
                super().__init__(**kwargs)

        item = Named(uid="u", description="d", extra=5)
        assert (item.name, item.description, item.extra) == ("kept", "d", 5)
        assert not hasattr(item, "report")

        item = Named(uid="u", name="given", report=False)
        assert (item.name, item.report) == ("given", False)


class TestParameters:
    def test_a_given_dict_becomes_the_items_own_scope(self):
        own = {"a": 1}
        item = Item(uid="u", parameters=own)
        item.parameters["b"] = 2
        assert own == {"a": 1, "b": 2}
        assert isinstance(item.parameters, ParameterMap)
        assert isinstance(item.parameters.local, ParameterDict)

    def test_the_own_scope_is_taken_when_the_item_is_built(self):
        frozen = {"a": 1}
        item = Item(uid="u", parameters=types.MappingProxyType(frozen))
        frozen["a"] = 2
        assert item.parameters["a"] == 1

        with pytest.raises(TypeError):
            Item(uid="u", parameters=5)

    @pytest.mark.parametrize("parent_kind", ["item", "script", "mapping", "none"])
    def test_the_chain_follows_the_parent(self, parent_kind):
        script_scope = ParameterDict({"level": "script", "s": 1})
        container = Item(uid="tc", parent=FakeScript(script_scope), parameters={"level": "tc"})
        parent = {
            "item": container,
            "script": FakeScript(script_scope),
            "mapping": FakeScript({"level": "plain"}),
            "none": None,
        }[parent_kind]

        item = Item(uid="u", parent=parent, parameters={"own": True})
        maps = item.parameters.maps

        if parent_kind == "item":
            assert maps[1:] == container.parameters.maps
            assert all(a is b for a, b in zip(maps[1:], container.parameters.maps))
            assert (item.parameters["level"], item.parameters["s"]) == ("tc", 1)
        elif parent_kind == "script":
            assert len(maps) == 2 and maps[1] is script_scope
        elif parent_kind == "mapping":
            assert len(maps) == 2 and isinstance(maps[1], ParameterDict)
            assert item.parameters["level"] == "plain"
        else:
            assert len(maps) == 1
        assert item.parameters["own"] is True
        item.parameters["level"] = "mine"
        assert container.parameters["level"] == "tc"


class TestAttributesThatAClassSetsItself:
    def test_a_read_only_description_or_parent_does_not_stop_construction(self):
        class Described(Item):
            description = property(lambda self: "from the class")
            parent = property(lambda self: "no parent")

        parent = Item(uid="tc")
        item = Described(uid="u", parent=parent, description="given")

        assert (item.description, item.parent) == ("from the class", "no parent")
        assert vars(item)["description"] == "given"
        # The item still knows the parent it was built with.
        assert item.uid.full == "tc/u"
        with parent:
            with item:
                item.result = Failed
            with pytest.raises(DuplicateIDError):
                Described(uid="u", parent=parent).__enter__()
        assert parent.result is Failed

    def test_a_class_parameters_mapping_stays_the_classs_own(self):
        class Configured(Item):
            parameters = {"host": "class"}

        item = Configured(uid="u", parent=FakeScript(ParameterDict({"host": "script"})))
        item.parameters.update(extra=1)

        assert isinstance(item.parameters, ParameterMap)
        assert item.parameters["host"] == "script" and item.parameters.local == {"extra": 1}
        assert Configured.parameters == {"host": "class"}


class TestRollUp:
    def test_without_children_it_is_the_last_value_or_passed(self):
        item = Item(uid="u")
        assert item.result is Passed
        reason = Failed.clone(reason="why")
        item.result = reason
        assert item.result is reason
        item.result = None
        assert item.result is Passed

    def test_the_dominant_of_own_and_every_childs_latest_as_bare_constant(self):
        parent = Item(uid="p")
        first, second = Item(uid="a", parent=parent), Item(uid="b", parent=parent)
        parent.result = Skipped
        first.result = Errored.clone(reason="boom")
        second.result = Passx
        assert parent.result is Errored

        first.result = Passed
        assert parent.result is Passx

        second.result = Blocked.clone(reason="r")
        assert parent.result is Blocked and parent.result.reason is None

    def test_a_child_set_to_none_counts_as_passed(self):
        parent = Item(uid="p")
        parent.result = Skipped
        Item(uid="a", parent=parent).result = None
        assert parent.result is Passed

    def test_it_rolls_up_through_the_script_object(self, make_script):
        script = make_script()
        Item(uid="tc", parent=script).result = Failed
        Item(uid="tc2", parent=script).result = Passx
        assert script.result is Failed

    @pytest.mark.parametrize("kind, rolls_up", [
        ("Processor", False),
        ("PreProcessor", False),
        ("PostProcessor", False),
        ("ExceptionProcessor", False),
        ("PreContextProcessor", False),
        ("PostContextProcessor", False),
        ("TestSection", True),
        (None, True),
    ])
    def test_processors_never_roll_up(self, kind, rolls_up):
        parent = Item(uid="p")
        child = Item(uid="c", parent=parent)
        child.__context_type__ = kind
        child.result = Aborted
        assert child.result is Aborted
        assert (parent.result is Aborted) is rolls_up

    def test_the_parent_keeps_no_reference_to_a_child(self):
        parent = Item(uid="p")
        child = Item(uid="c", parent=parent)
        child.result = Failed
        ref = weakref.ref(child)
        del child
        gc.collect()
        assert ref() is None
        assert parent.result is Failed

    def test_entering_the_context_forgets_earlier_children(self):
        parent = Item(uid="p")
        Item(uid="c", parent=parent).result = Failed
        with parent:
            assert parent.result is Passed
            Item(uid="c", parent=parent).result = Passx
        assert parent.result is Passx

    @pytest.mark.parametrize("kind, parent_open, earlier, expected", [
        (Item, True, None, Passed),
        (Item, True, Failed, Passed),
        (Processor, True, None, Skipped),
        (Item, False, None, Skipped),
    ], ids=["ran", "ran after an earlier result", "processor", "parent not open"])
    def test_entering_counts_an_item_that_ran_without_a_result(
            self, make_script, kind, parent_open, earlier, expected):
        script = make_script()
        parent = Item(uid="tc", parent=script)
        with script:
            if parent_open:
                parent.__enter__()
            Item(uid="skipped", parent=parent).result = Skipped
            child = kind(uid="ran", parent=parent)
            if earlier is not None:
                child.result = earlier
            with child:
                pass
            assert parent.result is expected
            parent.__exit__()

    @pytest.mark.parametrize("value", ["passed", 1, Passed.__class__])
    def test_only_results_can_be_assigned(self, value):
        item = Item(uid="u")
        with pytest.raises(TypeError):
            item.result = value


@pytest.fixture
def make_script(tmp_path):
    path = tmp_path / "scr.py"
    path.write_text("")
    module = types.ModuleType("scr")
    module.__file__ = str(path)

    def make(reporter=None):
        return harness.TestScript(module, reporter=reporter)

    return make


class StepReporter(BaseSectionReporter):
    """Has `child` and no `processor`; its parent has both."""

    def start(self):
        self.events.append("step reporter started")

    def stop(self, *args):
        self.events.append("step reporter stopped")

    def child(self, item):
        return None


class BrokenStop(harness.RecordingSectionReporter):
    def stop(self, *args):
        raise RuntimeError("stop failed")


def root_giving(child_class):
    class ScriptReporter(harness.RecordingSectionReporter):
        def child(self, item):
            return child_class(item, parent=self)

    class Root(harness.RecordingReporter):
        def child(self, item):
            return ScriptReporter(item, parent=self)

    return Root()


class TestReportContext:
    def test_reporters_follow_the_tree(self, make_script):
        script = make_script()
        with script:
            top = Item(uid="tc", parent=script)
            with top:
                processor = Processor(uid="PreContextProcessor-1", parent=top)
                with processor:
                    processor.result = Failed
                top.result = Passx
        assert script.reporter.events == [
            ("start", (), None),
            ("start", ("tc",), None),
            ("start", ("tc", "PreContextProcessor-1"), None),
            ("stop", ("tc", "PreContextProcessor-1"), Failed),
            ("stop", ("tc",), Passx),
            ("stop", (), Passx),
        ]

    def test_the_method_is_looked_up_on_the_reporters_class(self, make_script):
        script = make_script(root_giving(StepReporter))
        with script:
            top = Item(uid="tc", parent=script)
            with top:
                # Looked up on the instance, StepReporter would forward
                # `processor` to its parent, which has one.
                with Processor(uid="p", parent=top):
                    pass
                with Item(uid="i", parent=top) as item:
                    with Item(uid="deeper", parent=item):
                        pass
        assert script.reporter.events == [
            ("start", (), None),
            "step reporter started",
            "step reporter stopped",
            ("stop", (), Passed),
        ]

    def test_exit_closes_the_context_even_when_stop_raises(self, make_script):
        script = make_script(root_giving(BrokenStop))
        with script:
            top = Item(uid="tc", parent=script)
            top.__enter__()
            with pytest.raises(RuntimeError, match="stop failed"):
                top.__exit__(None, None, None)
            # Closed: nothing more is stopped and children are not checked.
            assert top.__exit__(None, None, None) is False
            for _ in range(2):
                with Item(uid="a", parent=top):
                    pass

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_a_start_cut_short_leaves_the_context_open_for_exit_to_close(self, make_script, error):
        class CutStart(harness.RecordingSectionReporter):
            def start(self, num=None, processor_type=None):
                super().start()
                raise error

        script = make_script(root_giving(CutStart))
        with script:
            top = Item(uid="tc", parent=script)
            with pytest.raises(error):
                top.__enter__()
            top.__exit__(error, error(), None)
            assert top.__exit__(None, None, None) is False
        assert script.reporter.events[1:3] == [("start", ("tc",), None), ("stop", ("tc",), Passed)]

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_a_stop_cut_short_keeps_the_context_open_for_one_more_exit(self, make_script, error):
        stops = []

        class CutStop(harness.RecordingSectionReporter):
            def stop(self, *args):
                stops.append(args)
                if len(stops) == 1:
                    raise error

        script = make_script(root_giving(CutStop))
        with script:
            top = Item(uid="tc", parent=script)
            top.__enter__()
            with pytest.raises(error):
                top.__exit__(None, None, None)
            assert top.__exit__(error, error(), None) is False
            # Closed now: a third exit stops nothing.
            top.__exit__(None, None, None)
        assert len(stops) == 2

    def test_exit_never_swallows(self, make_script):
        script = make_script()
        top = Item(uid="tc", parent=script)
        with script:
            top.__enter__()
            assert top.__exit__(SystemExit, SystemExit(), None) is False
        assert script.__exit__(None, None, None) is False


class TestDuplicates:
    def test_a_second_uid_under_an_open_parent_is_refused(self, make_script):
        script = make_script()
        with script:
            top = Item(uid="tc", parent=script)
            with top:
                with Item(uid="a", parent=top):
                    pass
                before = len(script.reporter.events)
                second = Item(uid="a", parent=top)
                with pytest.raises(DuplicateIDError, match=r"^Duplicate uid 'a' under tc$"):
                    second.__enter__()
                # Reported in its place all the same: the caller gives it
                # its result and closes its context.
                second.result = Errored
                second.__exit__(DuplicateIDError, None, None)
                assert script.reporter.events[before:] == [("start", ("tc", "a"), None), ("stop", ("tc", "a"), Errored)]

    def test_processors_and_closed_parents_are_not_checked(self, make_script):
        script = make_script()
        with script:
            top = Item(uid="tc", parent=script)
            with top:
                for _ in range(2):
                    with Processor(uid="p", parent=top):
                        pass
        closed = Item(uid="closed")
        for _ in range(2):
            with Item(uid="a", parent=closed):
                pass

    def test_reopening_the_parent_starts_afresh(self):
        parent = Item(uid="p")
        for _ in range(2):
            with parent:
                with Item(uid="a", parent=parent):
                    pass


class TestApplyParameters:
    def test_pargs_first_then_keywords_named_in_the_signature(self):
        item = Item(uid="u", parameters={"a": 0, "b": 2, "c": 3, "unused": 4})

        def function(a, b, *rest, c, d="default", **kwargs):
            return a, b, rest, c, d, kwargs

        assert item.apply_parameters(function, item.parameters, pargs=(1,))() == (
            1, 2, (), 3, "default", {})
        assert item.apply_parameters(function, item.parameters, pargs=(1, 9, 8))() == (
            1, 9, (8,), 3, "default", {})

    def test_nothing_is_looked_up_before_the_call(self):
        item = Item(uid="u")
        call = item.apply_parameters(lambda late: late, item.parameters)
        item.parameters["late"] = "seen"
        assert call() == "seen"

    def test_internal_parameters_cannot_be_shadowed(self):
        item = Item(uid="u", parameters={"section": "script value", "x": 1})
        item.parameters.internal.update(section="the section")
        assert item.apply_parameters(lambda section, x: (section, x), item.parameters)() == (
            "the section", 1)

    def test_a_parameter_is_evaluated_for_the_item(self):
        item = Item(uid="u")

        def host(section):
            return "host of %s" % section.uid

        item.parameters["host"] = Parameter(host)
        assert item.apply_parameters(lambda host: host, item.parameters)() == "host of u"

    @pytest.mark.parametrize("make, missing", [
        (lambda: needs_device, "the parameter 'device', which does not exist"),
        (lambda: Holder().needs_device, "the parameter 'device', which does not exist"),
        (lambda: needs_device_and_port, "the parameters 'device', 'port', which do not exist"),
        (lambda: keeping_wrapper(needs_device), "the parameter 'device', which does not exist"),
        (lambda: functools.partial(needs_device_and_port, "d"), "the parameter 'port', which does not exist"),
        (lambda: MadeFromKeywords, "the parameter 'c', which does not exist"),
    ], ids=["function", "bound method", "keyword-only, two", "wrapped", "partial", "class"])
    def test_a_missing_required_name_names_the_item_and_where_it_asks(self, make, missing):
        item = Item(uid="u", parameters={"a": 1, "timeout": 9})
        called = make()
        with pytest.raises(TypeError) as caught:
            item.apply_parameters(called, item.parameters)()
        message = str(caught.value)
        assert message.startswith("u asks for %s: no parameter of " % missing)
        # The place in the script: the def line of what asks, which no frame
        # of the failed call shows.
        code = (MadeFromKeywords.__init__ if called is MadeFromKeywords
                else inspect.unwrap(getattr(called, "func", called))).__code__
        assert message.endswith('(File "%s", line %d, in %s)' % (__file__, code.co_firstlineno, code.co_name))

    def test_a_missing_name_with_a_default_takes_the_default(self):
        item = Item(uid="u", parameters={"a": 1})
        assert item.apply_parameters(lambda a, b=2, *, c=3: (a, b, c), item.parameters)() == (1, 2, 3)
        assert item.apply_parameters(Holder().needs_device, item.parameters, pargs=(0,))() == (0, 5)

    def test_a_class_gets_its_constructor_parameters(self):
        class Made:
            def __init__(self, x):
                self.x = x

        item = Item(uid="u", parameters={"x": 7, "self": "no"})
        assert item.apply_parameters(Made, item.parameters)().x == 7


def keeping_wrapper(function):
    """One wrapper code object for every function it wraps."""
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


def takes_a_and_c(a, b="default", *, c):
    return a, b, c


class Holder:
    def method(self, a, b="default", *, c):
        return a, b, c

    def needs_device(self, device, timeout=5):
        return device, timeout


def needs_device(device, a, timeout=5):
    pass


def needs_device_and_port(device, *, port, a=1):
    pass


class KeywordsBySignature:
    __signature__ = inspect.Signature([
        inspect.Parameter("a", inspect.Parameter.KEYWORD_ONLY),
        inspect.Parameter("c", inspect.Parameter.KEYWORD_ONLY),
    ])

    def __call__(self, **kwargs):
        return kwargs["a"], "default", kwargs["c"]


def signature_says_a_and_c(**kwargs):
    return kwargs["a"], "default", kwargs["c"]


signature_says_a_and_c.__signature__ = KeywordsBySignature.__signature__


class MadeFromKeywords:
    def __init__(self, a, b="default", *, c):
        self.values = a, b, c


class TestCallableKinds:
    """Every kind of callable gets exactly the keywords its signature names,
    also when it is called again."""

    @pytest.fixture
    def item(self):
        return Item(uid="u", parameters={"a": 1, "c": 3, "self": "no", "other": 4})

    @pytest.mark.parametrize("make, pargs, expected", [
        (lambda: takes_a_and_c, (), (1, "default", 3)),
        (lambda: takes_a_and_c, (9, 8), (9, 8, 3)),
        (lambda: Holder().method, (), (1, "default", 3)),
        (lambda: Holder.method, (Holder(),), (1, "default", 3)),
        (lambda: keeping_wrapper(takes_a_and_c), (), (1, "default", 3)),
        (lambda: functools.partial(takes_a_and_c, 10), (), (10, "default", 3)),
        (lambda: KeywordsBySignature(), (), (1, "default", 3)),
        (lambda: signature_says_a_and_c, (), (1, "default", 3)),
        (lambda: weakref.proxy(takes_a_and_c), (), (1, "default", 3)),
        (lambda: lambda *args: args, (7,), (7,)),
    ], ids=["function", "function with pargs", "bound method", "unbound method with pargs",
            "wrapped", "partial", "object with __signature__", "function with __signature__",
            "weak proxy", "no keywords"])
    def test_keywords_follow_the_signature(self, item, make, pargs, expected):
        for _ in range(2):
            assert item.apply_parameters(make(), item.parameters, pargs=pargs)() == expected

    @pytest.mark.parametrize("parameters", [
        "", "a", "a, b=2", "a, /, b", "a, b, /", "a, /, b, *, c", "*args", "*args, c",
        "a, *args, c=3, **kwargs", "*, c", "**kwargs", "a, b=2, /, c=3, *args, d, **kwargs",
    ])
    def test_functions_and_methods_get_what_inspect_signature_names(self, parameters):
        namespace = {}
        exec("def function(%s):\n    return dict(locals())\n" % parameters, namespace)
        function = namespace["function"]
        owner = type("Owner", (), {"method": function})()
        values = {name: name.upper() for name in "abcd"}
        item = Item(uid="u", parameters=dict(values))

        def outcome(call):
            try:
                return "returned", call()
            except TypeError:
                return "TypeError"

        def expected(function, pargs):
            # The documented reference: the signature's keyword parameters
            # that pargs do not take, each given when there is a value.
            try:
                signature = inspect.signature(function)
                taken = signature.bind_partial(*pargs).arguments
            except (TypeError, ValueError):
                return outcome(lambda: function(*pargs))
            keywords = {p.name: values[p.name] for p in signature.parameters.values()
                        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
                        and p.name not in taken and p.name in values}
            return outcome(lambda: function(*pargs, **keywords))

        for called in (function, owner.method):
            for pargs in ((), (1,), (1, 2), (1, 2, 3)):
                assert outcome(item.apply_parameters(called, item.parameters, pargs=pargs)) == \
                    expected(called, pargs), (called, pargs)

    def test_a_class_and_a_weak_proxy_of_it(self, item):
        for made in (MadeFromKeywords, weakref.proxy(MadeFromKeywords)):
            assert item.apply_parameters(made, item.parameters)().values == (1, "default", 3)

    def test_a_callable_written_in_cpp(self):
        scope = types.SimpleNamespace(parameters={"p": 1})
        item = Item(uid="u", parameters={"obj": scope, "other": 2})
        assert item.apply_parameters(discover_parameters, item.parameters)() == {"p": 1}

    def test_wrappers_that_share_one_code_object_keep_their_own_signatures(self, item):
        first = keeping_wrapper(lambda a: ("first", a))
        second = keeping_wrapper(lambda c, other: ("second", c, other))
        assert first.__code__ is second.__code__
        for _ in range(2):
            assert item.apply_parameters(first, item.parameters)() == ("first", 1)
            assert item.apply_parameters(second, item.parameters)() == ("second", 3, 4)

    def test_a_function_changed_after_a_call_is_read_again(self, item):
        def function(a):
            return "a", a

        assert item.apply_parameters(function, item.parameters)() == ("a", 1)
        function.__code__ = (lambda c: ("c", c)).__code__
        assert item.apply_parameters(function, item.parameters)() == ("c", 3)
        function.__signature__ = inspect.Signature(
            [inspect.Parameter("other", inspect.Parameter.KEYWORD_ONLY)])
        with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
            item.apply_parameters(function, item.parameters)()

    def test_a_call_does_not_keep_a_script_function_alive(self, item):
        namespace = {}
        exec("def section(a):\n    return a\n", namespace)
        code = weakref.ref(namespace["section"].__code__)
        assert item.apply_parameters(namespace["section"], item.parameters)() == 1
        del namespace
        gc.collect()
        assert code() is None


class TestParameterLookUp:
    def test_the_nearest_scope_wins_and_outer_scopes_are_reached(self):
        script = FakeScript(ParameterDict({"level": "script", "only_script": "s"}))
        container = Item(uid="tc", parent=script, parameters={"level": "tc", "only_tc": "t"})
        section = Item(uid="test", parent=container, parameters={})
        call = section.apply_parameters(lambda level, only_tc, only_script: (level, only_tc, only_script),
                                        section.parameters)
        assert call() == ("tc", "t", "s")
        section.parameters["level"] = "own"
        assert call()[0] == "own"

    def test_a_plain_mapping_of_parameters(self):
        item = Item(uid="u")
        assert item.apply_parameters(lambda a, b=2: (a, b), {"a": 1})() == (1, 2)

    def test_a_chain_that_looks_up_its_own_way_is_asked_as_a_whole(self):
        class Everything(collections.ChainMap):
            def __contains__(self, name):
                return True

            def __getitem__(self, name):
                return "any " + name

        item = Item(uid="u")
        assert item.apply_parameters(lambda a, b: (a, b), Everything())() == ("any a", "any b")
