"""The functions and lazy iterators that the compiled modules are made of
behave like the interpreter's own: argument binding with its error texts,
signatures, binding as methods, and types that Python code cannot misuse."""

import functools
import gc
import inspect
import random
import subprocess
import sys
import textwrap
import types

import pytest

import korvel.trelvo
from korvel.trelvo import base, discovery, parameters, testcase
from korvel.trelvo.executer import implementation
from korvel.trelvo.executer.implementation import Executer
from korvel.trelvo.function import TestFunction as SectionFunction
from korvel.trelvo.parameters import Parameter, ParameterDict, parametrize
from korvel.trelvo.processors.bases import BaseProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.processors.skips import skip, skipIf
from korvel.trelvo.processors.wrappers import BaseFuncProcessor, GeneratorContextProcessor
from korvel.trelvo.reporter.qvreport import QVReporter

FUNCTION_TYPE = type(parametrize)
ITERATOR_TYPE = type(iter(discovery.TestcaseDiscovery(None)))
LAZY_TYPE = type(vars(SectionFunction)["steps"])
NATIVE_TYPES = pytest.mark.parametrize("native_type", [FUNCTION_TYPE, ITERATOR_TYPE, LAZY_TYPE],
                                       ids=["function", "iterator", "lazy attribute"])


class TestTypes:
    @NATIVE_TYPES
    def test_cannot_be_instantiated_from_python(self, native_type):
        with pytest.raises(TypeError, match="cannot create"):
            native_type()

    @NATIVE_TYPES
    def test_are_immutable(self, native_type):
        with pytest.raises(TypeError):
            native_type.extra = 1


class TestArgumentBinding:
    @pytest.mark.parametrize("call, message", [
        (lambda: Executer(1, 2, 3, 4, 5),
         "Executer.__init__() takes from 1 to 5 positional arguments but 6 were given"),
        (lambda: Executer(colour=1), "Executer.__init__() got an unexpected keyword argument 'colour'"),
        (lambda: Executer(None, uids=None), "Executer.__init__() got multiple values for argument 'uids'"),
        (lambda: Executer().bouncer(), "Executer.bouncer() missing 1 required positional argument: 'section'"),
        (lambda: parameters.Parameter(len)(), "Parameter.__call__() missing 1 required keyword-only argument: "
                                              "'section'"),
        (lambda: Executer(**{"h\udcff": 1}), "Executer.__init__() got an unexpected keyword argument 'h\udcff'"),
    ], ids=["too many", "unknown keyword", "twice", "missing", "missing keyword-only", "undecodable name"])
    def test_errors_read_like_the_interpreters(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    @pytest.mark.parametrize("function, args, kwargs", [
        (Executer.__init__, (0, 1, 2, 3, 4, 5), {}),
        (Executer.__init__, (0, None), {"uids": None}),
        (Executer.__init__, (0,), {"h\udcff": 1}),
        (Executer.bouncer, (0, 1, 2), {}),
        (Executer.bouncer, (0,), {}),
        # Keywords are judged before the number of positional arguments.
        (QVReporter.__init__, (0, 1, 2, 3, 4), {"colour": 1}),
        (QVReporter.__init__, (0, 1, 2, 3, 4), {"client": 1}),
        (QVReporter.__init__, (0, 1, 2, 3, 4), {}),
        (QVReporter.__init__, (0,), {}),
        (QVReporter.__init__, (0, 1), {}),
        # Too many positional arguments beside keyword-only ones.
        (BaseProcessor.__init__, (0, 1), {"index": 1}),
        (BaseProcessor.__init__, (0, 1), {"index": 1, "section": 2}),
        (BaseProcessor.__init__, (0, 1), {}),
        (Parameter.__call__, (0, 1), {}),
        (BaseProcessor.__init__, (0,), {}),
        (GeneratorContextProcessor.__init__, (), {}),
        (ProcessorDecorator.__init__, (0,), {"context": 1}),
        (SectionFunction.__init__, (0,), {}),
        (ParameterDict.update, (), {"self": 1}),
        (skip, (1, 2), {}),
    ], ids=lambda value: value.__qualname__ if callable(value) else None)
    def test_errors_read_as_for_a_def_of_the_same_signature(self, function, args, kwargs):
        namespace = {}
        exec("def twin%s:\n    pass\n" % inspect.signature(function), namespace)
        twin = namespace["twin"]
        twin.__qualname__ = function.__qualname__
        with pytest.raises(TypeError) as expected:
            twin(*args, **kwargs)
        with pytest.raises(TypeError) as info:
            function(*args, **kwargs)
        assert str(info.value) == str(expected.value)

    @pytest.mark.parametrize("call, message", [
        # What `super().__init__(parent=section, **kwargs)` would say.
        (lambda: BaseProcessor(index=1, section=base.TestItem(uid="sec"), parent=2),
         "korvel.trelvo.base.TestItem.__init__() got multiple values for keyword argument 'parent'"),
        (lambda: SectionFunction(needs_section, description="d"),
         "korvel.trelvo.base.TestItem.__init__() got multiple values for keyword argument 'description'"),
        (lambda: ProcessorDecorator.context(generator)(index=1, section=base.TestItem(uid="sec"), func=generator),
         "korvel.trelvo.processors.wrappers.GeneratorContextProcessor() got multiple values for keyword argument "
         "'func'"),
        (lambda: Parameter(needs_section, section=1)(section=2),
         "functools.partial() got multiple values for keyword argument 'section'"),
    ], ids=["base constructor", "section constructor", "context factory", "parameter"])
    def test_a_keyword_passed_on_twice_names_the_callee_as_the_interpreter_does(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    def test_any_keyword_name_a_def_accepts_is_accepted(self):
        # Lone surrogates come from undecodable file names and sys.argv.
        scope = ParameterDict(**{"h\udcff": 1, "plain": 2})
        assert dict(scope) == {"h\udcff": 1, "plain": 2}
        scope.update(**{"x\udcfe": 3})
        assert scope["x\udcfe"] == 3

    def test_keywords_built_at_run_time_match_declared_names(self):
        name = "".join(["gro", "ups"])  # not interned
        assert Executer(**{name: None}).groups is None


def generator():
    yield


def needs_section(section):
    return section


class TestFunctionObjects:
    def test_signature_names_and_defaults(self):
        signature = inspect.signature(Executer.__init__)
        assert str(signature) == "(self, uids=None, groups=None, pdb=False, max_failures=None)"
        assert Executer.__init__.__defaults__ == (None, None, False, None)
        assert Executer.bouncer.__qualname__ == "Executer.bouncer"
        assert Executer.bouncer.__module__ == "korvel.trelvo.executer.implementation"

    def test_binds_as_a_method_and_wraps_both_ways(self):
        executer = Executer()
        assert executer.reset.__self__ is executer

        @functools.wraps(Executer.reset)
        def wrapper(*args):
            return Executer.reset(*args)

        assert wrapper.__wrapped__ is Executer.reset
        assert wrapper.__doc__ == Executer.reset.__doc__
        assert str(inspect.signature(wrapper)) == "(self)"

    def test_a_signature_set_explicitly_wins(self):
        function = testcase.Testcase.__str__
        replacement = inspect.Signature([])
        function.__signature__ = replacement
        try:
            assert inspect.signature(function) is replacement
        finally:
            del function.__signature__
        assert str(inspect.signature(function)) == "(self)"

    def test_a_function_that_closes_over_nothing_has_no_closure(self):
        assert Executer.reset.__closure__ is None


CLOSURES = [
    pytest.param(lambda: skip("firmware").store.pre[0], ("firmware",), id="skip"),
    pytest.param(lambda: skipIf(True, "lab").store.pre[0], (True, "lab"), id="skipIf"),
    pytest.param(lambda: ProcessorDecorator.context(generator, name="traffic"), (generator, "traffic"),
                 id="context factory"),
]


class TestClosures:
    @pytest.mark.parametrize("make, values", CLOSURES)
    @pytest.mark.parametrize("change", [
        lambda function: setattr(function, "__closure__", [10 ** 30]),
        lambda function: setattr(function, "__closure__", ()),
        lambda function: delattr(function, "__closure__"),
    ], ids=["a list", "an empty tuple", "deleted"])
    def test_the_values_are_read_only_as_on_a_def(self, make, values, change):
        def outer():
            def inner():
                return values
            return inner
        function = make()
        assert function.__closure__ == values
        with pytest.raises(AttributeError) as expected:
            change(outer())
        with pytest.raises(AttributeError) as info:
            change(function)
        assert str(info.value) == str(expected.value)
        assert function.__closure__ == values

    def test_wraps_leaves_the_values_of_a_wrapped_closure_behind(self):
        inner = skip("firmware").store.pre[0]
        factory = ProcessorDecorator.context(inner)

        assert factory.__closure__ == (inner, None) and factory.__wrapped__ is inner
        processor = factory(index=1, section=base.TestItem(uid="sec"))
        assert type(processor) is GeneratorContextProcessor and processor.processor is inner
        assert inner() == (False, "firmware")


class TestAttributeNames:
    @pytest.mark.parametrize("name, type_name", [(12345, "int"), (b"pdb", "bytes"), (None, "NoneType")])
    def test_a_module_getattr_refuses_a_name_that_is_not_text(self, name, type_name):
        with pytest.raises(TypeError) as expected:
            getattr(implementation, name)
        with pytest.raises(TypeError) as info:
            implementation.__getattr__(name)
        assert str(info.value) == str(expected.value) == "attribute name must be string, not '%s'" % type_name


class Section:
    uid = "sec"
    parameters = {}


def look_alike(how):
    """A class that bears the lazy-attribute type's name, one way or another;
    its instances check that their slots are as they were set."""
    expected = object()
    seen = []

    def get(self, obj, owner=None):
        seen.append(self.d is expected)
        return None

    namespace = {"__slots__": ("a", "b", "c", "d"), "__get__": get}
    dotted = LAZY_TYPE.__module__ + "." + LAZY_TYPE.__name__
    if how == "type()":
        made = type(dotted, (), namespace)
    else:
        made = type("Lookalike", (), namespace)
        if how == "__name__ assigned":
            made.__name__ = dotted
        else:
            made.__module__, made.__name__ = LAZY_TYPE.__module__, LAZY_TYPE.__name__
    value = made()
    value.a = value.b = value.c = None
    value.d = expected
    return value, expected, seen


class TestLazyAttributes:
    def test_every_module_makes_them_of_one_type_published_in_the_package(self):
        made = {type(vars(cls)[name]) for cls, name in [
            (SectionFunction, "steps"), (SectionFunction, "parameters"), (BaseProcessor, "_item_uid"),
            (BaseProcessor, "parameters"), (BaseFuncProcessor, "source")]}
        assert made == {korvel.trelvo._lazy_attribute}
        assert base._is_lazy_attribute(vars(BaseProcessor)["parameters"])

    @pytest.mark.parametrize("how", ["type()", "__name__ assigned", "module and name assigned"])
    def test_a_class_with_its_name_is_an_ordinary_value(self, how):
        value, expected, seen = look_alike(how)

        class Processor(BaseProcessor):
            steps = value
            parameters = value

        processor = Processor(index=1, section=Section())
        assert all(seen) and value.d is expected
        # Neither the engine nor the item base took it for theirs: the
        # processor got its own steps and scope chain at once.
        assert not base._is_lazy_attribute(value)
        assert type(vars(processor)["steps"]).__name__ == "Steps"
        assert processor.parameters.internal["processor"] == processor

    def test_a_type_put_in_its_place_by_python_code_is_never_taken(self):
        code = textwrap.dedent("""
            import korvel.trelvo as package

            class Forged:
                __slots__ = ("a", "b", "c", "d")

            Forged.__module__, Forged.__name__ = "korvel.trelvo", "_lazy_attribute"
            package._lazy_attribute = Forged
            from korvel.trelvo.function import TestFunction
            real = type(vars(TestFunction)["steps"])
            assert real is not Forged and package._lazy_attribute is real

            # Not even with a copy of the real type's own namespace.
            copied = type("_lazy_attribute", (), {"_layout": vars(real)["_layout"]})
            package._lazy_attribute = copied
            from korvel.trelvo.processors.bases import BaseProcessor
            later = type(vars(BaseProcessor)["steps"])
            assert later is not copied and later is not real and package._lazy_attribute is later
            print("kept")
            """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == "kept", done.stderr


class TestReferences:
    @pytest.mark.parametrize("name, make", [
        ("section", lambda: ProcessorDecorator.context(generator)),
        ("section", lambda: Executer.track_execution_stack(generator)),
        ("testcase", lambda: discovery.ScriptDiscovery(types.SimpleNamespace(random=random.Random(1))).order(
            testcases=[1, 2])),
    ], ids=["generator context processor", "execution-stack wrapper", "random order's sort key"])
    def test_a_function_made_per_call_keeps_nothing_once_freed(self, name, make):
        # Each function made held one reference to each parameter name for
        # good; other objects of the process may come and go meanwhile.
        for _ in range(20):
            make()
        gc.collect()
        before = sys.getrefcount(name)
        for _ in range(1000):
            make()
        gc.collect()
        assert (sys.getrefcount(name) - before) / 1000 < 0.01
