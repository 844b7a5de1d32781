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

void build_test_function(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "TestFunction", py::make_tuple(g["TestItem"]));
    const ClassRef &cls = b.ref();
    b.doc(TEST_FUNCTION_DOC);

    b.method("__init__", {"self", "function", {"uid", py::none()}, "*args", "**kwargs"}, [cls, g](Args &a) -> py::object {
        py::handle self = a[0], function = a[1];
        py::object own = getattr_or(function, "parameters", py::dict());
        py::dict &kwargs = a.kw();
        // The caller's mapping is updated in place: a loop iteration's dict
        // becomes the section's own scope.
        kwargs.attr("setdefault")("parameters", py::dict()).attr("update")(own);

        py::object uid = py::reinterpret_borrow<py::object>(a[2]);
        if (!truthy(uid)) {
            py::object name = function.attr("__name__");
            uid = getattr_or(function, "uid", name);
        }
        py::object doc = function.attr("__doc__");
        py::object description = getattr_or(function, "description", doc);

        py::dict keywords;
        keywords["uid"] = uid;
        keywords["description"] = description;
        merge_keywords(keywords, kwargs, "TestItem.__init__");
        super_of(cls, self).attr("__init__")(*a.rest(), **keywords);

        self.attr("function") = function;
        py::object steps = g["Steps"](py::arg("parent") = self);
        self.attr("steps") = steps;
        py::object proxy = g["weakref"].attr("proxy");
        py::object section_proxy = proxy(self);
        py::object steps_proxy = proxy(steps);
        self.attr("parameters").attr("internal").attr("update")(py::arg("section") = section_proxy,
                                                                py::arg("steps") = steps_proxy);
        return py::none();
    });

    b.property(
        "source", [](Args &a) -> py::object { return a[0].attr("function").attr("source"); }, Body(),
        "The source location of the wrapped function");

    b.property(
        "defining_class",
        [g](Args &a) -> py::object {
            py::object function = a[0].attr("function");
            if (!has_attr_lenient(function, "__self__")) return py::none();
            py::object owner = function.attr("__self__");
            // A method bound to an instance is defined by a class of the
            // instance's type.
            if (!PyType_Check(owner.ptr())) owner = py::type::of(owner);
            for (py::handle klass : g["inspect"].attr("getmro")(owner)) {
                py::object name = function.attr("__name__");
                if (klass.attr("__dict__").contains(name)) return py::reinterpret_borrow<py::object>(klass);
            }
            return py::none();
        },
        Body(), "The class that defines the wrapped method, or None");

    b.method("__eq__", {"self", "other"}, [cls](Args &a) -> py::object {
        py::handle self = a[0], other = a[1];
        if (!py::type::of(self).is(py::type::of(other))) return py::bool_(false);
        PyObject *r = PyObject_RichCompare(self.attr("function").ptr(), other.attr("function").ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        py::object same = py::reinterpret_steal<py::object>(r);
        if (!truthy(same)) return same;
        return super_of(cls, self).attr("__eq__")(other);
    });

    b.method(
        "__call__", {"self", "**parameters"},
        [](Args &a) -> py::object {
            py::handle self = a[0];
            py::object parameters = self.attr("parameters");
            parameters.attr("update")(a.kw());
            return self.attr("apply_parameters")(self.attr("function"), parameters)();
        },
        "Run the section once\n"
        "\n"
        "Keyword arguments are written into the section's own scope first.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the wrapped function returns\n");

    b.method("__hash__", {"self"}, [cls](Args &a) -> py::object {
        return super_of(cls, a[0]).attr("__hash__")();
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
