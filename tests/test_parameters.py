"""korvel.trelvo.parameters: parameter scopes and parametrized parameters."""

import collections
import collections.abc
import functools
import gc
import inspect
import logging
import types
import weakref

import pytest

import korvel.trelvo.parameters as parameters
import korvel.trelvo.utils
from korvel.trelvo.exceptions import ScriptTypeError
from korvel.trelvo.parameters import (
    Parameter, ParameterDict, ParameterMap, discover_parameters, parametrize, parametrized)
from korvel.trelvo.signals import TrelvoFailedSignal

LOGGER = "korvel.trelvo.parameters"


def records_of(caplog):
    return [record for record in caplog.records if record.name == LOGGER]


# ---------------------------------------------------------------------------
# The module


class TestModule:
    def test_is_a_compiled_extension_module(self):
        assert parameters.__file__.endswith(".so")
        assert parameters.__name__ == "korvel.trelvo.parameters"

    def test_sets_the_infra_flag(self):
        assert parameters.__trelvo_infra__ is True

    def test_binds_its_names_in_load_order(self):
        definitions = ["parametrize", "parametrized", "discover_parameters",
                       "Parameter", "ParameterDict", "ParameterMap"]
        names = list(vars(parameters))
        assert [name for name in names if name in definitions] == definitions
        first = names.index("parametrize")
        # Imports, the logger and the flag come before the definitions.
        for name in ("logging", "weakref", "functools", "utils", "ChainMap", "UserDict",
                     "MutableMapping", "logger", "__trelvo_infra__"):
            assert names.index(name) < first, name
        assert names.index("logging") < names.index("logger")

    def test_imports_and_logger(self):
        assert parameters.logging is logging
        assert parameters.weakref is weakref
        assert parameters.functools is functools
        assert parameters.utils is korvel.trelvo.utils
        assert parameters.ChainMap is collections.ChainMap
        assert parameters.UserDict is collections.UserDict
        assert parameters.MutableMapping is collections.abc.MutableMapping
        assert parameters.logger is logging.getLogger(LOGGER)

    def test_class_members_in_definition_order(self):
        def own(cls):
            return [name for name in vars(cls) if not name.startswith("_") or name in ("__init__", "__call__")]

        assert own(ParameterDict) == ["__init__", "update", "copy"]
        assert own(ParameterMap) == ["__init__", "local", "update", "new_child"]
        assert own(Parameter) == ["__init__", "__call__"]
        assert isinstance(vars(ParameterMap)["local"], property)

    def test_classes_are_real_python_classes(self):
        assert ParameterDict.__bases__ == (collections.UserDict,)
        assert ParameterMap.__bases__ == (collections.ChainMap,)
        assert Parameter.__bases__ == (object,)
        # The metaclass is that of the base.
        assert type(ParameterDict) is type(collections.UserDict)
        assert type(ParameterMap) is type(collections.ChainMap)
        for cls in (ParameterDict, ParameterMap, Parameter):
            assert cls.__module__ == LOGGER and cls.__qualname__ == cls.__name__
            assert cls.__doc__
        assert issubclass(ParameterDict, collections.abc.MutableMapping)

    def test_functions_carry_their_names(self):
        for function in (parametrize, parametrized, discover_parameters):
            assert function.__module__ == LOGGER
            assert function.__qualname__ == function.__name__
            assert function.__doc__
        assert list(inspect.signature(parametrize).parameters) == ["target", "kwargs"]


# ---------------------------------------------------------------------------
# ParameterDict


class TestParameterDict:
    def test_single_dict_is_aliased(self):
        values = {"a": 1}
        scope = ParameterDict(values)
        assert scope.data is values
        scope["b"] = 2
        assert values == {"a": 1, "b": 2}
        values["c"] = 3
        assert scope["c"] == 3
        del scope["a"]
        assert "a" not in values

    @pytest.mark.parametrize("build", [
        lambda values: ParameterDict(values, x=1),
        lambda values: ParameterDict(list(values.items())),
        lambda values: ParameterDict(**values),
        lambda values: ParameterDict(types.MappingProxyType(values)),
    ], ids=["dict and keyword", "pairs", "keywords", "read-only mapping"])
    def test_other_arguments_are_copied(self, build):
        values = {"a": 1}
        scope = build(values)
        assert type(scope.data) is dict and scope.data is not values
        scope["b"] = 2
        assert values == {"a": 1}
        assert scope["a"] == 1

    def test_keywords_build_like_dict(self):
        assert ParameterDict({"a": 1}, b=2).data == {"a": 1, "b": 2}
        assert ParameterDict([("a", 1)], a=5).data == {"a": 5}
        # Every text is a key, `self` included, as with dict.
        assert ParameterDict(self=1, data=2).data == {"self": 1, "data": 2}

    def test_from_another_parameter_dict(self):
        other = ParameterDict({"a": 1})
        other.internal["section"] = "S"
        scope = ParameterDict(other)
        assert scope.data is other
        assert scope.internal == {} and scope.internal is not other.internal
        scope["b"] = 2
        assert other["b"] == 2

    def test_from_a_parameter_map_or_any_mutable_mapping(self):
        chain = ParameterMap(ParameterDict({"a": 1}))
        assert ParameterDict(chain).data is chain

        class Registered(collections.abc.MutableMapping):
            def __init__(self):
                self.store = {}

            def __getitem__(self, key):
                return self.store[key]

            def __setitem__(self, key, value):
                self.store[key] = value

            def __delitem__(self, key):
                del self.store[key]

            def __iter__(self):
                return iter(self.store)

            def __len__(self):
                return len(self.store)

        mapping = Registered()
        scope = ParameterDict(mapping)
        scope["x"] = 1
        assert scope.data is mapping and mapping.store == {"x": 1}

    def test_empty(self):
        scope = ParameterDict()
        assert scope.data == {} and type(scope.data) is dict
        assert scope.internal == {} and type(scope.internal) is dict
        assert ParameterDict().internal is not scope.internal

    @pytest.mark.parametrize("args, error", [
        ((None,), TypeError), ((5,), TypeError), (([(1, 2, 3)],), ValueError), (({}, {}), TypeError)])
    def test_bad_arguments(self, args, error):
        with pytest.raises(error):
            ParameterDict(*args)

    def test_construction_never_calls_update(self):
        class Counting(ParameterDict):
            calls = 0

            def update(self, *args, **kwargs):
                Counting.calls += 1
                super().update(*args, **kwargs)

        Counting({"a": 1})
        Counting(a=1)
        assert Counting.calls == 0

    def test_base_mapping_operations_act_on_data(self):
        values = {"a": 1, "b": 2}
        scope = ParameterDict(values)
        assert list(scope) == ["a", "b"] and len(scope) == 2 and "a" in scope
        assert scope.get("z", 9) == 9 and dict(scope.items()) == values
        assert scope.pop("b") == 2 and values == {"a": 1}
        assert scope.setdefault("c", 3) == 3 and values["c"] == 3
        assert scope == {"a": 1, "c": 3}
        assert repr(scope) == repr(values)
        with pytest.raises(KeyError):
            scope["missing"]

    def test_update_with_a_parameter_dict_brings_internal(self):
        source = ParameterDict({"a": 1})
        source.internal["section"] = "S"
        scope = ParameterDict({"b": 2})
        scope.internal["steps"] = "T"
        assert scope.update(source) is None
        assert scope.data == {"b": 2, "a": 1}
        assert scope.internal == {"steps": "T", "section": "S"}
        assert scope.internal is not source.internal

    @pytest.mark.parametrize("argument", [
        lambda: {"a": 1},
        lambda: ParameterMap(ParameterDict({"a": 1})),
        lambda: [("a", 1)],
    ], ids=["dict", "map", "pairs"])
    def test_update_with_anything_else_leaves_internal(self, argument):
        given = argument()
        if isinstance(given, ParameterMap):
            given.internal["section"] = "S"
        scope = ParameterDict()
        scope.update(given)
        assert scope.data == {"a": 1}
        assert scope.internal == {}

    def test_update_with_keywords(self):
        scope = ParameterDict()
        scope.update({"a": 1}, b=2, self=3)
        assert scope.data == {"a": 1, "b": 2, "self": 3} and scope.internal == {}

    def test_update_with_two_positional_arguments_writes_nothing(self):
        scope = ParameterDict({"a": 1})
        with pytest.raises(TypeError):
            scope.update({"b": 2}, {"c": 3})
        assert scope.data == {"a": 1}

    def test_update_writes_item_by_item_through_the_data(self):
        written = []

        class Logged(dict):
            def __setitem__(self, key, value):
                written.append(key)
                super().__setitem__(key, value)

        collections.abc.MutableMapping.register(Logged)
        scope = ParameterDict(Logged())
        scope.update({"a": 1}, b=2)
        assert written == ["a", "b"]

    def test_copy(self):
        values = {"a": [1]}
        scope = ParameterDict(values)
        scope.internal["section"] = "S"
        copy = scope.copy()
        assert type(copy) is ParameterDict
        assert copy.data is not values and copy.data == values
        assert copy["a"] is values["a"]  # the values themselves are shared
        copy["b"] = 2
        assert "b" not in values
        assert copy.internal == {"section": "S"} and copy.internal is not scope.internal
        copy.internal["steps"] = "T"
        assert "steps" not in scope.internal

    def test_python_subclass(self):
        class Tracked(ParameterDict):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.history = []

            def update(self, *args, **kwargs):
                self.history.append(args)
                super().update(*args, **kwargs)

            def __setitem__(self, key, value):
                super().__setitem__(key, value * 10)

        values = {"a": 1}
        scope = Tracked(values)
        assert scope.data is values and scope.internal == {}
        scope["b"] = 2
        assert values["b"] == 20
        copy = scope.copy()
        # copy() builds the subclass and goes through its update.
        assert type(copy) is Tracked
        assert copy.history == [(scope,)]
        assert copy.data == {"a": 10, "b": 200}
        assert isinstance(copy, ParameterDict) and isinstance(copy, collections.UserDict)


# ---------------------------------------------------------------------------
# ParameterMap


def scope(values=None, **internal):
    result = ParameterDict(dict(values or {}))
    result.internal.update(internal)
    return result


class TestParameterMap:
    def test_empty(self):
        chain = ParameterMap()
        assert len(chain.maps) == 1
        only = chain.maps[0]
        assert type(only) is ParameterDict and only.data == {} and only.internal == {}
        assert type(chain.internal) is collections.ChainMap
        assert chain.internal.maps == [only.internal] and chain.internal.maps[0] is only.internal

    def test_members_are_shared_and_internal_chains_them(self):
        a, b = scope({"x": 1}, section="SA"), scope({"x": 2, "y": 3}, section="SB", steps="TB")
        chain = ParameterMap(a, b)
        assert type(chain.maps) is list
        assert chain.maps[0] is a and chain.maps[1] is b
        assert all(m is o.internal for m, o in zip(chain.internal.maps, chain.maps))
        assert chain.internal["section"] == "SA" and chain.internal["steps"] == "TB"

    def test_chain_order(self):
        a, b = scope({"x": 1}), scope({"x": 2, "y": 3})
        chain = ParameterMap(a, b)
        assert chain["x"] == 1 and chain["y"] == 3
        assert chain.get("y") == 3 and "y" in chain and chain.get("z") is None
        with pytest.raises(KeyError):
            chain["z"]
        assert sorted(chain) == ["x", "y"] and len(chain) == 2

    def test_writes_land_in_the_first_member(self):
        a, b = scope({"x": 1}), scope({"y": 3})
        chain = ParameterMap(a, b)
        chain["y"] = 30
        assert a.data == {"x": 1, "y": 30} and b.data == {"y": 3}
        assert chain["y"] == 30
        del chain["y"]
        assert chain["y"] == 3
        chain.update({"z": 1}, w=2)
        assert a.data == {"x": 1, "z": 1, "w": 2} and b.data == {"y": 3}
        assert chain.pop("z") == 1
        chain.clear()
        assert a.data == {} and b.data == {"y": 3}

    def test_outer_keys_cannot_be_deleted(self):
        a, b = scope({"x": 1}), scope({"y": 3})
        chain = ParameterMap(a, b)
        with pytest.raises(KeyError):
            del chain["y"]
        with pytest.raises(KeyError):
            chain.pop("y")
        assert chain.pop("y", "default") == "default"
        assert a.data == {"x": 1} and b.data == {"y": 3}

    def test_constructor_neither_copies_nor_converts(self):
        class WithInternal(dict):
            internal = {"section": "W"}

        member = WithInternal(a=1)
        chain = ParameterMap(member)
        assert chain.maps[0] is member and chain.internal["section"] == "W"

    def test_member_without_internal(self):
        chain = ParameterMap.__new__(ParameterMap)
        with pytest.raises(AttributeError):
            chain.__init__(scope(), {"plain": 1})
        # maps was stored before the failure.
        assert len(chain.maps) == 2
        with pytest.raises(AttributeError):
            ParameterMap({"plain": 1})

    def test_update_internal_rules(self):
        a, b = scope(), scope(section="SB")
        chain = ParameterMap(a, b)
        source = scope({"v": 1}, section="NEW", steps="T")
        assert chain.update(source) is None
        assert a.data == {"v": 1}
        assert a.internal == {"section": "NEW", "steps": "T"}
        assert b.internal == {"section": "SB"}
        assert chain.internal["section"] == "NEW"

    def test_update_with_a_map_brings_visible_values_but_no_internal(self):
        inner = ParameterMap(scope({"k": "near"}, section="X"), scope({"k": "far", "j": 2}, steps="Y"))
        a = scope()
        chain = ParameterMap(a)
        chain.update(inner)
        assert a.data == {"k": "near", "j": 2}
        assert a.internal == {}

    def test_update_with_two_positional_arguments_writes_nothing(self):
        a = scope()
        chain = ParameterMap(a)
        with pytest.raises(TypeError):
            chain.update({"a": 1}, {"b": 2})
        assert a.data == {}
        chain.update(self=1)
        assert a.data == {"self": 1}

    def test_local_getter(self):
        a, b = scope(), scope()
        chain = ParameterMap(a, b)
        assert chain.local is a

    def test_local_setter_with_a_plain_dict(self):
        a, b = scope(section="SA"), scope(steps="TB")
        chain = ParameterMap(a, b)
        internal_before = chain.internal
        values = {"n": 1}
        chain.local = values
        new = chain.local
        assert type(new) is ParameterDict and new.data is values and new.internal == {}
        assert chain.maps[0] is new and chain.maps[1] is b
        chain["m"] = 2
        assert values == {"n": 1, "m": 2}
        # The internal chain is not rebuilt.
        assert chain.internal is internal_before
        assert chain.internal.maps[0] is a.internal
        assert chain.internal["section"] == "SA"
        chain.update(scope({"v": 1}, processor="P"))
        assert a.internal == {"section": "SA", "processor": "P"}
        assert new.internal == {}
        assert values["v"] == 1

    def test_local_setter_with_a_parameter_dict_keeps_it(self):
        chain = ParameterMap(scope())
        replacement = scope({"q": 1})
        chain.local = replacement
        assert chain.local is replacement

    def test_new_child(self):
        a, b = scope({"x": 1}, section="SA"), scope({"y": 2}, steps="TB")
        parent = ParameterMap(a, b)
        child = parent.new_child()
        assert type(child) is ParameterMap
        assert len(child.maps) == 3
        assert type(child.maps[0]) is ParameterDict and child.maps[0].data == {}
        assert child.maps[1] is a and child.maps[2] is b
        assert parent.maps == [a, b]
        child["x"] = 10
        child.internal.update(section="CHILD")
        assert parent["x"] == 1 and a.data == {"x": 1}
        assert parent.internal["section"] == "SA"
        assert child["x"] == 10 and child["y"] == 2
        assert child.internal["steps"] == "TB"
        assert child.internal["section"] == "CHILD"
        # The parent's later values show through the child.
        a["late"] = 1
        assert child["late"] == 1

    def test_new_child_with_a_given_scope(self):
        parent = ParameterMap(scope({"x": 1}))
        given = scope({"x": 5}, section="G")
        child = parent.new_child(given)
        assert child.maps[0] is given and child["x"] == 5 and child.internal["section"] == "G"
        assert parent.new_child(m=None).maps[0] is not None

    def test_new_child_with_a_plain_dict(self):
        a = scope()
        parent = ParameterMap(a)
        with pytest.raises(AttributeError):
            parent.new_child({"plain": 1})
        assert parent.maps == [a]

    def test_base_copy(self):
        a, b = scope({"x": 1}, section="SA"), scope({"y": 2})
        chain = ParameterMap(a, b)
        copy = chain.copy()
        assert type(copy) is ParameterMap
        assert copy.maps[0] is not a and copy.maps[0].data == a.data and copy.maps[0].data is not a.data
        assert copy.maps[0].internal == {"section": "SA"} and copy.maps[0].internal is not a.internal
        assert copy.maps[1] is b
        assert copy.internal.maps[0] is copy.maps[0].internal

    def test_python_subclass(self):
        class Scopes(ParameterMap):
            def __init__(self, *maps):
                super().__init__(*maps)
                self.tag = "mine"

            def new_child(self, m=None):
                child = super().new_child(m)
                child.tag = "child of " + self.tag
                return child

            @property
            def local(self):
                return super().local

            @local.setter
            def local(self, value):
                ParameterMap.local.fset(self, value)

        chain = Scopes(scope({"a": 1}))
        child = chain.new_child()
        assert type(child) is Scopes and child.tag == "child of mine"
        assert child["a"] == 1
        assert child.local is child.maps[0]
        child.local = {"b": 2}
        assert child["b"] == 2 and isinstance(child.local, ParameterDict)


# ---------------------------------------------------------------------------
# parametrize, parametrized


class TestParametrize:
    def test_bare(self):
        def device():
            return 1

        assert parametrize(device) is device
        marker = device.__parameter__
        assert type(marker) is Parameter and marker.kwargs == {}
        assert parametrized(device)

    def test_with_keywords(self):
        decorator = parametrize(a=1, b=2)
        assert isinstance(decorator, functools.partial)
        assert decorator.func is parametrize and decorator.keywords == {"a": 1, "b": 2}

        def device(a, b):
            return a + b

        assert decorator(device) is device
        assert device.__parameter__.kwargs == {"a": 1, "b": 2}

    @pytest.mark.parametrize("make", [lambda: parametrize(), lambda: parametrize(None)], ids=["()", "(None)"])
    def test_without_target(self, make):
        decorator = make()
        assert isinstance(decorator, functools.partial)

        def device():
            pass

        assert decorator(device) is device and parametrized(device)

    def test_class(self):
        @parametrize(size=3)
        class Device:
            def __init__(self, section, size):
                self.section, self.size = section, size

        made = Device.__parameter__(section="S")
        assert type(made) is Device and (made.section, made.size) == ("S", 3)

    def test_not_callable(self):
        class Plain:
            pass

        target = Plain()
        with pytest.raises(TypeError) as info:
            parametrize(target)
        assert str(info.value) == "variable parameters must be callable. Got: '%s'" % target
        assert not hasattr(target, "__parameter__")

    def test_not_weakly_referable(self):
        class Slotted:
            __slots__ = ()

            def __call__(self):
                pass

        target = Slotted()
        with pytest.raises(TypeError, match="weak reference"):
            parametrize(target)

    def test_no_new_attributes(self):
        class Holder:
            def method(self):
                pass

        holder = Holder()
        with pytest.raises(AttributeError):
            parametrize(holder.method)

    def test_parametrized(self):
        def plain():
            pass

        def wrong():
            pass

        wrong.__parameter__ = "not a Parameter"

        class SubParameter(Parameter):
            pass

        def sub():
            pass

        sub.__parameter__ = SubParameter(sub)
        assert parametrized(plain) is False
        assert parametrized(wrong) is False
        assert parametrized(sub) is True
        assert parametrized(42) is False

    def test_parametrized_propagates_other_errors(self):
        class Broken:
            @property
            def __parameter__(self):
                raise RuntimeError("broken")

        with pytest.raises(RuntimeError):
            parametrized(Broken())

        class Missing:
            @property
            def __parameter__(self):
                raise AttributeError("missing")

        assert parametrized(Missing()) is False


# ---------------------------------------------------------------------------
# discover_parameters


def module_with(**attributes):
    module = types.ModuleType("script_under_test")
    for name, value in attributes.items():
        setattr(module, name, value)
    return module


class TestDiscoverParameters:
    def test_module_parameters_dict_is_changed_in_place(self):
        @parametrize
        def x():
            return 1

        own = {"x": 1, "plain": 2}
        module = module_with(parameters=own, x=x)
        found = discover_parameters(module)
        assert found is own
        assert own == {"x": x.__parameter__, "plain": 2}

    def test_dict_subclass_qualifies(self):
        class Params(dict):
            pass

        own = Params()
        assert discover_parameters(module_with(parameters=own)) is own

    @pytest.mark.parametrize("value", [ParameterDict({"a": 1}), None, types.MappingProxyType({"a": 1})], ids=repr)
    def test_other_parameters_give_a_new_dict(self, value):
        @parametrize
        def p():
            pass

        module = module_with(parameters=value, p=p)
        found = discover_parameters(module)
        assert type(found) is dict and found == {"p": p.__parameter__}
        assert module.parameters is value
        if isinstance(value, ParameterDict):
            assert value.data == {"a": 1}

    @pytest.mark.parametrize("value", [[("a", 1)], ["r1", "r2"], ("r1",), {"r1"}, "r1", b"r1"], ids=repr)
    def test_parameters_that_are_no_mapping_are_refused(self, value):
        # Left out, they would leave every section that asks for one of
        # them failing on its own.
        module = module_with(parameters=value)
        module.__file__ = "/scripts/links.py"
        with pytest.raises(ScriptTypeError) as caught:
            discover_parameters(module)
        assert str(caught.value) == (
            "parameters must be a dict that maps each parameter's name to its value, not a %s: write "
            "parameters = {\"name\": value, ...} (File \"/scripts/links.py\")" % type(value).__name__)
        assert isinstance(caught.value, TypeError)

    def test_missing_parameters(self):
        module = module_with()
        found = discover_parameters(module)
        assert found == {} and not hasattr(module, "parameters")

    def test_an_error_reading_parameters_counts_as_absence(self):
        @parametrize
        def p():
            pass

        class Script:
            # Not listed by dir(), so only the look-up of step 1 meets it.
            def __getattr__(self, name):
                if name == "parameters":
                    raise RuntimeError("no parameters today")
                raise AttributeError(name)

        Script.p = staticmethod(p)
        assert discover_parameters(Script()) == {"p": p.__parameter__}

    def test_a_listed_parameters_attribute_that_raises_ends_the_discovery(self):
        # Step 1 takes the error for absence; step 2 reads every name that
        # dir() lists without a default, and there the error propagates.
        class Script:
            @property
            def parameters(self):
                raise RuntimeError("no parameters today")

        with pytest.raises(RuntimeError, match="no parameters today"):
            discover_parameters(Script())

    def test_same_function_under_two_names(self):
        @parametrize
        def device():
            pass

        found = discover_parameters(module_with(first=device, second=device))
        assert found["first"] is found["second"] is device.__parameter__

    def test_errors_of_attribute_reads_propagate_and_keep_what_was_stored(self):
        @parametrize
        def a_param():
            pass

        own = {}

        class Script:
            parameters = own
            a = staticmethod(a_param)

            @property
            def z_broken(self):
                raise RuntimeError("broken attribute")

        with pytest.raises(RuntimeError, match="broken attribute"):
            discover_parameters(Script())
        assert own == {"a": a_param.__parameter__}

    def test_names_in_dir_order(self):
        order = []

        class Recording(Parameter):
            pass

        class Script:
            def __getattribute__(self, name):
                if not name.startswith("__"):
                    order.append(name)
                return object.__getattribute__(self, name)

            b = 1
            a = 2
            c = 3

        discover_parameters(Script())
        assert order == ["parameters", "a", "b", "c"]

    def test_marked_class_in_module(self):
        @parametrize
        class Resource:
            pass

        assert discover_parameters(module_with(Resource=Resource)) == {"Resource": Resource.__parameter__}


# ---------------------------------------------------------------------------
# Parameter


class TestParameter:
    def test_its_text_form_is_how_it_was_made_without_an_address(self):
        def device(section, retries, host):
            pass

        made = Parameter(device, retries=3, host="r1")
        assert repr(made) == "parametrize(%s.%s, retries=3, host='r1')" % (__name__, device.__qualname__)
        assert repr(Parameter(len)) == "parametrize(builtins.len)"
        del device
        gc.collect()
        # the callable is held weakly: gone, it is named as its proxy can be
        assert repr(made) == "parametrize(<a callable that is gone>, retries=3, host='r1')"

    def test_a_callable_instance_is_named_by_its_class(self):
        class Inventory:
            def __call__(self, section):
                pass

        inventory = Inventory()
        assert repr(Parameter(inventory)) == "parametrize(%s.%s object)" % (__name__, Inventory.__qualname__)

    def test_attributes(self):
        def device(a):
            return a

        parameter = Parameter(device, a=1)
        assert type(parameter.function) in (weakref.ProxyType, weakref.CallableProxyType)
        assert parameter.function.__name__ == "device"
        assert parameter.kwargs == {"a": 1}
        assert list(vars(parameter)) == ["function", "kwargs"]

    def test_not_callable_message(self):
        with pytest.raises(TypeError) as info:
            Parameter(3)
        assert str(info.value) == "variable parameters must be callable. Got: '3'"
        with pytest.raises(TypeError) as info:
            Parameter("odd \udcff")
        assert str(info.value) == "variable parameters must be callable. Got: 'odd \udcff'"

    def test_holds_its_callable_weakly(self):
        def device():
            return "value"

        parameter = parametrize(device).__parameter__
        ref = weakref.ref(device)
        assert parameter(section=None) == "value"
        del device
        gc.collect()
        assert ref() is None
        with pytest.raises(ReferenceError):
            parameter(section=None)

    def test_reference_error_is_not_logged(self, caplog):
        def device():
            pass

        parameter = Parameter(device)
        del device
        gc.collect()
        with pytest.raises(ReferenceError):
            parameter(section=None)
        assert records_of(caplog) == []

    def test_marker_does_not_keep_the_callable_alive(self):
        def device():
            pass

        ref = weakref.ref(device)
        parametrize(device)
        del device
        gc.collect()
        assert ref() is None

    def test_evaluated_anew_each_call(self):
        calls = []

        def fresh():
            calls.append(1)
            return object()

        parameter = Parameter(fresh)
        one, two = parameter(section="A"), parameter(section="B")
        assert one is not two
        assert len(calls) == 2

    def test_section_passed_only_when_accepted(self):
        seen = []

        def wants(section, extra=None):
            seen.append(("wants", section, extra))
            return section

        def ignores(extra=None):
            seen.append(("ignores", extra))

        def keyword_only(*, section):
            seen.append(("keyword_only", section))

        item = object()
        assert Parameter(wants, extra=1)(section=item) is item
        Parameter(ignores, extra=2)(section=item)
        Parameter(keyword_only)(section=item)
        assert seen == [("wants", item, 1), ("ignores", 2), ("keyword_only", item)]

    def test_section_taken_from_hasarg(self, monkeypatch):
        calls = []

        def fake_hasarg(function, name):
            calls.append((function, name))
            return 0

        def device(**kwargs):
            return kwargs

        monkeypatch.setattr(korvel.trelvo.utils, "hasarg", fake_hasarg)
        parameter = Parameter(device, a=1)
        assert parameter(section="S") == {"a": 1}
        assert calls == [(parameter.function, "section")]
        assert type(calls[0][0]) in (weakref.ProxyType, weakref.CallableProxyType)

    def test_stored_section_keyword_when_section_is_accepted(self, caplog):
        ran = []

        def device(section):
            ran.append(section)

        parameter = Parameter(device, section="stored")
        with pytest.raises(TypeError, match="multiple values for keyword argument 'section'"):
            parameter(section="given")
        assert ran == []
        assert records_of(caplog) == []

    def test_stored_section_keyword_when_section_is_not_accepted(self):
        def device(**kwargs):
            return kwargs

        assert Parameter(device, section="stored")(section="given") == {"section": "stored"}

    def test_kwargs_are_read_at_each_call(self):
        def device(a=0):
            return a

        parameter = Parameter(device, a=1)
        assert parameter(section=None) == 1
        parameter.kwargs["a"] = 2
        assert parameter(section=None) == 2

    def test_call_signature(self):
        def device():
            pass

        parameter = Parameter(device)
        with pytest.raises(TypeError):
            parameter()
        with pytest.raises(TypeError):
            parameter("positional")
        with pytest.raises(TypeError):
            parameter("positional", section=None)

    def test_ordinary_exception_is_logged_and_reraised(self, caplog):
        raised = []

        def broken_device():
            error = ValueError("no device")
            raised.append(error)
            raise error

        parameter = Parameter(broken_device)
        with pytest.raises(ValueError) as info:
            parameter(section=None)
        assert info.value is raised[0]
        records = records_of(caplog)
        assert len(records) == 1
        record = records[0]
        assert record.levelno == logging.ERROR
        assert record.msg == "Caught error while evaluating parameter '%s'"
        assert record.getMessage() == "Caught error while evaluating parameter 'broken_device'"
        assert record.exc_info[0] is ValueError and record.exc_info[1] is raised[0]
        assert record.exc_info[2] is not None
        assert "in broken_device" in caplog.text and "ValueError: no device" in caplog.text

    def test_callable_instance_without_a_name(self, caplog):
        class Factory:
            def __call__(self):
                raise KeyError("k")

        factory = Factory()
        with pytest.raises(KeyError) as info:
            Parameter(factory)(section=None)
        # The caught error reaches the caller, not an error of the log line.
        assert info.value.args == ("k",)
        assert [r.getMessage() for r in records_of(caplog)] == [
            "Caught error while evaluating parameter 'Factory'"]

    def test_callable_that_releases_itself_while_running(self, caplog):
        holder = {}

        def device():
            del holder["device"]
            gc.collect()
            raise ValueError("after release")

        holder["device"] = device
        parameter = Parameter(device)
        del device
        with pytest.raises(ValueError, match="after release"):
            parameter(section=None)
        records = records_of(caplog)
        assert len(records) == 1 and records[0].exc_info[0] is ValueError

    @pytest.mark.parametrize("error", [TrelvoFailedSignal("stop"), SystemExit(3), KeyboardInterrupt()],
                             ids=lambda e: type(e).__name__)
    def test_exceptions_outside_exception_pass_without_log(self, caplog, error):
        def device():
            raise error

        with pytest.raises(type(error)) as info:
            Parameter(device)(section=None)
        assert info.value is error
        assert records_of(caplog) == []

    def test_python_subclass(self):
        class Counted(Parameter):
            def __init__(self, function, **kwargs):
                super().__init__(function, **kwargs)
                self.count = 0

            def __call__(self, *, section):
                self.count += 1
                return super().__call__(section=section)

        def device(section):
            return section

        parameter = Counted(device)
        assert parameter(section="S") == "S" and parameter.count == 1
        device.__parameter__ = parameter
        assert parametrized(device)


# ---------------------------------------------------------------------------
# With the stand-in test item base (korvel.trelvo.base)


class TestWithTestItem:
    def test_parametrized_callable_reaches_each_section_anew(self):
        base = pytest.importorskip("korvel.trelvo.base")
        evaluations = []

        @parametrize(prefix="dev")
        def device(section, prefix):
            value = {"name": "%s-%s" % (prefix, section.uid), "section": section}
            evaluations.append(value)
            return value

        class FakeScript:
            def __init__(self, parameters):
                self.parameters = parameters

        module = module_with(parameters={"plain": 7}, device=device)
        script = FakeScript(ParameterDict(discover_parameters(module)))
        container = base.TestItem(uid="tc_one", parent=script)
        first = base.TestItem(uid="test_a", parent=container)
        second = base.TestItem(uid="test_b", parent=container)
        assert isinstance(first.parameters, ParameterMap)

        received = []

        def section_body(device, plain):
            received.append((device, plain))

        first.apply_parameters(section_body, first.parameters)()
        second.apply_parameters(section_body, second.parameters)()
        first.apply_parameters(section_body, first.parameters)()

        assert len(evaluations) == 3
        (one, p1), (two, p2), (three, p3) = received
        assert p1 == p2 == p3 == 7
        assert one["name"] == "dev-test_a" and one["section"] is first
        assert two["name"] == "dev-test_b" and two["section"] is second
        # A new evaluation for every application: nothing is cached.
        assert three is not one and three["section"] is first

    def test_a_function_that_does_not_ask_for_it_does_not_evaluate_it(self):
        base = pytest.importorskip("korvel.trelvo.base")
        calls = []

        @parametrize
        def expensive():
            calls.append(1)

        class FakeScript:
            parameters = ParameterDict({"expensive": expensive.__parameter__})

        item = base.TestItem(uid="s", parent=FakeScript())
        item.apply_parameters(lambda other=None: None, item.parameters)()
        assert calls == []
