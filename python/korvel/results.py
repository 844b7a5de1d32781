"""Result objects: seven shared constants, their copies, and the counter of a run."""

# Low to high: the sum of two results is the one with the higher rank.
_RANKS = {
    "skipped": 0,
    "passed": 1,
    "passx": 2,
    "blocked": 3,
    "failed": 4,
    "errored": 5,
    "aborted": 6,
}

# Filled below; a constant is recognised by identity, so its instance
# dict holds only value, reason and data and yaml.dump writes just those.
_CONSTANTS = {}


class TestResult:
    """The outcome of a test item; use the constants and clone(), never this class."""

    def __init__(self, value, reason=None, data=None):
        if value not in _RANKS:
            raise ValueError("unknown result kind %r" % (value,))
        state = self.__dict__
        state["value"] = value
        state["reason"] = reason
        state["data"] = data

    def _is_constant(self):
        return _CONSTANTS.get(self.__dict__.get("value")) is self

    def __setattr__(self, name, value):
        if self._is_constant():
            raise AttributeError("result constants are immutable; use clone()")
        if name == "value":
            raise AttributeError("the kind of a result cannot change")
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if self._is_constant():
            raise AttributeError("result constants are immutable; use clone()")
        if name == "value":
            raise AttributeError("the kind of a result cannot change")
        object.__delattr__(self, name)

    def clone(self, reason=None, data=None):
        return TestResult(self.value, reason=reason, data=data)

    def __call__(self, *args, **kwargs):
        # A constant called as if it were a class (`Failed("counted 3")`)
        # would be told only that it is not callable.
        name = self.value.capitalize()
        reason = args[0] if len(args) == 1 and not kwargs else kwargs.get("reason", "...")
        raise TypeError("'TestResult' object is not callable: %s is a shared result constant, not a class; a "
                        "result with a reason is a copy, %s.clone(reason=%s)"
                        % (name, name, repr(reason) if isinstance(reason, str) else "..."))

    def __str__(self):
        return self.value

    def __repr__(self):
        name = self.value.capitalize()
        if self._is_constant():
            return name
        return "%s(reason=%r)" % (name, self.reason)

    def __eq__(self, other):
        return isinstance(other, TestResult) and self.value == other.value

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self.value)

    def __add__(self, other):
        if not isinstance(other, TestResult):
            return NotImplemented
        if _RANKS[other.value] > _RANKS[self.value]:
            return other
        return self


Passed = TestResult("passed")
Failed = TestResult("failed")
Errored = TestResult("errored")
Aborted = TestResult("aborted")
Blocked = TestResult("blocked")
Skipped = TestResult("skipped")
Passx = TestResult("passx")

for _constant in (Passed, Failed, Errored, Aborted, Blocked, Skipped, Passx):
    _CONSTANTS[_constant.value] = _constant
del _constant


class ResultCounter(dict):
    """Counts results by their text; a missing key reads as 0 without being stored."""

    def __missing__(self, key):
        return 0

    @property
    def total(self):
        return sum(self.values())

    @property
    def success_rate(self):
        total = self.total
        if not total:
            return 0.0
        return 100.0 * (self["passed"] + self["passx"]) / total
