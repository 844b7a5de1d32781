"""Values that hold themselves, or nest without end, handed to the report client."""

from korvel.trelvo.commons import CommonSetup
from korvel.trelvo.sections import subsection


class Opaque:
    """Neither a text form nor a repr."""

    def __repr__(self):
        raise ValueError("no repr")


class common_setup(CommonSetup):
    @subsection
    def cyclic(self, section, testbed):
        # The device's entry points back to the testbed that holds it.
        section.parameters["device"] = testbed["devices"]["r1"]
        looped = []
        looped.append(looped)
        holder = []
        pair = (holder,)
        holder.append(pair)
        section.returned = {"looped": looped, "pair": pair, "odd": Opaque()}

    @subsection
    def deep(self, section):
        nested = []
        for _ in range(100000):
            nested = [nested]
        section.returned = nested
