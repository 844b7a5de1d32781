"""Pause input: the command-line text, the checks of the pattern list, the
input schema and switching pausing on."""

import logging
import subprocess
import sys

import pytest

from korvel.trelvo.utils import pause
from korvel.trelvo.utils.pause import PauseOnPhrase, check_list, pause_file_schema
from korvel.utils.exceptions import SchemaError
from korvel.utils.yaml import Loader
from pause_support import LIMIT, pause_handlers  # noqa: F401  (fixture)

translate = PauseOnPhrase.translate_pause_string


def phrase(text):
    return {"action": "pdb", "patterns": [{"pattern": text}]}


class TestTranslation:
    @pytest.mark.parametrize("text, expected", [
        ("  link down \t", phrase("link down")),
        ("", phrase("")),
        ("   ", phrase("")),
        ("[1, 2]", phrase("[1, 2]")),
        ("{'action': 'code', 'patterns': [{'pattern': 'link down'}]}",
         {"action": "code", "patterns": [{"pattern": "link down"}]}),
        (" \n{'patterns': []}", {"patterns": []}),
        ("{'any': ('shape', 1)}", {"any": ("shape", 1)}),
        ("{1, 2}", {1, 2}),
    ], ids=["phrase", "empty", "blanks", "list-literal", "mapping", "mapping-after-blanks", "any-mapping", "set"])
    def test_text_translates_to(self, text, expected):
        assert translate(text) == expected

    def test_a_set_literal_stays_a_set(self):
        assert type(translate("{1, 2}")) is set

    @pytest.mark.parametrize("text", ["{action: code}", "{'a': true}", "{'a': null}", "{'a': 1", "{__import__('os')}",
                                      "{'a': len('x')}"])
    def test_a_brace_text_that_is_no_literal_is_a_syntax_error(self, text):
        with pytest.raises(SyntaxError) as caught:
            translate("  %s\n" % text)
        assert str(caught.value) == (
            "invalid dict style pause on phrase input.\nGot: %s\nA mapping given as text is a Python literal, its "
            "keys and texts in quotes: {'action': 'pdb', 'patterns': [{'pattern': 'went down'}]}; a YAML mapping "
            "goes into a pause file, given by its path" % text)
        assert caught.value.__cause__ is None and caught.value.__suppress_context__

    def test_an_existing_file_is_taken_as_a_path_before_anything_else(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "{went down}").write_text("patterns: []\n")
        (tmp_path / "link down").write_text("patterns: []\n")
        (tmp_path / "adir").mkdir()
        assert translate(str(tmp_path / "{went down}") + "\n") == str(tmp_path / "{went down}")
        assert translate("{went down}") == "{went down}"
        assert translate(" link down ") == "link down"
        assert translate("adir") == phrase("adir")

    @pytest.mark.parametrize("text, taken, warned", [
        (" pause.yaml ", phrase("pause.yaml"), "'pause.yaml'"),
        ("checks/pause.yml", phrase("checks/pause.yml"), "'checks/pause.yml'"),
        ("adir.yaml", phrase("adir.yaml"), "'adir.yaml'"),
        ("there.yaml", "there.yaml", None),
        ("pause.yaml went down", phrase("pause.yaml went down"), None),
    ], ids=["yaml", "yml", "directory", "existing-file", "phrase"])
    def test_a_pause_file_name_that_names_no_file_is_a_phrase_with_a_warning(self, text, taken, warned, tmp_path,
                                                                             monkeypatch, caplog):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "adir.yaml").mkdir()
        (tmp_path / "there.yaml").write_text("patterns: []\n")
        assert translate(text) == taken
        warnings = [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]
        assert warnings == ([(pause.logger.name, "%s names no file: it is taken as a phrase to search for in log "
                                                 "messages" % warned)] if warned else [])


class TestPatternList:
    class Entry(dict):
        pass

    @pytest.mark.parametrize("value", [
        [],
        [{"pattern": "down"}],
        [{"pattern": "down", "section": "tc_.*"}],
        [Entry(pattern="down")],
        [{"pattern": "a"}, {"section": "s", "pattern": "b"}],
    ], ids=["empty", "pattern", "pattern-and-section", "dict-subclass", "two"])
    def test_accepted_as_the_same_object(self, value):
        assert check_list(value) is value

    @pytest.mark.parametrize("value", [
        [{"pattern": "down", "timeout": 1}],
        [{"pattern": "down", "section": "s", "extra": 1}],
        [{"section": "s"}],
        [{}],
        [["pattern", "down"]],
        ({"pattern": "down"},),
        "link down",
        None,
        [{"pattern": "a"}, {"pattern": "b", "sections": "s"}],
        type("Patterns", (list,), {})([{"pattern": "a"}]),
    ], ids=["other-second-key", "three-keys", "section-only", "empty-entry", "list-entry", "tuple", "text", "none",
            "bad-second-entry", "list-subclass"])
    def test_refused_with_the_whole_value_in_the_message(self, value):
        with pytest.raises(SchemaError) as caught:
            check_list(value)
        assert str(caught.value) == "Expected [dict(pattern=[], section=[])] but got '%s'" % (value,)

    class OddKeys(dict):
        def keys(self):
            raise ValueError("odd keys")

    class Unsized(dict):
        def keys(self):
            return iter(dict.keys(self))

    @pytest.mark.parametrize("value, context", [
        ("link down", AssertionError),
        ([{"section": "s"}], AssertionError),
        ([{"pattern": "a", "other": 1}], AssertionError),
        ([OddKeys(pattern="a", section="b")], ValueError),
        ([Unsized(pattern="a")], TypeError),
    ], ids=["failed-type-check", "failed-key-check", "failed-count-check", "entry-raises-value-error",
            "entry-raises-type-error"])
    @pytest.mark.parametrize("check", [check_list, lambda value: Loader(schema=pause_file_schema).load(
        {"patterns": value})], ids=["direct", "validating-the-input"])
    def test_what_was_caught_is_the_refusals_context(self, value, context, check):
        with pytest.raises(SchemaError) as caught:
            check(value)
        assert str(caught.value) == "Expected [dict(pattern=[], section=[])] but got '%s'" % (value,)
        assert type(caught.value.__context__) is context
        assert caught.value.__cause__ is None and not caught.value.__suppress_context__

    def test_checks_hold_without_assertions(self):
        code = ("from korvel.trelvo.utils.pause import check_list\n"
                "try:\n    check_list([{'section': 's'}])\nexcept Exception as e:\n    print(type(e).__name__)\n")
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=LIMIT)
        assert out.stdout == "SchemaError\n"


class TestInputSchema:
    @pytest.mark.parametrize("content, expected", [
        ({"patterns": []}, {"patterns": [], "action": "email"}),
        ({"patterns": [], "action": "code", "timeout": 5}, {"patterns": [], "action": "code", "timeout": 5}),
        ({"timeout": -1, "action": "pdb", "patterns": [{"pattern": "x"}]},
         {"timeout": -1, "action": "pdb", "patterns": [{"pattern": "x"}]}),
    ])
    def test_valid_input(self, content, expected):
        assert Loader(schema=pause_file_schema).load(content) == expected

    @pytest.mark.parametrize("content", [
        {},
        {"action": "email"},
        {"patterns": [], "action": "emit"},
        {"patterns": [], "action": "PDB"},
        {"patterns": [], "timeout": "5"},
        {"patterns": [], "pause": True},
        {"patterns": {"pattern": "x"}},
    ], ids=["empty", "no-patterns", "other-action", "action-case", "timeout-text", "unknown-key", "patterns-mapping"])
    def test_invalid_input(self, content):
        with pytest.raises(SchemaError):
            Loader(schema=pause_file_schema).load(content)

    def test_a_yaml_file_is_loaded_safely(self, tmp_path):
        good = tmp_path / "pause.yaml"
        good.write_text("action: code\ntimeout: 3\npatterns:\n  - pattern: went down\n    section: ^tc_\n")
        assert Loader(schema=pause_file_schema).load(str(good)) == {
            "action": "code", "timeout": 3, "patterns": [{"pattern": "went down", "section": "^tc_"}]}
        marker = tmp_path / "ran"
        evil = tmp_path / "evil.yaml"
        evil.write_text("patterns: !!python/object/apply:os.system ['touch %s']\n" % marker)
        with pytest.raises(SchemaError):
            Loader(schema=pause_file_schema).load(str(evil))
        assert not marker.exists()


class TestInit:
    @pytest.mark.parametrize("pause_on", [None, "", {}])
    def test_empty_input_adds_nothing(self, pause_on, pause_handlers):
        before = list(pause_handlers.handlers)
        assert PauseOnPhrase.init(pause_on) is None
        assert pause_handlers.handlers == before

    def test_each_call_adds_one_handler_of_the_class_it_was_called_on(self, pause_handlers):
        class Mine(PauseOnPhrase):
            pass

        PauseOnPhrase.init({"patterns": []})
        Mine.init({"patterns": []})
        added = [h for h in pause_handlers.handlers if isinstance(h, PauseOnPhrase)]
        assert [type(h) for h in added] == [PauseOnPhrase, Mine]

    def test_invalid_input_raises_and_adds_nothing(self, pause_handlers):
        before = list(pause_handlers.handlers)
        with pytest.raises(SchemaError):
            PauseOnPhrase.init({"patterns": "went down"})
        assert pause_handlers.handlers == before

    def test_input_file_from_the_command_line(self, tmp_path, pause_handlers, monkeypatch, caplog):
        caplog.set_level(logging.DEBUG, logger=pause.logger.name)
        path = tmp_path / "pause.yaml"
        path.write_text("timeout: 7\npatterns:\n  - pattern: went down\n")
        PauseOnPhrase.init(translate(" %s " % path))
        handler = pause_handlers.handlers[-1]
        assert (handler.timeout, handler.action.__name__) == (7, "email")
        assert handler.pause_on == [{"pattern": "went down", "pattern_regex": pause.re.compile("went down"),
                                     "section_regex": pause.re.compile(".*")}]


def test_the_module_is_compiled_and_marked_as_infrastructure():
    assert pause.__file__.endswith(".so")
    assert pause.__trelvo_infra__ is True
