// korvel.trelvo.parameters: parameter scopes and parametrized parameters.
//
// Every test item carries a ParameterMap: its own ParameterDict first, then
// the scopes of its parent, nearest first.  Beside the visible values each
// scope keeps an `internal` mapping of back references (section, steps,
// processor) that user code asks for by name.

#include "support.h"

namespace korvel::parameters {
namespace {

// Turns marked callables into values computed on demand and keeps parameters in layered scopes.
// Marking puts a Parameter on the target itself; discovery then files it in a dict under the
// attribute's name, and a ParameterDict made from that dict stores into it. A ParameterMap chains
// such scopes and, in step with them, their internal mappings. The functions and methods read
// their module's names through `g` when they are called, while the classes need their bases at
// build time, so the imports come first.
Name n_target{"target"}, n_functools{"functools"}, n_partial{"partial"}, n_parametrize{"parametrize"},
    n_Parameter{"Parameter"}, n_dunder_parameter{"__parameter__"}, n_obj{"obj"}, n_parametrized{"parametrized"},
    n_weakref{"weakref"}, n_proxy{"proxy"}, n_kwargs_attr{"kwargs"}, n_utils{"utils"}, n_hasarg{"hasarg"},
    n_ParameterDict{"ParameterDict"}, n_ChainMap{"ChainMap"}, n_MutableMapping{"MutableMapping"},
    n_new_child{"new_child"}, n_m{"m"}, n_UserDict{"UserDict"}, n_exceptions{"exceptions"},
    n_ScriptTypeError{"ScriptTypeError"}, n_dunder_file{"__file__"};

// ---------------------------------------------------------------------------
// parametrize, parametrized, discover_parameters

py::object make_parametrize(py::module_ m, const Globals &g) {
    return make_function(
        "parametrize", {{"target", py::none()}, "**kwargs"},
        [g](Args &a) -> py::object {
            py::handle target = a[n_target];
            // Without a target the result is a partial of parametrize itself that carries the
            // keywords. With `@parametrize(retries=3)` the first call returns
            // `partial(parametrize, retries=3)`; Python then calls that with the function, and
            // this body runs again with a target and `retries=3`.
            if (target.is_none()) return call_args(get(g[n_functools], n_partial), py::make_tuple(g[n_parametrize]), a.kw());
            // The Parameter is made before anything is written, so a target that is not callable
            // raises TypeError and stays unmarked. The target owns its Parameter while the
            // Parameter holds the target only weakly, which keeps the two from forming a reference
            // cycle.
            py::object parameter = call_args(g[n_Parameter], py::make_tuple(target), a.kw());
            set(target, n_dunder_parameter, parameter);
            // Handing back the target, not the Parameter, leaves the decorated name bound to the
            // plain callable, which script code can still call directly.
            return borrow(target.ptr());
        },
        m.attr("__name__").cast<std::string>(), "",
        "Mark a callable as a parametrized parameter\n"
        "\n"
        "A marked function or class found in the script module becomes a\n"
        "parameter whose value is computed anew for every section that asks\n"
        "for it. A callable that accepts `section` receives the asking item.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    target (callable): the callable to mark\n"
        "    **kwargs: fixed keyword arguments for every evaluation\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the target itself, or a decorator when used with keywords\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    @parametrize(retries=3)\n"
        "    def device(section, retries):\n"
        "        return connect(section.uid, retries)\n");
}

py::object make_parametrized(py::module_ m, const Globals &g) {
    return make_function(
        "parametrized", {"obj"},
        [g](Args &a) -> py::object {
            // The type of the marker counts, not its mere presence: an object that answers to any
            // attribute name, such as a mock, has some `__parameter__` but is not taken for a
            // marked one.
            py::object marker = lookup(a[n_obj], n_dunder_parameter);
            return py::bool_(marker && is_instance(marker, g[n_Parameter]));
        },
        m.attr("__name__").cast<std::string>(), "",
        "Tell whether an object is marked by parametrize\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    True when the object's __parameter__ is a Parameter\n");
}

// A script's `parameters` written as a list of names or values, or as a
// text, would be left out without a word, and every section asking for a
// parameter would fail alone.
void refuse_unmapped(const Globals &g, py::handle obj, py::handle own) {
    // Only these common mistakes are refused. Another value that is no dict, such as a number,
    // passes here and the caller starts from a new dict instead.
    PyObject *v = own.ptr();
    if (!PyList_Check(v) && !PyTuple_Check(v) && !PyAnySet_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v))
        return;
    py::str text = join("parameters must be a dict that maps each parameter's name to its value, not a ",
                        get(type_of(own), n::dunder_name), ": write parameters = {\"name\": value, ...}");
    // The file is an extra: a module normally has `__file__`, while an object without a text there
    // still gets the message, just without the location.
    py::object file = lookup_lenient(obj, n_dunder_file);
    if (file && PyUnicode_Check(file.ptr())) text = join(text, " (File \"", file, "\")");
    raise(get(g[n_exceptions], n_ScriptTypeError), text);
}

py::object make_discover_parameters(py::module_ m, const Globals &g) {
    return make_function(
        "discover_parameters", {"obj"},
        [g](Args &a) -> py::object {
            py::handle obj = a[n_obj];
            py::object own = lookup_lenient(obj, n::parameters);
            if (own) refuse_unmapped(g, obj, own);
            // An existing dict is kept, so what is discovered below appears in the object's own
            // `parameters` too. A new dict is only returned, never stored on the object. Running
            // discovery again on the same object writes the same keys again and adds no
            // duplicates.
            py::object result = own && PyDict_Check(own.ptr()) ? own : steal(PyDict_New());
            py::object parametrized = g[n_parametrized];
            // The names are listed once up front, so an attribute whose reading changes the object
            // does not disturb the loop. Names that a module imported are among them, so a marked
            // callable imported from elsewhere is collected as well.
            py::object names = steal(PyObject_Dir(obj.ptr()));
            for (py::handle name : names) {
                py::object value = steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
                if (truthy(call(parametrized, value))) {
                    // The key is the attribute's name, not the callable's `__name__`. After `link
                    // = parametrize(make_link)` both names refer to one marked function, so `link`
                    // and `make_link` each map to the same Parameter. A marked attribute replaces
                    // a `parameters` entry of the same name. The generic item call respects a dict
                    // subclass with its own `__setitem__`.
                    if (PyObject_SetItem(result.ptr(), name.ptr(), get(value, n_dunder_parameter).ptr()) < 0)
                        throw py::error_already_set();
                }
            }
            return result;
        },
        m.attr("__name__").cast<std::string>(), "",
        "Collect the parameters of an object, normally the script module\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    obj: the object whose `parameters` dict and parametrized\n"
        "         attributes are collected\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    dict: the object's own `parameters` dict (changed in place) or a\n"
        "          new dict, holding the Parameter of every marked attribute\n"
        "\n"
        "Raises\n"
        "------\n"
        "    ScriptTypeError: the object's `parameters` is a list, tuple, set\n"
        "                     or text rather than a dict\n");
}

// ---------------------------------------------------------------------------
// Parameter

// The callable's `__name__` for the log line.  A callable instance has none,
// and a callable that released itself while it ran leaves a dead proxy; the
// caught error must still be logged and re-raised, not replaced by the
// AttributeError or ReferenceError of this look-up, so fall back to the
// class name, then to the proxy's text form.
py::object callable_name(py::handle proxy) {
    if (py::object name = lookup_lenient(proxy, n::dunder_name)) return name;
    // A weak proxy forwards `__class__` to the object behind it, so an instance of a class Dial is
    // logged as `Dial` and not as a proxy type.
    if (py::object cls = lookup_lenient(proxy, n::dunder_class))
        if (py::object name = lookup_lenient(cls, n::dunder_name)) return name;
    // The proxy's repr is its own and works after the object has gone, whereas its str is
    // forwarded to the object and would raise ReferenceError.
    return steal(PyObject_Repr(proxy.ptr()));
}

// Something else has to keep the callable alive, normally the script module that defines it. A
// Parameter built directly from a temporary lambda soon holds a dead proxy, and evaluating it then
// raises ReferenceError.
void build_parameter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "Parameter", py::make_tuple(builtin("object")));
    b.doc("A parameter computed when a section asks for it\n"
          "\n"
          "Holds the marked callable weakly and calls it anew at every\n"
          "evaluation; nothing is cached.\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    function (callable): the callable that computes the value\n"
          "    **kwargs: keyword arguments passed at every evaluation\n");

    b.method(
        "__init__", {"self", "function", "**kwargs"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], function = a[n::function];
            // Checked here so that a wrong target fails where it is marked, not later when some
            // section asks for the value.
            if (!PyCallable_Check(function.ptr()))
                raise(PyExc_TypeError, format1("variable parameters must be callable. Got: '%s'", str(function)));
            set(self, n::function, call(get(g[n_weakref], n_proxy), function));
            set(self, n_kwargs_attr, a.kw());
            return py::none();
        },
        "Hold a callable weakly with the keywords for its evaluations\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    function (callable): held through a weak proxy\n"
        "    **kwargs: passed at every evaluation\n");

    b.method(
        "__call__", {"self", "*", "section"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], section = a[n::section];
            py::object function = get(self, n::function);
            py::object kwargs = get(self, n_kwargs_attr);
            py::object partial = get(g[n_functools], n_partial);
            py::object bound;
            // `section` is passed only to a callable that takes it, so `def device(section,
            // retries)` marked with `retries=3` runs as `device(section=item, retries=3)`, while
            // `def port(retries)` gets `retries=3` alone.
            if (truthy(call(get(g[n_utils], n_hasarg), function, py::str("section")))) {
                // A new dict is filled for each evaluation, so the stored keywords never pick up a
                // section. If they already hold a `section`, the merge raises TypeError for the
                // repeated keyword.
                py::dict kw;
                kw["section"] = section;
                merge_keywords(kw, kwargs, partial);
                bound = call_args(partial, py::make_tuple(function), kw);
            } else {
                bound = call_args(partial, py::make_tuple(function), kwargs);
            }
            // Only the call itself is guarded. An error while the arguments are being bound goes
            // straight to the asker without a log entry.
            try {
                return call(bound);
            } catch (py::error_already_set &e) {
                // KeyboardInterrupt, SystemExit and other exceptions outside Exception are no
                // evaluation failures, so they pass through unlogged.
                if (!e.matches(PyExc_Exception)) throw;
                Caught caught(e);
                // The name is looked up before the handling scope opens. The logger's `exception`
                // method takes its traceback from the exception being handled, which a C++ catch
                // does not set up, so `handling` must be alive during that call. The bare throw
                // then gives the asker the original error.
                py::object name = callable_name(function);
                Handling handling(caught);
                call_method(g[n::logger], n::exception, py::str("Caught error while evaluating parameter '%s'"), name);
                throw;
            }
        },
        "Evaluate the parameter for the asking item\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the item that asks for the parameter (keyword only)\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the callable returns\n");

    // What a report client is sent for a script parameter that is computed
    // per section: the same text in every run, never an address.
    b.method(
        "__repr__", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Each look-up here is lenient, so a Parameter whose constructor never ran, or whose
            // callable has gone, still gets a text instead of an error.
            py::object function = lookup_lenient(self, n::function);
            // A callable let go of leaves a dead proxy, which tells nothing.
            py::object name = py::str("<a callable that is gone>");
            py::object qualname = function ? lookup_lenient(function, n::dunder_qualname) : py::object();
            // A `__qualname__` that is missing or no text falls back to `__name__`, which gets the
            // same test below before it is used.
            if (!qualname || !PyUnicode_Check(qualname.ptr()))
                qualname = function ? lookup_lenient(function, n::dunder_name) : py::object();
            if (qualname && PyUnicode_Check(qualname.ptr())) {
                name = qualname;
                py::object module = lookup_lenient(function, n::dunder_module);
                // A function `device` in a module `script`, marked with `retries=3`, reads
                // `parametrize(script.device, retries=3)`.
                if (module && PyUnicode_Check(module.ptr())) name = join(module, ".", name);
            } else if (py::object cls = function ? lookup_lenient(function, n::dunder_class) : py::object()) {
                // An instance has no name of its own, so its class stands in: a marked
                // `functools.partial` reads `functools.partial object`.
                py::object module = lookup_lenient(cls, n::dunder_module), kind = lookup_lenient(cls, n::dunder_qualname);
                if (module && kind && PyUnicode_Check(module.ptr()) && PyUnicode_Check(kind.ptr()))
                    name = join(module, ".", kind, " object");
            }
            py::str text = join("parametrize(", name);
            py::object kwargs = lookup_lenient(self, n_kwargs_attr);
            if (kwargs && PyDict_Check(kwargs.ptr())) {
                // A copy: a value's repr may change the keywords.
                py::object items = steal(PyDict_Items(kwargs.ptr()));
                for (py::handle pair : items)
                    text = join(text, ", ", safe_text(PyTuple_GET_ITEM(pair.ptr(), 0)), "=",
                                safe_repr(PyTuple_GET_ITEM(pair.ptr(), 1)));
            }
            return join(text, ")");
        },
        "The parameter as it was made: parametrize(module.function, keyword=value, ...)");
    b.build();
}

// ---------------------------------------------------------------------------
// ParameterDict

bool empty_update(Args &a) {
    // An update with one empty plain dict and nothing else changes nothing;
    // containers and sections make one for every call.
    py::tuple args = a.rest();
    // Only an exact dict takes the shortcut, as a subclass may act differently when read. A
    // ParameterDict is no dict at all, so one without visible values still goes through the full
    // update and its internal entries are not lost. The size test must come before the item is
    // read.
    return !a.has_kw() && PyTuple_GET_SIZE(args.ptr()) == 1 && PyDict_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)) &&
           PyDict_GET_SIZE(PyTuple_GET_ITEM(args.ptr(), 0)) == 0;
}

// The mapping update of the base class, then the internal entries of a
// ParameterDict argument (a ParameterMap brings only its visible values).
Body update_with_internal(const ClassRef &cls, const Globals &g) {
    // Both scope classes share this body; `cls` tells `super` where to start, so each reaches the
    // update of its own base.
    return [cls, g](Args &a) -> py::object {
        if (empty_update(a)) return py::none();
        py::handle self = a[n::self];
        py::tuple args = a.rest();
        // The inherited update stores item by item through `__setitem__`, so a ParameterDict
        // writes to its storage and a ParameterMap to its first scope.
        py::object base_update = get(super_of(cls, self), n::update);
        if (a.has_kw())
            call_args(base_update, args, a.kw());
        else
            call_args(base_update, args);
        // This runs after the visible values, so an update that raises leaves the internal entries
        // alone. For a ParameterMap, `internal` is itself a chain, and the entries land in its
        // first mapping.
        if (PyTuple_GET_SIZE(args.ptr()) >= 1 && is_instance(PyTuple_GET_ITEM(args.ptr(), 0), g[n_ParameterDict]))
            call_method(get(self, n::internal), n::update, get(PyTuple_GET_ITEM(args.ptr(), 0), n::internal));
        return py::none();
    };
}

void build_parameter_dict(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ParameterDict", py::make_tuple(g[n_UserDict]));
    const ClassRef &cls = b.ref();
    b.doc("One scope of parameters\n"
          "\n"
          "A mutable mapping of parameter values with a separate mapping\n"
          "`internal` of back references offered to user code by name. Built\n"
          "from a single mutable mapping, it stores into that very mapping.\n"
          "\n"
          "Examples\n"
          "--------\n"
          "    values = {'a': 1}\n"
          "    scope = ParameterDict(values)\n"
          "    scope['b'] = 2            # values now holds 'b' too\n");

    // `self` is positional-only, as in UserDict: `self` is a valid key too.
    b.method(
        "__init__", {"self", "/", "*args", "**kwargs"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::tuple args = a.rest();
            py::object data;
            // The exact dict test spares the slower abstract class check in the common case; dict
            // subclasses and other mutable mappings pass through the second test.
            if (!a.has_kw() && PyTuple_GET_SIZE(args.ptr()) == 1 &&
                (PyDict_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)) ||
                 is_instance(PyTuple_GET_ITEM(args.ptr(), 0), g[n_MutableMapping]))) {
                // The base constructor is not called, since UserDict's would copy the values into
                // a new dict. Sharing the mapping lets writes to the scope reach the caller's own
                // dict. A ParameterDict given here becomes storage too, but its internal entries
                // are not taken over.
                data = borrow(PyTuple_GET_ITEM(args.ptr(), 0));
            } else {
                // Any other form builds a separate dict: `ParameterDict(values, b=2)` holds `b`
                // while `values` stays as it was, and no arguments give an empty scope.
                py::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
                data = a.has_kw() ? call_args(dict_type, args, a.kw()) : call_args(dict_type, args);
            }
            set(self, n::data, data);
            set(self, n::internal, steal(PyDict_New()));
            return py::none();
        },
        "Build a scope\n"
        "\n"
        "A single mutable mapping becomes the scope's storage itself; any\n"
        "other arguments build a new dict as `dict` does. `internal` starts\n"
        "empty.\n");

    b.method("update", {"self", "/", "*args", "**kwargs"}, update_with_internal(cls, g),
             "Update the values; a ParameterDict argument also brings its internal\n"
             "parameters.\n");

    b.method(
        "copy", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // The class is called without arguments, so a subclass must allow that for `copy` to
            // work.
            py::object copy = call(get(self, n::dunder_class));
            // Since `self` is a ParameterDict, the update brings the internal entries along with
            // the values. The copy is shallow: both scopes refer to the same value objects.
            call_method(copy, n::update, self);
            return copy;
        },
        "A new scope of the same class with copies of the values and of the\n"
        "internal parameters.\n");
    b.build();
}

// ---------------------------------------------------------------------------
// ParameterMap

void build_parameter_map(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ParameterMap", py::make_tuple(g[n_ChainMap]));
    const ClassRef &cls = b.ref();
    b.doc("A chain of parameter scopes, nearest first\n"
          "\n"
          "Look-ups go through the scopes in order; writes land in the first\n"
          "scope, `local`. `internal` chains the scopes' internal mappings the\n"
          "same way.\n");

    b.method(
        "__init__", {"self", "*maps"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            // A list, because assigning `local` later replaces its first member in place.
            py::object maps = steal(PySequence_List(a.rest().ptr()));
            // The chain must never be empty: `local` and every write need a first scope.
            if (PyList_GET_SIZE(maps.ptr()) == 0) {
                py::object fresh = call(g[n_ParameterDict]);
                if (PyList_Append(maps.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
            }
            set(self, n::maps, maps);
            Py_ssize_t count = PyList_GET_SIZE(maps.ptr());
            py::object internals = steal(PyTuple_New(count));
            // Each scope must have an `internal`, so a plain dict given as a scope raises
            // AttributeError here. The tuple takes over the reference it is given, hence the
            // release.
            for (Py_ssize_t i = 0; i < count; ++i)
                PyTuple_SET_ITEM(internals.ptr(), i, get(PyList_GET_ITEM(maps.ptr(), i), n::internal).release().ptr());
            set(self, n::internal, call_args(g[n_ChainMap], internals));
            return py::none();
        },
        "Chain scopes, nearest first\n"
        "\n"
        "With no scope given, the map holds one new empty ParameterDict.\n"
        "`internal` chains the scopes' internal mappings in the same order.\n");

    b.property(
        "local", [](Args &a) -> py::object { return steal(PySequence_GetItem(get(a[n::self], n::maps).ptr(), 0)); },
        [g](Args &a) -> py::object {
            // A plain dict is wrapped, not copied: after `scopes.local = values`, a write of
            // `scopes['b'] = 2` puts `b` into `values` as well.
            py::object value = borrow(a[n::value].ptr());
            py::object parameter_dict = g[n_ParameterDict];
            if (!is_instance(value, parameter_dict)) value = call(parameter_dict, value);
            // The internal chain is left alone on purpose: it keeps the
            // internal mapping of the member being replaced.
            if (PySequence_SetItem(get(a[n::self], n::maps).ptr(), 0, value.ptr()) < 0) throw py::error_already_set();
            return py::none();
        },
        "The nearest scope, the item's own values");

    b.method("update", {"self", "/", "*args", "**kwargs"}, update_with_internal(cls, g),
             "Update the local scope; a ParameterDict argument also brings its\n"
             "internal parameters.\n");

    b.method(
        "new_child", {"self", {"m", py::none()}},
        [cls, g](Args &a) -> py::object {
            py::object child = borrow(a[n_m].ptr());
            // ChainMap would put a plain dict in front when given None, and that has no `internal`
            // for the constructor to chain. A scope passed as `m` is used as it is and needs one
            // too.
            if (child.is_none()) child = call(g[n_ParameterDict]);
            // The base builds the child through the class's own constructor, which chains the
            // internal mappings anew. The older scopes are shared, so later changes to a parent's
            // values show through the child.
            return call_method(super_of(cls, a[n::self]), n_new_child, child);
        },
        "A new map with a new scope in front of the same members.\n");
    b.build();
}

}  // namespace
}  // namespace korvel::parameters

PYBIND11_MODULE(parameters, m) {
    using namespace korvel;
    using namespace korvel::parameters;
    Globals g(m);

    // These come before the class builders, which read UserDict and ChainMap at once as their
    // bases.
    m.attr("logging") = import("logging");
    m.attr("weakref") = import("weakref");
    m.attr("functools") = import("functools");
    m.attr("ChainMap") = import_from("collections", "ChainMap");
    m.attr("UserDict") = import_from("collections", "UserDict");
    m.attr("MutableMapping") = import_from("collections.abc", "MutableMapping");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("exceptions") = import("korvel.trelvo.exceptions");
    bind_logger(m);
    mark_infra(m);

    // The functions can be made before the classes they use, because they look up Parameter only
    // when they are called.
    m.attr("parametrize") = make_parametrize(m, g);
    m.attr("parametrized") = make_parametrized(m, g);
    m.attr("discover_parameters") = make_discover_parameters(m, g);
    build_parameter(m, g);
    build_parameter_dict(m, g);
    build_parameter_map(m, g);
}
