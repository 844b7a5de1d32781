"""The store of a declaration's processors: copies on the way in, its own
lists on the way out, list operations by keyword and equality by class."""

import pytest

from korvel.trelvo.processors.store import ProcessorStore

KINDS = ("pre", "post", "exception", "context")


def a():
    pass


def b():
    pass


class DerivedStore(ProcessorStore):
    pass


def lists(store):
    return {kind: getattr(store, kind) for kind in KINDS}


class TestConstruction:
    @pytest.mark.parametrize("args, kwargs, expected", [
        ((), {}, {}),
        ((), {"pre": (a, b)}, {"pre": [a, b]}),
        (([a], [b], (), None), {}, {"context": [a], "pre": [b]}),
        ((), {"post": [], "exception": iter([b])}, {"exception": [b]}),
    ], ids=["empty", "tuple becomes list", "positional order", "false values and iterators"])
    def test_every_kind_becomes_a_list_of_its_own(self, args, kwargs, expected):
        store = ProcessorStore(*args, **kwargs)

        assert lists(store) == {kind: expected.get(kind, []) for kind in KINDS}
        assert all(type(value) is list for value in lists(store).values())
        assert len({id(value) for value in lists(store).values()}) == 4

    def test_a_given_list_is_copied(self):
        given = [a]
        store = ProcessorStore(pre=given)
        given.append(b)

        assert store.pre == [a]

    def test_a_single_function_instead_of_a_list_is_refused(self):
        with pytest.raises(TypeError):
            ProcessorStore(pre=a)


class TestListOperations:
    def test_prepend_replaces_the_list_and_extend_changes_it_in_place(self):
        store = ProcessorStore(pre=[b], post=[b])
        earlier_pre, earlier_post = store.get("pre"), dict(store.items())["post"]

        assert store.prepend(pre=[a]) is None
        assert store.extend(post=[a]) is None

        assert store.pre == [a, b] and earlier_pre == [b]
        assert store.post is earlier_post and earlier_post == [b, a]

    @pytest.mark.parametrize("operation", ["prepend", "extend"])
    def test_without_keywords_nothing_changes(self, operation):
        store = ProcessorStore(pre=[a])
        before = store.pre

        assert getattr(store, operation)() is None
        assert store.pre is before and before == [a]

    @pytest.mark.parametrize("operation, kwargs, error", [
        ("prepend", {"foo": [a]}, AttributeError),
        ("extend", {"foo": [a]}, AttributeError),
        ("prepend", {"pre": (a,)}, TypeError),
    ], ids=["prepend unknown", "extend unknown", "tuple before list"])
    def test_refusals(self, operation, kwargs, error):
        with pytest.raises(error):
            getattr(ProcessorStore(pre=[b]), operation)(**kwargs)

    def test_keywords_before_a_failing_one_stay_applied(self):
        store = ProcessorStore()

        with pytest.raises(AttributeError):
            store.extend(pre=[a], foo=[b])
        assert store.pre == [a]

    def test_clear_empties_the_lists_handed_out_before(self):
        store = ProcessorStore([a], pre=[a], post=[b], exception=[a])
        handed_out = [store.get(kind) for kind in KINDS]

        assert store.clear() is None
        assert handed_out == [[], [], [], []]


class TestReading:
    def test_get_hands_out_the_stores_own_list(self):
        store = ProcessorStore(pre=[a])

        store.get("pre").append(b)

        assert store.pre == [a, b]

    @pytest.mark.parametrize("args, expected", [(("nothing",), None), (("nothing", "fallback"), "fallback")])
    def test_get_of_a_missing_name_gives_the_default(self, args, expected):
        assert ProcessorStore().get(*args) == expected

    def test_get_with_a_name_that_is_not_text_fails(self):
        with pytest.raises(TypeError):
            ProcessorStore().get(1)

    def test_items_come_in_kind_order_and_are_the_stores_lists(self):
        store = ProcessorStore([a], pre=[b])

        items = list(store.items())

        assert [kind for kind, _ in items] == ["pre", "post", "exception", "context"]
        assert items[0][1] is store.pre and items[3][1] is store.context


class TestUpdate:
    def test_values_are_stored_as_given_and_copy_makes_lists_again(self):
        store = ProcessorStore()
        given = (a,)

        assert store.update({"pre": given}) is None

        assert store.pre is given
        with pytest.raises(AttributeError):
            store.extend(pre=[b])
        assert store.copy().pre == [a]

    def test_other_names_become_attributes_that_nothing_else_reads(self):
        store = ProcessorStore()
        store.update({"processors": [a]})

        assert store.processors == [a]
        assert dict(store.items()) == dict.fromkeys(("pre", "post", "exception", "context"), [])
        assert not hasattr(store.copy(), "processors")
        assert store == ProcessorStore()
        store.clear()
        assert store.processors == [a]

    @pytest.mark.parametrize("data, error", [
        (None, AttributeError),
        ([("pre", [a])], AttributeError),
        ({"pre": [a]}.keys(), AttributeError),
    ], ids=["None", "list of pairs", "keys view"])
    def test_anything_without_items_is_refused(self, data, error):
        with pytest.raises(error):
            ProcessorStore().update(data)

    @pytest.mark.parametrize("pairs, error", [
        ([("pre",)], ValueError),
        ([("pre", [a], "extra")], ValueError),
        ([1], TypeError),
        ([(1, [a])], TypeError),
    ], ids=["short pair", "long pair", "not iterable", "name not text"])
    def test_bad_pairs_fail_after_the_good_ones_were_applied(self, pairs, error):
        class Items:
            def items(self):
                return [("post", [b])] + pairs

        store = ProcessorStore()

        with pytest.raises(error):
            store.update(Items())
        assert store.post == [b]


class TestCopyAndEquality:
    def test_a_copy_is_equal_and_independent(self):
        store = ProcessorStore([a], pre=[a], post=[b], exception=[a])

        copy = store.copy()
        copy.extend(pre=[b])

        assert store.pre == [a]
        copy.pre.remove(b)
        assert copy == store
        assert all(getattr(copy, kind) is not getattr(store, kind) for kind in KINDS)

    def test_a_subclass_copies_to_its_own_class(self):
        assert type(DerivedStore(pre=[a]).copy()) is DerivedStore

    @pytest.mark.parametrize("other, equal", [
        (ProcessorStore(pre=[a]), True),
        (ProcessorStore(pre=[b]), False),
        (ProcessorStore([a], pre=[a]), False),
        (DerivedStore(pre=[a]), False),
        (object(), False),
        (None, False),
    ], ids=["same lists", "other pre", "other context", "subclass", "foreign object", "None"])
    def test_equal_only_to_the_same_class_with_equal_lists(self, other, equal):
        store = ProcessorStore(pre=[a])

        assert (store == other) is equal
        assert (store != other) is not equal

    def test_a_store_cannot_be_hashed(self):
        with pytest.raises(TypeError):
            hash(ProcessorStore())
