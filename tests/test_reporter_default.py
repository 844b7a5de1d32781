"""The standalone reporters: the result entries they collect, the results
tree and summary they log at the end of a run, and the run API and command
line that show them."""

import collections
import collections.abc
import copy
import gc
import importlib.machinery
import logging
import operator
import os
import pickle
import subprocess
import sys
import types
import weakref
from pathlib import Path

import pytest

from korvel.datastructures import TreeNode
from korvel.log.utils import banner
from korvel.results import Aborted, Errored, Failed, Passed, Passx, ResultCounter, Skipped
from korvel.trelvo import harness
from korvel.trelvo import base
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.reporter import base as base_reporter, default
from korvel.trelvo.reporter.default import (
    SACommonCleanupReporter, SACommonSetupReporter, SAProcessorReporter, SASectionReporter,
    SAStepReporter, SASubsectionReporter, SATestcaseReporter, SATestscriptReporter,
    StandaloneReporter, build_tree)
from korvel.trelvo import testcase

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = ROOT / "tests" / "scripts" / "reporter"
RULE = "-" * 80
LOGGER = "korvel.trelvo.reporter.default"


@pytest.mark.parametrize("name", ["korvel.trelvo.reporter.default"])
def test_the_reporter_modules_load_compiled_and_marked_as_infrastructure(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert module.__trelvo_infra__ is True


def test_the_default_module_binds_its_imports_then_its_classes_in_order():
    names = [name for name in vars(default) if not name.startswith("__")]
    assert names == [
        "ResultCounter", "Passed", "Testcase", "CommonSetup", "CommonCleanup", "BaseRootReporter",
        "BaseSectionReporter", "banner", "str_shortener", "TreeNode", "logger", "RESULT_ROW",
        "StandaloneReporter", "SATestscriptReporter", "SACommonSetupReporter", "SACommonCleanupReporter",
        "SATestcaseReporter", "SASectionReporter", "SASubsectionReporter", "SAProcessorReporter",
        "SAStepReporter", "build_tree"]
    assert default.logger.name == LOGGER
    assert default.RESULT_ROW == "{name:<{max_len}s}{result:>10s}"


# ---------------------------------------------------------------------------
# Small stand-ins for the items the reporters read

class Item:
    def __init__(self, uid, result=None, **attributes):
        self.uid = uid
        self.result = result
        vars(self).update(attributes)


def started(cls, section, parent):
    reporter = cls(section, parent=parent)
    reporter.start()
    return reporter


def bare(cls):
    """An instance for instance tests only (no constructor run)."""
    return cls.__new__(cls)


class TcKind(testcase.Testcase):
    pass


class SetupKind(CommonSetup):
    pass


class CleanupKind(CommonCleanup):
    pass


class BothKinds(testcase.Testcase, CommonSetup):
    pass


class TestBuildingReporters:
    @pytest.mark.parametrize("kind, expected", [
        (TcKind, SATestcaseReporter),
        (SetupKind, SACommonSetupReporter),
        (CleanupKind, SACommonCleanupReporter),
        (BothKinds, SATestcaseReporter),
    ])
    def test_the_test_script_reporter_chooses_by_kind_of_container(self, kind, expected):
        script_reporter = StandaloneReporter().child("the script")
        item = bare(kind)
        reporter = script_reporter.child(item)
        assert type(reporter) is expected
        assert reporter.section is item and reporter.parent is script_reporter

    def test_an_item_of_no_known_kind_gets_no_reporter(self):
        assert StandaloneReporter().child("the script").child(Item("stray")) is None

    @pytest.mark.parametrize("cls, method, built", [
        (StandaloneReporter, "child", SATestscriptReporter),
        (SACommonSetupReporter, "child", SASubsectionReporter),
        (SACommonCleanupReporter, "child", SASubsectionReporter),
        (SATestcaseReporter, "child", SASectionReporter),
        (SASectionReporter, "child", SAStepReporter),
        (SASubsectionReporter, "child", SAStepReporter),
        (SAStepReporter, "child", SAStepReporter),
        (SACommonSetupReporter, "processor", SAProcessorReporter),
        (SACommonCleanupReporter, "processor", SAProcessorReporter),
        (SATestcaseReporter, "processor", SAProcessorReporter),
        (SASectionReporter, "processor", SAProcessorReporter),
        (SASubsectionReporter, "processor", SAProcessorReporter),
    ])
    def test_each_reporter_builds_its_children(self, cls, method, built):
        reporter = StandaloneReporter() if cls is StandaloneReporter else cls(Item("x"), parent=None)
        item = Item("nested")
        new = getattr(reporter, method)(item)
        assert type(new) is built
        assert new.section is item and new.parent is reporter

    @pytest.mark.parametrize("shape", ["own __init__", "own __new__", "metaclass __call__"])
    def test_a_reporter_class_is_called_with_the_item_and_the_parent_as_keyword(self, monkeypatch, shape):
        calls = []

        class Meta(type):
            def __call__(cls, *args, **kwargs):
                calls.append(("call", args, kwargs))
                return super().__call__(*args, **kwargs)

        if shape == "own __init__":
            class Built(SAStepReporter):
                def __init__(self, *args, **kwargs):
                    calls.append(("init", args, kwargs))
                    super().__init__(*args, **kwargs)
        elif shape == "own __new__":
            class Built(SAStepReporter):
                def __new__(cls, *args, **kwargs):
                    calls.append(("new", args, kwargs))
                    return super().__new__(cls)
        else:
            class Built(SAStepReporter, metaclass=Meta):
                pass
        monkeypatch.setattr(default, "SAStepReporter", Built)
        parent = started(SASectionReporter, Item("test_a"), None)
        item = Item("step")
        new = parent.child(item)
        assert type(new) is Built and new.section is item and new.parent is parent
        assert calls == [(shape.split()[-1].strip("_"), (item,), {"parent": parent})]

    def test_an_init_that_returns_a_value_fails_as_in_a_class_call(self, monkeypatch):
        class Built(SAStepReporter):
            def __init__(self, section, parent=None):
                super().__init__(section, parent=parent)
                return 1
        monkeypatch.setattr(default, "SAStepReporter", Built)
        with pytest.raises(TypeError, match="__init__.. should return None, not 'int'"):
            started(SASectionReporter, Item("test_a"), None).child(Item("step"))

    @pytest.mark.parametrize("cls, missing", [
        (StandaloneReporter, ["processor", "start", "stop"]),
        (SATestscriptReporter, ["processor"]),
        (SAStepReporter, ["processor"]),
        (SAProcessorReporter, ["child", "processor"]),
    ])
    def test_the_report_context_finds_no_such_method_on_the_class(self, cls, missing):
        # The report context looks methods up on the reporter's class.
        for name in missing:
            assert getattr(cls, name, None) is None


class TestEntries:
    def test_a_run_in_which_nothing_reports_leaves_the_root_empty(self):
        root = StandaloneReporter()
        assert root.section_details == [] and root.summary == {} and isinstance(root.summary, ResultCounter)

    def test_entries_nest_as_items_finish_and_containers_are_counted(self):
        root = StandaloneReporter()
        script = root.child("the script")
        script.start()
        setup_item = Item("common_setup", Passed)
        setup_rep = started(SACommonSetupReporter, setup_item, script)
        sub_rep = started(SASubsectionReporter, Item("connect", Passed), setup_rep)
        step_rep = started(SAStepReporter, Item("ignored", Passed, index=2, name="connect"), sub_rep)
        inner_rep = started(SAStepReporter, Item("ignored", Failed, index=1, name="login"), step_rep)
        inner_rep.stop()
        step_rep.stop(ValueError, ValueError("x"), None)
        sub_rep.stop()
        setup_rep.stop()
        first = Failed.clone(reason="one")
        second = Failed.clone(reason="two")
        for uid, result in [("tc_one", first), ("tc_two", second)]:
            started(SATestcaseReporter, Item(uid, result), script).stop()
        cleanup_rep = started(SACommonCleanupReporter, Item("common_cleanup", Passed), script)
        cleanup_rep.stop()
        script.stop()

        assert root.section_details == [
            {"name": "common_setup", "result": Passed, "sections": [
                {"name": "connect", "result": Passed, "sections": [
                    {"name": "Step 2: connect", "result": Passed, "sections": [
                        {"name": "Step 1: login", "result": Failed, "sections": []}]}]}]},
            {"name": "tc_one", "result": Failed, "sections": []},
            {"name": "tc_two", "result": Failed, "sections": []},
            {"name": "common_cleanup", "result": Passed, "sections": []},
        ]
        assert [list(entry) for entry in root.section_details] == [["name", "result", "sections"]] * 4
        # Same text, one key; the entries keep the result objects apart.
        assert root.summary == {"passed": 2, "failed": 2}
        assert root.section_details[1]["result"] is first and root.section_details[2]["result"] is second
        # The entry holds the reporter's own list, not a copy.
        assert root.section_details[3]["sections"] is cleanup_rep.section_details
        assert not hasattr(script, "__dict__") or "section_details" not in vars(script)

    @pytest.mark.parametrize("script_kind", ["own attributes", "own __getattr__", "patched base"])
    def test_the_entries_and_counts_go_where_the_parent_chain_finds_them(self, monkeypatch, script_kind):
        # A reporter that finds names its own way decides where the entries
        # of the reporters below it land and where they are counted.
        root = StandaloneReporter()
        elsewhere = types.SimpleNamespace(section_details=[], summary=ResultCounter())
        asked = []
        if script_kind == "own attributes":
            class Script(SATestscriptReporter):
                def start(self):
                    self.section_details, self.summary = elsewhere.section_details, elsewhere.summary
            target = elsewhere
        elif script_kind == "own __getattr__":
            class Script(SATestscriptReporter):
                def __getattr__(self, name):
                    asked.append(name)
                    return getattr(elsewhere, name)
            target = elsewhere
        else:
            forward = base_reporter.BaseSectionReporter.__getattr__

            def recording(self, name):
                asked.append(name)
                return forward(self, name)
            monkeypatch.setattr(base_reporter.BaseSectionReporter, "__getattr__", recording)
            Script = SATestscriptReporter
            target = root
        script = Script("the script", parent=root)
        script.start()
        testcase_rep = started(SATestcaseReporter, Item("tc_one", Failed), script)
        started(SASectionReporter, Item("test_a", Failed), testcase_rep).stop()
        testcase_rep.stop()

        assert target.section_details == [
            entry("tc_one", Failed, entry("test_a", Failed))]
        assert target.summary == {"failed": 1}
        if target is elsewhere:
            assert root.section_details == [] and root.summary == {}
        # The testcase's reporter asks its parent for the list and itself for
        # the counter, which a patched base passes on through the script's.
        assert asked == {"own attributes": [], "own __getattr__": ["section_details", "summary"],
                         "patched base": ["section_details", "summary", "summary"]}[script_kind]

    @pytest.mark.parametrize("started_first", [True, False], ids=["after a start", "without a start"])
    @pytest.mark.parametrize("kind", ["the class", "a subclass", "a subclass with a dict"])
    def test_a_stop_records_its_item_once(self, started_first, kind):
        # A stop called again (a ctrl+c cut the first short after it went
        # through) records nothing more; one without a start records the
        # item with no children.
        cls = {"the class": SATestcaseReporter,
               "a subclass": type("Slotted", (SATestcaseReporter,), {"__slots__": ()}),
               "a subclass with a dict": type("WithDict", (SATestcaseReporter,), {})}[kind]
        root = StandaloneReporter()
        script = root.child("the script")
        script.start()
        reporter = cls(Item("tc_one", Failed), parent=script)
        if started_first:
            reporter.start()
            started(SASectionReporter, Item("test_a", Failed), reporter).stop()
        for _ in range(3):
            reporter.stop()

        children = [entry("test_a", Failed)] if started_first else []
        assert root.section_details == [entry("tc_one", Failed, *children)]
        assert root.summary == {"failed": 1}

    def test_a_failing_read_leaves_the_list_unchanged(self):
        root = StandaloneReporter()
        reporter = started(SATestcaseReporter, types.SimpleNamespace(result=Passed), root.child("s"))
        with pytest.raises(AttributeError):
            reporter.stop()
        assert root.section_details == [] and root.summary == {}

    @pytest.mark.parametrize("kind, context_type, result, num, name, expected_name", [
        ("Processor", "PreProcessor", None, 1, "check", "Processor-1 check"),
        ("Processor", "PostProcessor", Failed.clone(reason="bad"), 3, "check", "Processor-3 check"),
        # A class-based context processor carries no processor type: its kind names it.
        (None, "PreContextProcessor", Skipped, 2, "guard", "PreContextProcessor-2 guard"),
        ("absent", "PostContextProcessor", None, 12, "guard", "PostContextProcessor-12 guard"),
    ])
    def test_a_processor_run_is_named_by_type_number_and_name(self, kind, context_type, result, num, name,
                                                               expected_name):
        section_rep = started(SASectionReporter, Item("test_a"), None)
        processor = Item("ignored", result, __context_type__=context_type, name=name)
        if kind != "absent":
            processor.processor_type = kind
        reporter = section_rep.processor(processor)
        assert reporter.start(num, processor_type="ignored") is None
        reporter.stop()
        assert section_rep.section_details == [{"name": expected_name, "result": result or Passed, "sections": []}]
        entry = section_rep.section_details[0]
        assert entry["result"] is (result if result is not None else Passed)

    def test_a_processor_run_stopped_without_its_start_is_numbered_by_its_index(self):
        # A ctrl+c that lands before the start leaves the stop to record it.
        section_rep = started(SASectionReporter, Item("test_a"), None)
        processor = Item("p", Aborted, processor_type=None, __context_type__="PostContextProcessor", name="lease",
                         index=2)
        section_rep.processor(processor).stop()
        assert section_rep.section_details == [
            {"name": "PostContextProcessor-2 lease", "result": Aborted, "sections": []}]

    def test_a_processor_run_number_must_be_an_integer(self):
        section_rep = started(SASectionReporter, Item("test_a"), None)
        reporter = section_rep.processor(Item("p", processor_type="Processor", name="check"))
        reporter.start("1")
        with pytest.raises(ValueError):
            reporter.stop()
        assert section_rep.section_details == []

    def test_processor_runs_stand_where_they_ended_among_the_steps(self):
        section_rep = started(SASectionReporter, Item("test_a", Passed), None)
        for number, step in [(1, None), (None, 1), (2, None)]:
            if step:
                started(SAStepReporter, Item("s", Passed, index=step, name="work"), section_rep).stop()
            else:
                reporter = section_rep.processor(Item("p", processor_type="Processor", name="check"))
                reporter.start(number)
                reporter.stop()
        assert [entry["name"] for entry in section_rep.section_details] == [
            "Processor-1 check", "Step 1: work", "Processor-2 check"]


# ---------------------------------------------------------------------------
# An entry read as a mapping: every reader finds what the dict of the same
# items would give

@pytest.fixture
def run_entry(loaded_scripts):
    """The entry of rep_tc_two from a real run: its sections hold a section
    entry, which holds two processor entries."""
    root = StandaloneReporter()
    harness.run(SCRIPTS / "rep_tree.py", reporter=root)
    found = root.section_details[2]
    assert found["name"] == "rep_tc_two"
    return found


def as_dict(found):
    """The dict the entry stands for, holding the very same values."""
    return {"name": found["name"], "result": found["result"], "sections": found["sections"]}


def outcome(operation, mapping, dict_of_it):
    try:
        return "value", operation(mapping, dict_of_it)
    except Exception as error:
        # Messages name the class of the mapping: read them as if it were dict.
        cls = type(mapping)
        return type(error), str(error).replace("%s.%s" % (cls.__module__, cls.__name__), "dict")


class KeyText(str):
    pass


def matched(mapping):
    match mapping:
        case {"name": str(name), "sections": [first, *_], **rest}:
            return name, first["name"], sorted(rest)
    return None


MAPPING_READS = {
    # Look-up
    "subscript": lambda m, d: (m["name"], m["result"], m["sections"]),
    "subscript missing": lambda m, d: m["nope"],
    "subscript tuple": lambda m, d: m[("name",)],
    "subscript unhashable": lambda m, d: m[["name"]],
    "subscript equal key": lambda m, d: m[KeyText("result")],
    "subscript other type": lambda m, d: m[1],
    "get": lambda m, d: (m.get("name"), m.get("nope"), m.get("nope", 0), m.get(KeyText("sections"))),
    "get unhashable": lambda m, d: m.get(["name"], 0),
    "get no key": lambda m, d: m.get(),
    "get too many": lambda m, d: m.get("name", 1, 2),
    "in": lambda m, d: ("name" in m, "nope" in m, 1 in m, KeyText("name") in m),
    "in unhashable": lambda m, d: {} in m,
    # Size, order, views
    "len and truth": lambda m, d: (len(m), bool(m)),
    "iteration": lambda m, d: (list(m), [key for key in m], sorted(m)),
    "keys": lambda m, d: (list(m.keys()), len(m.keys()), "name" in m.keys(), repr(m.keys())),
    "keys as a set": lambda m, d: (m.keys() == {"name", "result", "sections"}, m.keys() & {"name", "x"},
                                   m.keys() | {"x"}, m.keys() - {"name"}, m.keys().isdisjoint({"x"})),
    "keys against keys": lambda m, d: (m.keys() == d.keys(), d.keys() == m.keys()),
    "values": lambda m, d: (list(m.values()), len(m.values()), d["result"] in m.values(), repr(m.values())),
    "items": lambda m, d: (list(m.items()), ("name", "rep_tc_two") in m.items(),
                           ("name", "other") in m.items(), repr(m.items())),
    "items as a set": lambda m, d: m.items() & {("name", "rep_tc_two")},
    "items against items": lambda m, d: m.items() == d.items(),
    # Text
    "repr": lambda m, d: (repr(m), str(m), "%s" % (m,), "{}".format(m)),
    "repr inside a list": lambda m, d: repr([m, m]),
    # Comparison
    "equal to its dict": lambda m, d: (m == d, d == m, m != d, d != m),
    "other name": lambda m, d: (m == {**d, "name": "other"}, m != {**d, "name": "other"}),
    "equal result": lambda m, d: m == {**d, "result": d["result"].clone()},
    "equal list": lambda m, d: m == {**d, "sections": list(d["sections"])},
    "key more or less": lambda m, d: (m == {**d, "extra": 1}, m == {"name": d["name"], "result": d["result"]}),
    "same values other keys": lambda m, d: m == dict(zip(["name", "result", "other"], d.values())),
    "other mappings": lambda m, d: (m == collections.UserDict(d), collections.UserDict(d) == m,
                                    m == types.MappingProxyType(d), types.MappingProxyType(d) == m,
                                    m == collections.OrderedDict(d), collections.OrderedDict(d) == m,
                                    m == ResultCounter(d), m != collections.UserDict(d)),
    "not a mapping": lambda m, d: (m == list(d), m == None, m != "name", m == 3),  # noqa: E711
    "ordering": lambda m, d: m < d,
    "ordering reflected": lambda m, d: d >= m,
    "in a list": lambda m, d: ([m] == [d], [d] == [m], m in [d], d in [m], [m].index(d), [d].count(m)),
    # Kind
    "hash": lambda m, d: hash(m),
    "abcs": lambda m, d: (isinstance(m, collections.abc.Mapping), isinstance(m, collections.abc.Hashable),
                          isinstance(m, collections.abc.Iterable), isinstance(m, collections.abc.Sized),
                          isinstance(m, collections.abc.Container)),
    "match": lambda m, d: matched(m),
    # Copies
    "dict": lambda m, d: (dict(m), {**m}, dict(m, extra=1), dict(m.items()), dict.fromkeys(m)),
    "keywords": lambda m, d: (lambda **kw: kw)(**m),
    "comprehension": lambda m, d: {key: value for key, value in m.items()},
    "copy": lambda m, d: (type(copy.copy(m)), copy.copy(m) == d, copy.copy(m)["sections"] is d["sections"]),
    "copy can change": lambda m, d: copy.copy(m).update(name="x"),
    "deepcopy": lambda m, d: (type(copy.deepcopy(m)), copy.deepcopy(m),
                              copy.deepcopy(m)["sections"] is d["sections"],
                              [type(child) for child in copy.deepcopy(m)["sections"]],
                              type(copy.deepcopy([m])[0])),
    "pickle": lambda m, d: [pickle.loads(pickle.dumps(m, protocol)) for protocol in (0, 2, pickle.HIGHEST_PROTOCOL)],
    "pickle type": lambda m, d: type(pickle.loads(pickle.dumps(m))),
}


class TestEntryAsMapping:
    @pytest.mark.parametrize("read", MAPPING_READS.values(), ids=MAPPING_READS.keys())
    def test_an_entry_reads_as_the_dict_of_its_items(self, run_entry, read):
        expected = outcome(read, as_dict(run_entry), as_dict(run_entry))
        assert outcome(read, run_entry, as_dict(run_entry)) == expected

    def test_entries_compare_with_entries_and_print_in_the_tree(self):
        section_rep = started(SASectionReporter, Item("test_a", Passed), None)
        results = [Passed, Passed.clone(), Failed]
        for step_result in results:
            started(SAStepReporter, Item("s", step_result, index=1, name="go"), section_rep).stop()
        first, second, third = section_rep.section_details
        assert first == second and not first != second
        assert first != third and not first == third
        dicts = [entry("Step 1: go", result) for result in results]
        assert section_rep.section_details == dicts
        assert repr(section_rep.section_details) == repr(dicts)

    @pytest.mark.parametrize("change, error", [
        (lambda m: operator.setitem(m, "name", "x"), TypeError),
        (lambda m: operator.delitem(m, "name"), TypeError),
        (lambda m: m.update(name="x"), AttributeError),
        (lambda m: m.pop("name"), AttributeError),
        (lambda m: setattr(m, "name", "x"), AttributeError),
        (lambda m: type(m)(), TypeError),
        (lambda m: type(m).__new__(type(m)), TypeError),
        (lambda m: setattr(type(m), "get", dict.get), TypeError),
        (lambda m: type("Sub", (type(m),), {}), TypeError),
    ], ids=["set item", "delete item", "update", "pop", "attribute", "instantiate", "new", "class attribute",
            "subclass"])
    def test_an_entry_and_its_class_are_read_only(self, run_entry, change, error):
        before = as_dict(run_entry)
        with pytest.raises(error):
            change(run_entry)
        assert run_entry == before and run_entry["sections"] is before["sections"]

    def test_the_entry_class_is_no_name_of_the_module(self, run_entry):
        assert type(run_entry).__name__ not in vars(default)

    def test_every_entry_and_processor_list_is_new(self):
        section_rep = started(SASectionReporter, Item("test_a", Passed), None)
        for number in (1, 2):
            reporter = section_rep.processor(Item("p", processor_type="Processor", name="check"))
            reporter.start(number)
            reporter.stop()
        first, second = section_rep.section_details
        assert first is not second and first["sections"] is not second["sections"]
        first["sections"].append("changed")
        assert second["sections"] == []

    def test_an_entry_in_its_own_list_prints_copies_and_is_collected_as_a_dict_would_be(self):
        result = Failed.clone(reason="in a cycle")
        parent = started(SATestcaseReporter, Item("tc"), None)
        started(SASectionReporter, Item("loop", result), parent).stop()
        looped = parent.section_details[0]
        looped["sections"].append(looped)
        twin = as_dict(looped)
        twin["sections"] = [twin]

        assert repr(looped) == repr(twin) == "{'name': 'loop', 'result': %r, 'sections': [{...}]}" % (result,)
        for copied in (copy.deepcopy(looped), pickle.loads(pickle.dumps(looped))):
            assert type(copied) is dict and copied["sections"][0] is copied

        watch = weakref.ref(result)
        gc.disable()
        try:
            del parent, looped, twin, copied, result
            assert watch() is not None  # only the cycle holds the result now
            gc.collect()
            assert watch() is None
        finally:
            gc.enable()


# ---------------------------------------------------------------------------
# The results tree and summary

def entry(name, result, *sections):
    return {"name": name, "result": result, "sections": list(sections)}


def counter(**counts):
    out = ResultCounter()
    out.update(counts)
    return out


def row(prefix, name, width, result):
    line = prefix + name.ljust(width) + result.rjust(10)
    # Four columns per depth: every row ends in column 80.
    assert len(line) == 80
    return line


HEADER = " " + "SECTIONS/TESTCASES".ljust(70) + "  RESULT   "

WORKED_EXAMPLE = (
    [entry("common_setup", Passed),
     entry("tc_one", Failed,
           entry("setup", Passed),
           entry("test_one", Failed, entry("Step 1: check the link", Failed)))],
    counter(passed=1, failed=1),
    [banner("Detailed Results"),
     HEADER,
     RULE,
     "\n".join([
         ".",
         row("├── ", "common_setup", 66, "PASSED"),
         row("└── ", "tc_one", 66, "FAILED"),
         row("    ├── ", "setup", 62, "PASSED"),
         row("    └── ", "test_one", 62, "FAILED"),
         row("        └── ", "Step 1: check the link", 58, "FAILED")]),
     banner("Summary"),
     " Number of FAILED" + " " * 42 + " " * 19 + "1 ",
     " Number of PASSED" + " " * 42 + " " * 19 + "1 ",
     " Total Number" + " " * 46 + " " * 19 + "2 ",
     " Success Rate" + " " * 46 + " " * 15 + "50.0% ",
     RULE],
)

# Below the second level every entry hangs under the same level-2 node.
DEEP_STEPS = (
    [entry("tc", Passed,
           entry("test", Passed,
                 entry("Step 1: a", Passed,
                       entry("Step 1.1: b", Passed, entry("Step 1.1.1: c", Errored))),
                 entry("Step 2: d", Passx)))],
    counter(Passed=1, aborted=2, skipped=1),
    [banner("Detailed Results"),
     HEADER,
     RULE,
     "\n".join([
         ".",
         row("└── ", "tc", 66, "PASSED"),
         row("    └── ", "test", 62, "PASSED"),
         row("        ├── ", "Step 1: a", 58, "PASSED"),
         row("        ├── ", "Step 1.1: b", 58, "PASSED"),
         row("        ├── ", "Step 1.1.1: c", 58, "ERRORED"),
         row("        └── ", "Step 2: d", 58, "PASSX")]),
     banner("Summary"),
     # Keys in code-point order as they are: "Passed" before "aborted".
     " Number of PASSED" + " " * 42 + " " * 19 + "1 ",
     " Number of ABORTED" + " " * 41 + " " * 19 + "2 ",
     " Number of SKIPPED" + " " * 41 + " " * 19 + "1 ",
     " Total Number" + " " * 46 + " " * 19 + "4 ",
     # The stand-in counter counts lower-case "passed" only.
     " Success Rate" + " " * 46 + " " * 16 + "0.0% ",
     RULE],
)

ALL_PASSED = (
    [entry("common_setup", Passed)],
    counter(passed=1),
    [banner("Detailed Results"), HEADER, RULE,
     "\n".join([".", row("└── ", "common_setup", 66, "PASSED")]),
     banner("Summary"),
     " Number of PASSED" + " " * 42 + " " * 19 + "1 ",
     " Total Number" + " " * 46 + " " * 19 + "1 ",
     " Success Rate" + " " * 46 + " " * 14 + "100.0% ",
     RULE],
)

NOTHING_REPORTED = ([], counter(passed=3), [banner("No Results To Show")])


class TestSummary:
    @pytest.mark.parametrize("details, summary, messages", [
        WORKED_EXAMPLE, DEEP_STEPS, ALL_PASSED, NOTHING_REPORTED,
    ], ids=["worked example", "deep steps", "all passed", "nothing reported"])
    def test_log_summary_logs_the_tree_and_the_counts(self, caplog, details, summary, messages):
        root = StandaloneReporter()
        root.section_details.extend(details)
        root.summary.update(summary)
        caplog.set_level(logging.INFO, logger=LOGGER)

        assert root.log_summary() is None
        root.log_summary()  # keeps nothing: a second call logs the same

        logged = [(r.name, r.levelname, r.getMessage(), r.args) for r in caplog.records]
        expected = [(LOGGER, "INFO", message, ()) for message in messages]
        assert logged == expected * 2
        if details:
            # The header is two columns wider than the rules and the count lines.
            assert len(messages[1]) == 82
            assert all(len(line) == 80 for line in messages[2:3] + messages[5:])

    def test_nothing_is_built_while_info_is_off(self, caplog, monkeypatch):
        root = StandaloneReporter()
        root.section_details.append({"no": "keys"})
        caplog.set_level(logging.WARNING, logger=LOGGER)
        root.log_summary()
        assert caplog.records == []

    def test_a_broken_entry_stops_the_summary_after_the_header(self, caplog):
        root = StandaloneReporter()
        root.section_details.append(entry("tc", Passed, {"name": "no result"}))
        caplog.set_level(logging.INFO, logger=LOGGER)
        with pytest.raises(KeyError):
            root.log_summary()
        assert [r.getMessage() for r in caplog.records] == [banner("Detailed Results"), HEADER, RULE]

    def test_build_tree_at_level_two_or_more_keeps_every_descendant_under_the_given_node(self):
        parent = TreeNode(".")
        assert build_tree(entry("a", Passed, entry("b", Failed, entry("c", Passed))), parent, 2) is None
        assert [node.text for node in parent.children] == [
            "a".ljust(58) + "PASSED".rjust(10), "b".ljust(58) + "FAILED".rjust(10),
            "c".ljust(58) + "PASSED".rjust(10)]
        assert all(node.children == [] for node in parent.children)

        parent = TreeNode(".")
        build_tree(section=entry("a", Passed, entry("b", Passed)), parent_node=parent, level=3)
        assert [node.text for node in parent.children] == ["a".ljust(54) + "PASSED".rjust(10),
                                                          "b".ljust(54) + "PASSED".rjust(10)]

    def test_long_names_are_shortened_and_long_texts_are_not_cut(self, monkeypatch):
        parent = TreeNode(".")
        build_tree(entry("x" * 70, Passed), parent)
        assert parent.children[0].text == "x" * 63 + "..." + "    PASSED"
        monkeypatch.setattr(default, "str_shortener", lambda name, width: name * 2)
        long_result = type("Long", (), {"__str__": lambda self: "inconclusive"})()
        build_tree(entry("y" * 40, long_result), parent)
        assert parent.children[1].text == "y" * 80 + "INCONCLUSIVE"

    @pytest.mark.parametrize("where, message", [
        ("as the tree is built", None),
        ("in a handler before the user's", 3),
        ("in a handler after the user's", 3),
        ("in a handler before the user's", 0),
        ("in a handler after the user's", 5),
        ("in a handler after the user's", 8),
    ])
    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit], ids=["ctrl+c", "exit"])
    def test_a_summary_cut_short_is_written_whole_before_what_cut_it_goes_on(self, monkeypatch, where, message,
                                                                             error):
        details, summary, messages = ALL_PASSED
        root = StandaloneReporter()
        root.section_details.extend(details)
        root.summary.update(summary)
        raised = error()
        shortener = default.str_shortener

        def cut_once(name, width):
            monkeypatch.setattr(default, "str_shortener", shortener)
            raise raised

        class User(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())

        class Cutter(logging.Handler):
            def emit(self, record):
                if message is not None and record.getMessage() == messages[message] and not cut:
                    cut.append(record.getMessage())
                    raise raised

        seen, cut = [], []
        if message is None:
            monkeypatch.setattr(default, "str_shortener", cut_once)
        handlers = [User(), Cutter()] if where.endswith("after the user's") else [Cutter(), User()]
        logger = logging.getLogger(LOGGER)
        monkeypatch.setattr(logger, "propagate", False)
        monkeypatch.setattr(logger, "level", logging.INFO)
        for handler in handlers:
            logger.addHandler(handler)
        try:
            with pytest.raises(error) as leaving:
                root.log_summary()
        finally:
            for handler in handlers:
                logger.removeHandler(handler)
        # Every message once, the one cut short too, and then what cut it
        # short goes on as itself.
        assert seen == messages
        assert leaving.value is raised

    def test_a_percent_sign_reaches_the_log_unchanged(self, caplog):
        root = StandaloneReporter()
        root.section_details.append(entry("100% sure", Passed))
        root.summary["passed"] = 1
        caplog.set_level(logging.INFO, logger=LOGGER)
        root.log_summary()
        assert "100% sure" in caplog.records[3].getMessage()


# ---------------------------------------------------------------------------
# End to end: the run API and the command line

class TestStandaloneRun:
    def test_a_run_collects_every_reported_item_and_keeps_no_finished_item_alive(self, loaded_scripts):
        root = StandaloneReporter()
        result = harness.run(SCRIPTS / "rep_tree.py", reporter=root)

        assert result == Failed
        assert root.section_details == [
            entry("common_setup", Passed, entry("rep_connect", Passed)),
            entry("rep_tc_one", Failed, entry("rep_prepare", Passed), entry("rep_check_a", Failed),
                  entry("rep_tidy", Passed)),
            entry("rep_tc_two", Passx, entry("rep_known_issue", Passx,
                                             entry("Processor-1 rep_check", Passed),
                                             entry("PreContextProcessor-2 rep_guard", Failed))),
            entry("common_cleanup", Passed, entry("rep_disconnect", Passed)),
        ]
        assert root.summary == {"passed": 2, "failed": 1, "passx": 1}
        gc.collect()
        alive = [obj for obj in gc.get_objects()
                 if isinstance(obj, base.TestItem) and str(getattr(obj, "uid", "")).startswith("rep_")]
        assert alive == []

    def test_the_run_api_logs_the_tree_and_summary_at_the_end(self, loaded_scripts, caplog):
        caplog.set_level(logging.INFO)
        assert harness.run(SCRIPTS / "rep_tree.py") == Failed

        messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert messages == [
            banner("Detailed Results"),
            HEADER,
            RULE,
            "\n".join([
                ".",
                row("├── ", "common_setup", 66, "PASSED"),
                row("│   └── ", "rep_connect", 62, "PASSED"),
                row("├── ", "rep_tc_one", 66, "FAILED"),
                row("│   ├── ", "rep_prepare", 62, "PASSED"),
                row("│   ├── ", "rep_check_a", 62, "FAILED"),
                row("│   └── ", "rep_tidy", 62, "PASSED"),
                row("├── ", "rep_tc_two", 66, "PASSX"),
                row("│   └── ", "rep_known_issue", 62, "PASSX"),
                row("│       ├── ", "Processor-1 rep_check", 58, "PASSED"),
                row("│       └── ", "PreContextProcessor-2 rep_guard", 58, "FAILED"),
                row("└── ", "common_cleanup", 66, "PASSED"),
                row("    └── ", "rep_disconnect", 62, "PASSED")]),
            banner("Summary"),
            " Number of FAILED" + " " * 61 + "1 ",
            " Number of PASSED" + " " * 61 + "2 ",
            " Number of PASSX" + " " * 62 + "1 ",
            " Total Number" + " " * 65 + "4 ",
            " Success Rate" + " " * 61 + "75.0% ",
            RULE,
        ]
        # The summary ends the run's log.
        assert caplog.records[-1].name == LOGGER

    def test_an_empty_run_shows_that_there_are_no_results(self, loaded_scripts, caplog, tmp_path):
        (tmp_path / "rep_empty.py").write_text('"""Nothing to run."""\n')
        caplog.set_level(logging.INFO)
        assert harness.run(tmp_path / "rep_empty.py") == Passed
        assert caplog.records[-1].getMessage() == banner("No Results To Show")

    @pytest.mark.parametrize("stub, outcome", [
        ("missing", "recorded"),
        ("broken", "raises"),
        ("dependency missing", "raises"),
    ])
    def test_the_run_falls_back_only_when_the_reporter_module_is_missing(self, loaded_scripts, monkeypatch,
                                                                          caplog, stub, outcome):
        name = "korvel.trelvo.reporter.default"
        if stub == "missing":
            monkeypatch.setitem(sys.modules, name, None)  # import then fails as for a missing module
        elif stub == "broken":
            monkeypatch.setitem(sys.modules, name, types.ModuleType(name))  # no StandaloneReporter
        else:
            module = types.ModuleType(name)

            def missing_dependency(attribute):
                raise ModuleNotFoundError("No module named 'dependency'", name="dependency")
            module.__getattr__ = missing_dependency
            monkeypatch.setitem(sys.modules, name, module)
        built = []

        class Recording(harness.RecordingReporter):
            def __init__(self):
                super().__init__()
                built.append(self)

        monkeypatch.setattr(harness, "RecordingReporter", Recording)
        caplog.set_level(logging.INFO)
        if outcome == "raises":
            with pytest.raises(ImportError):
                harness.run(SCRIPTS / "rep_tree.py")
            assert built == []
        else:
            # The fallback has no output, so it records nothing either.
            assert harness.run(SCRIPTS / "rep_tree.py") == Failed
            assert built == []
            assert not any(r.name == LOGGER for r in caplog.records)


EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


class TestCommandLine:
    @pytest.mark.parametrize("example", EXAMPLES, ids=[path.name for path in EXAMPLES])
    def test_every_example_ends_with_the_results_tree_and_summary(self, env, tmp_path, example):
        done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(example)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode in (0, 1), done.stderr
        lines = done.stdout.splitlines()
        prefix = "INFO %s: " % LOGGER
        assert lines[-1] == prefix + RULE
        assert lines[-2].startswith(prefix + " Success Rate ") and lines[-2].endswith("% ")
        assert lines[-3].startswith(prefix + " Total Number ")
        detailed = lines.index(prefix + banner("Detailed Results").splitlines()[0])
        assert lines[detailed + 1] == banner("Detailed Results").splitlines()[1]
        assert lines[detailed + 3] == prefix + HEADER
        assert lines[detailed + 5] == prefix + "."
        # Nothing but the tree and the summary after the heading.
        assert all(line.startswith(prefix) or line[:1] in "|+├└│ " for line in lines[detailed:])

    def test_the_readme_shows_the_first_script_as_it_is_and_lines_of_its_run(self, env, tmp_path):
        readme = (ROOT / "README.md").read_text()
        example = ROOT / "examples" / "first_script.py"
        text = example.read_text()
        assert "".join("    " + line if line.strip() else line for line in text.splitlines(True)) in readme
        done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(example)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        shown = readme[readme.index("    INFO korvel.trelvo.executer.implementation: Starting testcase tc_links"):]
        shown = [line[4:] for line in shown[:shown.index("    ...")].splitlines()]
        lines = done.stdout.splitlines()
        start = lines.index(shown[0])
        assert lines[start:start + len(shown)] == shown

    def test_the_readme_shows_the_ending_of_a_run(self, env, tmp_path):
        done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(ROOT / "examples" / "passing_script.py")],
                              env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
        lines = done.stdout.splitlines()
        start = lines.index("INFO %s: %s" % (LOGGER, banner("Detailed Results").splitlines()[0]))
        shown = "\n".join("    " + line for line in lines[start:]) + "\n"
        assert shown in (ROOT / "README.md").read_text()
