// korvel.trelvo.container: the test container, the main loop of a run.
//
// Calling a container asks its discoverer for one child at a time and hands
// each to the process's executer inside the child's report context.  The
// executer calls a child container the same way, so the run is the
// recursion of containers and the executer.

#include "support.h"

namespace korvel::container {
namespace {

const char *const CONTAINER_DOC =
    "Base class of the test items that hold other test items\n"
    "\n"
    "Not meant to be used directly: scripts subclass CommonSetup, Testcase\n"
    "and CommonCleanup. A container is iterable (its children, from its\n"
    "discoverer, created one at a time) and callable (runs every child\n"
    "through the executer and returns the container's rolled-up result).\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    uid (str): the container's uid; defaults to the class's `uid`\n"
    "               attribute, else the class name\n";

// `with child: execute(child)`, as the statement does it: the exception
// that leaves the body goes to __exit__, whose true answer swallows it.
void run_in_context(py::handle child, py::handle execute) {
    py::object manager = py::type::of(child);
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")(child);
    try {
        execute(child);
    } catch (py::error_already_set &e) {
        Caught caught(e);
        Handling handling(caught);
        if (truthy(exit(child, caught.type, caught.value, caught.traceback))) return;
        throw;
    }
    exit(child, py::none(), py::none(), py::none());
}

void build_test_container(py::module_ m, const Globals &g) {
    py::dict kwds;
    kwds["metaclass"] = g["TestableMeta"];
    ClassBuilder b(m, "TestContainer", py::make_tuple(g["TestItem"]), kwds);
    const ClassRef &cls = b.ref();
    b.doc(CONTAINER_DOC);

    b.method("__init__", {"self", {"uid", py::none()}, "*args", "**kwargs"}, [cls](Args &a) -> py::object {
        py::handle self = a[0];
        py::object uid = py::reinterpret_borrow<py::object>(a[1]);
        if (!truthy(uid)) {
            py::object name = py::type::of(self).attr("__name__");
            uid = getattr_or(self, "uid", name);
        }
        py::object doc = self.attr("__doc__");
        py::object description = getattr_or(self, "description", doc);

        py::dict keywords;
        keywords["uid"] = py::str(uid);
        keywords["description"] = description;
        merge_keywords(keywords, a.kw(), "TestItem.__init__");
        super_of(cls, self).attr("__init__")(*a.rest(), **keywords);
        return py::none();
    });

    b.method("__eq__", {"self", "other"}, [cls](Args &a) -> py::object {
        if (!py::type::of(a[0]).is(py::type::of(a[1]))) return py::bool_(false);
        return super_of(cls, a[0]).attr("__eq__")(a[1]);
    });

    b.method(
        "__call__", {"self", "**parameters"},
        [g](Args &a) -> py::object {
            py::handle self = a[0];
            self.attr("parameters").attr("update")(a.kw());
            py::object children = py::reinterpret_steal<py::object>(PyObject_GetIter(self.ptr()));
            if (!children) throw py::error_already_set();
            while (true) {
                // Drop nothing before asking: only the running child is held,
                // and the discoverer creates the next one after it has run.
                py::object child = py::reinterpret_steal<py::object>(PyIter_Next(children.ptr()));
                if (!child) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                try {
                    run_in_context(child, g["executer"].attr("execute"));
                } catch (py::error_already_set &e) {
                    if (!e.matches(g["DuplicateIDError"])) throw;
                    child.attr("result") = g["Errored"].attr("clone")(py::arg("reason") = "Duplicate Section ID");
                }
            }
            return self.attr("result");
        },
        "Run every child through the executer\n"
        "\n"
        "Keyword arguments are written into the container's own scope first,\n"
        "so its discoverer and every child see them.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the container's result, rolled up from its children's\n");

    b.method(
        "__iter__", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[0];
            py::object fallback = g["runtime"].attr("discoverer").attr("testcase");
            py::object discoverer = getattr_or(self, "discoverer", fallback);
            return py::iter(discoverer(self));
        },
        "An iterator over the children, from the container's discoverer");

    b.method("__hash__", {"self"}, [cls](Args &a) -> py::object {
        return super_of(cls, a[0]).attr("__hash__")();
    });
    b.build();
}

}  // namespace
}  // namespace korvel::container

PYBIND11_MODULE(container, m) {
    using namespace korvel;
    Globals g(m);

    m.attr("Errored") = import_from("korvel.results", "Errored");
    m.attr("DuplicateIDError") = import_from("korvel.reporter.exceptions", "DuplicateIDError");
    m.attr("executer") = import("korvel.trelvo.executer");
    m.attr("runtime") = import("korvel.trelvo.runtime");
    m.attr("TestItem") = import_from("korvel.trelvo.base", "TestItem");
    m.attr("TestableMeta") = import_from("korvel.trelvo.base", "TestableMeta");
    mark_infra(m);
    container::build_test_container(m, g);
}
