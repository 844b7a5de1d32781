"""Declaring processors: the decorator and its call forms on functions,
methods, classes and instances, names, report markers, adding to an
inherited declaration and generator functions made context processors."""

import gc
import types
import weakref

import pytest

from korvel.trelvo import base
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.processors.store import ProcessorStore
from korvel.trelvo.processors.wrappers import GeneratorContextProcessor


def f():
    pass


def g():
    pass


def h():
    pass


class Ctx:
    pass


def generator():
    """Wrap the section."""
    yield


def store_of(obj):
    return vars(obj)["__processors__"] if "__processors__" in vars(obj) else None


class TestDecorator:
    def test_context_processors_by_position_and_functions_by_kind(self):
        @ProcessorDecorator(Ctx, pre=[f], post=(g,), exception=[h])
        def section():
            pass

        assert section.__processors__ == ProcessorStore([Ctx], pre=[f], post=[g], exception=[h])

    def test_context_processors_are_not_a_keyword(self):
        with pytest.raises(TypeError, match="context"):
            ProcessorDecorator(context=[Ctx])

    def test_one_decorator_gives_its_sections_one_store(self):
        decorator = ProcessorDecorator(pre=[f])

        class First:
            pass

        class Second:
            pass

        decorator(First), decorator(Second)
        assert First.__processors__ is Second.__processors__ is decorator.store

        ProcessorDecorator.add(First, post=[g])
        assert Second.__processors__.post == [g]

    def test_the_decorator_applied_last_replaces_the_others(self):
        @ProcessorDecorator.pre(f)
        @ProcessorDecorator.post(g)
        def section():
            pass

        assert section.__processors__ == ProcessorStore(pre=[f])

    def test_an_object_without_attributes_cannot_be_decorated(self):
        with pytest.raises(AttributeError):
            ProcessorDecorator(pre=[f])(base.TestItem().apply_parameters)


class TestKindMethods:
    @pytest.mark.parametrize("kind", ["pre", "post", "exception"])
    def test_each_declares_its_own_kind_only(self, kind):
        class Derived(ProcessorDecorator):
            pass

        decorator = getattr(Derived, kind)(f, g)

        assert type(decorator) is Derived
        assert decorator.store == ProcessorStore(**{kind: [f, g]})

    def test_a_name_marks_the_single_function(self):
        def function():
            pass

        ProcessorDecorator.pre(function, name="link check")
        assert function.__processor_name__ == "link check"
        ProcessorDecorator.post(function, name="again")
        assert function.__processor_name__ == "again"

    @pytest.mark.parametrize("processors", [(f, g), ()], ids=["two", "none"])
    def test_a_name_needs_exactly_one_function(self, processors):
        with pytest.raises(TypeError) as caught:
            ProcessorDecorator.exception(*processors, name="x")

        assert str(caught.value) == "Cannot apply a processor name to multiple processors"

    def test_an_empty_name_is_no_name(self):
        def first():
            pass

        assert ProcessorDecorator.pre(first, g, name="").store.pre == [first, g]
        assert not hasattr(first, "__processor_name__")


class Device:
    def connect(self):
        pass


class TestAffix:
    def test_a_bound_method_declares_on_its_function(self):
        device = Device()

        returned = ProcessorDecorator.affix(device.connect, pre=[f])

        assert returned is Device.connect
        assert Device().connect.__processors__.pre == [f]
        del Device.connect.__processors__

    def test_replaces_whatever_the_section_declared(self):
        @ProcessorDecorator(pre=[f], exception=[h])
        def section():
            pass

        assert ProcessorDecorator.affix(section, context=[Ctx], post=[g]) is section
        assert section.__processors__ == ProcessorStore([Ctx], post=[g])


class TestAdd:
    def test_extends_the_sections_own_store_in_place(self):
        @ProcessorDecorator(pre=[f])
        def section():
            pass

        store = section.__processors__

        assert ProcessorDecorator.add(section, pre=[g], context=[Ctx]) is None
        assert section.__processors__ is store
        assert store == ProcessorStore([Ctx], pre=[f, g])

    def test_copies_an_inherited_store_before_extending_it(self):
        @ProcessorDecorator(pre=[f])
        class Base:
            pass

        class Derived(Base):
            pass

        instance = Base()
        ProcessorDecorator.add(Derived, pre=[g])
        ProcessorDecorator.add(instance, post=[h])

        assert Base.__processors__ == ProcessorStore(pre=[f])
        assert store_of(Derived) == ProcessorStore(pre=[f, g])
        assert store_of(instance) == ProcessorStore(pre=[f], post=[h])

    def test_a_section_without_processors_gets_a_new_declaration(self):
        def section():
            pass

        assert ProcessorDecorator.add(section, context=[Ctx], exception=[h]) is section
        assert section.__processors__ == ProcessorStore([Ctx], exception=[h])

    def test_a_kind_the_store_lacks_is_refused(self):
        section = ProcessorDecorator(pre=[f])(types.SimpleNamespace())

        with pytest.raises(AttributeError):
            ProcessorDecorator.add(section, processors=[g])


def declared_on(declare):
    """What `declare(section)` leaves on a new section function."""
    def section():
        pass

    declare(section)
    return store_of(section)


class TestRefusedDeclarations:
    """A processor that no run could call is refused where the script
    declares it, naming the kind and what was given; nothing is declared."""

    TEXT = "is a text, not a function: give the function itself, not its name"

    @pytest.mark.parametrize("declare, message", [
        (lambda s: ProcessorDecorator(pre=["check_link"])(s),
         "ProcessorDecorator: the pre-processor 'check_link' " + TEXT),
        (lambda s: ProcessorDecorator(post=(f, "collect"))(s),
         "ProcessorDecorator: the post-processor 'collect' " + TEXT),
        (lambda s: ProcessorDecorator(exception=iter(["x"]))(s),
         "ProcessorDecorator: the exception processor 'x' " + TEXT),
        (lambda s: ProcessorDecorator(pre="check_link")(s),
         "ProcessorDecorator: pre must be a list of pre-processors, not the text 'check_link'"),
        (lambda s: ProcessorDecorator(post=[5])(s), "ProcessorDecorator: the post-processor 5 is not callable"),
        (lambda s: ProcessorDecorator.pre("check_link", name="link")(s),
         "ProcessorDecorator: the pre-processor 'check_link' " + TEXT),
        (lambda s: ProcessorDecorator.affix(s, exception=["x"]),
         "ProcessorDecorator: the exception processor 'x' " + TEXT),
        (lambda s: ProcessorDecorator.add(s, post=["collect"]),
         "ProcessorDecorator.add: the post-processor 'collect' " + TEXT),
        (lambda s: ProcessorDecorator("Capture")(s),
         "ProcessorDecorator: the context processor 'Capture' is a text, not a class: give the class itself, "
         "not its name"),
        (lambda s: ProcessorDecorator.add(s, context=[None]),
         "ProcessorDecorator.add: the context processor None is not callable: a context processor is a class "
         "derived from BaseContextProcessor, or a generator function decorated with ProcessorDecorator.context"),
        (lambda s: ProcessorDecorator(generator)(s),
         "ProcessorDecorator: the context processor generator is a generator function: decorate it with "
         "@ProcessorDecorator.context to make it one"),
    ], ids=["pre text", "post text after a function", "exception text in an iterator", "a text for the list",
            "not callable", "kind method", "affix", "add", "context text", "context not callable",
            "bare generator function"])
    def test_refused_with_the_kind_and_what_was_given(self, declare, message):
        def section():
            pass

        with pytest.raises(TypeError) as caught:
            declare(section)

        assert str(caught.value) == message
        assert store_of(section) is None

    def test_add_to_a_declared_section_leaves_its_store_as_it_was(self):
        @ProcessorDecorator(pre=[f])
        def section():
            pass

        with pytest.raises(TypeError):
            ProcessorDecorator.add(section, pre=[g, "h"])
        assert section.__processors__ == ProcessorStore(pre=[f])

    def test_what_a_run_can_call_is_declared_and_an_iterator_is_read_once(self):
        store = declared_on(ProcessorDecorator(Ctx, ProcessorDecorator.context(generator), print,
                                               pre=(p for p in [f, print]), post=[Device().connect, Device]))
        assert store.pre == [f, print]
        assert store.post[1] is Device and store.context[0] is Ctx

    def test_global_processors_are_refused_before_any_is_taken_in(self):
        from korvel.trelvo.processors import decorator

        store = decorator._global_processors
        before = {kind: list(getattr(store, kind)) for kind in ("pre", "post", "exception", "context")}
        script = types.SimpleNamespace(global_processors={"post": [g], "pre": [f, "check_link"]})

        with pytest.raises(TypeError) as caught:
            decorator.discover_global_processors(script)

        assert str(caught.value) == "global_processors: the pre-processor 'check_link' " + self.TEXT
        assert {kind: getattr(store, kind) for kind in before} == before


class TestMarkers:
    @pytest.mark.parametrize("mark, value", [(ProcessorDecorator.report, True),
                                             (ProcessorDecorator.noreport, False)])
    def test_mark_and_return_the_object_itself(self, mark, value):
        class Processor:
            pass

        assert mark(Processor) is Processor
        assert Processor.__report__ is value

    def test_a_factory_carries_the_marker_of_its_generator_function(self):
        def marked():
            yield

        ProcessorDecorator.noreport(marked)

        assert ProcessorDecorator.context(marked).__report__ is False


class TestContextFactory:
    def test_looks_like_its_generator_function(self):
        factory = ProcessorDecorator.context(generator)

        assert factory.__name__ == "generator" and factory.__doc__ == "Wrap the section."
        assert factory.__wrapped__ is generator and factory.__module__ == __name__

    def test_builds_a_new_processor_at_every_call(self):
        section = base.TestItem(uid="sec")
        factory = ProcessorDecorator.context(generator, name="wrapper")

        first = factory(index=1, section=section, report=True)
        second = factory(index=2, section=section)

        assert type(first) is GeneratorContextProcessor and first is not second
        assert (first.uid, first.name, first.report, first.processor) == ("PreContextProcessor-1", "wrapper", True,
                                                                           generator)
        assert second.uid == "PreContextProcessor-2" and second.parent is section

    @pytest.mark.parametrize("kwargs", [{"index": 1}, {"index": 1, "section": None, "func": f},
                                        {"index": 1, "section": None, "name": "x"}],
                             ids=["no section", "func", "name"])
    def test_argument_errors(self, kwargs):
        with pytest.raises(TypeError):
            ProcessorDecorator.context(generator)(**kwargs)


class TestCollectable:
    def test_a_context_factory_does_not_keep_a_dropped_script_alive(self):
        def load():
            module = types.ModuleType("dropped_script")
            exec("def traffic():\n    yield\n", vars(module))
            # The factory is one of the module's globals, and the generator
            # function's globals are the module's: a cycle.
            module.traffic = ProcessorDecorator.context(module.traffic)
            return weakref.ref(module.traffic.__wrapped__)

        generator_function = load()
        gc.collect()

        assert generator_function() is None
