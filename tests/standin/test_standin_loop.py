import re

import pytest

from korvel.trelvo.loop import Loop, get_iterations, loop, loopable


def pairs(item):
    return [(it.uid, it.parameters) for it in get_iterations(item)]


class TestLoop:
    def test_returns_the_same_object_marked(self):
        def test_ping():
            pass
        test_ping.__testcls__ = object

        assert loop(a=[1])(test_ping) is test_ping
        assert isinstance(test_ping.__loop__, Loop)
        assert test_ping.__testcls__ is object

    def test_uids_are_converted_to_text(self):
        @loop(uids=[1, 2], host=["a", "b"])
        def test_ping():
            pass

        assert pairs(test_ping) == [("1", {"host": "a"}), ("2", {"host": "b"})]

    def test_default_uids_count_from_one_after_the_name(self):
        @loop(host=["a", "b"], port=[1, 2])
        def test_ping():
            pass

        assert pairs(test_ping) == [
            ("test_ping_1", {"host": "a", "port": 1}),
            ("test_ping_2", {"host": "b", "port": 2}),
        ]

    def test_a_uid_attribute_names_the_iterations(self):
        @loop(x=[0])
        def test_ping():
            pass
        test_ping.uid = "ping"

        assert [it.uid for it in get_iterations(test_ping)] == ["ping_1"]

    def test_every_iteration_gets_a_new_dict(self):
        @loop(x=[1, 1])
        def test_ping():
            pass

        first, second = get_iterations(test_ping)
        first.parameters["extra"] = True
        assert second.parameters == {"x": 1}
        assert next(get_iterations(test_ping)).parameters == {"x": 1}

    def test_iterables_are_taken_at_once(self):
        @loop(x=(n for n in range(2)))
        def test_ping():
            pass

        assert pairs(test_ping) == pairs(test_ping) == [
            ("test_ping_1", {"x": 0}), ("test_ping_2", {"x": 1})]

    def test_a_bare_loop_gives_no_iterations_but_marks_and_warns(self, caplog):
        @loop()
        def test_ping():
            pass

        assert loopable(test_ping)
        assert pairs(test_ping) == []
        [record] = caplog.records
        assert (record.name, record.levelname) == ("korvel.trelvo.loop", "WARNING")
        assert record.getMessage().startswith(test_ping.__qualname__ + " is looped with no iterations")

    @pytest.mark.parametrize("arguments, lengths", [
        ({"a": [1, 2], "b": [1]}, "a has 2, b has 1"),
        ({"uids": ["x"], "a": [1, 2]}, "uids has 1, a has 2"),
        ({"uids": ["x", "y"], "a": [1], "b": [1]}, "uids has 2, a has 1, b has 1"),
    ])
    def test_lengths_must_agree_when_loop_is_called(self, arguments, lengths):
        with pytest.raises(ValueError, match="^loop arguments must all have the same length: %s$" % lengths):
            loop(**arguments)

    @pytest.mark.parametrize("arguments, name, text", [
        ({"uids": "ping_a"}, "uids", "ping_a"),
        ({"host": "h1"}, "host", "h1"),
        ({"uids": ["a", "b"], "host": ["h1", "h2"], "port": "e0"}, "port", "e0"),
    ])
    def test_a_text_is_refused_rather_than_looped_over_letter_by_letter(self, arguments, name, text):
        message = ("loop argument %s must be a list, one entry per iteration, not the text %r: write %s=[%r]"
                   % (name, text, name, text))
        with pytest.raises(TypeError, match="^%s$" % re.escape(message)):
            loop(**arguments)


class TestLoopable:
    def test_bound_methods_and_subclasses_see_the_marker(self):
        class Case:
            @loop(x=[1])
            def test_a(self):
                pass

            def test_b(self):
                pass

        @loop(uids=["one"])
        class Looped:
            pass

        class Derived(Looped):
            pass

        assert loopable(Case().test_a)
        assert not loopable(Case().test_b)
        assert loopable(Derived)
        assert pairs(Derived) == [("one", {})]

    def test_a_marker_that_is_not_a_loop_does_not_count(self):
        def test_ping():
            pass
        test_ping.__loop__ = True
        assert not loopable(test_ping)

    def test_iterations_of_an_unlooped_item_are_a_type_error(self):
        with pytest.raises(TypeError):
            get_iterations(object())
