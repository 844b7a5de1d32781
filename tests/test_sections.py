"""The test function wrapper, the section classes and the section decorators."""

import functools
import gc
import inspect
import sys
import textwrap
import types
import weakref

import pytest

from korvel.trelvo import base, function, sections
from korvel.trelvo.base import Source
from korvel.trelvo.parameters import ParameterDict, ParameterMap
from korvel.trelvo.sections import CleanupSection, SetupSection, Subsection, cleanup, setup, subsection
from korvel.trelvo.steps import Steps

# Bound under other names: pytest would try to collect names beginning with "Test".
Item = base.TestItem
Function = function.TestFunction
CaseSection = sections.TestcaseSection
TSection = sections.TestSection
mark_test = sections.test


def check_ping(host="localhost"):
    """Ping a host.

    More text.
    """
    return "pinged " + host


def undocumented():
    pass


# ---------------------------------------------------------------------------
# Function


class TestConstruction:
    def test_own_parameters_merge_into_the_callers_dict_in_place(self):
        def section_body(a, b):
            return a, b

        section_body.parameters = {"a": 1}
        given = {"a": 0, "b": 2}

        section = Function(section_body, parameters=given)

        # The function's own value wins, and the caller's dict becomes the
        # section's own scope (a loop iteration's dict relies on that).
        assert given == {"a": 1, "b": 2}
        given["late"] = 3
        assert section.parameters["late"] == 3
        assert section() == (1, 2)

    def test_without_parameters_the_scope_starts_empty_and_the_function_is_untouched(self):
        def body():
            pass

        body.parameters = {"a": 1}
        first = Function(body)
        first.parameters.update(b=2)

        second = Function(body)

        assert body.parameters == {"a": 1}
        assert dict(second.parameters.local) == {"a": 1}

    @pytest.mark.parametrize(
        "given, attribute, expected",
        [
            (None, None, "check_ping"),
            ("", None, "check_ping"),
            (None, "ping_uid", "ping_uid"),
            ("", "ping_uid", "ping_uid"),
            ("explicit", "ping_uid", "explicit"),
            (7, None, "7"),
        ],
    )
    def test_uid(self, given, attribute, expected):
        target = functools.wraps(check_ping)(lambda: None)
        if attribute is not None:
            target.uid = attribute

        section = Function(target, given)

        assert section.uid == expected
        assert type(section.uid) is base.Uid

    def test_a_callable_without_name_needs_a_true_uid_even_with_a_uid_attribute(self):
        class Nameless:
            uid = "from_attribute"

            def __call__(self):
                return "ran"

        with pytest.raises(AttributeError):
            Function(Nameless())
        assert Function(Nameless(), "given")() == "ran"

    @pytest.mark.parametrize(
        "target, description, expected",
        [
            (check_ping, None, check_ping.__doc__),
            (check_ping, "from attribute", "from attribute"),
            (undocumented, None, None),
        ],
    )
    def test_description(self, target, description, expected):
        target = functools.wraps(target)(lambda: None)
        if description is not None:
            target.description = description

        assert Function(target).description == expected

    def test_a_description_keyword_collides(self):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'description'"):
            Function(check_ping, description="no")

    def test_a_parameters_value_without_update_fails(self):
        with pytest.raises(AttributeError):
            Function(check_ping, parameters=None)

    def test_extra_positional_arguments_and_keywords_reach_the_base(self):
        parent = Item(uid="tc")

        section = Function(check_ping, "ping", "ignored", parent=parent, flavour="extra")

        assert section.uid.full == "tc/ping"
        assert section.parent is parent
        assert section.flavour == "extra"
        assert section.function is check_ping


class TestInternalParameters:
    def test_section_and_steps_are_weak_proxies_offered_by_name(self):
        seen = {}

        def body(section, steps):
            seen["section"], seen["steps"] = section, steps

        item = TSection(body, "probe")
        item()

        assert isinstance(seen["section"], weakref.ProxyTypes)
        assert isinstance(seen["steps"], weakref.ProxyTypes)
        assert str(seen["section"]) == "section probe"
        assert seen["section"].uid == "probe"
        assert seen["steps"] == item.steps
        assert isinstance(item.steps, Steps)
        assert item.steps.parent is item

    def test_proxies_die_with_the_section(self):
        item = Function(check_ping)
        section, steps = item.parameters.internal["section"], item.parameters.internal["steps"]

        del item
        gc.collect()

        with pytest.raises(ReferenceError):
            section.uid
        with pytest.raises(ReferenceError):
            steps.details

    def test_script_parameters_cannot_shadow_the_internal_ones(self):
        def body(section):
            return section.uid

        item = Function(body, parameters={"section": "shadow"})

        assert item() == "body"


class TestMadeOnFirstRead:
    """Steps, scopes and back references exist whenever they are read; the
    executer and the reporters tell "never made" by `name in vars(section)`."""

    class Owner:
        def plain(self):
            return "ran"

    @pytest.mark.parametrize("first", ["steps", "parameters", "internal"])
    def test_whatever_is_read_first_the_section_sees_one_steps_object(self, first):
        owner = self.Owner()
        parent = Item(uid="tc", parameters={"host": "router"})
        section = TSection(owner.plain, parent=parent)
        assert "steps" not in vars(section) and "parameters" not in vars(section)

        if first == "steps":
            steps = section.steps
        elif first == "parameters":
            steps = section.parameters.internal["steps"]
        else:
            steps = section.parameters.internal["section"].steps

        assert isinstance(section.steps, Steps) and section.steps.parent is section
        assert steps == section.steps
        internal = section.parameters.internal
        assert isinstance(internal["steps"], weakref.ProxyTypes) and internal["steps"] == section.steps
        assert isinstance(internal["section"], weakref.ProxyTypes) and internal["section"].uid == "plain"
        assert section.parameters["host"] == "router"
        assert "steps" in vars(section) and "parameters" in vars(section)

    def test_a_call_of_a_method_that_names_nothing_makes_neither(self):
        section = TSection(self.Owner().plain, parent=Item(uid="tc"))

        assert section() == "ran"

        assert "steps" not in vars(section) and "parameters" not in vars(section)

    def test_classes_have_neither(self):
        for cls in (Function, TSection, Item):
            assert getattr(cls, "steps", None) is None and getattr(cls, "parameters", None) is None

    def test_assigned_values_are_kept(self):
        section = TSection(self.Owner().plain)
        steps, scope = Steps(parent=section), {"a": 1}

        section.steps, section.parameters = steps, scope

        assert section.steps is steps and section.parameters is scope

    @pytest.mark.parametrize("attribute, kind", [("steps", Steps), ("parameters", ParameterMap)])
    def test_a_class_that_sets_steps_or_parameters_itself_gets_the_sections_own(self, attribute, kind):
        Own = type("Own", (TSection,), {attribute: "the class's own"})

        section = Own(self.Owner().plain, parameters={"a": 1})

        assert isinstance(vars(section)[attribute], kind)
        assert getattr(section, attribute) is vars(section)[attribute]
        assert Own.__dict__[attribute] == "the class's own"
        internal = section.parameters.internal
        assert internal["steps"] == section.steps and internal["section"].uid == "plain"
        assert section.parameters["a"] == 1

    def test_a_mapping_of_another_kind_is_a_scope_from_the_start(self):
        given = ParameterDict(a=1)

        section = Function(check_ping, parameters=given)

        assert "parameters" in vars(section) and section.parameters.local.data is given
        assert section.parameters.internal["steps"] == section.steps


def _bound(text, **attributes):
    """A method of a new object, bound to a function made from `text`."""
    namespace = {}
    exec(textwrap.dedent(text), namespace)
    function = namespace["method"]
    vars(function).update(attributes)
    return types.MethodType(function, types.SimpleNamespace(name="owner"))


def _with_keys(method, *keys):
    """`method` whose function's attributes hold `keys` as well, as a dict
    holds them (a key need not be an attribute name)."""
    for key in keys:
        vars(method.__func__)[key] = None
    return method


class _Named:
    """A key that a dict takes for the text it equals: a look-up of that
    text finds it."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text


def _keeping_wrapper(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


def _returns_host(host):
    return ("host", host)


_SELF_AND_HOST = inspect.signature(lambda self, host: None)


class _Applying(TSection):
    """Decides the call itself, even for methods that name nothing."""

    def apply_parameters(self, function, parameters, pargs=()):
        return lambda: ("applied by the subclass", function())


class TestCallPaths:
    """A section calls the function the same way whether or not it names
    parameters; what it names is decided from the function as it is at
    every call."""

    @pytest.mark.parametrize("make, cls, keywords, expected, scopes_made", [
        (lambda: _bound("def method(self): return 'plain'"), TSection, {}, "plain", False),
        (lambda: _bound("def method(self, *args, **kwargs): return args, kwargs"), TSection, {}, ((), {}), False),
        (lambda: _bound("def method(self, /): return 'positional only'"), TSection, {}, "positional only", False),
        (lambda: _bound("def method(): pass"), TSection, {}, TypeError, False),
        (lambda: _bound("def method(self, host): return host"), TSection, {}, "router", True),
        (lambda: _bound("def method(self, *, host): return host"), TSection, {}, "router", True),
        (lambda: _bound("def method(self, host='default'): return host"), TSection, {"host": "given"}, "given", True),
        (lambda: _bound("def method(self): return 'keywords'"), TSection, {"host": "given"}, "keywords", True),
        (lambda: _bound("def method(self, *args, **kwargs): return kwargs", __wrapped__=lambda self, host: None),
         TSection, {}, {"host": "router"}, True),
        (lambda: types.MethodType(_keeping_wrapper(lambda self, host: host), object()),
         TSection, {}, "router", True),
        (lambda: _bound("def method(self, **kwargs): return kwargs", __signature__=_SELF_AND_HOST),
         TSection, {}, {"host": "router"}, True),
        # Read by inspect.signature from 3.13 on: the method then names `host`.
        (lambda: _bound("def method(self, **kwargs): return kwargs",
                        __partialmethod__=functools.partialmethod(lambda self, host: None)),
         TSection, {}, {"host": "router"} if sys.version_info >= (3, 13) else {}, True),
        # Names no parameter, and says its signature may come from elsewhere.
        (lambda: _bound("def method(self): return 'plain'", __text_signature__="($self)"), TSection, {}, "plain",
         True),
        (lambda: _bound("def method(self, *args, **kwargs): return kwargs",
                        **{"".join(("__wrap", "ped__")): lambda self, host: None}), TSection, {}, {"host": "router"},
         True),
        (lambda: _bound("def method(self, *args, **kwargs): return kwargs", a=1, b=2, c=3, d=4,
                        __wrapped__=lambda self, host: None), TSection, {}, {"host": "router"}, True),
        (lambda: _with_keys(_bound("def method(self): return 'plain'"), 1, "mark"), TSection, {}, "plain", False),
        (lambda: _with_keys(_bound("def method(self, *args, **kwargs): return kwargs", mark=1), _Named("__wrapped__")),
         TSection, {}, {}, True),
        (lambda: _returns_host, TSection, {}, ("host", "router"), True),
        (lambda: _bound("def method(self): return 'plain'"), _Applying, {}, ("applied by the subclass", "plain"),
         True),
    ], ids=["names nothing", "only * and **", "positional-only self", "nothing to bind self to",
            "one parameter", "keyword-only", "keywords given", "keywords given, none named",
            "__wrapped__", "functools.wraps", "__signature__", "__partialmethod__", "__text_signature__",
            "a hook's name made at run time", "a hook among five attributes", "a key that is no text",
            "a key that equals a hook's name", "plain function",
            "apply_parameters overridden"])
    def test_the_call_matches_the_signature(self, make, cls, keywords, expected, scopes_made):
        section = cls(make(), parent=Item(uid="tc", parameters={"host": "router"}))

        if expected is TypeError:
            with pytest.raises(TypeError):
                section(**keywords)
        else:
            assert section(**keywords) == expected
        assert ("parameters" in vars(section)) is scopes_made

    def test_a_function_changed_after_a_call_is_read_again(self):
        method = _bound("def method(self): return 'first'")
        section = TSection(method, parent=Item(uid="tc", parameters={"host": "router"}))
        assert section() == "first"

        method.__func__.__code__ = (lambda self, host: ("second", host)).__code__
        assert section() == ("second", "router")

        method.__func__.__code__ = (lambda self: "third").__code__
        method.__func__.__signature__ = _SELF_AND_HOST
        with pytest.raises(TypeError, match="unexpected keyword argument 'host'"):
            section()

    def test_an_item_that_overrides_apply_parameters_on_itself_is_asked(self):
        section = TSection(_bound("def method(self): return 'plain'"))
        section.apply_parameters = lambda function, parameters: lambda: "asked the item"

        assert section() == "asked the item"

    def test_the_item_bases_apply_parameters_replaced_later_is_asked(self, monkeypatch):
        monkeypatch.setattr(Item, "apply_parameters",
                            lambda self, function, parameters, pargs=(): lambda: ("replaced", function()))
        section = TSection(_bound("def method(self): return 'plain'"))

        assert section() == ("replaced", "plain")


class TestCall:
    def test_keywords_stay_in_the_sections_own_scope(self):
        def body(a):
            return a

        item = Function(body)

        assert item(a=5) == 5
        assert item() == 5
        assert item.parameters.local["a"] == 5

    def test_returns_what_the_function_returns_and_lets_errors_through(self):
        def fails():
            raise KeyError("boom")

        assert Function(undocumented)() is None
        assert Function(check_ping)(host="router") == "pinged router"
        with pytest.raises(KeyError, match="boom"):
            Function(fails)()


class TestEquality:
    class Owner:
        def method(self):
            pass

    def test_same_class_around_equal_methods(self):
        owner = self.Owner()

        first, second = TSection(owner.method), TSection(owner.method)

        assert first == second
        assert hash(first) == hash(second) == hash("method")
        assert first in {second}

    @pytest.mark.parametrize(
        "other",
        [
            lambda owner: SetupSection(owner.method),
            lambda owner: TSection(TestEquality.Owner().method),
            lambda owner: TSection(check_ping, "method"),
            lambda owner: "method",
            lambda owner: Item(uid="method"),
        ],
        ids=["other-section-class", "other-instance", "other-function", "text", "plain-item"],
    )
    def test_unequal(self, other):
        owner = self.Owner()
        item = TSection(owner.method)

        other = other(owner)

        assert item != other
        # Never NotImplemented, so the other side is not asked.
        assert item.__eq__(other) is False

    def test_same_function_different_uid_is_decided_by_the_base(self):
        assert Function(check_ping, "a") != Function(check_ping, "b")


class TestSourceAndDefiningClass:
    def test_source_is_the_functions_own(self):
        location = Source(check_ping)
        check = functools.wraps(check_ping)(lambda: None)
        check.source = location

        assert Function(check).source is location
        with pytest.raises(AttributeError):
            Function(undocumented).source

    def test_defining_class(self):
        class Base:
            @classmethod
            def inherited(cls):
                pass

        class Derived(Base):
            @classmethod
            def own(cls):
                pass

        assert Function(check_ping).defining_class is None
        assert Function(Derived.inherited).defining_class is Base
        assert Function(Derived.own).defining_class is Derived


# ---------------------------------------------------------------------------
# Section classes


@pytest.mark.parametrize(
    "cls, parent, kind, text",
    [
        (Subsection, Function, "Subsection", "subsection probe"),
        (CaseSection, Function, None, "section probe"),
        (SetupSection, CaseSection, "SetupSection", "section probe"),
        (TSection, CaseSection, "TestSection", "section probe"),
        (CleanupSection, CaseSection, "CleanupSection", "section probe"),
    ],
)
def test_section_classes(cls, parent, kind, text):
    item = cls(check_ping, "probe")

    assert cls.__bases__ == (parent,)
    assert cls.__module__ == "korvel.trelvo.sections"
    assert item.__context_type__ == kind
    assert str(item) == text
    assert item() == "pinged localhost"


def test_testcase_section_has_no_context_type_of_its_own():
    assert "__context_type__" not in vars(CaseSection)
    assert "__context_type__" not in vars(Function)


# ---------------------------------------------------------------------------
# Decorators


def fresh():
    def method(self):
        pass

    return method


DECORATORS = [
    (subsection, Subsection, "class_ argument must be a subclass of Subsection. Got'%s'"),
    (setup, SetupSection, "class_ argument must be a subclass of SetupSection. Got '%s'"),
    (mark_test, TSection, "class_ argument must be a subclass of TestSection. Got '%s'"),
    (cleanup, CleanupSection, "class_ argument must be a subclass of CleanupSection. Got '%s'"),
]
DECORATOR_IDS = ["subsection", "setup", "test", "cleanup"]


class TestPlainDecorators:
    @pytest.mark.parametrize("decorator, cls, message", DECORATORS, ids=DECORATOR_IDS)
    def test_forms_mark_the_function_itself(self, decorator, cls, message):
        class Custom(cls):
            pass

        bare, called, empty, none, direct = fresh(), fresh(), fresh(), fresh(), fresh()

        assert decorator(bare) is bare
        assert decorator(class_=Custom)(called) is called
        assert decorator()(empty) is empty
        assert decorator(None)(none) is none
        assert decorator(direct, Custom) is direct

        assert bare.__testcls__ is cls and empty.__testcls__ is cls and none.__testcls__ is cls
        assert called.__testcls__ is Custom and direct.__testcls__ is Custom
        partial = decorator()
        assert isinstance(partial, functools.partial)
        assert partial.keywords == {"class_": cls}

    @pytest.mark.parametrize("decorator, cls, message", DECORATORS, ids=DECORATOR_IDS)
    def test_a_wrong_class_fails_before_any_function_is_given(self, decorator, cls, message):
        wrong = Subsection if cls is not Subsection else TSection

        with pytest.raises(TypeError) as caught:
            decorator(class_=wrong)

        assert str(caught.value) == message % wrong

    def test_subsection_message_lacks_the_blank_after_got(self):
        with pytest.raises(TypeError) as caught:
            subsection(fresh(), TSection)
        assert "Got'<class 'korvel.trelvo.sections.TestSection'>'" in str(caught.value)

    @pytest.mark.parametrize("decorator", [subsection, mark_test])
    def test_a_class_that_is_not_a_class_fails_in_the_subclass_test(self, decorator):
        with pytest.raises(TypeError, match="issubclass"):
            decorator(fresh(), "TestSection")

    def test_a_function_refusing_attributes_fails_on_the_marker(self):
        with pytest.raises(AttributeError):
            mark_test(len)

    @pytest.mark.parametrize(
        "decorator, cls",
        [(subsection, Subsection), (setup, SetupSection), (mark_test, TSection), (cleanup, CleanupSection),
         (sections.subsection_loop, Subsection), (sections.test_loop, TSection)],
        ids=["subsection", "setup", "test", "cleanup", "subsection.loop", "test.loop"],
    )
    def test_defaults(self, decorator, cls):
        assert decorator.__defaults__ == (None, cls)

    def test_only_subsection_and_test_have_a_looped_form(self):
        assert subsection.loop is sections.subsection_loop
        assert mark_test.loop is sections.test_loop
        assert not hasattr(setup, "loop")
        assert not hasattr(cleanup, "loop")

    @pytest.mark.parametrize("decorator, name, message", [
        (mark_test, "loops", "test has no attribute 'loops': the looped form is test.loop, as in "
                             "@test.loop(uids=['a', 'b'], host=['h1', 'h2'])"),
        (subsection, "looped", "subsection has no attribute 'looped': the looped form is subsection.loop, as in "
                               "@subsection.loop(uids=['a', 'b'], host=['h1', 'h2'])"),
        (setup, "loop", "setup has no attribute 'loop': a setup section has no looped form; test.loop and "
                        "subsection.loop loop a section"),
        (cleanup, "loop", "cleanup has no attribute 'loop': a cleanup section has no looped form; test.loop and "
                          "subsection.loop loop a section"),
    ], ids=["test.loops", "subsection.looped", "setup.loop", "cleanup.loop"])
    def test_a_mistyped_attribute_says_what_there_is(self, decorator, name, message):
        with pytest.raises(AttributeError) as caught:
            getattr(decorator, name)
        assert str(caught.value) == message
        # tools asking for dunder names get the interpreter's own answer
        assert not hasattr(decorator, "__wrapped__")

    def test_the_class_checked_is_the_modules_current_one(self, monkeypatch):
        class Replacement(Function):
            pass

        monkeypatch.setattr(sections, "TestSection", Replacement)

        # The default class is the one bound when the decorator was made;
        # it is no subclass of the replacement.
        with pytest.raises(TypeError) as caught:
            mark_test(fresh())
        assert str(caught.value) == "class_ argument must be a subclass of TestSection. Got '%s'" % TSection
        assert mark_test(fresh(), Replacement).__testcls__ is Replacement


class TestLoopedDecorators:
    @pytest.fixture
    def loop_calls(self, monkeypatch):
        calls = []

        def recording_loop(**keywords):
            calls.append(("loop", keywords))

            def decorate(marked):
                calls.append(("decorate", marked, marked.__testcls__))
                return ("decorated", marked)

            return decorate

        monkeypatch.setattr(sections, "loop", recording_loop)
        return calls

    @pytest.mark.parametrize("looped, cls", [(mark_test.loop, TSection), (subsection.loop, Subsection)])
    def test_marks_first_then_hands_the_function_to_loop(self, loop_calls, looped, cls):
        method = fresh()

        decorated = looped(uids=["a", "b"], host=["x", "y"])(method)

        assert decorated == ("decorated", method)
        assert loop_calls == [("loop", {"uids": ["a", "b"], "host": ["x", "y"]}), ("decorate", method, cls)]

    def test_bare_looped_form_calls_loop_without_keywords(self, loop_calls):
        method = fresh()

        mark_test.loop(method)

        assert loop_calls == [("loop", {}), ("decorate", method, TSection)]

    def test_a_custom_class_goes_to_the_marker_not_to_loop(self, loop_calls):
        class Custom(TSection):
            pass

        method = fresh()
        mark_test.loop(class_=Custom, n=[1])(method)

        assert loop_calls == [("loop", {"n": [1]}), ("decorate", method, Custom)]

    def test_a_wrong_class_fails_only_when_the_method_arrives(self, loop_calls):
        partial = subsection.loop(class_=TSection, n=[1])

        assert isinstance(partial, functools.partial)
        with pytest.raises(TypeError) as caught:
            partial(fresh())
        assert str(caught.value) == "class_ argument must be a subclass of Subsection. Got'%s'" % TSection
        assert loop_calls == []

    def test_with_the_real_loop_the_class_body_keeps_the_marker(self):
        class Holder:
            @mark_test.loop(n=[1, 2])
            def looped(self, n):
                pass

        from korvel.trelvo.loop import loopable

        assert Holder.looped.__testcls__ is TSection
        assert loopable(Holder().looped)
