"""Errors in the structure of a test script."""

__trelvo_infra__ = True


class ScriptError(Exception):
    """A mistake in a test script, found as the script is loaded or its
    testcases and sections are discovered. The message says what is wrong,
    where in the script, and what to write instead; no frame of the script
    shows it, and the command line shows the message alone."""


class InvalidContextError(ScriptError):
    """A test item is defined where it cannot run."""


class MultiSectionError(ScriptError):
    """A section that must be unique is defined more than once."""


class ScriptTypeError(ScriptError, TypeError):
    """A value of the script has the wrong type (a uid that is a list,
    parameters that are no dict)."""


class ScriptValueError(ScriptError, ValueError):
    """A value of the script that the engine cannot take (a testcase with
    the uid of a common section)."""
