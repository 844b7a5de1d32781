"""The skip decorators: what their pre-processors answer, what they declare
and replace, and their affix forms."""

import gc
import inspect
import types
import weakref

import pytest

from korvel.trelvo import base
from korvel.trelvo.processors import skips
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.processors.skips import skip, skip_affix, skipIf, skipIf_affix, skipUnless, skipUnless_affix
from korvel.trelvo.processors.store import ProcessorStore
from korvel.trelvo.processors.wrappers import PreProcessor


class Unjudgeable:
    def __bool__(self):
        raise RuntimeError("no truth")


def declared_skip(section):
    """The one pre-processor a skip left on the section."""
    store = section.__processors__
    assert store == ProcessorStore(pre=store.pre) and len(store.pre) == 1
    return store.pre[0]


@pytest.fixture
def section():
    """A new section function for every test."""
    def section():
        pass

    return section


class TestAnswers:
    @pytest.mark.parametrize("declare, verdict, reason", [
        (lambda: skip(), False, "skip decorator"),
        (lambda: skip("firmware"), False, "firmware"),
        (lambda: skip(None), False, None),
        (lambda: skipIf(True), False, "skipIf condition == True"),
        (lambda: skipIf(2, "two"), False, "two"),
        (lambda: skipIf("text"), False, "skipIf condition == True"),
        (lambda: skipIf(False), True, "skipIf condition == True"),
        (lambda: skipIf(0), True, "skipIf condition == True"),
        (lambda: skipIf(None), True, "skipIf condition == True"),
        (lambda: skipIf([]), True, "skipIf condition == True"),
        (lambda: skipUnless(False), False, "skipUnless condition == False"),
        (lambda: skipUnless(True), True, "skipUnless condition == False"),
        (lambda: skipUnless(0), 0, "skipUnless condition == False"),
        (lambda: skipUnless(None), None, "skipUnless condition == False"),
        (lambda: skipUnless(""), "", "skipUnless condition == False"),
    ])
    def test_verdict_and_reason(self, section, declare, verdict, reason):
        decorator = declare()
        assert type(decorator) is ProcessorDecorator

        answer = declared_skip(decorator(section))()

        assert type(answer) is tuple and len(answer) == 2
        assert answer[0] is verdict
        assert answer[1] == reason

    @pytest.mark.parametrize("affix, args, verdict", [
        (skip_affix, ("why",), False),
        (skipIf_affix, (True, "why"), False),
        (skipIf_affix, ([], "why"), True),
        (skipUnless_affix, (False, "why"), False),
        (skipUnless_affix, (None, "why"), None),
    ])
    def test_the_affix_forms_answer_alike(self, section, affix, args, verdict):
        assert affix(section, *args) is section
        assert declared_skip(section)() == (verdict, "why")

    def test_skipif_judges_its_condition_at_every_call(self, section):
        devices = []
        inner = declared_skip(skipIf(devices)(section))

        assert inner()[0] is True
        devices.append("router")
        assert inner()[0] is False

    def test_a_condition_whose_truth_fails_fails_only_when_judged(self, section):
        inner = declared_skip(skipIf(Unjudgeable())(section))

        with pytest.raises(RuntimeError, match="no truth"):
            inner()

    def test_every_call_makes_a_new_answer(self, section):
        inner = declared_skip(skip("x")(section))

        assert inner() is not inner()


class TestPreProcessor:
    @pytest.mark.parametrize("declare, name, qualname", [
        (lambda s: skip()(s), "skip", "skip.<locals>.skip"),
        (lambda s: skipIf(1)(s), "skipIf", "skipIf.<locals>.skipIf"),
        (lambda s: skipUnless(1)(s), "skipUnless", "skipUnless.<locals>.skipUnless"),
        (lambda s: skip_affix(s), "skip", "skip_affix.<locals>.skip"),
        (lambda s: skipIf_affix(s, 1), "skipIf", "skipIf_affix.<locals>.skipIf"),
        (lambda s: skipUnless_affix(s, 1), "skipUnless", "skipUnless_affix.<locals>.skipUnless"),
    ])
    def test_looks_like_a_local_function_of_its_entry_point(self, section, declare, name, qualname):
        inner = declared_skip(declare(section))

        assert (inner.__name__, inner.__qualname__, inner.__module__) == (name, qualname, skips.__name__)
        assert inner.__doc__ is None and str(inspect.signature(inner)) == "()"
        assert not hasattr(inner, "__processor_name__") and not hasattr(inner, "__report__")
        with pytest.raises(TypeError, match="takes 0 positional arguments"):
            inner(1)

    def test_wrapped_as_a_pre_processor_it_is_named_after_the_skip(self, section):
        inner = declared_skip(skipIf(True, "why")(section))

        processor = PreProcessor(func=inner, index=1, section=base.TestItem(uid="sec"))

        assert (processor.name, processor.description) == ("skipIf", None)
        assert processor() == (False, "why")


class TestDeclaration:
    def test_the_outermost_declaration_wins(self):
        def check():
            pass

        @skip()
        @ProcessorDecorator.pre(check)
        def skipped():
            pass

        @ProcessorDecorator.pre(check)
        @skip()
        def checked():
            pass

        assert declared_skip(skipped)()[0] is False
        assert checked.__processors__.pre == [check]

    def test_affix_replaces_other_kinds_too(self, section):
        ProcessorDecorator.affix(section, post=[print])

        assert skip.affix(section) is section
        assert section.__processors__.post == []

    def test_affix_on_a_bound_method_declares_on_its_function(self):
        class Testcase:
            def test_a(self):
                pass

        returned = skipIf.affix(Testcase().test_a, True)

        assert returned is Testcase.test_a
        assert declared_skip(Testcase().test_a.__func__)()[0] is False

    def test_affix_drops_surplus_arguments(self, section):
        skipIf.affix(section, True, "why", "extra", 2, colour="red")

        assert declared_skip(section)() == (False, "why")

    @pytest.mark.parametrize("call", [
        lambda s: skipIf.affix(s),
        lambda s: skipIf()(s),
        lambda s: skip("a", "b")(s),
        lambda s: skipUnless(True, colour="red")(s),
        lambda s: skipIf(True, condition=False)(s),
    ], ids=["affix without condition", "no condition", "too many", "unknown keyword", "twice"])
    def test_calls_that_do_not_fit_declare_nothing(self, section, call):
        with pytest.raises(TypeError):
            call(section)
        assert not hasattr(section, "__processors__")

    def test_without_parentheses_the_decorated_object_becomes_the_reason(self, section):
        decorated = skip(section)

        assert type(decorated) is ProcessorDecorator
        assert decorated.store.pre[0]() == (False, section)
        assert not hasattr(section, "__processors__")


def test_a_skip_without_parentheses_does_not_keep_a_dropped_script_alive():
    def load():
        module = types.ModuleType("dropped_script")
        exec("class tc:\n    def test(self):\n        pass\n", vars(module))
        skipped = module.tc
        # The class becomes the reason, and its methods' globals are the
        # module's, which holds the declaration: a cycle.
        module.tc = skip(skipped)
        return weakref.ref(skipped)

    skipped_class = load()
    gc.collect()

    assert skipped_class() is None
