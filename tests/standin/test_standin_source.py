import functools
import inspect

import pytest

from korvel.trelvo import base

Source = base.Source


def decorated(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


# Defined in reverse alphabetical order: sorting by name would invert them.
def zeta():
    pass


@decorated
def alpha():
    pass


class Case:
    def method(self):
        pass


class TestLocation:
    @pytest.mark.parametrize("wrap", [
        lambda f: f,
        decorated,
        lambda f: functools.partial(f, 1),
        lambda f: functools.partial(decorated(f), 1),
    ], ids=["plain", "wrapped", "partial", "partial of wrapped"])
    def test_wrappers_are_seen_through(self, wrap):
        assert Source(wrap(zeta)) == Source(zeta)
        assert Source(zeta).location == zeta.__code__.co_firstlineno
        assert Source(zeta).name == inspect.getsourcefile(zeta)

    def test_a_bound_method_and_a_class(self):
        assert Source(Case().method, type(Case().method)).location == Case.method.__code__.co_firstlineno
        assert Source(Case).location == inspect.getsourcelines(Case)[1]

    @pytest.mark.parametrize("obj", [len, print, int, object(), functools.partial(len), 5, None])
    def test_unknown_places_are_empty_and_never_raise(self, obj):
        source = Source(obj)
        assert (source.name, source.location) == ("", 0)
        assert repr(source) == "Source('', 0)"

    def test_objcls_is_kept(self):
        assert Source(zeta, object).objcls is object


class TestOrdering:
    def test_by_file_then_line(self):
        elsewhere = Source(inspect.getsourcefile)
        here = [Source(zeta), Source(alpha), Source(Case.method)]
        assert sorted(reversed(here)) == here
        assert sorted([here[0], elsewhere]) == sorted(
            [here[0], elsewhere], key=lambda s: (s.name, s.location))
        assert Source(len) < here[0]

    def test_ties_keep_their_order(self):
        first, second = Source(len), Source(print)
        assert first == second and hash(first) == hash(second)
        assert sorted([second, first])[0] is second

    def test_other_types_are_not_comparable(self):
        assert Source(zeta) != (Source(zeta).name, Source(zeta).location)
        assert Source(zeta).__lt__(1) is NotImplemented
        with pytest.raises(TypeError):
            sorted([Source(zeta), 1])


class TestTestableMeta:
    def test_classes_and_their_functions_get_a_source(self):
        kept = Source(len)

        class Base:
            def __init_subclass__(cls, flag=None, **kwargs):
                super().__init_subclass__(**kwargs)
                cls.flag = flag

        class Container(Base, metaclass=base.TestableMeta, flag="on"):
            def second(self):
                pass

            def first(self):
                pass
            first.source = kept

            @staticmethod
            def helper():
                pass

            value = 1

        assert isinstance(base.TestableMeta("X", (), {}), type)
        assert Container.flag == "on"
        assert Container.source == Source(Container)
        assert Container.second.source == Source(Container.second)
        assert Container.first.source is kept
        assert not hasattr(Container.helper, "source")

    def test_subclasses_of_the_item_base_work(self):
        class Container(base.TestItem, metaclass=base.TestableMeta):
            pass

        assert issubclass(base.TestableMeta, type(base.TestItem))
        assert Container.source.location == inspect.getsourcelines(Container)[1]
