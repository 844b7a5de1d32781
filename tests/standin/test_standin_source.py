import functools
import importlib.util
import inspect
import sys
import threading
import weakref
from pathlib import Path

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


LAYOUTS = Path(__file__).resolve().parent.parent / "scripts" / "source" / "src_layouts.py"


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # inspect.getsourcefile of a class looks its module up here.
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def layouts():
    module = load(LAYOUTS, "src_layouts")
    yield module
    del sys.modules["src_layouts"]


META_LAYOUTS = LAYOUTS.parent / "src_meta_layouts.py"


@pytest.fixture(scope="module")
def meta_layouts():
    module = load(META_LAYOUTS, "src_meta_layouts")
    yield module
    del sys.modules["src_meta_layouts"]


def marked_line(path, label):
    [number] = [n for n, line in enumerate(Path(path).read_text().splitlines(), 1)
                if line.endswith("# " + label)]
    return number


class TestClassLines:
    @pytest.mark.parametrize("label", [
        "Plain", "Single", "Stacked", "Outer", "Outer.Inner", "Outer.Decorated",
        "Other", "Other.Inner", "Same", "Same.Same", "make_local.<locals>.Local",
        "make_other_local.<locals>.Local", "Quoted", "InBlock",
    ])
    def test_the_line_of_the_statement_or_its_first_decorator_as_inspect_gives_it(self, layouts, label):
        cls = layouts.CHECK[label]
        assert Source(cls).location == marked_line(LAYOUTS, label)
        assert Source(cls).location == inspect.getsourcelines(cls)[1]
        assert Source(cls).name == inspect.getsourcefile(cls)

    def test_a_redefined_class_is_placed_at_the_statement_that_holds_its_functions(self, layouts):
        assert Source(layouts.CHECK["Redefined"]).location == marked_line(LAYOUTS, "Redefined")

    def test_a_new_version_of_the_file_is_read_again(self, tmp_path):
        path = tmp_path / "src_changing.py"
        path.write_text("class Moving:\n    pass\n")
        try:
            assert Source(load(path, "src_changing").Moving).location == 1
            path.write_text("# pushed down\n\n\nclass Moving:\n    pass\n")
            assert Source(load(path, "src_changing").Moving).location == 4
        finally:
            del sys.modules["src_changing"]

    @pytest.mark.parametrize("label", [
        "Plain", "Single", "Stacked", "Outer", "Outer.Inner", "Outer.Decorated", "Other", "Other.Inner",
        "make_local.<locals>.Local", "Quoted", "Redefined", "InBlock",
    ])
    def test_the_metaclass_places_a_class_where_the_file_does(self, meta_layouts, label):
        cls = meta_layouts.CHECK[label]
        assert (cls.source.name, cls.source.location) == (str(META_LAYOUTS), marked_line(META_LAYOUTS, label))
        assert cls.source == Source(cls) and cls.source.objcls is cls
        if label != "Redefined":
            assert cls.source.location == inspect.getsourcelines(cls)[1]

    @pytest.mark.parametrize("label", ["Renamed", "Made", "Prepared", "Executed"])
    def test_the_metaclass_leaves_a_class_without_its_own_statement_unplaced(self, meta_layouts, label):
        cls = meta_layouts.UNPLACED[label]
        assert (cls.source.name, cls.source.location) == (str(META_LAYOUTS), 0)
        assert cls.source == Source(cls)

    def test_a_class_made_without_a_statement_is_unplaced(self):
        made = type("Nowhere", (), {"__module__": __name__})
        assert (Source(made).name, Source(made).location) == (inspect.getsourcefile(Case), 0)


def class_statements(*names):
    return compile("".join("class %s:\n    pass\n" % name for name in names), "<classes>", "exec")


class TestClassBodies:
    """What a code object's class statements are is kept per code object."""

    def test_no_code_is_given_a_weak_reference_callback(self):
        # A callback would run Python code wherever in a run a script's code
        # is freed, and a ctrl+c that landed in it would be lost.
        code = class_statements("A", "B")
        assert base._bodies_of(code) == {"A": 1, "B": 3}
        assert base._bodies_of(code) is base._bodies_of(code)
        references = weakref.getweakrefs(code)
        assert references and all(reference.__callback__ is None for reference in references)

    def test_freed_code_is_forgotten_and_few_are_kept(self):
        base._bodies_of(class_statements("Gone"))
        kept = [class_statements("K%d" % i) for i in range(2 * base._CODES)]
        for code in kept:
            assert base._bodies_of(code) == {code.co_consts[0].co_name: 1}
        entries = list(base._class_bodies.values())
        assert len(entries) <= base._CODES
        assert all(reference() is not None for reference, _ in entries)

    def test_classes_made_on_several_threads_at_once(self):
        # Scripts loaded on several threads make their classes in fresh
        # code each, all through the one cache; a tiny switch interval lets
        # the threads take turns inside its operations.
        errors = []

        def make_classes(thread):
            try:
                for index in range(400):
                    code = compile("class T%d(Item):\n    pass\n" % index, "<script %d-%d>" % (thread, index), "exec")
                    namespace = {"Item": Item}
                    exec(code, namespace)
                    assert namespace["T%d" % index].source.objcls is namespace["T%d" % index]
            except Exception as error:
                errors.append(error)

        class Item(metaclass=base.TestableMeta):
            pass

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=make_classes, args=(n,)) for n in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            sys.setswitchinterval(interval)
        assert errors == []
        assert len(base._class_bodies) <= base._CODES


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
