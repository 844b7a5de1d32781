"""Harness helpers shared by the compiled modules.

Only the standard library is imported here: the compiled signals module
imports this package while it loads.
"""

import inspect
import sys
import traceback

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


def hasarg(func, name):
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return False
    parameter = signature.parameters.get(name)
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
    signature = inspect.signature(function)
    args, kwonlyargs = [], []
    varargs = varkw = None
    defaults, kwonlydefaults, annotations = (), {}, {}
    if signature.return_annotation is not signature.empty:
        annotations["return"] = signature.return_annotation
    for parameter in signature.parameters.values():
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
