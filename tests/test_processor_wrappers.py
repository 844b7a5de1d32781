"""Processors made from script functions: names, report markers and
descriptions, parameters by name, the two call forms of exception
processors, and generator functions run as context processors."""

import contextlib
import functools
import types

import pytest

from korvel import configuration
from korvel.results import Failed, Passed
from korvel.trelvo import base, utils
from korvel.trelvo.base import Source
from korvel.trelvo.processors import signals, wrappers
from korvel.trelvo.processors.wrappers import (ExceptionProcessor, GeneratorContextProcessor,
                                               PostProcessor, PreProcessor)


pytestmark = pytest.mark.usefixtures("clean_configuration")


@pytest.fixture
def section():
    item = base.TestItem(uid="sec")
    item.parameters["device"] = "router-1"
    return item


def documented():
    """Check the link."""


def plain():
    pass


class TestConstruction:
    @pytest.mark.parametrize("name, own, marker, function, expected", [
        ("given", "own", "marked", documented, "given"),
        (None, "own", "marked", documented, "own"),
        ("", None, "marked", documented, "marked"),
        (None, "", "", documented, "documented"),
        (None, None, None, lambda: None, "<lambda>"),
    ], ids=["argument", "own attribute", "declared name", "function name", "lambda"])
    def test_display_name_is_the_first_true_candidate(self, section, name, own, marker, function, expected):
        class Named(PreProcessor):
            pass

        if own is not None:
            Named.name = own
        if marker is not None:
            function.__processor_name__ = marker
        try:
            processor = Named(func=function, index=1, section=section, name=name)
        finally:
            vars(function).pop("__processor_name__", None)

        assert processor.name == expected

    @pytest.mark.parametrize("mark, configured, report", [
        (False, True, False),
        (True, False, True),
        (None, True, True),
        (None, None, False),
    ], ids=["noreport beats setting", "report", "unmarked configured", "unmarked"])
    def test_the_functions_marker_decides_the_report_flag(self, section, mark, configured, report):
        def function():
            pass

        if mark is not None:
            function.__report__ = mark
        if configured is not None:
            configuration.set("trelvo.processors.report", configured)

        assert PreProcessor(func=function, index=1, section=section).report is report

    def test_description_is_the_functions_attribute_else_its_docstring(self, section):
        def described():
            """Docstring."""

        described.description = "Attribute."

        assert PreProcessor(func=described, index=1, section=section).description == "Attribute."
        assert PreProcessor(func=documented, index=1, section=section).description == "Check the link."
        assert PreProcessor(func=plain, index=1, section=section).description is None

    def test_kind_uid_source_and_type(self, section):
        processors = [PreProcessor(func=plain, index=1, section=section),
                      PostProcessor(func=plain, index=2, section=section),
                      ExceptionProcessor(func=plain, index=1, section=section)]

        assert [p.uid for p in processors] == ["PreProcessor-1", "PostProcessor-2", "ExceptionProcessor-1"]
        assert {p.processor_type for p in processors} == {"Processor"}
        assert processors[0].processor is plain
        assert processors[0].source == Source(plain) and processors[0].source.objcls is object

    @pytest.mark.parametrize("kwargs", [
        {"index": 1, "section": None},
        {"func": plain, "section": None},
        {"func": plain, "index": 1},
        {"func": plain, "index": 1, "section": None, "description": "twice"},
    ], ids=["no func", "no index", "no section", "description twice"])
    def test_argument_errors(self, kwargs):
        with pytest.raises(TypeError):
            PreProcessor(**kwargs)


class TestCall:
    def test_positional_arguments_come_first_and_keywords_stay_parameters(self, section):
        def function(a, b, c, x):
            return a, b, c, x

        processor = PreProcessor(1, 2, func=function, index=1, section=section)

        assert processor(3, x=5) == (1, 2, 3, 5)
        assert processor.pargs == (1, 2)
        assert processor.parameters["x"] == 5
        assert processor(9) == (1, 2, 9, 5)

    def test_the_function_finds_section_parameters_and_back_references(self, section):
        def function(device, section, processor, steps):
            processor.failed("%s on %s" % (device, section.uid), data=steps.parent.uid)

        with pytest.raises(signals.ProcessorFailedSignal) as caught:
            PostProcessor(func=function, index=1, section=section)()

        assert caught.value.result.reason == "router-1 on sec"
        assert caught.value.result.data == "PostProcessor-1"

    def test_returned_is_the_returned_object_and_kept_when_the_function_raises(self, section):
        results = [object(), None]

        def function(fail=False):
            if fail:
                raise ValueError("boom")
            return results.pop(0)

        processor = PreProcessor(func=function, index=1, section=section)
        first = processor()
        assert first is processor.returned and first is not None
        with pytest.raises(ValueError):
            processor(fail=True)
        assert processor.returned is first
        assert processor(fail=False) is None and processor.returned is None

    def test_a_parameter_nobody_offers_fails_the_call(self, section):
        def function(missing):
            pass

        with pytest.raises(TypeError, match="missing"):
            PreProcessor(func=function, index=1, section=section)()


class TestMadeOnFirstRead:
    """A processor is built for every run of its section: its steps, its
    parameter scopes and its source location are made when its function
    names them or somebody reads them."""

    @pytest.mark.parametrize("function, returned, made", [
        (lambda: "plain", "plain", set()),
        (lambda steps: steps.parent.uid, "PreProcessor-1", {"steps", "parameters"}),
        (lambda section, processor: (section.uid, processor.uid), ("sec", "PreProcessor-1"),
         {"steps", "parameters"}),
        (lambda device: device, "router-1", {"steps", "parameters"}),
    ], ids=["nothing", "steps", "back references", "a parameter"])
    def test_what_the_function_names_is_made(self, section, function, returned, made):
        processor = PreProcessor(func=function, index=1, section=section)

        assert processor() == returned and processor.returned == returned
        assert {name for name in ("steps", "parameters", "source") if name in vars(processor)} == made
        assert processor.source == Source(function) and processor.source.objcls is object

    def test_a_class_that_sets_them_itself_gets_the_processors_own_at_construction(self, section):
        class Own(PreProcessor):
            steps = "the class's"
            source = "the class's"

        processor = Own(func=plain, index=1, section=section)

        assert processor.source == Source(plain)
        assert processor.steps.parent is processor and processor.steps.report is False

    @pytest.mark.parametrize("replaced", ["on a subclass", "on the processor", "on the item base"])
    def test_a_replaced_apply_parameters_is_asked_for_a_function_that_names_nothing(self, section, monkeypatch,
                                                                                  replaced):
        def apply(item, function, parameters, pargs=()):
            return lambda: ("applied", function())

        cls = type("Applying", (PreProcessor,), {"apply_parameters": apply}) if replaced == "on a subclass" \
            else PreProcessor
        if replaced == "on the item base":
            monkeypatch.setattr(base.TestItem, "apply_parameters", apply)
        processor = cls(func=lambda: "plain", index=1, section=section)
        if replaced == "on the processor":
            processor.apply_parameters = lambda function, parameters, pargs=(): apply(processor, function,
                                                                                      parameters, pargs)

        assert processor() == ("applied", "plain")


def four(a, b, c, d):
    return "positional", (a, b, c, d)


def star(*args):
    return "positional", args


def named(exc_type, exc_value, exc_traceback):
    return "named", (exc_type, exc_value, exc_traceback)


def four_and_keyword_only(section, exc_type, exc_value, exc_traceback, *, device):
    return "named", (section.uid, exc_type, exc_value, exc_traceback, device)


def with_kwargs(section, exc_type, exc_value, exc_traceback, **kwargs):
    return "named", (section.uid, exc_type, exc_value, exc_traceback, kwargs)


class Handlers:
    def method(self, section, exc_type, exc_value, exc_traceback):
        return "positional", (section, exc_type, exc_value, exc_traceback)


class TestExceptionProcessor:
    @pytest.mark.parametrize("function, form, expected", [
        (four, "positional", lambda s, e: (s, ValueError, e, None)),
        (star, "positional", lambda s, e: (s, ValueError, e, None)),
        (Handlers().method, "positional", lambda s, e: (s, ValueError, e, None)),
        (named, "named", lambda s, e: (ValueError, e, None)),
        (four_and_keyword_only, "named", lambda s, e: ("sec", ValueError, e, None, "router-1")),
        (with_kwargs, "named", lambda s, e: ("sec", ValueError, e, None, {})),
    ], ids=["four positional", "star", "bound method", "by name", "keyword-only", "double star"])
    def test_the_call_form_follows_the_signature(self, section, function, form, expected):
        processor = ExceptionProcessor(func=function, index=1, section=section)
        error = ValueError("boom")

        returned = processor(ValueError, error, None)

        assert returned == (form, expected(section, error))
        assert processor.returned is returned

    def test_the_positional_form_bypasses_parameters_and_pargs(self, section):
        processor = ExceptionProcessor("extra", func=four, index=1, section=section)

        assert processor(ValueError, None, None, ignored=1)[1] == (section, ValueError, None, None)
        assert "exc_type" not in processor.parameters and "ignored" not in processor.parameters

    def test_the_named_form_keeps_the_exception_as_parameters(self, section):
        processor = ExceptionProcessor(func=named, index=1, section=section)

        processor(KeyError, None, None)

        assert processor.parameters["exc_type"] is KeyError

    @pytest.mark.parametrize("args", [(ValueError, None), (ValueError, None, None, None)])
    def test_exactly_three_values(self, section, args):
        with pytest.raises(TypeError):
            ExceptionProcessor(func=named, index=1, section=section)(*args)


def traffic(device, events, rate=1):
    events.append(("start", device, rate))
    try:
        yield "running"
    except ZeroDivisionError:
        events.append("handled")
    events.append("stop")


def make(section, function=traffic, index=1, **kwargs):
    return GeneratorContextProcessor(func=function, index=index, section=section, **kwargs)


class TestGeneratorContextProcessor:
    def test_enter_runs_up_to_the_yield_and_exit_after_it(self, section):
        events = []
        processor = make(section, index=2, events=events)

        assert processor(rate=3) == "running"
        assert events == [("start", "router-1", 3)]
        processor.result = Failed.clone(reason="enter part failed")
        assert processor.post_context() is processor
        assert processor.uid == "PostContextProcessor-2" and processor.result == Passed

        assert processor(None, None, None) is False
        assert events[-1] == "stop"

    def test_an_exception_the_generator_handles_is_suppressed(self, section):
        events = []
        processor = make(section, events=events)
        processor()
        processor.post_context()

        error = ZeroDivisionError()
        assert processor(ZeroDivisionError, error, None) is True
        assert events[-2:] == ["handled", "stop"]

    def test_an_exception_the_generator_does_not_handle_is_not_suppressed(self, section):
        processor = make(section, events=[])
        processor()
        processor.post_context()

        error = KeyError("k")
        assert processor(KeyError, error, None) is False

    def test_a_generator_that_does_not_stop_fails_its_exit(self, section):
        def twice():
            yield
            yield

        processor = make(section, function=twice)
        processor()
        processor.post_context()

        with pytest.raises(RuntimeError, match="generator didn't stop"):
            processor(None, None, None)

    def test_a_failure_before_the_yield_still_allows_the_switch(self, section):
        def broken():
            raise OSError("no device")
            yield

        processor = make(section, function=broken)
        with pytest.raises(OSError):
            processor()

        assert processor.post_context() is processor
        assert processor(None, None, None) is False

    def test_post_context_before_the_enter_part_is_refused(self, section):
        processor = make(section, index=3, events=[])

        with pytest.raises(RuntimeError) as caught:
            processor.post_context()

        assert caught.value.args == ("Must run PreContextProcessor before PostContextProcessor",)
        assert processor.uid == "PreContextProcessor-3" and processor._pre_call is True

    @pytest.mark.parametrize("yielded", [False, None, (False, "no traffic")])
    def test_the_yielded_value_is_the_enter_parts_answer(self, section, yielded):
        def generator():
            yield yielded

        assert make(section, function=generator)() == yielded

    def test_processors_built_without_parameters_never_share_them(self, section):
        first = make(section, events=[], description="a parameter")
        second = make(section, events=[])

        first(rate=7)

        assert first.parameters["description"] == "a parameter"
        assert first.description is None
        assert "rate" not in second.parameters and "description" not in second.parameters

    def test_report_given_or_left_to_the_configuration(self, section):
        configuration.set("trelvo.processors.report", True)

        assert make(section, events=[]).report is True
        assert make(section, events=[], report=False).report is False


# --- Generator functions as the processor wraps them, compared with a
# wrapping by a contextmanager the processor does not know (it then wraps
# every generator function anew and has the item base match parameters on
# the wrapper, as the enter part is written out).

events = []


def names_nothing():
    events.append("enter")
    yield "entered"
    events.append("left")


def section_only(section):
    yield section.uid


def back_references(section, processor, *, steps):
    # Weak proxies, all three, of the section, the processor and its steps.
    yield [type(value).__name__ for value in (section, processor, steps)], section.uid, processor.uid, steps.parent.uid


def section_and_device(section, device):
    yield section.uid, device


def by_name(device, rate=1):
    yield device, rate


def takes_index(index):
    yield index


def takes_report(report):
    yield report


def takes_kwargs(**kwargs):
    yield kwargs


def positional_only(device, /):
    yield device


def yields_twice():
    yield 1
    yield 2


def never_yields():
    return
    yield


def enter_raises():
    raise OSError("no device")
    yield


def handles(section):
    try:
        yield
    except ZeroDivisionError as error:
        events.append(("handled", repr(error)))


def raises_another():
    try:
        yield
    except KeyError as error:
        raise ValueError("cleanup failed") from error


def no_generator():
    return None


def _keeping(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


wrapped_by_name = _keeping(by_name)


class Forged:
    """Claims to be a plain function whose code names nothing; only its
    call, which inspect reads through the claim, tells that it takes the
    device."""

    @property
    def __class__(self):
        return types.FunctionType

    __code__ = (lambda device: None).__code__
    __defaults__ = __kwdefaults__ = None
    __annotations__ = {}

    def __call__(self, device):
        yield "forged", device


def _error(kind, *args):
    """An exception with the traceback of a raise, as a section leaves one."""
    try:
        raise kind(*args)
    except BaseException as error:
        return error


def _told(call):
    """What a call gave, as a user sees it: the value, or the exception with
    the filtered traceback that the handler would log."""
    try:
        return "returned", call()
    except BaseException as error:
        return ("raised", type(error), str(error),
                utils.format_filter_exception(type(error), error, error.__traceback__))


def _contextmanager_elsewhere(func):
    return contextlib.contextmanager(func)


NONE = (None, None, None)


class TestGeneratorWrapping:
    """The enter part makes the context manager that `contextmanager` would
    make, without wrapping the generator function anew for each run of its
    section: what a user can see is the same as when it does."""

    def lived(self, monkeypatch, function, exit_with, elsewhere):
        """Everything a processor's two parts show, and the functions that
        `functools.wraps` was asked to wrap meanwhile."""
        section = base.TestItem(uid="sec")
        section.parameters["device"] = "router-1"
        wrapped = []
        real_wraps = contextlib.wraps
        with monkeypatch.context() as patch:
            patch.setattr(contextlib, "wraps", lambda func, *a, **k: wrapped.append(func) or real_wraps(func, *a, **k))
            if elsewhere:
                patch.setattr(wrappers, "contextmanager", _contextmanager_elsewhere)
            events.clear()
            processor = GeneratorContextProcessor(func=function, index=2, section=section)
            enter = _told(processor)
            gen = getattr(processor, "gen", None)
            made = (type(gen), getattr(gen, "__doc__", None), getattr(gen, "args", None),
                    [(name, type(value).__name__) for name, value in getattr(gen, "kwds", {}).items()])
            switched = _told(lambda: processor.post_context().uid)
            args = exit_with() if callable(exit_with) else exit_with
            exit_ = _told(lambda: processor(*args))
            seen = (enter, made, switched, exit_, list(events), processor.uid, processor.name,
                    processor.report, processor.processor is function)
        return seen, wrapped, "parameters" in vars(processor)

    @pytest.mark.parametrize("function, exit_with, entered", [
        (names_nothing, NONE, "entered"),
        (section_only, NONE, "sec"),
        (back_references, NONE, (["ProxyType", "CallableProxyType", "ProxyType"], "sec", "PreContextProcessor-2",
                                  "PreContextProcessor-2")),
        (section_and_device, NONE, ("sec", "router-1")),
        (by_name, NONE, ("router-1", 1)),
        (takes_index, NONE, TypeError),
        (takes_report, NONE, TypeError),
        (takes_kwargs, NONE, {}),
        (positional_only, NONE, TypeError),
        (yields_twice, NONE, 1),
        (never_yields, NONE, RuntimeError),
        (enter_raises, NONE, OSError),
        (handles, lambda: (ZeroDivisionError, _error(ZeroDivisionError, "x"), None), None),
        (handles, lambda: (KeyError, _error(KeyError, "k"), None), None),
        (raises_another, lambda: (KeyError, (e := _error(KeyError, "k")), e.__traceback__), None),
        (handles, lambda: (KeyboardInterrupt, (e := _error(KeyboardInterrupt)), e.__traceback__), None),
        (no_generator, NONE, TypeError),
        (wrapped_by_name, NONE, ("router-1", 1)),
        (Forged(), NONE, ("forged", "router-1")),
    ], ids=["names nothing", "section only", "back references only", "section and a parameter", "a parameter by name", "index", "report", "**kwargs",
            "positional-only", "yields twice", "never yields", "enter part raises", "handles the exception",
            "another exception", "raises another in its exit part", "told a keyboard interrupt",
            "no generator", "functools.wraps", "forged __class__"])
    def test_a_user_sees_what_a_wrapping_anew_shows(self, monkeypatch, function, exit_with, entered):
        known, known_wrapped, known_scopes = self.lived(monkeypatch, function, exit_with, elsewhere=False)
        anew, anew_wrapped, _ = self.lived(monkeypatch, function, exit_with, elsewhere=True)

        assert known == anew
        enter = known[0]
        assert enter == ("returned", entered) if not isinstance(entered, type) else enter[1] is entered
        # Wrapped anew for every run only where the processor cannot tell
        # what the wrapping comes down to.
        assert anew_wrapped and all(func is function for func in anew_wrapped)
        assert known_wrapped == (anew_wrapped if isinstance(function, Forged) else [])
        if function in (names_nothing, section_only, back_references):
            # Nothing to match, or only back references, which no scope
            # shadows: the scopes are left to a first read.
            assert known_scopes is False

    def test_scopes_read_after_the_back_references_were_given_hold_them(self, section):
        processor = GeneratorContextProcessor(func=back_references, index=1, section=section)
        entered = processor()

        internal = processor.parameters.internal
        assert entered[1:] == (internal["section"].uid, internal["processor"].uid, internal["steps"].parent.uid)
        assert processor.parameters["device"] == "router-1"

    def test_exits_are_told_as_a_with_statement_tells_them(self, monkeypatch):
        results = {}
        for elsewhere in (False, True):
            error = _error(ZeroDivisionError, "x")
            results[elsewhere] = self.lived(monkeypatch, handles, (ZeroDivisionError, error, error.__traceback__),
                                            elsewhere)[0]

        exit_ = results[False][3]
        assert exit_ == ("returned", True) and results[False] == results[True]
        assert results[False][4] == [("handled", "ZeroDivisionError('x')")]
        # The traceback of a `with` statement's exit ends in the generator's own frame.
        with pytest.raises(RuntimeError, match="generator didn't stop"):
            processor = GeneratorContextProcessor(func=yields_twice, index=1, section=base.TestItem(uid="s"))
            processor()
            processor.post_context()
            processor(None, None, None)

    def test_a_positional_only_parameter_fails_in_the_frames_of_contextlib(self, monkeypatch):
        told = self.lived(monkeypatch, positional_only, NONE, elsewhere=False)[0][0]

        assert told[1] is TypeError and "missing 1 required positional argument: 'device'" in told[2]
        assert 'contextlib.py", line' in told[3] and "in helper" in told[3]

    @pytest.mark.parametrize("change", ["the module's contextmanager", "contextmanager's code"])
    def test_a_replaced_contextmanager_is_asked(self, monkeypatch, section, change):
        asked = []
        if change == "the module's contextmanager":
            monkeypatch.setattr(wrappers, "contextmanager", lambda func: asked.append(func) or
                                contextlib.contextmanager(func))
        else:
            # Run in contextlib's globals, where these two names are put.
            original = types.FunctionType(contextlib.contextmanager.__code__, vars(contextlib))
            monkeypatch.setitem(vars(contextlib), "_asked", asked)
            monkeypatch.setitem(vars(contextlib), "_original", original)
            monkeypatch.setattr(contextlib.contextmanager, "__code__", _asking_contextmanager.__code__)
        processor = GeneratorContextProcessor(func=names_nothing, index=1, section=section)

        assert processor() == "entered"
        assert asked == [names_nothing]


def _asking_contextmanager(func):
    _asked.append(func)  # noqa: F821  (contextlib's global, once this code is contextmanager's)
    return _original(func)  # noqa: F821
