"""Test item base, its metaclass and source locations.

The parameter classes come from the compiled korvel.trelvo.parameters,
imported on first use only: that module is built separately, and
TestableMeta and Source have to work before it exists.
"""

import collections
import collections.abc
import functools
import inspect
import itertools
import linecache
import re
import sys
import types
import weakref

from korvel import results
from korvel.reporter.exceptions import DuplicateIDError

__trelvo_infra__ = True

# Children record their results under this serial on the parent, so the
# parent never holds a reference to a child.
_serials = itertools.count()


_parameter_classes = None


def _parameters():
    """(ParameterDict, ParameterMap, Parameter), imported on first use and
    then kept: items are built and called by the thousand."""
    global _parameter_classes
    if _parameter_classes is None:
        from korvel.trelvo.parameters import Parameter, ParameterDict, ParameterMap

        _parameter_classes = ParameterDict, ParameterMap, Parameter
    return _parameter_classes


class Uid(str):
    """A uid text that also knows the item's full uid below the test script."""

    def __new__(cls, text, full):
        self = str.__new__(cls, text)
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
    if obj is None:
        return {}
    try:
        return vars(obj)
    except TypeError:
        return {}


# The seven kinds from low to high, ordered by `+` itself (the dominant
# operand wins) so that the order is kept in one place.
_RANKED = sorted(
    (results.Passed, results.Failed, results.Errored, results.Aborted,
     results.Blocked, results.Skipped, results.Passx),
    key=functools.cmp_to_key(lambda a, b: 0 if a is b else 1 if a + b is a else -1))
_RANKS = {result.value: rank for rank, result in enumerate(_RANKED)}
_PASSED = results.Passed
_PASSED_RANK = _RANKS[_PASSED.value]


def _roll_up(own, children):
    if not children:
        return _PASSED if own is None else own
    rank = -1 if own is None else _RANKS[own.value]
    for value in children.values():
        child = _PASSED_RANK if value is None else _RANKS[value.value]
        if child > rank:
            rank = child
    return _RANKED[rank]


def _check_result(value):
    if value is not None and not isinstance(value, results.TestResult):
        raise TypeError("result must be a TestResult or None, not %s" % type(value).__name__)


def _open_context(state, reporter):
    """Opens the report context kept in `state`, an item's dict."""
    state["_item_reporter"] = reporter
    state["_item_context_open"] = True
    # A re-run rolls up, and checks duplicates among, only its own children.
    state["_item_child_uids"] = set()
    state["_item_child_results"] = {}


def _close_context(state):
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
        # The item's own state goes straight into its dict, in the order
        # parent, uid, description: __setattr__ is for other writers.
        state = self.__dict__
        state["_item_serial"] = next(_serials)
        state["_item_result"] = None
        state["_item_child_results"] = {}
        state["parent"] = parent
        if uid is not None:
            text = str(uid)
            uid = Uid(text, _full_uid(parent, text))
        state["uid"] = uid
        state["description"] = description
        if kwargs:
            # A name or report already set by a subclass survives; an item
            # that is given no report must not get one (processors fall
            # back then).
            for key in ("name", "report"):
                value = kwargs.pop(key, None)
                if value is not None:
                    setattr(self, key, value)
            for key, value in kwargs.items():
                setattr(self, key, value)
        state["parameters"] = _build_parameters(parameters, parent)

    def __setattr__(self, name, value):
        if name == "uid" and value is not None:
            text = str(value)
            value = Uid(text, _full_uid(getattr(self, "parent", None), text))
        object.__setattr__(self, name, value)

    @property
    def result(self):
        # Never raises: inspect.getmembers reads it during discovery.
        state = self.__dict__
        own = state.get("_item_result")
        children = state.get("_item_child_results")
        if not children:
            return _PASSED if own is None else own
        return _roll_up(own, children)

    @result.setter
    def result(self, value):
        _check_result(value)
        state = self.__dict__
        state["_item_result"] = value
        if _is_processor(self):
            return
        parent = state.get("parent")
        if parent is not None:
            table = _state(parent).get("_item_child_results")
            if isinstance(table, dict):
                table[state["_item_serial"]] = value

    def __enter__(self):
        state = self.__dict__
        parent = state.get("parent")
        parent_state = _state(parent)
        parent_open = parent_state.get("_item_context_open")
        processor = _is_processor(self)
        parent_reporter = None
        if parent_open:
            parent_reporter = parent_state.get("_item_reporter")
            if not processor:
                text = str(self.uid)
                seen = parent_state["_item_child_uids"]
                if text in seen:
                    raise DuplicateIDError("Duplicate uid '%s' under %s" % (text, parent))
                seen.add(text)

        reporter = None
        if parent_reporter is not None:
            method = "processor" if processor else "child"
            # Looked up on the class: a section reporter forwards unknown
            # names to its parent, and a step reporter must not borrow
            # `processor`.
            if getattr(type(parent_reporter), method, None) is not None:
                reporter = getattr(parent_reporter, method)(self)
            if reporter is not None:
                if processor:
                    reporter.start(self.index, processor_type=getattr(self, "processor_type", None))
                else:
                    reporter.start()

        _open_context(state, reporter)
        if parent_open and not processor:
            # An item that runs counts in its parent's roll-up even when
            # nobody assigns it a result, as a passing section: None reads
            # as Passed. This replaces what an earlier run of it left.
            parent_state["_item_child_results"][state["_item_serial"]] = None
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
            _close_context(state)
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
    parameter_dict, parameter_map, _ = _parameters()
    local = parameter_dict({} if given is None else given)
    if parent is None:
        return parameter_map(local)
    outer = getattr(parent, "parameters", None)
    if isinstance(outer, parameter_map):
        return parameter_map(local, *outer.maps)
    if isinstance(outer, parameter_dict):
        return parameter_map(local, outer)
    if isinstance(outer, collections.abc.Mapping):
        return parameter_map(local, parameter_dict(outer))
    return parameter_map(local)


_KEYWORD_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
_POSITIONAL_KINDS = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)

# Function attributes through which inspect.signature gives something other
# than what the code object says.
_SIGNATURE_HOOKS = frozenset(("__wrapped__", "__signature__", "__text_signature__", "_partialmethod"))


def _signature_names(function, taken):
    """The names that `function` can take by keyword once `taken` positional
    arguments are given, in signature order; () when it has no signature."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return ()
    names = []
    for parameter in signature.parameters.values():
        if taken and parameter.kind in _POSITIONAL_KINDS:
            taken -= 1
            continue
        if parameter.kind is inspect.Parameter.VAR_POSITIONAL:
            taken = 0
        if parameter.kind in _KEYWORD_KINDS:
            names.append(parameter.name)
    return tuple(names)


def _code_names(code, bound, taken):
    """What _signature_names gives for a plain function of this code.

    co_varnames holds the positional parameters, then the keyword-only
    ones (then *args, **kwargs and the other locals), so the names are one
    slice of it: from the first positional parameter that is neither taken
    nor positional-only up to the last keyword-only one.
    """
    count = code.co_argcount
    if bound:
        if count:
            # The binding takes the first positional parameter, as a parg.
            taken += 1
        elif not code.co_flags & inspect.CO_VARARGS:
            # inspect.signature refuses such a method: nothing is passed.
            return ()
    first = code.co_posonlyargcount
    if taken > first:
        first = taken
    if first > count:
        first = count
    return code.co_varnames[first:count + code.co_kwonlyargcount]


def _keyword_names(function, taken):
    if type(function) is types.MethodType:
        plain, bound = function.__func__, True
    else:
        plain, bound = function, False
    if type(plain) is types.FunctionType and _SIGNATURE_HOOKS.isdisjoint(plain.__dict__):
        # Section functions, the common case: each of them is usually
        # called once per run, so the names are read off the code object at
        # every call rather than remembered, which would cost as much.
        return _code_names(plain.__code__, bound, taken)
    # Classes, partials, wrappers (which share one code object among all
    # the functions they wrap), proxies and C++ callables: only
    # inspect.signature knows.
    return _signature_names(function, taken)


_chain_getitem = collections.ChainMap.__getitem__
_chain_contains = collections.ChainMap.__contains__


def _scopes(mapping):
    """The mappings to search in turn for a name of `mapping`: the members of
    a ChainMap that looks up as ChainMap does, else `mapping` itself.

    Asking each member spares ChainMap's KeyError per member that lacks a
    name, which is most of them: the section's own scope is searched first.
    """
    kind = type(mapping)
    if (getattr(kind, "__getitem__", None) is _chain_getitem
            and getattr(kind, "__contains__", None) is _chain_contains):
        return mapping.maps
    return (mapping,)


def _call_with_parameters(item, function, parameters, pargs):
    names = _keyword_names(function, len(pargs))
    if not names:
        return function(*pargs)
    parameter_class = _parameters()[2]
    internal = getattr(parameters, "internal", None)
    # internal first, so script parameters cannot shadow the back
    # references `section`, `steps` and `processor`.
    scopes = (*_scopes(internal), *_scopes(parameters)) if internal is not None else _scopes(parameters)
    found = {}
    for name in names:
        for scope in scopes:
            if name in scope:
                value = scope[name]
                break
        else:
            continue
        if isinstance(value, parameter_class):
            value = value(section=item)
        found[name] = value
    return function(*pargs, **found)


class TestableMeta(type(TestItem)):
    """Metaclass of containers and context processors: gives classes and their
    functions a `source`, by which sections and testcases are ordered."""

    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)
        # A class statement calls the metaclass with no Python frame in
        # between, so the caller's frame is the one running the statement.
        cls.source = _class_source(cls, namespace, sys._getframe(1))
        for value in namespace.values():
            # Classes built from C++ hold builtins here; those are skipped.
            if type(value) is types.FunctionType:
                attributes = value.__dict__
                if "source" in attributes:
                    continue
                if "__wrapped__" not in attributes:
                    # What Source(value, cls) finds for a plain function.
                    code = value.__code__
                    filename = code.co_filename
                    source = _new_source(Source)
                    source.objcls = cls
                    source.name = filename if filename in _known_files else _source_file(value, filename)
                    source.location = code.co_firstlineno
                    value.source = source
                    continue
            if isinstance(value, types.FunctionType) and not hasattr(value, "source"):
                value.source = Source(value, cls)


def _class_source(cls, namespace, frame):
    """Source(cls, cls), taking the line of a class statement from the code
    that runs it instead of from the file."""
    found = _statement_line(namespace, frame)
    if found is None:
        return Source(cls, cls)
    filename, line = found
    # inspect.getfile of a class names its module's file; the look-up
    # below is what _source_file makes of it once the file is known.
    module = cls.__module__
    module = sys.modules.get(module) if type(module) is str else None
    if filename not in _known_files or getattr(module, "__file__", None) != filename:
        try:
            name = _source_file(cls, inspect.getfile(cls))
        except Exception:
            return Source(cls, cls)
        if name != filename:
            return Source(cls, cls)
    source = _new_source(Source)
    source.objcls = cls
    source.name = filename
    source.location = line
    return source


# id(code) -> (weak reference to the code, {qualname: first line, or None
# for a name that more than one class body has}): the class bodies among a
# code object's constants.  An entry goes with its code, which for a
# script's module body is right after the script has loaded.
_class_bodies = {}


def _bodies_of(code):
    key = id(code)
    entry = _class_bodies.get(key)
    if entry is not None and entry[0]() is code:
        return entry[1]
    bodies = {}
    for const in code.co_consts:
        # A class body is the only code that runs without fast locals.
        if type(const) is types.CodeType and not const.co_flags & inspect.CO_OPTIMIZED:
            qualname = const.co_qualname
            bodies[qualname] = None if qualname in bodies else const.co_firstlineno
    try:
        # The callback runs while the code object is being freed, before its
        # id can name another one.
        reference = weakref.ref(code, lambda _, key=key: _class_bodies.pop(key, None))
    except TypeError:
        return bodies
    _class_bodies[key] = (reference, bodies)
    return bodies


def _statement_line(namespace, frame):
    """(file, line) of the class statement that `frame` is running to make
    a class of this namespace, or None when that is not certain.

    The statement's body is a constant of the running code, and its first
    line is the statement's, or its first decorator's: where the file
    places the class too.  A name defined by more than one statement of
    that code is left to the file, which tells them apart.
    """
    qualname = namespace.get("__qualname__") if type(namespace) is dict else None
    if type(qualname) is not str or frame is None:
        return None
    code = frame.f_code
    line = _bodies_of(code).get(qualname)
    if type(line) is not int:
        return None
    return code.co_filename, line


_new_source = object.__new__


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


# Class statements of one version of a source file, found without parsing
# it: parsing the whole file for every class (as inspect.getsourcelines
# does) makes loading a script quadratic in its number of classes, and
# even one parse per file costs more than the rest of loading.
#
# file name -> (the linecache lines indexed, {class name: line or [lines]}).
# The lines are held only to tell a new version of the file, and linecache
# holds the same list anyway. A few files are kept; an older one is simply
# indexed again when it comes back.
_class_indexes = {}
_INDEXED_FILES = 16

# Compiled on first use: most runs never look at a file.
_patterns = None


def _class_keyword():
    return (_patterns or _compile_patterns())[0]


def _header():
    return (_patterns or _compile_patterns())[1]


def _compile_patterns():
    global _patterns
    _patterns = (re.compile(r"class[ \t]+(\w+)"),
                 re.compile(r"(?:(class)|(?:async[ \t]+)?def)[ \t]+(\w+)"))
    return _patterns


_OPENERS = "([{"
_CLOSERS = ")]}"


def _class_statements(lines):
    """{name: line} of every line that starts with `class <name>`; a name
    that occurs more than once maps to the list of its lines, in order.

    Lines inside multi-line strings can match too; `_class_line` sorts
    those out only when a name is ambiguous.
    """
    text = "".join(lines)
    statements = {}
    newlines = 0
    counted = 0
    for match in _class_keyword().finditer(text):
        start = match.start()
        line_start = text.rfind("\n", 0, start) + 1
        if line_start != start and not text[line_start:start].isspace():
            continue
        newlines += text.count("\n", counted, start)
        counted = start
        # Interned: the key is then the class name's own string, not a copy.
        name = sys.intern(match.group(1))
        line = newlines + 1
        known = statements.get(name)
        if known is None:
            statements[name] = line
        elif isinstance(known, list):
            known.append(line)
        else:
            statements[name] = [known, line]
    return statements


def _indent(line):
    return len(line) - len(line.lstrip())


def _guess_qualname(lines, number):
    """The qualname of the class statement on line `number`, from the
    class and def headers that enclose it by indentation."""
    line = lines[number - 1]
    indent = _indent(line)
    parts = [_class_keyword().match(line, indent).group(1)]
    index = number - 2
    while indent and index >= 0:
        line = lines[index]
        index -= 1
        stripped = line.strip()
        if not stripped or stripped[0] == "#" or _indent(line) >= indent:
            continue
        indent = _indent(line)
        header = _header().match(line, indent)
        if header is not None:
            if header.group(1) is None:
                parts.append("<locals>")
            parts.append(header.group(2))
    return ".".join(reversed(parts))


def _own_first_line(cls, filename):
    """The first line of the functions defined in the class's own body, or
    None. A decorated function starts at its first decorator, as the class
    does, so this line lies inside the class statement's block."""
    first = None
    for value in vars(cls).values():
        value = getattr(value, "__func__", value)
        if getattr(value, "__wrapped__", None) is not None:
            value = _attempt(inspect.unwrap, value)
        code = getattr(value, "__code__", None)
        if (isinstance(code, types.CodeType) and code.co_filename == filename
                and code.co_qualname.rpartition(".")[0] == cls.__qualname__):
            if first is None or code.co_firstlineno < first:
                first = code.co_firstlineno
    return first


def _outside_strings(lines, candidates):
    """The candidates that are not inside a triple-quoted string, judged by
    the number of triple quotes before them (a script in a string may hold
    a class statement of the same name)."""
    kept = []
    doubles = singles = done = 0
    for number in candidates:
        chunk = "".join(lines[done:number - 1])
        done = number - 1
        doubles += chunk.count('"""')
        singles += chunk.count("'''")
        if not doubles % 2 and not singles % 2:
            kept.append(number)
    return kept


def _pick_statement(cls, filename, lines, candidates):
    """The class statement of `cls` among several of the same name."""
    qualname = cls.__qualname__
    candidates = [n for n in candidates if _guess_qualname(lines, n) == qualname] or candidates
    if len(candidates) > 1:
        candidates = _outside_strings(lines, candidates) or candidates
    if len(candidates) > 1:
        # A redefinition: the statement whose block holds the class's own
        # functions is the last one before the first of them.
        first = _own_first_line(cls, filename)
        if first is not None:
            before = [n for n in candidates if n < first]
            if before:
                return before[-1]
    return candidates[0]


def _decorated_from(lines, number):
    """The first line of the decorators above the statement on line
    `number`, or `number` itself; the same line that a function's
    co_firstlineno gives."""
    indent = _indent(lines[number - 1])
    first = number
    depth = 0
    index = number - 2
    while index >= 0:
        line = lines[index]
        stripped = line.strip()
        index -= 1
        if depth == 0:
            if not stripped or stripped[0] == "#":
                continue
            if stripped[0] == "@" and _indent(line) == indent:
                first = index + 2
                continue
        # Going up, a decorator that spans lines ends with more closing
        # than opening brackets; its first line balances them again.
        depth += sum(map(stripped.count, _CLOSERS)) - sum(map(stripped.count, _OPENERS))
        if depth <= 0:
            if depth == 0 and stripped[0] == "@" and _indent(line) == indent:
                first = index + 2
                continue
            break
        if _header().match(stripped) is not None and _indent(line) <= indent:
            break
    return first


def _class_line(cls, filename):
    module = sys.modules.get(cls.__module__)
    # The file is looked at once for the classes of one module object, not
    # once per class statement: a module's classes are made while its body
    # runs, from one version of the file.
    checked = _checked_for.get(filename)
    if module is None or checked is None or checked() is not module:
        linecache.checkcache(filename)
        if module is not None:
            _checked_for[filename] = _weak_module(module)
    lines = linecache.getlines(filename, None if module is None else vars(module))
    cached = _class_indexes.get(filename)
    if cached is None or cached[0] is not lines:
        if len(_class_indexes) >= _INDEXED_FILES:
            _class_indexes.pop(next(iter(_class_indexes)))
        cached = _class_indexes[filename] = (lines, _class_statements(lines))
    found = cached[1].get(cls.__qualname__.rpartition(".")[2])
    if found is None:
        return 0
    if isinstance(found, list):
        found = _pick_statement(cls, filename, lines, found)
    return _decorated_from(lines, found)


# file name -> weak reference to the module whose load last checked it.
_checked_for = {}


def _weak_module(module):
    try:
        return weakref.ref(module)
    except TypeError:
        return lambda: None


def release_source_lines(filename):
    """Forget the lines of a file whose classes have been made: they are
    read to place each class statement while the module body runs, and a
    large script's text is not worth keeping for the rest of a run
    (tracebacks read it again when they need it)."""
    _class_indexes.pop(filename, None)
    _checked_for.pop(filename, None)
    linecache.cache.pop(filename, None)


# The file names that inspect.getsourcefile answered with themselves: the
# file exists, and the answer depends on nothing else.  A script makes a
# Source for every class and section function, and function processors one
# for every run of their section; without this each would ask the file
# system.  Any other answer depends on more than the name and is not kept.
_known_files = set()
_KNOWN_FILES = 256


def _source_file(target, key):
    """inspect.getsourcefile(target) or "", where `key` is the file that
    inspect.getfile names for the target (None when it names none)."""
    if key is not None and key in _known_files:
        return key
    name = _attempt(inspect.getsourcefile, target) or ""
    if name and name == key:
        if len(_known_files) >= _KNOWN_FILES:
            _known_files.clear()
        _known_files.add(key)
    return name


def _locate(obj):
    """(file, line) of `obj`."""
    if type(obj) is types.FunctionType and "__wrapped__" not in obj.__dict__:
        # Section functions, the common case: nothing to unwrap.
        code = obj.__code__
        return _source_file(obj, code.co_filename), code.co_firstlineno
    target = _attempt(_innermost, obj)
    if target is None:
        return "", 0
    name = _source_file(target, _attempt(inspect.getfile, target))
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

    # One per class and per section function of every script: slots keep
    # them small.
    __slots__ = ("name", "location", "objcls")

    def __init__(self, obj, objcls=None):
        self.objcls = objcls
        self.name, self.location = _locate(obj)

    def __eq__(self, other):
        if not isinstance(other, Source):
            return NotImplemented
        return (self.name, self.location) == (other.name, other.location)

    def __lt__(self, other):
        if not isinstance(other, Source):
            return NotImplemented
        return (self.name, self.location) < (other.name, other.location)

    def __hash__(self):
        return hash((self.name, self.location))

    def __repr__(self):
        return "Source(%r, %r)" % (self.name, self.location)


