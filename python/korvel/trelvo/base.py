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
from korvel import trelvo as _package
from korvel.reporter.exceptions import DuplicateIDError
from korvel.trelvo.utils import signature as _signature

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
    """A uid text that also knows the item's full uid below the test script.

    An item's uid learns its full uid when it is first asked: most uids are
    only ever compared and printed.
    """

    # One per item: slots keep them small.
    __slots__ = ("_full", "_outer")

    def __new__(cls, text, full):
        self = str.__new__(cls, text)
        self._full = full
        return self

    @property
    def full(self):
        try:
            return self._full
        except AttributeError:
            pass
        # Made by an item: `_outer` is its parent's uid, or None.
        outer = getattr(self._outer, "full", None)
        full = str.__str__(self) if outer is None else outer + "/" + self
        self._full = full
        return full

    @full.setter
    def full(self, value):
        self._full = value

    def __reduce__(self):
        return Uid, (str.__str__(self), self.full)


_new_str = str.__new__


def _item_uid(value, parent):
    """The Uid of an item with this parent; its full uid follows the parent's
    uid as it is now (a parent that is no TestItem, such as the test-script
    object, contributes nothing)."""
    uid = _new_str(Uid, str(value))
    uid._outer = getattr(parent, "uid", None) if isinstance(parent, TestItem) else None
    return uid


_object_setattr = object.__setattr__
_object_delattr = object.__delattr__


def _set_uid(item, value):
    if value is not None:
        value = _item_uid(value, getattr(item, "parent", None))
    if item._item_own_setattr:
        _object_setattr(item, "_item_uid", value)
    else:
        item._item_uid = value


def _missing_uid(item):
    return AttributeError("'%s' object has no attribute 'uid'" % type(item).__name__, name="uid", obj=item)


def _no_uid(item, error):
    """The error of reading an item's uid that it does not have: about
    `uid`, not the private field behind it."""
    if error.name != "_item_uid" or error.obj is not item:
        return error
    return _missing_uid(item)


# `_item_uid` of an item that has no uid: read from the class, so that the
# field's absence costs no error of its own (every container reads `uid`
# once before its constructor gives it one).
_NO_UID = object()


def _reclaim_uid(cls):
    """Makes a plain `uid` that hides the item base's own attribute from the
    items of `cls` (assigned to a class after its statement, or found in a
    class that is no item) the default of their uid, as one written in an
    item class's body is: each item's own uid wins over it again.

    A class's own data descriptor for `uid` is left alone: it decides.
    """
    for klass in cls.__mro__:
        found = klass.__dict__.get("uid", _missing)
        if found is _missing:
            continue
        if isinstance(found, _UidAttribute) or hasattr(type(found), "__set__"):
            return
        setattr(klass if issubclass(klass, TestItem) else cls, "uid", _ClassUid(found))
        return


_missing = object()


class _UidAttribute:
    """`uid` of every item, kept in `_item_uid`: what is assigned becomes a
    Uid.

    Before the constructor has run an item has no uid, and a class has
    none at all: containers read `uid` before the base constructor runs,
    and the loop module reads it on a looped class, to find one that a
    script's class sets itself.
    """

    __slots__ = ()

    def __get__(self, item, owner=None):
        if item is None:
            raise AttributeError("type object %r has no attribute 'uid'" % owner.__name__)
        try:
            uid = item._item_uid
        except AttributeError as error:
            raise _no_uid(item, error) from None
        if uid is _NO_UID:
            raise _missing_uid(item)
        return uid

    def __set__(self, item, value):
        _set_uid(item, value)

    def __delete__(self, item):
        try:
            # One that the class makes on first read is made, to go.
            uid = item._item_uid
        except AttributeError as error:
            raise _no_uid(item, error) from None
        if uid is _NO_UID:
            raise _missing_uid(item)
        _object_delattr(item, "_item_uid")


class _ClassUid(_UidAttribute):
    """`uid` of the items of a class that sets its own plain `uid`: that
    value stands until the item has a uid of its own."""

    __slots__ = ("default",)

    def __init__(self, default):
        self.default = default

    def __get__(self, item, owner=None):
        if item is None:
            return self.default
        try:
            uid = item._item_uid
        except AttributeError:
            return self.default
        return self.default if uid is _NO_UID else uid


class _LazyParameters:
    """`parameters` of every item: its scope chain, built when first read and
    then kept in the item itself, where later reads find it directly. A
    class has none."""

    __slots__ = ()

    def __get__(self, item, owner=None):
        if item is None:
            raise AttributeError("type object %r has no attribute 'parameters'" % owner.__name__)
        parameters = _build_parameters(item._item_given, _parent(item))
        item.parameters = parameters
        if item._item_own_setattr:
            _object_setattr(item, "_item_given", None)
        else:
            item._item_given = None
        return parameters


def _is_processor(item):
    # Read on the instance: post_context turns a context processor's kind
    # into an instance attribute.
    kind = getattr(item, "__context_type__", None)
    return isinstance(kind, str) and kind.endswith("Processor")


def _state(obj):
    """The private item state kept in an object's dict; {} when it has none.

    The test-script object keeps its report context and child results there
    under the same `_item_` names that TestItem uses for its attributes.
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
    """Opens the report context kept in `state`, the test-script object's dict."""
    state["_item_reporter"] = reporter
    state["_item_context_open"] = True
    # A re-run rolls up, and checks duplicates among, only its own children.
    state["_item_child_uids"] = set()
    state["_item_child_results"] = {}


def _child_results(parent):
    """The table in which `parent` keeps its children's results, made for
    an item when the first child needs it; None for a parent that keeps
    none."""
    if isinstance(parent, TestItem):
        table = parent._item_child_results
        if table is None:
            table = parent._item_child_results = {}
        return table
    table = _state(parent).get("_item_child_results")
    return table if isinstance(table, dict) else None


def _child_uids(parent):
    """The uids entered under `parent` since its report context opened."""
    if isinstance(parent, TestItem):
        seen = parent._item_child_uids
        if seen is None:
            seen = parent._item_child_uids = set()
        return seen
    return _state(parent)["_item_child_uids"]


# Attributes that the constructor writes on every item; a class that
# makes any of them a data descriptor gets them written into its dict, as
# plain attributes, without the descriptor.
_INITIAL_ATTRIBUTES = ("parent", "description")


def _class_attribute(cls, name, default=None):
    """What `name` is in the class namespaces along the MRO, undescribed."""
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name]
    return default


def _has_data_descriptor(cls, name):
    # Asked for every class a script defines: an attribute that no class
    # of the MRO has (the usual case) is answered without the error that
    # hasattr raises and drops.
    found = _class_attribute(cls, name, _missing)
    return found is not _missing and hasattr(type(found), "__set__")


def _is_lazy_attribute(value):
    """Whether `value` is one of the extension's lazy attributes: an instance
    of the one type that its modules share and publish in this package
    (none before the first of them loads). A class that only bears its
    name is an ordinary value."""
    return type(value) is getattr(_package, "_lazy_attribute", None)


def _makes_parameters_lazily(cls):
    """Whether `parameters` of the class's items is made on first read: by
    this module's descriptor, or by one of the extension's lazy attributes
    (test functions add their back references to the scope they make). A
    class that sets `parameters` itself gets the scope chain at
    construction, in the item's dict, as before."""
    found = _class_attribute(cls, "parameters")
    return type(found) is _LazyParameters or _is_lazy_attribute(found)


def _makes_uid_lazily(cls):
    """Whether the class makes its items' Uid on first read, by a lazy
    attribute `_item_uid` of the extension's: a processor knows its uid's
    text when it is built, but most are never asked for their uid. Such an
    item is given no uid by the constructor (`uid=None`), which then leaves
    `_item_uid` to that attribute."""
    return _is_lazy_attribute(_class_attribute(cls, "_item_uid"))


def _ends_run(exc_type):
    """Whether an exception of this type ends a run: not an ordinary one."""
    return isinstance(exc_type, type) and issubclass(exc_type, BaseException) and not issubclass(exc_type, Exception)


def _parent(item):
    """The parent the item was built with."""
    if item._item_direct:
        return getattr(item, "parent", None)
    return item.__dict__.get("parent")


class TestItem:
    """Base of containers, test functions and processors."""

    __context_type__ = None

    # The private state: attributes whose names begin with "_item_". Until
    # an item writes its own, these say: no uid, no result, no open report
    # context, no child tables (a section has no children, so most items
    # never make them) and no parameters given.
    _item_uid = _NO_UID
    _item_result = None
    _item_reporter = None
    # None until the report context first opens, False once it closed.
    _item_context_open = None
    _item_child_uids = None
    _item_child_results = None
    _item_given = None
    _item_direct = True
    _item_lazy_parameters = True
    _item_lazy_uid = False
    _item_own_setattr = False
    _item_described = False

    uid = _UidAttribute()
    parameters = _LazyParameters()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A class's own plain `uid` is the default that containers read
        # before the base constructor has run.
        own = cls.__dict__.get("uid", _UidAttribute)
        if own is not _UidAttribute and not hasattr(type(own), "__set__"):
            cls.uid = _ClassUid(own)
        # Written only where a class differs from its base: a script makes
        # a class per testcase, and each entry costs memory.
        lazy_uid = _makes_uid_lazily(cls)
        if lazy_uid is not cls._item_lazy_uid:
            cls._item_lazy_uid = lazy_uid
        described = any(_has_data_descriptor(cls, name) for name in _INITIAL_ATTRIBUTES)
        if described is not cls._item_described:
            cls._item_described = described
        own_setattr = cls.__setattr__ is not _object_setattr
        if own_setattr is not cls._item_own_setattr:
            cls._item_own_setattr = own_setattr
        direct = not (described or own_setattr)
        if direct is not cls._item_direct:
            cls._item_direct = direct
        lazy = _makes_parameters_lazily(cls)
        if lazy is not cls._item_lazy_parameters:
            cls._item_lazy_parameters = lazy

    def __init__(self, *args, uid=None, parent=None, parameters=None,
                 description=None, **kwargs):
        # Written in the order parent, uid, description.
        if self._item_direct:
            self._item_serial = next(_serials)
            self.parent = parent
            if uid is not None:
                own = self._item_uid = _item_uid(uid, parent)
                if self.uid is not own:
                    # A plain `uid` that a class got after its statement
                    # (or that a base which is no item has) hides the
                    # item's own: the given uid wins.
                    _reclaim_uid(type(self))
            elif not self._item_lazy_uid:
                self._item_uid = None
            self.description = description
        else:
            _init_state(self, uid, parent, description)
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
        if (parameters is None or type(parameters) is dict) and self._item_lazy_parameters:
            # The scope chain is made on first read; a dict then becomes the
            # item's own scope, the same object.
            if parameters is not None:
                if self._item_own_setattr:
                    _object_setattr(self, "_item_given", parameters)
                else:
                    self._item_given = parameters
        else:
            # Any other mapping is taken, or refused, now.
            self.__dict__["parameters"] = _build_parameters(parameters, parent)

    @property
    def result(self):
        # Never raises: inspect.getmembers reads it during discovery.
        own = self._item_result
        children = self._item_child_results
        if not children:
            return _PASSED if own is None else own
        return _roll_up(own, children)

    @result.setter
    def result(self, value):
        _check_result(value)
        self._item_result = value
        if _is_processor(self):
            return
        parent = _parent(self)
        if parent is not None:
            table = _child_results(parent)
            if table is not None:
                table[self._item_serial] = value

    def __enter__(self):
        parent = _parent(self)
        if isinstance(parent, TestItem):
            parent_open = parent._item_context_open
            parent_reporter = parent._item_reporter
        else:
            parent_state = _state(parent)
            parent_open = parent_state.get("_item_context_open")
            parent_reporter = parent_state.get("_item_reporter")
        processor = _is_processor(self)
        duplicate = None
        if not parent_open:
            parent_reporter = None
        elif not processor:
            text = str(self.uid)
            seen = _child_uids(parent)
            if text in seen:
                duplicate = DuplicateIDError("Duplicate uid '%s' under %s" % (text, parent))
            else:
                seen.add(text)

        reporter = None
        if parent_reporter is not None:
            method = "processor" if processor else "child"
            # Looked up on the class: a section reporter forwards unknown
            # names to its parent, and a step reporter must not borrow
            # `processor`.
            if getattr(type(parent_reporter), method, None) is not None:
                reporter = getattr(parent_reporter, method)(self)

        # Open from before the reporter's start is called: when the start
        # fails, or a ctrl+c lands in it or right after it, __enter__ raises
        # with the context open, and the caller closes it with __exit__,
        # which stops what the start sent (a reporter's stop sends nothing
        # for a start that never went out).
        self._item_reporter = reporter
        self._item_context_open = True
        # A re-run rolls up, and checks duplicates among, only its own
        # children; the tables are made again when a child appears.
        if self._item_child_uids is not None:
            self._item_child_uids = None
        if self._item_child_results is not None:
            self._item_child_results = None
        if parent_open and not processor:
            # An item that runs counts in its parent's roll-up even when
            # nobody assigns it a result, as a passing section: None reads
            # as Passed. This replaces what an earlier run of it left.
            table = _child_results(parent)
            if table is not None:
                table[self._item_serial] = None
        if reporter is not None:
            if processor:
                reporter.start(self.index, processor_type=getattr(self, "processor_type", None))
            else:
                reporter.start()
        if duplicate is not None:
            # Reported all the same, in its place: the caller gives it its
            # result, says why it did not run and closes the context.
            raise duplicate
        return self

    def __exit__(self, exc_type=None, exc_value=None, traceback=None):
        if not self._item_context_open:
            if self._item_context_open is not None or not _ends_run(exc_type) or not self._open_late():
                return False
        reporter = self._item_reporter
        try:
            if reporter is not None:
                if _is_processor(self):
                    reporter.stop()
                else:
                    reporter.stop(exc_type, exc_value, traceback)
        except Exception:
            self._item_context_open = False
            self._item_reporter = None
            raise
        # Closed once the stop has returned: one that a ctrl+c or an exit
        # cut short leaves the context open, and the container calls
        # __exit__ once more.
        self._item_context_open = False
        # Dropping the reporter breaks the item <-> reporter cycle.
        self._item_reporter = None
        # Never swallow: a SystemExit must always pass the container.
        return False

    def _open_late(self):
        """Opens the report context of an item whose opening a ctrl+c or an
        exit cut short before the context was open, for __exit__ to close:
        the engine has given the item its result and result line, and its
        report must hold them too (a standalone run's results tree, its
        summary). The reporter is asked for now, unless the cut opening got
        one, and is stopped without a start, as one whose start never came:
        the reporters then send nothing that never began. False for a
        processor: its run has a result line only once its start went out."""
        if _is_processor(self):
            return False
        parent = _parent(self)
        if isinstance(parent, TestItem):
            parent_open, parent_reporter = parent._item_context_open, parent._item_reporter
        else:
            parent_state = _state(parent)
            parent_open = parent_state.get("_item_context_open")
            parent_reporter = parent_state.get("_item_reporter")
        reporter = self._item_reporter
        if reporter is None and parent_open and parent_reporter is not None:
            if getattr(type(parent_reporter), "child", None) is not None:
                reporter = parent_reporter.child(self)
        self._item_reporter = reporter
        self._item_context_open = True
        return True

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


def _init_state(item, uid, parent, description):
    """What the constructor writes first, for a class whose items do not
    take the plain way: one that makes `parent` or `description` a data
    descriptor gets them in the item's dict, past the descriptor; one with
    its own __setattr__ has it see them as a `class` statement's item would
    write them, uid included, but never the private fields behind them."""
    own_setattr = item._item_own_setattr
    if own_setattr:
        _object_setattr(item, "_item_serial", next(_serials))
    else:
        item._item_serial = next(_serials)
    if item._item_described:
        item.__dict__["parent"] = parent
    else:
        item.parent = parent
    if uid is not None or not item._item_lazy_uid:
        if own_setattr:
            # So that the assignment reaches the uid attribute.
            _reclaim_uid(type(item))
            item.uid = uid
        else:
            own = item._item_uid = None if uid is None else _item_uid(uid, parent)
            if own is not None and item.uid is not own:
                _reclaim_uid(type(item))
    if item._item_described:
        item.__dict__["description"] = description
    else:
        item.description = description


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
# than what the code object says (3.13 reads a partialmethod under its
# dunder name, 3.11 and 3.12 under the private one).
_SIGNATURE_HOOKS = frozenset(("__wrapped__", "__signature__", "__text_signature__", "_partialmethod",
                              "__partialmethod__"))
# Those that stop inspect.signature from following a wrapper's `__wrapped__`
# or replace what it finds there.
_WRAPPER_HOOKS = _SIGNATURE_HOOKS - {"__wrapped__"}


def _signature_names(function, taken):
    """The names that `function` can take by keyword once `taken` positional
    arguments are given, in signature order; () when it has no signature."""
    try:
        found = _signature(function)
    except (TypeError, ValueError):
        return ()
    names = []
    for parameter in found.parameters.values():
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
    if type(plain) is types.FunctionType:
        attributes = plain.__dict__
        if _SIGNATURE_HOOKS.isdisjoint(attributes):
            # Section functions, the common case: each of them is usually
            # called once per run, so the names are read off the code object
            # at every call rather than remembered, which would cost as much.
            return _code_names(plain.__code__, bound, taken)
        wrapped = _plain_wrapped(attributes)
        if wrapped is not None:
            return _code_names(wrapped.__code__, bound, taken)
    # Classes, partials, deeper wrappers, proxies and C++ callables: only
    # inspect.signature knows.
    return _signature_names(function, taken)


def _plain_wrapped(attributes):
    """The function that a wrapper with these attributes stands for when
    inspect.signature reads the wrapper's signature off that function's
    code object alone, else None.

    A wrapper made with functools.wraps (a decorated section, or the
    context manager around a generator context processor's function) names
    what it wraps as `__wrapped__`, which inspect.signature follows unless
    the wrapper gives a `__signature__`; a plain function that is no wrapper
    itself ends the chain.  Deeper chains are left to inspect.signature.
    """
    if not _WRAPPER_HOOKS.isdisjoint(attributes):
        return None
    wrapped = attributes.get("__wrapped__")
    if type(wrapped) is types.FunctionType and _SIGNATURE_HOOKS.isdisjoint(wrapped.__dict__):
        return wrapped
    return None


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
    absent = None
    for name in names:
        for scope in scopes:
            if name in scope:
                value = scope[name]
                break
        else:
            # Its default, if it has one, fills it.
            if absent is None:
                absent = []
            absent.append(name)
            continue
        if isinstance(value, parameter_class):
            value = value(section=item)
        found[name] = value
    if absent is None:
        return function(*pargs, **found)
    try:
        return function(*pargs, **found)
    except TypeError:
        # Told only once the call failed: most absent names have defaults,
        # and a section that uses them pays nothing for the check.
        missing = _without_default(function, absent)
        if not missing:
            raise
        raise TypeError(_missing_parameters(item, function, missing)) from None


def _without_default(function, names):
    """Those of `names` that `function` has no default for."""
    plain = function.__func__ if type(function) is types.MethodType else function
    if type(plain) is types.FunctionType and _SIGNATURE_HOOKS.isdisjoint(plain.__dict__):
        code = plain.__code__
        positional = code.co_varnames[:code.co_argcount]
        defaulted = set(positional[len(positional) - len(plain.__defaults__ or ()):])
        defaulted.update(plain.__kwdefaults__ or ())
        return [name for name in names if name not in defaulted]
    try:
        parameters = _signature(function).parameters
    except (TypeError, ValueError):
        return list(names)
    return [name for name in names
            if name not in parameters or parameters[name].default is inspect.Parameter.empty]


def _missing_parameters(item, function, missing):
    """What a section or processor is told when it asks for parameters that
    nothing gives it, with the place in the script where it asks: the call
    fails inside the engine, so no frame of the script shows it."""
    names = ", ".join(repr(name) for name in missing)
    text = "%s asks for the parameter%s %s, which %s not exist: no parameter of %s name is given to it, " \
           "its containers or the script" % (
               item, "s" if len(missing) > 1 else "", names, "do" if len(missing) > 1 else "does",
               "these" if len(missing) > 1 else "that")
    place = _definition(function)
    return text + (" (%s)" % place if place else "")


def _definition(function):
    """'File "...", line N, in name' for the def line of a Python function, else None."""
    plain = function
    for _ in range(100):
        if isinstance(plain, functools.partial):
            plain = plain.func
        elif isinstance(plain, type):
            plain = plain.__init__
        elif type(plain) is types.MethodType:
            plain = plain.__func__
        else:
            break
    try:
        plain = inspect.unwrap(plain)
    except ValueError:
        pass
    code = getattr(plain, "__code__", None)
    if not isinstance(code, types.CodeType):
        return None
    line = code.co_firstlineno
    # A decorated function starts at its first decorator; its parameters
    # are on the def line.
    lines = linecache.getlines(code.co_filename)
    for number in range(line, min(line + 50, len(lines) + 1)):
        if lines[number - 1].lstrip().startswith(("def ", "async def ")):
            line = number
            break
    return 'File "%s", line %d, in %s' % (code.co_filename, line, code.co_name)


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
# code object's constants, for the few code objects that made classes last
# (a script's module body is freed right after the script has loaded).
#
# The references have no callback: one would run Python code while a code
# object is freed, anywhere in a run, and a ctrl+c that landed in it would
# be reported as unraisable and lost.  An entry is only used while its
# reference still gives its code (an id can name a newer object), and the
# entries of freed code go when the next one is added.
#
# Threads that load scripts at once share it, and take no lock for it: each
# step below is one the GIL does not split (a look-up, a copy to look
# through, a pop that allows for a key another thread took first), so two
# threads never trip over each other and none is left holding anything.
_class_bodies = {}
_CODES = 8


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
        reference = weakref.ref(code)
    except TypeError:
        return bodies
    _class_bodies.pop(key, None)
    for known, (held, _) in _class_bodies.copy().items():
        if held() is None:
            _class_bodies.pop(known, None)
    _class_bodies[key] = (reference, bodies)
    # The oldest go; a thread that adds one meanwhile trims after it too.
    for oldest in list(_class_bodies)[:-_CODES]:
        _class_bodies.pop(oldest, None)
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


