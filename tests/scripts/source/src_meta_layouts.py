"""Class statements of metaclass-made classes in every layout that their
`source` must place as the file does.

Each class to check ends its expected line with a comment that names it;
CHECK maps those names to the class objects.
"""

import functools
import types

from korvel.trelvo.base import TestableMeta


def keep(obj):
    return obj


def decorate(*args, **kwargs):
    return keep


def wrap(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


class Plain(metaclass=TestableMeta):  # Plain
    def method(self):
        pass


@keep  # Single
class Single(metaclass=TestableMeta):
    pass


@decorate(1)  # Stacked
# a comment between the decorators
@decorate(
    "two",
    x=[1, 2],
)

class Stacked(
    object,
    metaclass=TestableMeta,
):
    pass


class Outer(metaclass=TestableMeta):  # Outer
    class Inner(metaclass=TestableMeta):  # Outer.Inner
        pass

    @decorate(")")  # Outer.Decorated
    class Decorated(metaclass=TestableMeta):
        x = 1

    def method(self):
        pass


class Other(Plain):  # Other
    class Inner(Plain):  # Other.Inner
        pass


def make_local():
    class Local(Plain):  # make_local.<locals>.Local
        @wrap
        def method(self):
            pass
    return Local


SCRIPT = """
class Quoted(Plain):
    pass
"""


class Quoted(Plain):  # Quoted
    pass


class Redefined(Plain):
    pass


class Redefined(Plain):  # Redefined
    def method(self):
        pass


if True:
    class InBlock(Plain):  # InBlock
        pass


class Renamed(Plain):
    # A body that gives its class another name: no statement of that name.
    __qualname__ = "Elsewhere"


Made = TestableMeta("Made", (Plain,), {"__module__": __name__})
Prepared = types.new_class("Prepared", (Plain,), exec_body=lambda namespace: namespace.update(__module__=__name__))
exec(compile("class Executed(Plain):\n    pass\n", "<made>", "exec"))


CHECK = {
    "Plain": Plain, "Single": Single, "Stacked": Stacked, "Outer": Outer,
    "Outer.Inner": Outer.Inner, "Outer.Decorated": Outer.Decorated,
    "Other": Other, "Other.Inner": Other.Inner,
    "make_local.<locals>.Local": make_local(),
    "Quoted": Quoted, "Redefined": Redefined, "InBlock": InBlock,
}
# Made without a statement of theirs in this file.
UNPLACED = {"Renamed": Renamed, "Made": Made, "Prepared": Prepared, "Executed": Executed}
