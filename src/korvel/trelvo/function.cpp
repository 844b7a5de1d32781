// korvel.trelvo.function: the test item that wraps one section function.

#include "support.h"

namespace korvel::function {
namespace {

const char *const TEST_FUNCTION_DOC =
    "A section of a test script\n"
    "\n"
    "Wraps one test function or method. Calling it runs the function with\n"
    "the parameters that it names, drawn from the section's scope, its\n"
    "container's and the script's, nearest first. The function also finds\n"
    "`section` and `steps`, weak references to the section and its steps.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    function (callable): the function to wrap\n"
    "    uid (str): the section's uid; defaults to the function's `uid`\n"
    "               attribute, else its name\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    section = TestFunction(check_ping, parent=testcase)\n"
    "    section()\n";

Name n_TestItem{"TestItem"}, n_Steps{"Steps"}, n_weakref{"weakref"}, n_proxy{"proxy"}, n_inspect{"inspect"},
    n_getmro{"getmro"}, n_apply_parameters{"apply_parameters"};
KwNames kw_parent{"parent"}, kw_section_steps{"section", "steps"}, kw_uid_description{"uid", "description"};

void build_test_function(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "TestFunction", py::make_tuple(g[n_TestItem]));
    const ClassRef &cls = b.ref();
    b.doc(TEST_FUNCTION_DOC);

    b.method("__init__", {"self", "function", {"uid", py::none()}, "*args", "**kwargs"}, [cls, g](Args &a) -> py::object {
        py::handle self = a[n::self], function = a[n::function];
        py::object own = lookup(function, n::parameters);
        py::dict kwargs = a.kw();
        // The caller's mapping is updated in place: a loop iteration's dict
        // becomes the section's own scope.
        py::object fresh = steal(PyDict_New());
        py::object given = borrow(PyDict_SetDefault(kwargs.ptr(), n::parameters.get(), fresh.ptr()));
        if (!given) throw py::error_already_set();
        // A plain dict updated with nothing stays as it was; only a function
        // with parameters of its own, or a mapping of the caller's own kind,
        // needs the update.
        if (own || !PyDict_CheckExact(given.ptr()))
            call_method(given, n::update, own ? own : fresh);

        py::object uid = borrow(a[n::uid].ptr());
        if (!truthy(uid)) {
            py::object name = get(function, n::dunder_name);
            uid = lookup_or(function, n::uid, name);
        }
        py::object doc = get(function, n::dunder_doc);
        py::object description = lookup_or(function, n::description, doc);

        py::dict keywords;
        keywords["uid"] = uid;
        keywords["description"] = description;
        py::object init = get(super_of(cls, self), n::dunder_init);
        merge_keywords(keywords, kwargs, init);
        call_args(init, a.rest(), keywords);

        set(self, n::function, function);
        py::object steps = call_kw(g[n_Steps], kw_parent, self);
        set(self, n::steps, steps);
        py::object proxy = get(g[n_weakref], n_proxy);
        py::object section_proxy = call(proxy, self);
        py::object steps_proxy = call(proxy, steps);
        call_method_kw(get(get(self, n::parameters), n::internal), n::update, kw_section_steps, section_proxy,
                       steps_proxy);
        return py::none();
    });

    b.property(
        "source", [](Args &a) -> py::object { return get(get(a[n::self], n::function), n::source); }, Body(),
        "The source location of the wrapped function");

    b.property(
        "defining_class",
        [g](Args &a) -> py::object {
            py::object function = get(a[n::self], n::function);
            py::object owner = lookup_lenient(function, n::dunder_self);
            if (!owner) return py::none();
            // A method bound to an instance is defined by a class of the
            // instance's type.
            if (!PyType_Check(owner.ptr())) owner = type_of(owner);
            for (py::handle klass : call_method(g[n_inspect], n_getmro, owner)) {
                py::object name = get(function, n::dunder_name);
                if (contains(get(klass, n::dunder_dict), name)) return borrow(klass.ptr());
            }
            return py::none();
        },
        Body(), "The class that defines the wrapped method, or None");

    b.method("__eq__", {"self", "other"}, [cls](Args &a) -> py::object {
        py::handle self = a[n::self], other = a[n::other];
        if (!type_of(self).is(type_of(other))) return py::bool_(false);
        py::object same = steal(PyObject_RichCompare(get(self, n::function).ptr(), get(other, n::function).ptr(), Py_EQ));
        if (!truthy(same)) return same;
        return call_method(super_of(cls, self), n::dunder_eq, other);
    });

    b.method(
        "__call__", {"self", "**parameters"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object parameters = get(self, n::parameters);
            call_method(parameters, n::update, a.kw());
            return call(call_method(self, n_apply_parameters, get(self, n::function), parameters));
        },
        "Run the section once\n"
        "\n"
        "Keyword arguments are written into the section's own scope first.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the wrapped function returns\n");

    b.method("__hash__", {"self"}, [cls](Args &a) -> py::object {
        return call_method(super_of(cls, a[n::self]), n::dunder_hash);
    });
    b.build();
}

}  // namespace
}  // namespace korvel::function

PYBIND11_MODULE(function, m) {
    using namespace korvel;
    Globals g(m);

    m.attr("inspect") = import("inspect");
    m.attr("weakref") = import("weakref");
    m.attr("TestItem") = import_from("korvel.trelvo.base", "TestItem");
    m.attr("Steps") = import_from("korvel.trelvo.steps", "Steps");
    mark_infra(m);
    function::build_test_function(m, g);
}
