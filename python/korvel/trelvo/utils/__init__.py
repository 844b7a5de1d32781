"""Harness helpers shared by the compiled modules.

Only the standard library is imported here: the compiled signals module
imports this package while it loads.
"""

import inspect
import sys
import traceback
import weakref

__trelvo_infra__ = True

_KEYWORD_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


def _is_infra(frame):
    return bool(frame.f_globals.get("__trelvo_infra__"))


def _filter_stack(stack, tb):
    frames = [frame for frame, _ in traceback.walk_tb(tb)]
    if len(frames) != len(stack):
        # The summary was cut or built differently; better unfiltered than wrong.
        return stack
    kept = [summary for summary, frame in zip(stack, frames) if not _is_infra(frame)]
    if not kept and stack:
        kept = [stack[-1]]
    return traceback.StackSummary.from_list(kept)


def _filter_chain(summary, exc, tb):
    summary.stack = _filter_stack(summary.stack, tb)
    if exc is None:
        return
    if summary.__cause__ is not None:
        _filter_chain(summary.__cause__, exc.__cause__, exc.__cause__.__traceback__)
    if summary.__context__ is not None:
        _filter_chain(summary.__context__, exc.__context__, exc.__context__.__traceback__)
    for sub_summary, sub_exc in zip(getattr(summary, "exceptions", None) or (),
                                    getattr(exc, "exceptions", ())):
        _filter_chain(sub_summary, sub_exc, sub_exc.__traceback__)


def format_filter_exception(exc_type, exc_value, tb):
    """traceback.format_exception without the harness's own frames."""
    summary = traceback.TracebackException(exc_type, exc_value, tb)
    _filter_chain(summary, exc_value, tb)
    return "".join(summary.format())


def filter_exception(tb):
    """The first entry of the traceback that is not a harness frame.

    A real traceback object is returned, never a copy, because it is
    handed on to contextmanager.__exit__ and generator.throw.
    """
    current = tb
    while current is not None:
        if not _is_infra(current.tb_frame):
            return current
        current = current.tb_next
    return tb


def _referent(obj):
    """The object that a weak proxy stands for; any other object itself, and
    so is a proxy whose referent is gone or cannot be told.

    A proxy does not give its referent away. A candidate that it names is
    taken only when the proxy is one of the candidate's own weak references.
    """
    if type(obj) not in weakref.ProxyTypes:
        return obj
    try:
        # A class names itself first in its MRO; anything else is the
        # `__self__` of its bound `__getattribute__`.
        candidates = [obj.__mro__[0]] if isinstance(obj, type) else []
        candidates.append(getattr(getattr(obj, "__getattribute__", None), "__self__", None))
    except ReferenceError:
        return obj
    for candidate in candidates:
        if any(reference is obj for reference in weakref.getweakrefs(candidate)):
            return candidate
    return obj


def signature(func):
    """inspect.signature of what `func` stands for: a weak proxy is read as
    its referent, which inspect does not see through alike on every version
    (3.13 finds no signature for a proxy of a class)."""
    return inspect.signature(_referent(func))


def hasarg(func, name):
    try:
        found = signature(func)
    except (TypeError, ValueError):
        return False
    parameter = found.parameters.get(name)
    return parameter is not None and parameter.kind in _KEYWORD_KINDS


def unwrap(section):
    # Not imported: a section can only be a TestFunction once that module
    # has been loaded by someone else.
    function = sys.modules.get("korvel.trelvo.function")
    if function is not None and isinstance(section, function.TestFunction):
        return section.function
    return section


def getname(function):
    try:
        return function.__name__
    except AttributeError:
        return type(function).__name__


def getfullargspec(function):
    """inspect.getfullargspec, but through inspect.signature.

    So a bound method loses its first argument and __wrapped__ is followed.
    """
    found = signature(function)
    args, kwonlyargs = [], []
    varargs = varkw = None
    defaults, kwonlydefaults, annotations = (), {}, {}
    if found.return_annotation is not found.empty:
        annotations["return"] = found.return_annotation
    for parameter in found.parameters.values():
        name, kind = parameter.name, parameter.kind
        if parameter.annotation is not parameter.empty:
            annotations[name] = parameter.annotation
        if kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD):
            args.append(name)
            if parameter.default is not parameter.empty:
                defaults += (parameter.default,)
        elif kind is inspect.Parameter.VAR_POSITIONAL:
            varargs = name
        elif kind is inspect.Parameter.KEYWORD_ONLY:
            kwonlyargs.append(name)
            if parameter.default is not parameter.empty:
                kwonlydefaults[name] = parameter.default
        else:
            varkw = name
    return inspect.FullArgSpec(args, varargs, varkw, defaults or None, kwonlyargs,
                               kwonlydefaults or None, annotations)
