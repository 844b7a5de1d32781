"""korvel.trelvo.signals: the result signals."""

import pdb
import sys

import pytest

import korvel.trelvo.signals as signals
from korvel import results
from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo.utils import format_filter_exception

RESULT_ORDER = [
    ("Passed", Passed), ("Errored", Errored), ("Failed", Failed), ("Blocked", Blocked),
    ("Aborted", Aborted), ("Passx", Passx), ("Skipped", Skipped),
]
SIGNALS = [(getattr(signals, "Trelvo%sSignal" % name), constant) for name, constant in RESULT_ORDER]
STEP_SIGNALS = [(getattr(signals, "TrelvoStep%sSignal" % name), constant) for name, constant in RESULT_ORDER]
ALL_RESULT_SIGNALS = SIGNALS + STEP_SIGNALS
ALL_CLASSES = [signals.TrelvoInternalSignals, signals.ResultSignal, signals.StepSignal,
               signals.TerminateStepSignal] + [cls for cls, _ in ALL_RESULT_SIGNALS]


def ids(pairs):
    return [cls.__name__ for cls, _ in pairs]


# ---------------------------------------------------------------------------
# The module


class TestModule:
    def test_is_a_compiled_extension_module(self):
        assert signals.__file__.endswith(".so")
        assert signals.__name__ == "korvel.trelvo.signals"

    def test_sets_the_infra_flag(self):
        assert signals.__trelvo_infra__ is True

    def test_binds_its_names_in_load_order(self):
        expected = (
            ["sys", "format_filter_exception",
             "Failed", "Passed", "Aborted", "Blocked", "Skipped", "Errored", "Passx",
             "__trelvo_infra__", "TrelvoInternalSignals", "ResultSignal"]
            + ["Trelvo%sSignal" % name for name, _ in RESULT_ORDER]
            + ["StepSignal"]
            + ["TrelvoStep%sSignal" % name for name, _ in RESULT_ORDER]
            + ["TerminateStepSignal"])
        names = [name for name in vars(signals) if name in expected]
        assert names == expected

    def test_imports_are_the_real_objects(self):
        assert signals.sys is sys
        # Bound on first use, so a run without a debugger never loads it.
        assert signals.pdb is pdb
        assert signals.format_filter_exception is format_filter_exception
        for name, constant in RESULT_ORDER:
            assert getattr(signals, name) is constant

    def test_result_signal_members_in_definition_order(self):
        own = [name for name in vars(signals.ResultSignal) if not name.startswith("__") or name == "__init__"]
        assert own == ["result", "__init__", "post_mortem"]
        assert isinstance(vars(signals.ResultSignal)["result"], property)

    @pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
    def test_classes_are_real_python_classes_of_this_module(self, cls):
        assert type(cls) is type
        assert cls.__module__ == "korvel.trelvo.signals"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__

    def test_hierarchy(self):
        assert signals.TrelvoInternalSignals.__bases__ == (BaseException,)
        assert signals.ResultSignal.__bases__ == (signals.TrelvoInternalSignals,)
        assert signals.StepSignal.__bases__ == (signals.ResultSignal,)
        assert signals.TerminateStepSignal.__bases__ == (signals.TrelvoInternalSignals,)
        for cls, _ in SIGNALS:
            assert cls.__bases__ == (signals.ResultSignal,)
        for cls, _ in STEP_SIGNALS:
            assert cls.__bases__ == (signals.StepSignal,)


# ---------------------------------------------------------------------------
# Building a signal


class TestConstruction:
    @pytest.mark.parametrize("cls, constant", ALL_RESULT_SIGNALS, ids=ids(ALL_RESULT_SIGNALS))
    def test_class_carries_its_constant(self, cls, constant):
        assert vars(cls)["result"] is constant

    @pytest.mark.parametrize("cls, constant", ALL_RESULT_SIGNALS, ids=ids(ALL_RESULT_SIGNALS))
    def test_yields_a_copy_with_reason_and_data(self, cls, constant):
        data = {"traceback": "tb"}
        signal = cls("why", None, None, data)
        assert isinstance(signal.result, results.TestResult)
        assert signal.result == constant
        assert signal.result is not constant
        assert signal.result.reason == "why"
        assert signal.result.data is data
        # The shared constant is untouched.
        assert constant.reason is None and constant.data is None
        # The class attribute is still the constant.
        assert cls.result is constant

    @pytest.mark.parametrize("cls, constant", ALL_RESULT_SIGNALS, ids=ids(ALL_RESULT_SIGNALS))
    def test_defaults(self, cls, constant):
        signal = cls()
        assert signal.result == constant and signal.result is not constant
        assert signal.result.reason is None
        assert signal.result.data is None
        assert signal.goto is None
        assert signal.from_exception == "None"

    def test_a_bare_failed_signal(self):
        signal = signals.TrelvoFailedSignal()
        assert signal.result == Failed
        assert (signal.result.reason, signal.result.data, signal.goto, signal.from_exception) == (
            None, None, None, "None")

    def test_two_signals_get_two_copies(self):
        one, two = signals.TrelvoErroredSignal("a"), signals.TrelvoErroredSignal("b")
        assert one.result is not two.result
        assert (one.result.reason, two.result.reason) == ("a", "b")

    def test_keywords(self):
        goto = ["next_tc"]
        signal = signals.TrelvoBlockedSignal(reason="r", goto=goto, from_exception=None, data=7)
        assert signal.result.reason == "r" and signal.result.data == 7
        assert signal.goto is goto

    def test_goto_is_carried_unchanged(self):
        goto = ["cleanup", "exit"]
        signal = signals.TrelvoFailedSignal("r", goto)
        assert signal.goto is goto
        assert goto == ["cleanup", "exit"]
        # Not checked nor converted: a text stays a text.
        assert signals.TrelvoFailedSignal(goto="exit").goto == "exit"

    def test_signal_keeps_no_reason_or_data_of_its_own(self):
        signal = signals.TrelvoFailedSignal("r", data=1)
        assert not hasattr(signal, "reason")
        assert not hasattr(signal, "data")
        assert list(vars(signal)) == ["result", "goto", "from_exception"]

    def test_args_are_the_positional_arguments(self):
        goto = ["exit"]
        signal = signals.TrelvoFailedSignal("r", goto)
        assert signal.args == ("r", goto)
        assert signals.TrelvoFailedSignal(reason="r").args == ()
        assert str(signals.TrelvoFailedSignal("only reason")) == "only reason"

    def test_clone_gets_reason_and_data_by_keyword_data_none_included(self):
        calls = []

        class Recorder:
            def clone(self, *args, **kwargs):
                calls.append((args, kwargs))
                return results.Failed.clone(**kwargs)

        class Custom(signals.ResultSignal):
            result = Recorder()

        Custom("why")
        assert calls == [((), {"reason": "why", "data": None})]

    @pytest.mark.parametrize("cls", [signals.ResultSignal, signals.StepSignal], ids=lambda c: c.__name__)
    def test_bases_cannot_be_built(self, cls):
        with pytest.raises(NotImplementedError) as info:
            cls()
        assert info.value.args == ()
        with pytest.raises(NotImplementedError):
            cls("reason", ["exit"], None, None)

    def test_result_property_of_the_bases(self):
        # Read on the class, the property object itself is found.
        assert isinstance(signals.ResultSignal.result, property)
        assert isinstance(signals.StepSignal.result, property)
        assert signals.ResultSignal.result.fset is None

    def test_signature(self):
        import inspect

        parameters = list(inspect.signature(signals.ResultSignal.__init__).parameters.values())
        assert [(p.name, p.default) for p in parameters[1:]] == [
            ("reason", None), ("goto", None), ("from_exception", None), ("data", None)]
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)


# ---------------------------------------------------------------------------
# from_exception


def _raise_deep(message="boom"):
    def inner():
        raise ValueError(message)

    inner()


def _caught(message="boom"):
    try:
        _raise_deep(message)
    except ValueError as exc:
        return exc
    raise AssertionError("not raised")


class TestFromException:
    def test_real_exception_with_reason(self):
        exc = _caught()
        signal = signals.TrelvoFailedSignal("device gone", from_exception=exc)
        stack = format_filter_exception(type(exc), exc, exc.__traceback__)
        assert "Traceback (most recent call last)" in stack and "in inner" in stack
        assert signal.result.reason == "device gone\n\nException:\n" + stack
        assert signal.result.reason.endswith("ValueError: boom\n")
        assert signal.from_exception == "boom"

    @pytest.mark.parametrize("reason", [None, ""])
    def test_real_exception_without_reason(self, reason):
        exc = _caught()
        signal = signals.TrelvoErroredSignal(reason, from_exception=exc)
        stack = format_filter_exception(type(exc), exc, exc.__traceback__)
        assert signal.result.reason == "\nException:\n" + stack
        assert signal.result.reason.startswith("\nException:\n")
        assert not signal.result.reason.startswith("\n\n")

    def test_unraised_exception_has_no_traceback_lines(self):
        exc = KeyError("k")
        signal = signals.TrelvoFailedSignal("r", from_exception=exc)
        assert signal.result.reason == "r\n\nException:\nKeyError: 'k'\n"
        assert signal.from_exception == "'k'"

    def test_format_filter_exception_is_called_by_keyword(self, monkeypatch):
        calls = []

        def fake(*args, **kwargs):
            calls.append((args, kwargs))
            return "STACK"

        monkeypatch.setattr(signals, "format_filter_exception", fake)
        exc = _caught()
        signal = signals.TrelvoFailedSignal("r", from_exception=exc)
        assert calls == [((), {"exc_type": ValueError, "exc_value": exc, "tb": exc.__traceback__})]
        assert signal.result.reason == "r\n\nException:\nSTACK"

    def test_plain_text(self):
        signal = signals.TrelvoFailedSignal(from_exception="plain text")
        assert signal.from_exception == "plain text"
        assert signal.result.reason == "\nException:\nplain text"
        signal = signals.TrelvoFailedSignal("why", from_exception="plain text")
        assert signal.result.reason == "why\n\nException:\nplain text"

    def test_object_whose_formatting_raises_attribute_error(self):
        class Odd:
            # Has a traceback attribute, but is no exception: formatting it
            # raises AttributeError, and its text is used instead.
            __traceback__ = None

            def __str__(self):
                return "odd thing"

        signal = signals.TrelvoFailedSignal("why", from_exception=Odd())
        assert signal.result.reason == "why\n\nException:\nodd thing"

    def test_empty_message_whose_formatting_raises_attribute_error(self, monkeypatch):
        def fails(**kwargs):
            raise AttributeError("no")

        monkeypatch.setattr(signals, "format_filter_exception", fails)
        exc = _caught("")
        signal = signals.TrelvoFailedSignal(from_exception=exc)
        assert signal.from_exception == ""
        assert signal.result.reason == "\nException:\n"
        assert signal.result.reason.endswith("Exception:\n")
        signal = signals.TrelvoFailedSignal("why", from_exception=exc)
        assert signal.result.reason == "why\n\nException:\n"
        # With a message, the stored text is used.
        signal = signals.TrelvoFailedSignal("why", from_exception=_caught("msg"))
        assert signal.result.reason == "why\n\nException:\nmsg"

    def test_empty_message_exception_is_formatted(self):
        # The argument is tested, not its empty text: it is still appended.
        exc = _caught("")
        signal = signals.TrelvoFailedSignal(from_exception=exc)
        assert signal.from_exception == ""
        assert signal.result.reason == "\nException:\n" + format_filter_exception(
            type(exc), exc, exc.__traceback__)
        assert signal.result.reason.endswith("ValueError\n")

    @pytest.mark.parametrize("value, text", [(0, "0"), ("", ""), ([], "[]"), (False, "False")])
    def test_falsy_argument_leaves_the_reason_alone(self, value, text):
        signal = signals.TrelvoFailedSignal("why", from_exception=value)
        assert signal.from_exception == text
        assert signal.result.reason == "why"

    def test_from_exception_attribute_is_the_text_form(self):
        class Thing:
            def __str__(self):
                return "thing text"

        signal = signals.TrelvoFailedSignal(from_exception=Thing())
        assert signal.from_exception == "thing text"
        assert type(signal.from_exception) is str

    def test_other_errors_of_the_formatting_propagate(self, monkeypatch):
        def fails(**kwargs):
            raise RuntimeError("formatter broke")

        monkeypatch.setattr(signals, "format_filter_exception", fails)
        with pytest.raises(RuntimeError, match="formatter broke"):
            signals.TrelvoFailedSignal("r", from_exception=_caught())

    def test_texts_that_utf8_cannot_carry(self):
        # A lone surrogate (an undecodable file name, say) must survive.
        exc = ValueError("file \udcff")
        signal = signals.TrelvoFailedSignal("name \udcfe", from_exception=exc)
        assert signal.result.reason == "name \udcfe\n\nException:\nValueError: file \udcff\n"
        signal = signals.TrelvoFailedSignal("nul\0here", from_exception="x\0y")
        assert signal.result.reason == "nul\0here\n\nException:\nx\0y"

    def test_non_text_reason_is_formatted(self):
        signal = signals.TrelvoFailedSignal(42, from_exception="text")
        assert signal.result.reason == "42\n\nException:\ntext"

    def test_filtered_traceback_leaves_out_infra_frames(self):
        # Frames of modules that set __trelvo_infra__ are left out.
        namespace = {"__trelvo_infra__": True}
        exec("def infra_raise():\n    raise KeyError('deep')\n", namespace)

        try:
            namespace["infra_raise"]()
        except KeyError as exc:
            caught = exc
        signal = signals.TrelvoFailedSignal("r", from_exception=caught)
        assert ", in infra_raise" not in signal.result.reason
        assert ", in test_filtered_traceback_leaves_out_infra_frames" in signal.result.reason


# ---------------------------------------------------------------------------
# Catching


class TestCatching:
    @pytest.mark.parametrize("cls", [c for c in ALL_CLASSES if c not in (signals.ResultSignal, signals.StepSignal)],
                             ids=lambda c: c.__name__)
    def test_not_caught_by_except_exception(self, cls):
        reached = []
        with pytest.raises(cls):
            try:
                raise cls()
            except Exception:  # noqa: BLE001 - what a script would write
                reached.append("wrong handler")
        assert reached == []
        assert not issubclass(cls, Exception)

    @pytest.mark.parametrize("cls, constant", STEP_SIGNALS, ids=ids(STEP_SIGNALS))
    def test_step_signals_are_result_signals(self, cls, constant):
        with pytest.raises(signals.ResultSignal) as info:
            raise cls("step")
        assert info.value.result == constant

    def test_terminate_step_signal(self):
        assert not issubclass(signals.TerminateStepSignal, signals.ResultSignal)
        assert issubclass(signals.TerminateStepSignal, signals.TrelvoInternalSignals)
        signal = signals.TerminateStepSignal()
        assert not hasattr(signal, "result") and not hasattr(signal, "goto")
        try:
            raise signal
        except signals.ResultSignal:
            pytest.fail("caught as a ResultSignal")
        except signals.TrelvoInternalSignals as caught:
            assert caught is signal


# ---------------------------------------------------------------------------
# Subclasses written in Python


class TestSubclasses:
    def test_subclass_of_a_result_signal_with_zero_argument_super(self):
        class DeviceFailed(signals.TrelvoFailedSignal):
            def __init__(self, device, **kwargs):
                super().__init__("device %s failed" % device, **kwargs)
                self.device = device

        goto = ["next_tc"]
        signal = DeviceFailed("r1", goto=goto, data={"k": 1})
        assert isinstance(signal, signals.ResultSignal)
        assert signal.result == Failed and signal.result is not Failed
        assert signal.result.reason == "device r1 failed"
        assert signal.result.data == {"k": 1}
        assert signal.goto is goto and signal.device == "r1"
        with pytest.raises(signals.TrelvoFailedSignal):
            raise signal

    def test_subclass_of_result_signal_bringing_its_own_result(self):
        class Custom(signals.ResultSignal):
            result = Passx

        signal = Custom("ok", from_exception="text")
        assert signal.result == Passx and signal.result.reason == "ok\n\nException:\ntext"

    def test_subclass_of_step_signal_without_result_cannot_be_built(self):
        class NoResult(signals.StepSignal):
            pass

        with pytest.raises(NotImplementedError):
            NoResult()

    def test_subclass_can_override_post_mortem(self):
        calls = []

        class Quiet(signals.TrelvoErroredSignal):
            def post_mortem(self):
                calls.append("own")
                return super().post_mortem()

        try:
            raise Quiet()
        except Quiet as signal:
            # Errored would start a debugger: stub it out.
            original = pdb.Pdb
            try:
                pdb.Pdb = _fake_pdb_class(setup_result=True)
                assert signal.post_mortem() is None
                assert pdb.Pdb.instances[0].calls[2][0] == "setup"
            finally:
                pdb.Pdb = original
        assert calls == ["own"]


# ---------------------------------------------------------------------------
# post_mortem


def _fake_pdb_class(setup_result=False):
    class FakePdb:
        instances = []

        def __init__(self, *args, **kwargs):
            self.calls = [("__init__", args, kwargs)]
            self.stack = []
            self.curindex = None
            FakePdb.instances.append(self)

        def reset(self):
            self.calls.append(("reset",))

        def setup(self, frame, tb):
            self.calls.append(("setup", frame, tb))
            self.stack = [("outer frame", 1), ("inner frame", 2), ("innermost frame", 3)]
            self.curindex = 2
            return setup_result

        def print_stack_entry(self, entry):
            self.calls.append(("print_stack_entry", entry))

        def onecmd(self, line):
            self.calls.append(("onecmd", line))

        def _cmdloop(self):
            self.calls.append(("_cmdloop",))

        def forget(self):
            self.calls.append(("forget",))

    return FakePdb


def _raise_signal(cls):
    raise cls("reason")


class TestPostMortem:
    @pytest.mark.parametrize(
        "cls", [cls for cls, constant in ALL_RESULT_SIGNALS if constant in (Failed, Errored)],
        ids=lambda c: c.__name__)
    def test_debugs_failed_and_errored(self, cls, monkeypatch):
        fake = _fake_pdb_class()
        monkeypatch.setattr(pdb, "Pdb", fake)
        try:
            _raise_signal(cls)
        except cls as caught:
            signal = caught
            handled_tb = sys.exc_info()[2]
            assert signal.post_mortem() is None
        assert len(fake.instances) == 1
        calls = fake.instances[0].calls
        assert calls == [
            ("__init__", (), {}),
            ("reset",),
            ("setup", None, handled_tb),
            ("print_stack_entry", ("innermost frame", 3)),
            ("onecmd", "up"),
            ("_cmdloop",),
            ("forget",),
        ]
        # The traceback handed over is the one of the signal being handled.
        assert handled_tb is signal.__traceback__
        assert handled_tb.tb_next.tb_frame.f_code.co_name == "_raise_signal"

    def test_traceback_is_the_one_being_handled_not_an_older_one(self, monkeypatch):
        fake = _fake_pdb_class()
        monkeypatch.setattr(pdb, "Pdb", fake)
        try:
            raise KeyError("outer")
        except KeyError:
            outer_tb = sys.exc_info()[2]
            try:
                _raise_signal(signals.TrelvoFailedSignal)
            except signals.TrelvoFailedSignal as signal:
                signal.post_mortem()
                inner_tb = signal.__traceback__
        tb = fake.instances[0].calls[2][2]
        assert tb is inner_tb and tb is not outer_tb

    def test_setup_true_forgets_and_returns(self, monkeypatch):
        fake = _fake_pdb_class(setup_result=True)
        monkeypatch.setattr(pdb, "Pdb", fake)
        try:
            _raise_signal(signals.TrelvoErroredSignal)
        except signals.TrelvoErroredSignal as signal:
            assert signal.post_mortem() is None
            tb = signal.__traceback__
        assert fake.instances[0].calls == [("__init__", (), {}), ("reset",), ("setup", None, tb), ("forget",)]

    @pytest.mark.parametrize(
        "cls", [cls for cls, constant in ALL_RESULT_SIGNALS if constant not in (Failed, Errored)],
        ids=lambda c: c.__name__)
    def test_does_nothing_for_other_results(self, cls, monkeypatch):
        fake = _fake_pdb_class()
        monkeypatch.setattr(pdb, "Pdb", fake)
        try:
            _raise_signal(cls)
        except cls as signal:
            assert signal.post_mortem() is None
        assert fake.instances == []

    def test_result_is_read_once_and_compared_by_kind(self, monkeypatch):
        fake = _fake_pdb_class(setup_result=True)
        monkeypatch.setattr(pdb, "Pdb", fake)
        signal = signals.TrelvoPassedSignal()
        signal.result = Failed.clone(reason="changed later")
        try:
            raise signal
        except signals.TrelvoPassedSignal:
            signal.post_mortem()
        assert len(fake.instances) == 1

    def test_real_debugger_starts_in_the_caller(self, monkeypatch, capsys):
        import io

        def raiser():
            raise signals.TrelvoFailedSignal("r")

        def caller():
            marker_in_caller = "found it"  # noqa: F841 - read by the debugger
            raiser()

        monkeypatch.setattr(sys, "stdin", io.StringIO("p marker_in_caller\ncontinue\n"))
        # "continue" clears the trace function, as pdb always does; put back
        # whatever a coverage tool may have installed.
        tracer = sys.gettrace()
        try:
            caller()
        except signals.TrelvoFailedSignal as signal:
            try:
                signal.post_mortem()
            finally:
                sys.settrace(tracer)
        out = capsys.readouterr().out
        # The first entry printed is the frame that raised; "up" moves to the caller.
        assert "raiser()" in out
        assert "'found it'" in out
