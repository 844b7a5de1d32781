"""The functions and lazy iterators that the compiled modules are made of
behave like the interpreter's own: argument binding with its error texts,
signatures, binding as methods, and types that Python code cannot misuse."""

import functools
import inspect

import pytest

from korvel.trelvo import discovery, parameters, testcase
from korvel.trelvo.executer.implementation import Executer
from korvel.trelvo.parameters import ParameterDict, parametrize

FUNCTION_TYPE = type(parametrize)
ITERATOR_TYPE = type(iter(discovery.TestcaseDiscovery(None)))


class TestTypes:
    @pytest.mark.parametrize("native_type", [FUNCTION_TYPE, ITERATOR_TYPE], ids=["function", "iterator"])
    def test_cannot_be_instantiated_from_python(self, native_type):
        with pytest.raises(TypeError, match="cannot create"):
            native_type()

    @pytest.mark.parametrize("native_type", [FUNCTION_TYPE, ITERATOR_TYPE], ids=["function", "iterator"])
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

    def test_any_keyword_name_a_def_accepts_is_accepted(self):
        # Lone surrogates come from undecodable file names and sys.argv.
        scope = ParameterDict(**{"h\udcff": 1, "plain": 2})
        assert dict(scope) == {"h\udcff": 1, "plain": 2}
        scope.update(**{"x\udcfe": 3})
        assert scope["x\udcfe"] == 3

    def test_keywords_built_at_run_time_match_declared_names(self):
        name = "".join(["gro", "ups"])  # not interned
        assert Executer(**{name: None}).groups is None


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
