"""Class statements in every layout that Source must place.

Each class to check ends its expected line with a comment that names it;
CHECK maps those names to the class objects.
"""

import functools


def keep(obj):
    return obj


def decorate(*args, **kwargs):
    return keep


def wrap(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


class Plain:  # Plain
    def method(self):
        pass


@keep  # Single
class Single:
    pass


@decorate(1)  # Stacked
# a comment between the decorators
@decorate(
    "two",
    x=[1, 2],
)

class Stacked(
    object,
):
    pass


class Outer:  # Outer
    class Inner:  # Outer.Inner
        pass

    @decorate(")")  # Outer.Decorated
    class Decorated:
        x = 1

    def method(self):
        pass


class Other:  # Other
    class Inner:  # Other.Inner
        pass


class Same:  # Same
    class Same:  # Same.Same
        pass

    def method(self):
        pass


def make_local():
    class Local:  # make_local.<locals>.Local
        pass
    return Local


def make_other_local():
    class Local:  # make_other_local.<locals>.Local
        @wrap
        def method(self):
            pass
    return Local


SCRIPT = """
class Quoted:
    pass
"""


class Quoted:  # Quoted
    pass


class Redefined:
    pass


class Redefined:  # Redefined
    @wrap
    def method(self):
        pass


if True:
    class InBlock:  # InBlock
        pass


CHECK = {
    "Plain": Plain, "Single": Single, "Stacked": Stacked, "Outer": Outer,
    "Outer.Inner": Outer.Inner, "Outer.Decorated": Outer.Decorated,
    "Other": Other, "Other.Inner": Other.Inner, "Same": Same, "Same.Same": Same.Same,
    "make_local.<locals>.Local": make_local(),
    "make_other_local.<locals>.Local": make_other_local(),
    "Quoted": Quoted, "Redefined": Redefined, "InBlock": InBlock,
}
