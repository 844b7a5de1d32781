"""Signals that set a processor's own result and leave the phase result alone."""

from korvel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from korvel.trelvo.signals import ResultSignal

__trelvo_infra__ = True


class ProcessorResultSignal(ResultSignal):
    """Base of the processor signals; like ResultSignal it cannot be built itself."""


class ProcessorPassedSignal(ProcessorResultSignal):
    result = Passed


class ProcessorFailedSignal(ProcessorResultSignal):
    result = Failed


class ProcessorErroredSignal(ProcessorResultSignal):
    result = Errored


class ProcessorAbortedSignal(ProcessorResultSignal):
    result = Aborted


class ProcessorBlockedSignal(ProcessorResultSignal):
    result = Blocked


class ProcessorSkippedSignal(ProcessorResultSignal):
    result = Skipped


class ProcessorPassxSignal(ProcessorResultSignal):
    result = Passx
