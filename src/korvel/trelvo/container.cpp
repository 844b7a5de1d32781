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

Name n_discoverer{"discoverer"}, n_testcase{"testcase"}, n_runtime{"runtime"}, n_executer{"executer"},
    n_execute{"execute"}, n_DuplicateIDError{"DuplicateIDError"}, n_Errored{"Errored"}, n_TestItem{"TestItem"},
    n_TestableMeta{"TestableMeta"};
KwNames kw_uid_description{"uid", "description"}, kw_reason{"reason"};

// `with child: execute(child)`, as the statement does it: the exception
// that leaves the body goes to __exit__, whose true answer swallows it.
void run_in_context(py::handle child, py::handle execute) {
    py::object manager = type_of(child);
    py::object exit = get(manager, n::dunder_exit);
    call(get(manager, n::dunder_enter), child);
    try {
        call(execute, child);
    } catch (py::error_already_set &e) {
        Caught caught(e);
        Handling handling(caught);
        if (truthy(call(exit, child, caught.type, caught.value, caught.traceback))) return;
        throw;
    }
    call(exit, child, py::none(), py::none(), py::none());
}

// Calls `super(cls, self).__init__(*args, uid=uid, description=description,
// **kwargs)`; a keyword given twice raises the interpreter's TypeError.
void init_base(const ClassRef &cls, py::handle self, const py::tuple &args, py::handle uid, py::handle description,
               Args &a) {
    py::object init = get(super_of(cls, self), n::dunder_init);
    if (!a.has_kw() && PyTuple_GET_SIZE(args.ptr()) == 0) {
        call_kw(init, kw_uid_description, uid, description);
        return;
    }
    py::dict keywords;
    keywords["uid"] = uid;
    keywords["description"] = description;
    if (a.has_kw()) merge_keywords(keywords, a.kw(), init);
    call_args(init, args, keywords);
}

// Whether the item's `parameters` is the test item's own scope chain made
// on first read, and nobody has read it yet.
bool unmade_scope(py::handle self, const Globals &g) {
    PyObject *own = type_lookup(reinterpret_cast<PyTypeObject *>(g[n_TestItem].ptr()), n::parameters.get());
    return own && type_lookup(Py_TYPE(self.ptr()), n::parameters.get()) == own && !made(self, n::parameters);
}

void build_test_container(py::module_ m, const Globals &g) {
    py::dict kwds;
    kwds["metaclass"] = g[n_TestableMeta];
    ClassBuilder b(m, "TestContainer", py::make_tuple(g[n_TestItem]), kwds);
    const ClassRef &cls = b.ref();
    b.doc(CONTAINER_DOC);

    b.method("__init__", {"self", {"uid", py::none()}, "*args", "**kwargs"}, [cls](Args &a) -> py::object {
        py::handle self = a[n::self];
        py::object uid = borrow(a[n::uid].ptr());
        if (!truthy(uid)) uid = lookup_or(self, n::uid, get(type_of(self), n::dunder_name));
        py::object doc = get(self, n::dunder_doc);
        py::object description = lookup_or(self, n::description, doc);
        init_base(cls, self, a.rest(), str(uid), description, a);
        return py::none();
    });

    b.method("__eq__", {"self", "other"}, [cls](Args &a) -> py::object {
        if (!type_of(a[n::self]).is(type_of(a[n::other]))) return py::bool_(false);
        return call_method(super_of(cls, a[n::self]), n::dunder_eq, a[n::other]);
    });

    b.method(
        "__call__", {"self", "**parameters"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Nothing to write, into a scope chain nobody has made yet: the
            // update would only make it.  It is made as it would be now
            // when a child or the script first reads it.
            if (a.has_kw() || !unmade_scope(self, g)) call_method(get(self, n::parameters), n::update, a.kw());
            py::object children = steal(PyObject_GetIter(self.ptr()));
            while (true) {
                // Only the running child is held: the discoverer creates the
                // next one after it has run.
                py::object child = py::reinterpret_steal<py::object>(PyIter_Next(children.ptr()));
                if (!child) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                try {
                    run_in_context(child, get(g[n_executer], n_execute));
                } catch (py::error_already_set &e) {
                    if (!e.matches(g[n_DuplicateIDError])) throw;
                    set(child, n::result, call_method_kw(g[n_Errored], n::clone, kw_reason,
                                                         py::str("Duplicate Section ID")));
                }
            }
            return get(self, n::result);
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
            py::handle self = a[n::self];
            py::object fallback = get(get(g[n_runtime], n_discoverer), n_testcase);
            py::object discoverer = lookup_or(self, n_discoverer, fallback);
            return steal(PyObject_GetIter(call(discoverer, self).ptr()));
        },
        "An iterator over the children, from the container's discoverer");

    b.method("__hash__", {"self"}, [cls](Args &a) -> py::object {
        return call_method(super_of(cls, a[n::self]), n::dunder_hash);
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
