"""The datafile schema: which documents validate, what validation turns
them into, and how the processors a datafile names are loaded."""

import functools

import pytest

from datafile_processors import other, record
from korvel.trelvo.datafile import schema
from korvel.trelvo.datafile.schema import datafile_schema, load_processors, str_or_list
from korvel.utils.exceptions import SchemaError
from korvel.utils.schemaengine import validate

RECORD = "datafile_processors.record"
OTHER = "datafile_processors.other"


class Text(str):
    pass


def loaded(value):
    """A loaded processors list, comparable: objects as they are, partials
    as (function, args, keywords)."""
    return [(p.func, p.args, p.keywords) if isinstance(p, functools.partial) else p for p in value]


class TestAcceptedDocuments:
    @pytest.mark.parametrize("document, expected", [
        ({}, {}),
        ({"extends": "base.yaml"}, {"extends": ["base.yaml"]}),
        ({"extends": ["a.yaml", "b.yaml"]}, {"extends": ["a.yaml", "b.yaml"]}),
        ({"extends": None}, {"extends": None}),
        ({"extends": {"a": 1}}, {"extends": {"a": 1}}),
        ({"parameters": {"host": "r1"}}, {"parameters": {"host": "r1"}}),
        ({"testcases": {}}, {"testcases": {}}),
        ({"testcases": {"tc_one": {"uid": "tc_1", "groups": ["sanity"], "description": "first",
                                   "parameters": {"a": 1}, "owner": "qa"}}},
         {"testcases": {"tc_one": {"uid": "tc_1", "groups": ["sanity"], "description": "first",
                                   "parameters": {"a": 1}, "owner": "qa"}}}),
        # keys that no named entry matches, with any value
        ({"anything": [1, 2], "common_setup": {"x": 1}, "common_cleanup": {"y": None}},
         {"anything": [1, 2], "common_setup": {"x": 1}, "common_cleanup": {"y": None}}),
    ], ids=["empty", "extends-text", "extends-list", "extends-none", "extends-mapping", "parameters",
            "no-testcases", "testcase-block", "unknown-keys"])
    def test_document_validates_to(self, document, expected):
        assert validate(datafile_schema, document) == expected

    def test_extends_list_passes_as_the_same_object(self):
        extends = ["a.yaml"]
        assert validate(datafile_schema, {"extends": extends})["extends"] is extends

    def test_processors_at_every_place_become_the_imported_callables(self):
        block = {"pre": RECORD, "post": [RECORD, {"processor": OTHER, "args": [1]}], "exception": [],
                 "context": [OTHER]}
        document = {"processors": block, "common_setup": {"processors": block},
                    "common_cleanup": {"processors": block}, "testcases": {"tc": {"processors": block}}}
        out = validate(datafile_schema, document)
        expected = {"pre": [record], "post": [record, (other, (1,), {})], "exception": [], "context": [other]}
        for processors in (out["processors"], out["common_setup"]["processors"],
                           out["common_cleanup"]["processors"], out["testcases"]["tc"]["processors"]):
            assert {kind: loaded(value) for kind, value in processors.items()} == expected


class TestRefusedDocuments:
    @pytest.mark.parametrize("document", [
        {"processors": {"setup": [RECORD]}},
        {"common_setup": {"processors": {"pre": [RECORD], "other": []}}},
        {"testcases": {"tc": {"uid": 1}}},
        {"testcases": {"tc": {"groups": "sanity"}}},
        {"testcases": {"tc": {"groups": ("sanity",)}}},
        {"testcases": {"tc": {"description": ["x"]}}},
        {"parameters": [("a", 1)]},
        {"common_cleanup": {"parameters": "a=1"}},
        {"testcases": {"tc": {"parameters": None}}},
        {"testcases": {"tc": ["not", "a", "mapping"]}},
        {"testcases": ["tc"]},
        {"processors": {"pre": "datafile_processors.missing"}},
        {"processors": {"pre": [{"args": [1]}]}},
    ], ids=["processors-unknown-kind", "common-processors-unknown-kind", "uid-not-text", "groups-text",
            "groups-tuple", "description-not-text", "parameters-list", "common-parameters-text",
            "testcase-parameters-none", "testcase-not-mapping", "testcases-list", "processor-not-importable",
            "processor-without-name"])
    def test_document_fails_validation(self, document):
        with pytest.raises(SchemaError):
            validate(datafile_schema, document)

    def test_no_key_object_or_block_is_shared_between_places(self):
        blocks = [datafile_schema]
        keys = []
        while blocks:
            block = blocks.pop()
            keys.extend(block)
            blocks.extend(value for value in block.values() if isinstance(value, dict))
        assert len({id(key) for key in keys}) == len(keys)


class TestStrOrList:
    @pytest.mark.parametrize("value", [None, 3, {"a": 1}, ["a"], ("a",)])
    def test_anything_but_text_is_returned_itself(self, value):
        assert str_or_list(value) is value

    @pytest.mark.parametrize("value", ["base.yaml", Text("base.yaml"), ""])
    def test_a_text_becomes_a_new_one_element_list(self, value):
        out = str_or_list(value=value)
        assert out == [value] and out[0] is value


class TestLoadProcessors:
    def test_items_load_in_order_as_objects_and_partials(self):
        out = load_processors([RECORD, {"processor": OTHER}, Text(RECORD),
                               {"processor": RECORD, "args": [1, 2], "kwargs": {"a": 3}},
                               {"processor": RECORD, "args": "xy", "kwargs": [("b", 4)]}])
        assert loaded(out) == [record, (other, (), {}), record, (record, (1, 2), {"a": 3}),
                               (record, ("x", "y"), {"b": 4})]

    def test_a_partial_puts_the_bound_arguments_before_the_callers(self):
        bound = load_processors(value=[{"processor": RECORD, "args": [1, 2], "kwargs": {"a": 3}}])[0]
        assert bound(9, b=5) == ((1, 2, 9), {"a": 3, "b": 5})

    def test_a_single_name_loads_as_a_list(self):
        assert load_processors(RECORD) == [record]

    def test_the_entrys_kwargs_are_copied(self):
        kwargs = {"a": 1}
        bound = load_processors([{"processor": RECORD, "kwargs": kwargs}])[0]
        kwargs["a"] = 2
        assert bound() == ((), {"a": 1})

    @pytest.mark.parametrize("value, error", [
        ([{"args": [1]}], KeyError),
        ([3], TypeError),
        ([["datafile_processors.record"]], TypeError),
        (3, TypeError),
        (None, TypeError),
        ([{"processor": RECORD, "args": 5}], TypeError),
        ([{"processor": RECORD, "kwargs": None}], TypeError),
        ([{"processor": RECORD, "kwargs": [1]}], TypeError),
        ([{"processor": RECORD, "kwargs": ["ab", "c"]}], ValueError),
        (["datafile_processors.missing"], ImportError),
        (["no_such_module_for_datafiles.thing"], ImportError),
    ], ids=["no-processor-key", "number-item", "list-item", "number", "none", "args-not-iterable",
            "kwargs-none", "kwargs-bad-pairs", "kwargs-bad-pair-length", "missing-name", "missing-module"])
    def test_errors_propagate_unchanged(self, value, error):
        with pytest.raises(error):
            load_processors(value)

    def test_the_name_is_imported_before_the_arguments_are_read(self):
        with pytest.raises(ImportError):
            load_processors([{"processor": "datafile_processors.missing", "args": 5}])


def test_the_module_is_compiled_and_not_marked_as_infrastructure():
    assert schema.__file__.endswith(".so")
    assert not hasattr(schema, "__trelvo_infra__")
