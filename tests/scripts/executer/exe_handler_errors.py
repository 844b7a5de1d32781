"""Processors that fail their section's processor handler: a context
processor whose constructor raises (the script parameter `error` names
what), and one whose switch to its exit part raises."""

from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors.bases import BaseContextProcessor
from korvel.trelvo.processors.decorator import ProcessorDecorator as processors
from korvel.trelvo.sections import subsection

parameters = {"error": "KeyError"}
ran = []


class NeedsDevice(BaseContextProcessor):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        error = self.parameters["error"]
        if error == "AssertionError":
            assert self.parameters.get("device"), "no device given"
        raise {"KeyError": KeyError, "KeyboardInterrupt": KeyboardInterrupt}[error]("device")


class LosesTrack(BaseContextProcessor):
    def post_context(self):
        raise RuntimeError("lost track of the capture")


class common_setup(CommonSetup):
    @subsection
    def first(self):
        ran.append("first")

    @processors(NeedsDevice)
    @subsection
    def second(self):
        ran.append("second")

    @subsection
    def third(self):
        ran.append("third")

    @processors(LosesTrack)
    @subsection
    def fourth(self):
        ran.append("fourth")

    @subsection
    def fifth(self):
        ran.append("fifth")


class common_cleanup(CommonCleanup):
    @subsection
    def tidy(self):
        ran.append("tidy")
