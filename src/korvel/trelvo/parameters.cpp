// korvel.trelvo.parameters: parameter scopes and parametrized parameters.
//
// Every test item carries a ParameterMap: its own ParameterDict first, then
// the scopes of its parent, nearest first.  Beside the visible values each
// scope keeps an `internal` mapping of back references (section, steps,
// processor) that user code asks for by name.

#include "support.h"

namespace korvel::parameters {
namespace {

// ---------------------------------------------------------------------------
// parametrize, parametrized, discover_parameters

py::object make_parametrize(py::module_ m, const Globals &g) {
    return make_function(
        "parametrize", {{"target", py::none()}, "**kwargs"},
        [g](Args &a) -> py::object {
            py::handle target = a[0];
            if (target.is_none())
                return g["functools"].attr("partial")(g["parametrize"], **a.kw());
            py::object parameter = g["Parameter"](target, **a.kw());
            target.attr("__parameter__") = parameter;
            return py::reinterpret_borrow<py::object>(target);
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
            py::object marker = getattr_or(a[0], "__parameter__", py::none());
            return py::bool_(py::isinstance(marker, g["Parameter"]));
        },
        m.attr("__name__").cast<std::string>(), "",
        "Tell whether an object is marked by parametrize\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    True when the object's __parameter__ is a Parameter\n");
}

py::object make_discover_parameters(py::module_ m, const Globals &g) {
    return make_function(
        "discover_parameters", {"obj"},
        [g](Args &a) -> py::object {
            py::handle obj = a[0];
            py::object result;
            PyObject *own = PyObject_GetAttrString(obj.ptr(), "parameters");
            if (own) {
                py::object params = py::reinterpret_steal<py::object>(own);
                if (PyDict_Check(params.ptr())) result = params;
            } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
            if (!result) result = py::dict();

            py::object parametrized = g["parametrized"];
            for (py::handle name : py::list(import("builtins").attr("dir")(obj))) {
                py::object value = py::getattr(obj, name);
                if (truthy(parametrized(value))) result[name] = value.attr("__parameter__");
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
        "          new dict, holding the Parameter of every marked attribute\n");
}

// ---------------------------------------------------------------------------
// Parameter

// The callable's `__name__` for the log line.  A callable instance has none,
// and a callable that released itself while it ran leaves a dead proxy; the
// caught error must still be logged and re-raised, not replaced by the
// AttributeError or ReferenceError of this look-up, so fall back to the
// class name, then to the proxy's text form.
py::object callable_name(py::handle proxy) {
    if (py::object name = attr_lenient(proxy, "__name__")) return name;
    if (py::object cls = attr_lenient(proxy, "__class__"))
        if (py::object name = attr_lenient(cls, "__name__")) return name;
    return py::repr(proxy);
}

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
            py::handle self = a[0], function = a[1];
            if (!PyCallable_Check(function.ptr())) {
                // The message stays a Python text: str() of the object may hold
                // a lone surrogate, which a std::string round trip cannot carry.
                py::str message = percent("variable parameters must be callable. Got: '%s'", py::str(function));
                raise_object(py::handle(PyExc_TypeError)(message));
            }
            self.attr("function") = g["weakref"].attr("proxy")(function);
            self.attr("kwargs") = a.kw();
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
            py::handle self = a[0], section = a[1];
            py::object function = self.attr("function");
            py::object kwargs = self.attr("kwargs");
            py::object partial = g["functools"].attr("partial");
            py::object bound;
            if (truthy(g["utils"].attr("hasarg")(function, "section"))) {
                py::dict kw;
                kw["section"] = section;
                merge_keywords(kw, kwargs, "functools.partial");
                bound = partial(function, **kw);
            } else {
                bound = partial(function, **kwargs);
            }
            try {
                return bound();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                Caught caught(e);
                py::object name = callable_name(function);
                Handling handling(caught);
                g["logger"].attr("exception")("Caught error while evaluating parameter '%s'", name);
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
    b.build();
}

// ---------------------------------------------------------------------------
// ParameterDict

// The mapping update of the base class, then the internal entries of a
// ParameterDict argument (a ParameterMap brings only its visible values).
Body update_with_internal(const ClassRef &cls, const Globals &g) {
    return [cls, g](Args &a) -> py::object {
        py::handle self = a[0];
        const py::tuple &args = a.rest();
        super_of(cls, self).attr("update")(*args, **a.kw());
        if (args.size() >= 1 && py::isinstance(args[0], g["ParameterDict"]))
            self.attr("internal").attr("update")(args[0].attr("internal"));
        return py::none();
    };
}

void build_parameter_dict(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ParameterDict", py::make_tuple(g["UserDict"]));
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
            py::handle self = a[0];
            const py::tuple &args = a.rest();
            py::object data;
            if (a.kw().empty() && args.size() == 1 && py::isinstance(args[0], g["MutableMapping"])) {
                data = args[0];
            } else {
                data = builtin("dict")(*args, **a.kw());
            }
            self.attr("data") = data;
            self.attr("internal") = py::dict();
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
            py::handle self = a[0];
            py::object copy = self.attr("__class__")();
            copy.attr("update")(self);
            return copy;
        },
        "A new scope of the same class with copies of the values and of the\n"
        "internal parameters.\n");
    b.build();
}

// ---------------------------------------------------------------------------
// ParameterMap

void build_parameter_map(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ParameterMap", py::make_tuple(g["ChainMap"]));
    const ClassRef &cls = b.ref();
    b.doc("A chain of parameter scopes, nearest first\n"
          "\n"
          "Look-ups go through the scopes in order; writes land in the first\n"
          "scope, `local`. `internal` chains the scopes' internal mappings the\n"
          "same way.\n");

    b.method(
        "__init__", {"self", "*maps"},
        [g](Args &a) -> py::object {
            py::handle self = a[0];
            py::list maps(a.rest());
            if (maps.empty()) maps.append(g["ParameterDict"]());
            self.attr("maps") = maps;
            py::list internals;
            for (py::handle member : maps) internals.append(member.attr("internal"));
            self.attr("internal") = g["ChainMap"](*internals);
            return py::none();
        },
        "Chain scopes, nearest first\n"
        "\n"
        "With no scope given, the map holds one new empty ParameterDict.\n"
        "`internal` chains the scopes' internal mappings in the same order.\n");

    b.property(
        "local", [](Args &a) -> py::object { return a[0].attr("maps")[py::int_(0)]; },
        [g](Args &a) -> py::object {
            py::object value = py::reinterpret_borrow<py::object>(a[1]);
            py::object parameter_dict = g["ParameterDict"];
            if (!py::isinstance(value, parameter_dict)) value = parameter_dict(value);
            // The internal chain is left alone on purpose: it keeps the
            // internal mapping of the member being replaced.
            a[0].attr("maps")[py::int_(0)] = value;
            return py::none();
        },
        "The nearest scope, the item's own values");

    b.method("update", {"self", "/", "*args", "**kwargs"}, update_with_internal(cls, g),
             "Update the local scope; a ParameterDict argument also brings its\n"
             "internal parameters.\n");

    b.method(
        "new_child", {"self", {"m", py::none()}},
        [cls, g](Args &a) -> py::object {
            py::object child = py::reinterpret_borrow<py::object>(a[1]);
            if (child.is_none()) child = g["ParameterDict"]();
            return super_of(cls, a[0]).attr("new_child")(child);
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

    m.attr("logging") = import("logging");
    m.attr("weakref") = import("weakref");
    m.attr("functools") = import("functools");
    m.attr("ChainMap") = import_from("collections", "ChainMap");
    m.attr("UserDict") = import_from("collections", "UserDict");
    m.attr("MutableMapping") = import_from("collections.abc", "MutableMapping");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
    mark_infra(m);

    m.attr("parametrize") = make_parametrize(m, g);
    m.attr("parametrized") = make_parametrized(m, g);
    m.attr("discover_parameters") = make_discover_parameters(m, g);
    build_parameter(m, g);
    build_parameter_dict(m, g);
    build_parameter_map(m, g);
}
