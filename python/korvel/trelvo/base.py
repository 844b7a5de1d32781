"""Test item base, its metaclass and source locations.

The parameter classes come from the compiled korvel.trelvo.parameters,
imported on first use only: that module is built separately, and
TestableMeta and Source have to work before it exists.
"""

import ast
import collections.abc
import functools
import inspect
import itertools
import linecache
import sys
import types

from korvel import results
from korvel.reporter.exceptions import DuplicateIDError

__trelvo_infra__ = True

_BARE_RESULTS = {str(result): result for result in (
    results.Passed, results.Failed, results.Errored, results.Aborted,
    results.Blocked, results.Skipped, results.Passx)}

# Children record their results under this serial on the parent, so the
# parent never holds a reference to a child.
_serials = itertools.count()


def _parameters():
    from korvel.trelvo import parameters

    return parameters


class Uid(str):
    """A uid text that also knows the item's full uid below the test script."""

    def __new__(cls, text, full):
        self = super().__new__(cls, text)
        self.full = full
        return self

    def __getnewargs__(self):
        return str(self), self.full


def _is_processor(item):
    # Read on the instance: post_context turns a context processor's kind
    # into an instance attribute.
    kind = getattr(item, "__context_type__", None)
    return isinstance(kind, str) and kind.endswith("Processor")


def _state(obj):
    """The private item state kept in an object's dict; {} when it has none.

    TestItem and the test-script object both keep their report context
    and child results under the same `_item_` names.
    """
    try:
        return vars(obj)
    except TypeError:
        return {}


def _roll_up(own, children):
    if not children:
        return results.Passed if own is None else own
    dominant = own
    for value in children.values():
        value = results.Passed if value is None else value
        dominant = value if dominant is None else dominant + value
    return _BARE_RESULTS[str(dominant)]


def _check_result(value):
    if value is not None and not isinstance(value, results.TestResult):
        raise TypeError("result must be a TestResult or None, not %s" % type(value).__name__)


def _open_context(obj, reporter):
    state = vars(obj)
    state["_item_reporter"] = reporter
    state["_item_context_open"] = True
    # A re-run rolls up, and checks duplicates among, only its own children.
    state["_item_child_uids"] = set()
    state["_item_child_results"] = {}


def _close_context(obj):
    state = vars(obj)
    state["_item_context_open"] = False
    # Dropping the reporter breaks the item <-> reporter cycle.
    state["_item_reporter"] = None


def _full_uid(parent, text):
    if isinstance(parent, TestItem):
        full = getattr(getattr(parent, "uid", None), "full", None)
        if full is not None:
            return full + "/" + text
    return text


class TestItem:
    """Base of containers, test functions and processors."""

    __context_type__ = None

    def __init__(self, *args, uid=None, parent=None, parameters=None,
                 description=None, **kwargs):
        state = self.__dict__
        state["_item_serial"] = next(_serials)
        state["_item_result"] = None
        state["_item_child_results"] = {}
        # parent first: assigning uid needs it to compute `full`.
        self.parent = parent
        self.uid = uid
        self.description = description
        # A name or report already set by a subclass survives; an item that
        # is given no report must not get one (processors fall back then).
        for key in ("name", "report"):
            value = kwargs.pop(key, None)
            if value is not None:
                setattr(self, key, value)
        for key, value in kwargs.items():
            setattr(self, key, value)
        self.parameters = _build_parameters(parameters, parent)

    def __setattr__(self, name, value):
        if name == "uid" and value is not None:
            text = str(value)
            value = Uid(text, _full_uid(getattr(self, "parent", None), text))
        object.__setattr__(self, name, value)

    @property
    def result(self):
        # Never raises: inspect.getmembers reads it during discovery.
        state = self.__dict__
        return _roll_up(state.get("_item_result"), state.get("_item_child_results"))

    @result.setter
    def result(self, value):
        _check_result(value)
        state = self.__dict__
        state["_item_result"] = value
        if _is_processor(self):
            return
        table = _state(state.get("parent")).get("_item_child_results")
        if isinstance(table, dict):
            table[state["_item_serial"]] = value

    def __enter__(self):
        parent = self.__dict__.get("parent")
        parent_state = _state(parent)
        parent_open = bool(parent_state.get("_item_context_open"))
        parent_reporter = parent_state.get("_item_reporter") if parent_open else None
        processor = _is_processor(self)

        if parent_open and not processor:
            text = str(self.uid)
            seen = parent_state["_item_child_uids"]
            if text in seen:
                raise DuplicateIDError("Duplicate uid '%s' under %s" % (text, parent))
            seen.add(text)

        reporter = None
        method = "processor" if processor else "child"
        # Looked up on the class: a section reporter forwards unknown names
        # to its parent, and a step reporter must not borrow `processor`.
        if parent_reporter is not None and getattr(type(parent_reporter), method, None) is not None:
            reporter = getattr(parent_reporter, method)(self)
        if reporter is not None:
            if processor:
                reporter.start(self.index, processor_type=getattr(self, "processor_type", None))
            else:
                reporter.start()

        _open_context(self, reporter)
        return self

    def __exit__(self, exc_type=None, exc_value=None, traceback=None):
        state = self.__dict__
        if not state.get("_item_context_open"):
            return False
        reporter = state.get("_item_reporter")
        try:
            if reporter is not None:
                if _is_processor(self):
                    reporter.stop()
                else:
                    reporter.stop(exc_type, exc_value, traceback)
        finally:
            _close_context(self)
        # Never swallow: a SystemExit must always pass the container.
        return False

    def apply_parameters(self, function, parameters, pargs=()):
        """A callable that calls `function` with the parameters it names.

        Nothing is looked up before the callable is called, so values set
        in the meantime are seen.
        """
        def call():
            return _call_with_parameters(self, function, parameters, tuple(pargs))

        return call

    def __eq__(self, other):
        return isinstance(other, TestItem) and self.uid == other.uid

    def __hash__(self):
        return hash(self.uid)

    def __str__(self):
        uid = getattr(self, "uid", None)
        return type(self).__name__ if uid is None else str(uid)


def _build_parameters(given, parent):
    module = _parameters()
    local = module.ParameterDict({} if given is None else given)
    outer_scope = getattr(parent, "parameters", None) if parent is not None else None
    if isinstance(outer_scope, module.ParameterMap):
        outer = list(outer_scope.maps)
    elif isinstance(outer_scope, module.ParameterDict):
        outer = [outer_scope]
    elif isinstance(outer_scope, collections.abc.Mapping):
        outer = [module.ParameterDict(outer_scope)]
    else:
        outer = []
    return module.ParameterMap(local, *outer)


_KEYWORD_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
_POSITIONAL_KINDS = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
_MISSING = object()


def _call_with_parameters(item, function, parameters, pargs):
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return function(*pargs)
    parameter_class = _parameters().Parameter
    internal = getattr(parameters, "internal", None)
    taken = len(pargs)
    found = {}
    for parameter in signature.parameters.values():
        if taken and parameter.kind in _POSITIONAL_KINDS:
            taken -= 1
            continue
        if parameter.kind is inspect.Parameter.VAR_POSITIONAL:
            taken = 0
        if parameter.kind not in _KEYWORD_KINDS:
            continue
        # internal first, so script parameters cannot shadow the back
        # references `section`, `steps` and `processor`.
        value = _MISSING
        if internal is not None and parameter.name in internal:
            value = internal[parameter.name]
        elif parameter.name in parameters:
            value = parameters[parameter.name]
        if value is _MISSING:
            continue
        if isinstance(value, parameter_class):
            value = value(section=item)
        found[parameter.name] = value
    return function(*pargs, **found)


class TestableMeta(type(TestItem)):
    """Metaclass of containers and context processors: gives classes and their
    functions a `source`, by which sections and testcases are ordered."""

    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)
        cls.source = Source(cls, cls)
        for value in namespace.values():
            # Classes built from C++ hold builtins here; those are skipped.
            if isinstance(value, types.FunctionType) and not hasattr(value, "source"):
                value.source = Source(value, cls)


def _innermost(obj):
    for _ in range(100):
        if inspect.isclass(obj):
            break
        if isinstance(obj, functools.partial):
            obj = obj.func
        elif getattr(obj, "__func__", None) is not None:
            obj = obj.__func__
        elif getattr(obj, "__wrapped__", None) is not None:
            obj = inspect.unwrap(obj)
        else:
            break
    return obj


def _attempt(function, *args):
    try:
        return function(*args)
    except Exception:
        return None


class _ClassLines(ast.NodeVisitor):
    """Maps each class qualname of a module to the first line of its statement
    (its first decorator, as for functions)."""

    def __init__(self):
        self.stack = []
        self.lines = {}

    def _nest(self, node, *names):
        self.stack.extend(names)
        self.generic_visit(node)
        del self.stack[len(self.stack) - len(names):]

    def visit_FunctionDef(self, node):
        self._nest(node, node.name, "<locals>")

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_ClassDef(self, node):
        first = node.decorator_list[0] if node.decorator_list else node
        self.lines.setdefault(".".join(self.stack + [node.name]), first.lineno)
        self._nest(node, node.name)


# file name -> (the linecache lines it was built from, qualname -> line).
# inspect.getsourcelines parses the whole file for every class, which makes
# loading a script quadratic in its number of classes; this parses each
# version of a file once.
_class_lines = {}


def _class_line(cls, filename):
    linecache.checkcache(filename)
    lines = linecache.getlines(filename, vars(sys.modules[cls.__module__]))
    cached = _class_lines.get(filename)
    if cached is None or cached[0] is not lines:
        finder = _ClassLines()
        finder.visit(ast.parse("".join(lines)))
        cached = _class_lines[filename] = (lines, finder.lines)
    return cached[1].get(cls.__qualname__, 0)


def _locate(obj):
    target = _attempt(_innermost, obj)
    if target is None:
        return "", 0
    name = _attempt(inspect.getsourcefile, target) or ""
    if inspect.isclass(target):
        return name, (_attempt(_class_line, target, name) or 0) if name else 0
    code = _attempt(getattr, target, "__code__", None)
    if isinstance(code, types.CodeType):
        return name, code.co_firstlineno
    return name, 0


@functools.total_ordering
class Source:
    """Orderable source location: (file, first line); ("", 0) when unknown.

    Never raises: C++ classes, builtins and callable instances are
    ordered too, just before everything with a known place.
    """

    def __init__(self, obj, objcls=None):
        self.objcls = objcls
        self.name, self.location = _locate(obj)

    def _key(self):
        return self.name, self.location

    def __eq__(self, other):
        if not isinstance(other, Source):
            return NotImplemented
        return self._key() == other._key()

    def __lt__(self, other):
        if not isinstance(other, Source):
            return NotImplemented
        return self._key() < other._key()

    def __hash__(self):
        return hash(self._key())

    def __repr__(self):
        return "Source(%r, %r)" % (self.name, self.location)
