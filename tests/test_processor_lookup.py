"""Finding a section's processors in run order, global ones first and a
testcase's own exception processors last, on the sections that discovery
makes of a real script, and taking in a script's global processors."""

import importlib
import sys
import types
from pathlib import Path

import pytest

from korvel.trelvo import harness, runtime
from korvel.trelvo.processors import decorator
from korvel.trelvo.processors.decorator import (CONTEXT_PROCESSORS, EXCEPTION, POST, PRE, ProcessorDecorator,
                                                discover_global_processors)

SCRIPT = Path(__file__).resolve().parent / "scripts" / "processors" / "proc_declared.py"


@pytest.fixture(autouse=True)
def global_store():
    """The one global store of the process, restored after each test."""
    store = decorator._global_processors
    saved = dict(vars(store))
    yield store
    vars(store).clear()
    vars(store).update(saved)


@pytest.fixture
def script(monkeypatch):
    """The script module and its sections by full uid, as discovery makes them."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    importlib.import_module("korvel.trelvo.discovery")
    test_script = harness.TestScript(SCRIPT)
    sections = {}
    for container in runtime.discoverer.script(test_script):
        sections[container.uid.full] = container
        for section in container:
            sections[section.uid.full] = section
    yield types.SimpleNamespace(module=test_script.module, sections=sections)
    sys.modules.pop("proc_declared", None)


def names(processors):
    return [processor.__name__ for processor in processors]


class TestRunOrder:
    @pytest.mark.parametrize("uid, kind, expected", [
        ("tc_one/test_declared", PRE, ["global_pre", "check_link"]),
        ("tc_one/test_declared", EXCEPTION, ["global_exception", "own_exception", "testcase_exception"]),
        ("tc_one/test_plain", EXCEPTION, ["global_exception", "testcase_exception"]),
        ("tc_one/test_plain", PRE, ["global_pre"]),
        ("tc_one/test_plain", CONTEXT_PROCESSORS, []),
        ("tc_one", CONTEXT_PROCESSORS, ["capture"]),
        ("tc_one", EXCEPTION, ["global_exception", "testcase_exception"]),
        ("tc_two", POST, ["base_post", "extra_post"]),
        ("tc_two/test_declared", EXCEPTION, ["global_exception", "own_exception", "testcase_exception"]),
        ("common_setup", PRE, ["global_pre"]),
        ("common_setup/connect", PRE, ["global_pre", "check_link"]),
        ("common_setup/connect", EXCEPTION, ["global_exception"]),
    ])
    def test_globals_first_then_the_sections_then_its_testcases_exception_processors(self, script, uid, kind,
                                                                                     expected):
        assert names(ProcessorDecorator.get(script.sections[uid], kind, incl_globals=True)) == expected

    def test_the_owners_exception_processors_never_end_up_in_a_store(self, script):
        section = script.sections["tc_one/test_declared"]
        own = script.module.tc_one.test_declared.__processors__.exception

        first = ProcessorDecorator.get(section, EXCEPTION)
        second = ProcessorDecorator.get(section, EXCEPTION)

        assert names(first) == names(second) == ["own_exception", "testcase_exception"]
        assert names(own) == ["own_exception"]
        assert ProcessorDecorator.get(section, PRE) is script.module.tc_one.test_declared.__processors__.pre

    def test_adding_to_a_subclass_left_the_base_class_alone(self, script):
        assert names(ProcessorDecorator.get(script.sections["tc_one"], POST)) == ["base_post"]

    def test_a_subclass_that_replaces_get_is_asked_for_the_owners_part(self, script):
        asked = []

        class Recording(ProcessorDecorator):
            @classmethod
            def get(cls, section, type_=CONTEXT_PROCESSORS, incl_globals=False):
                asked.append(section)
                return super().get(section, type_, incl_globals)

        found = Recording.get(script.sections["tc_one/test_plain"], EXCEPTION)

        assert names(found) == ["testcase_exception"]
        assert [type(item).__name__ for item in asked] == ["TestSection", "tc_one"]


class TestLookupOnPlainObjects:
    def test_nothing_declared_gives_a_new_empty_list_every_time(self):
        def section():
            pass

        first, second = ProcessorDecorator.get(section, PRE), ProcessorDecorator.get(section, PRE)

        assert first == [] and first is not second
        assert ProcessorDecorator.get(section) == []

    def test_with_globals_always_a_new_list(self):
        section = ProcessorDecorator.pre(print)(types.SimpleNamespace())

        found = ProcessorDecorator.get(section, PRE, True)

        assert found == [print] and found is not section.__processors__.pre

    def test_kind_names_compare_as_text(self):
        section = ProcessorDecorator.pre(print)(types.SimpleNamespace())

        assert ProcessorDecorator.get(section, "".join(["p", "re"])) == [print]

    @pytest.mark.parametrize("kind", ["processors", "PRE", None])
    def test_anything_but_the_four_kinds_is_refused(self, kind):
        with pytest.raises(ValueError) as caught:
            ProcessorDecorator.get(print, kind)

        assert str(caught.value) == ("processors type must be either 'pre', 'post', 'exception' "
                                     "or just 'processors'")

    def test_a_bound_method_adds_its_owners_exception_processors_only(self):
        def e1():
            pass

        @ProcessorDecorator.exception(e1)
        class Owner:
            def method(self):
                pass

        bound = Owner().method
        assert ProcessorDecorator.get(bound, EXCEPTION) == [e1]
        assert ProcessorDecorator.get(bound, PRE) == []


class TestGlobalProcessors:
    def test_a_scripts_lists_are_taken_as_they_are(self, script, global_store):
        declared = script.module.global_processors

        assert global_store.pre is declared["pre"]
        assert global_store.exception is declared["exception"]

    def test_a_later_script_keeps_the_kinds_it_does_not_name(self, global_store):
        def g():
            pass

        def h():
            pass

        discover_global_processors(types.SimpleNamespace(global_processors={"pre": [g]}))
        returned = discover_global_processors(module=types.SimpleNamespace(global_processors={"post": [h]}))

        assert returned is global_store
        assert (global_store.pre, global_store.post) == ([g], [h])

    @pytest.mark.parametrize("module", [
        types.SimpleNamespace(),
        types.SimpleNamespace(global_processors=[("pre", [print])]),
        None,
    ], ids=["none declared", "not a dict", "not a module"])
    def test_anything_but_a_dict_changes_nothing(self, global_store, module):
        before = dict(vars(global_store))

        assert discover_global_processors(module) is global_store
        assert vars(global_store) == before

    def test_a_global_kind_that_is_not_a_list_fails_the_look_up(self, global_store):
        discover_global_processors(types.SimpleNamespace(global_processors={"pre": (print,)}))

        with pytest.raises(TypeError):
            ProcessorDecorator.get(print, PRE, incl_globals=True)
