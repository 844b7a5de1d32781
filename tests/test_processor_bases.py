"""The processor base classes: uids, the report flag, weak back references,
the result methods, the report context and the two parts of a context
processor."""

import gc
import sys
import weakref

import pytest

from korvel import configuration
from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo import base, harness
from korvel.trelvo.processors import signals
from korvel.trelvo.processors.bases import BaseContextProcessor, BaseProcessor
from korvel.trelvo.processors.exceptions import InapplicableSection

REPORT_KEY = "trelvo.processors.report"


pytestmark = pytest.mark.usefixtures("clean_configuration")


@pytest.fixture
def section():
    return base.TestItem(uid="sec")


@pytest.fixture
def config_reads(monkeypatch):
    """The keys the processor bases ask the configuration for, in order."""
    reads = []
    real = configuration.get

    def get(key, default=None):
        reads.append(key)
        return real(key, default)

    monkeypatch.setattr(configuration, "get", get)
    return reads


class Marked(BaseProcessor):
    __report__ = False


class Kind(BaseProcessor):
    __context_type__ = "Probe"


class Capture(BaseContextProcessor):
    def __enter__(self):
        self.seen = ("enter", dict(self.parameters))
        return "entered"

    def __exit__(self, exc_type, exc_value, exc_traceback):
        self.seen = ("exit", exc_type, exc_value, exc_traceback)
        return True


class TestUid:
    @pytest.mark.parametrize("cls, index, uid", [
        (BaseProcessor, 1, "Processor-1"),
        (BaseProcessor, 12, "Processor-12"),
        (Kind, 3, "Probe-3"),
        (BaseContextProcessor, 2, "PreContextProcessor-2"),
    ])
    def test_kind_and_index(self, section, cls, index, uid):
        processor = cls(index=index, section=section)

        assert processor.uid == uid
        assert processor.index == index and processor.parent is section and processor.returned is None

    def test_the_uid_is_made_of_the_kind_and_index_at_construction(self, section):
        processor = BaseProcessor(index=2, section=section)
        processor.index = 7

        assert processor.uid == "Processor-2" and processor.uid.full == "sec/Processor-2"
        assert processor == BaseProcessor(index=2, section=section)

    def test_many_kinds_and_indexes_in_turn(self, section):
        kinds = [type("Kind%d" % number, (BaseProcessor,), {"__context_type__": "Kind%d" % number})
                 for number in range(6)]

        uids = [cls(index=index, section=section).uid for _ in range(2) for index in (1, 2, 8, 9, 12)
                for cls in kinds]

        assert uids == ["Kind%d-%d" % (number, index) for _ in range(2) for index in (1, 2, 8, 9, 12)
                        for number in range(6)]

    @pytest.mark.parametrize("index", ["1", 1.5])
    def test_an_index_that_is_not_an_integer_is_refused(self, section, index):
        with pytest.raises(ValueError):
            BaseProcessor(index=index, section=section)

    @pytest.mark.parametrize("call", [
        lambda s: BaseProcessor(1, section=s),
        lambda s: BaseProcessor(section=s),
        lambda s: BaseProcessor(index=1, section=s, uid="mine"),
        lambda s: BaseProcessor(index=1, section=s, parent=s),
    ], ids=["positional", "no index", "uid", "parent"])
    def test_argument_errors(self, section, call):
        with pytest.raises(TypeError):
            call(section)


class TestReportFlag:
    @pytest.mark.parametrize("cls, configured, kwargs, report", [
        (BaseProcessor, None, {}, False),
        (BaseProcessor, True, {}, True),
        (Marked, True, {}, False),
        (Marked, None, {"report": True}, False),
        (BaseProcessor, False, {"report": True}, True),
        (BaseProcessor, None, {"report": "yes"}, "yes"),
        (BaseProcessor, True, {"report": 0}, 0),
    ], ids=["nothing", "configured", "marker beats setting", "marker beats attribute",
            "attribute beats setting", "true text kept", "zero kept"])
    def test_marker_then_attribute_then_configuration(self, section, cls, configured, kwargs, report):
        if configured is not None:
            configuration.set(REPORT_KEY, configured)

        processor = cls(index=1, section=section, **kwargs)

        assert processor.report == report and type(processor.report) is type(report)
        # An unreported processor keeps its steps out of the report too.
        if report:
            assert "report" not in vars(processor.steps)
        else:
            assert processor.steps.report is False

    def test_the_configuration_is_read_at_every_construction(self, section, config_reads):
        Marked(index=1, section=section)
        BaseProcessor(index=2, section=section, report=True)

        assert config_reads == [REPORT_KEY, REPORT_KEY]


class TestBackReferences:
    def test_the_processors_parameters_hold_weak_proxies(self, section):
        processor = BaseProcessor(index=1, section=section)
        internal = processor.parameters.internal

        assert internal["section"].uid == "sec"
        assert internal["processor"].uid == "Processor-1"
        assert internal["steps"].parent is processor
        assert all(type(internal[key]) in (weakref.ProxyType, weakref.CallableProxyType)
                   for key in ("section", "processor", "steps"))

    def test_they_keep_nothing_alive(self, section):
        processor = BaseProcessor(index=1, section=section)
        internal = processor.parameters.internal
        alive = weakref.ref(processor)

        del processor
        gc.collect()

        assert alive() is None
        with pytest.raises(ReferenceError):
            internal["processor"].uid
        with pytest.raises(ReferenceError):
            internal["steps"].details


class TestResultMethods:
    @pytest.mark.parametrize("method, signal, result", [
        ("aborted", signals.ProcessorAbortedSignal, Aborted),
        ("blocked", signals.ProcessorBlockedSignal, Blocked),
        ("errored", signals.ProcessorErroredSignal, Errored),
        ("failed", signals.ProcessorFailedSignal, Failed),
        ("passed", signals.ProcessorPassedSignal, Passed),
        ("passx", signals.ProcessorPassxSignal, Passx),
        ("skipped", signals.ProcessorSkippedSignal, Skipped),
    ])
    def test_each_raises_its_processor_signal(self, section, method, signal, result):
        processor = BaseProcessor(index=1, section=section)

        with pytest.raises(signal) as caught:
            getattr(processor.parameters.internal["processor"], method)("why", data={"k": 1})

        assert caught.value.result == result and caught.value.result is not result
        assert caught.value.result.reason == "why" and caught.value.result.data == {"k": 1}

    def test_defaults_and_keyword_only_arguments(self):
        with pytest.raises(signals.ProcessorPassedSignal) as caught:
            BaseProcessor.passed()
        assert caught.value.result.reason is None and caught.value.result.data is None

        with pytest.raises(TypeError):
            BaseProcessor.failed("why", {"k": 1})


class TestReportContext:
    @pytest.fixture
    def reported_section(self):
        reporter = harness.RecordingReporter()
        script = harness.TestScript(sys.modules[__name__], reporter=reporter)
        with script:
            section = base.TestItem(uid="sec", parent=script)
            with section:
                yield section, reporter.events

    def test_start_and_stop_open_and_close_the_processors_own_context(self, reported_section):
        section, events = reported_section
        processor = Capture(index=1, section=section)

        assert processor.start_report() is None
        assert processor.stop_report() is None

        # The hooks that bear the context names are never involved.
        assert not hasattr(processor, "seen")
        assert events[-2:] == [("start", ("sec", "PreContextProcessor-1"), None),
                               ("stop", ("sec", "PreContextProcessor-1"), Passed)]


class TestContextProcessor:
    @pytest.mark.parametrize("name, expected", [(None, "Capture"), ("", "Capture"), ("traffic", "traffic")])
    def test_name_given_else_class_name(self, section, name, expected):
        assert Capture(1, section, name=name).name == expected

    def test_enter_part_puts_keywords_into_parameters_and_ignores_positionals(self, section):
        processor = Capture(1, section)

        assert processor("ignored", speed=10) == "entered"
        assert processor.seen == ("enter", {"speed": 10})
        assert processor.section is section

    def test_post_context_switches_to_the_exit_part(self, section):
        processor = Capture(index=2, section=section)
        processor.result = Failed.clone(reason="enter part failed")

        assert processor.post_context() is processor
        assert processor.post_context() is processor

        assert processor.uid == "PostContextProcessor-2"
        assert processor.__context_type__ == "PostContextProcessor"
        assert Capture.__context_type__ == "PreContextProcessor"
        assert processor.result == Passed  # reset: reads as nothing assigned
        error = ValueError("boom")
        assert processor(ValueError, error, None) is True
        assert processor.seen == ("exit", ValueError, error, None)

    def test_post_context_before_any_enter_part_switches_anyway(self, section):
        processor = Capture(1, section).post_context()

        processor(None, None, None)

        assert processor.seen[0] == "exit"

    def test_the_default_hooks_neither_skip_nor_suppress(self, section):
        processor = BaseContextProcessor(1, section)

        assert processor() is None
        processor.post_context()
        assert processor(ValueError, ValueError(), None) is None
        with pytest.raises(TypeError):
            processor(None, None)

    def test_a_subclass_kind_shows_in_the_enter_uid_only(self, section):
        class Probe(BaseContextProcessor):
            __context_type__ = "ProbeProcessor"

        processor = Probe(4, section)
        assert processor.uid == "ProbeProcessor-4"
        assert processor.post_context().uid == "PostContextProcessor-4"

    def test_a_subclass_may_decline_its_section_after_the_base_constructor(self, section, config_reads):
        class Declining(BaseContextProcessor):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                raise InapplicableSection

        with pytest.raises(InapplicableSection):
            Declining(index=1, section=section)
        assert config_reads == [REPORT_KEY]

    def test_classes_get_a_source_from_their_metaclass(self):
        assert type(BaseContextProcessor) is base.TestableMeta
        assert type(BaseProcessor) is type(base.TestItem)
        assert Capture.source.location > 0
