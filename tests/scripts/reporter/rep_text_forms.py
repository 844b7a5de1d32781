"""Objects whose text form raises, handed to the report client."""

from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.sections import subsection


class Key:
    """A parameter key without a text form: its repr stands in."""

    def __str__(self):
        raise ValueError("no text form")

    def __repr__(self):
        return "Key()"


class Opaque:
    """Neither a text form nor a repr."""

    def __str__(self):
        raise ValueError("no text form")

    def __repr__(self):
        raise ValueError("no repr either")


def hands_back():
    """Reported: its log line shows what it returned."""
    return {"kept": 1, "odd": Opaque()}


hands_back.__report__ = True


class common_setup(CommonSetup):
    @ProcessorDecorator(post=[hands_back])
    @subsection
    def describe(self, section):
        section.parameters[Key()] = 1
        section.parameters["plain"] = 2
        section.parameters["opaque"] = Opaque()
        section.parameters["nested"] = [3, (Opaque(), "x")]
        section.returned = hands_back()
        section.description = Opaque()
        section.hwversion = Opaque()
