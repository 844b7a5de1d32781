// korvel.trelvo.container: the test container, the main loop of a run.
//
// Calling a container asks its discoverer for one child at a time and hands
// each to the process's executer inside the child's report context.  The
// executer calls a child container the same way, so the run is the
// recursion of containers and the executer.

#include "support.h"

#include <optional>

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
    n_execute{"execute"}, n_child{"child"}, n_current{"_current"}, n_DuplicateIDError{"DuplicateIDError"}, n_Errored{"Errored"}, n_TestItem{"TestItem"},
    n_TestableMeta{"TestableMeta"};
KwNames kw_uid_description{"uid", "description"}, kw_reason{"reason"};

// Closes the child's report context with what is leaving it, or with three
// None.  A ctrl+c or an exit that cuts the close short finds the context
// still open (it closes once the reporter's stop has returned) and the close
// is tried once more, so that a reporter whose start went out sends its
// stop; a reporter's stop sends only what it has not sent yet.  Then what cut
// the close short goes on; a second one during the retry gives way to it.
py::object close_context(py::handle exit, py::handle child, const Caught *leaving) {
    return close_once_more(
        exit,
        [&] {
            if (!leaving) return call(exit, child, py::none(), py::none(), py::none());
            return call(exit, child, leaving->type, leaving->value, leaving->traceback);
        },
        [&](const Caught &caught) { call(exit, child, caught.type, caught.value, caught.traceback); });
}

// The executer's answer for a child cut short as it starts, asked for the
// first time a child's `__enter__` is cut short, not as this module loads.
// The executer's module is imported then if nothing has imported it yet (a
// container run by other means than a script's run).
ExecuterProbe *executer_probe = nullptr;

ExecuterProbe &the_executer_probe() {
    if (!executer_probe) {
        import("korvel.trelvo.executer.implementation");
        executer_probe = static_cast<ExecuterProbe *>(PyCapsule_Import(EXECUTER_PROBE, 0));
        if (!executer_probe) throw py::error_already_set();
    }
    return *executer_probe;
}

// The child's report context did not open: its `__enter__` raised.  The
// child gets its result first, then its line, then the context is closed
// with the exception (which closes whatever the enter opened, and does
// nothing when it opened nothing).  A repeated uid leaves the child Errored
// "Duplicate Section ID", said at ERROR, and the loop goes on; what ends the
// run leaves it as the executer leaves an item cut short as it starts,
// Aborted with the warning and its result line (its reporter's start may
// have gone out), and what leaves in its place goes on; any other error
// leaves it Errored.  Whatever fails in saying so, the context is closed
// first, with what then leaves.  Returns whether the loop goes on.
bool refused(py::handle child, py::handle exit, py::error_already_set &e, const Globals &g) {
    Caught caught(e);
    Handling handling(caught);
    bool duplicate = caught.matches(g[n_DuplicateIDError]);
    std::optional<py::error_already_set> instead;
    try {
        if (duplicate) {
            set(child, n::result, call_method_kw(g[n_Errored], n::clone, kw_reason, py::str("Duplicate Section ID")));
            // The uid is the one another item has: the class tells which.
            log(g[n::logger], ERROR,
                join("Duplicate Section ID: ", item_text(child, TextFallback::ClassName), " is not run, its uid '",
                     get(child, n::uid), "' is taken under ", item_text(get(child, n::parent))));
        } else if (!caught.matches(PyExc_Exception)) {
            ExecuterProbe &probe = the_executer_probe();
            py::object current = get(g[n_executer], n_current);
            if (probe.cut_short(current.ptr(), child.ptr(), caught.value.ptr()) < 0) {
                py::error_already_set leaving;
                instead = leaving;
            }
        } else {
            set(child, n::result, g[n_Errored]);
        }
    } catch (py::error_already_set &failed) {
        Caught leaving(failed);
        close_context(exit, child, &leaving);
        throw;
    }
    close_context(exit, child, &caught);
    if (instead) throw *instead;
    return duplicate;
}

// The executer module's `execute` as the module was first imported (kept
// for the process, as the module is).
PyObject *stock_execute = nullptr;

// What `execute(child)` calls: while `execute` is the executer module's own,
// the process's executer's `execute`, which that function would call, with
// no Python frame in between.  Between the child's report context opening
// and the executer taking the child on, nothing then runs where a ctrl+c
// could land and find the child neither run nor aborted.  Resolved before
// the context opens, as a method call resolves it: the class's function
// and the executer to give it first (`self`), without a bound method, where
// the executer's `execute` is that function; else the attribute itself.
struct Runner {
    py::object function, self;
    py::object operator()(py::handle child) const { return self ? call(function, self, child) : call(function, child); }
};

Runner executer_for(py::handle execute, const Globals &g) {
    if (execute.ptr() == stock_execute) {
        py::object current = get(g[n_executer], n_current);
        if (!current.is_none()) {
            PyObject *method = type_lookup(Py_TYPE(current.ptr()), n_execute.get());
            if (method && PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                keeps_method(current, n_execute, method))
                return {borrow(method), current};
            return {get(current, n_execute), py::object()};
        }
    }
    return {borrow(execute.ptr()), py::object()};
}

// `type(child).name` as the `with` statement finds it for a context
// manager written in Python: the function of the child's class, to be
// called with the child first.  Anything else is taken from the class as
// an attribute.
py::object context_method(py::handle manager, const Name &name) {
    PyObject *found = type_lookup(reinterpret_cast<PyTypeObject *>(manager.ptr()), name.get());
    if (found && PyFunction_Check(found)) return borrow(found);
    return get(manager, name);
}

// `with child: execute(child)`, as the statement does it: the exception
// that leaves the body goes to __exit__, whose true answer swallows it.
// Unlike the statement, a child whose `__enter__` raised is closed too: its
// context counts as open from before its reporter's start.
void run_in_context(py::handle child, py::handle execute, const Globals &g) {
    Runner run = executer_for(execute, g);
    py::object manager = type_of(child);
    py::object exit = context_method(manager, n::dunder_exit);
    py::object enter = context_method(manager, n::dunder_enter);
    // A ctrl+c that arrived while the engine worked comes out here, before
    // the child's report context begins to open, instead of at the first
    // line of `__enter__`: the child has then neither run nor been reported.
    raise_pending_signals();
    try {
        call(enter, child);
    } catch (py::error_already_set &e) {
        if (refused(child, exit, e, g)) return;
        throw;
    }
    try {
        run(child);
    } catch (py::error_already_set &e) {
        Caught caught(e);
        Handling handling(caught);
        if (truthy(close_context(exit, child, &caught))) return;
        throw;
    }
    close_context(exit, child, nullptr);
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

void bind_run_child(py::module_ m, const Globals &g) {
    m.attr("run_child") = make_function(
        "run_child", {"child", "execute"},
        [g](Args &a) -> py::object {
            run_in_context(a[n_child], a[n_execute], g);
            return py::none();
        },
        py::str(m.attr("__name__")).cast<std::string>(), "run_child",
        "Run one child in its report context, as a container runs each of its children\n"
        "\n"
        "`execute(child)` inside the child's report context.  A child whose\n"
        "`__enter__` raised gets its result (Errored \"Duplicate Section ID\",\n"
        "logged at ERROR, for a repeated uid; Aborted for what ends the run) and\n"
        "its `__exit__`; a repeated uid raises nothing.  A close that a ctrl+c\n"
        "cuts short is tried once more.\n");
}

BaseUid base_uid;
Name n_item_uid{"_item_uid"};

// Whether reading `uid` on a container that is being built raises for want
// of one: its class reads it through the item base's own attribute, which
// finds the base's mark of none in `_item_uid`, and the container holds no
// uid of its own yet.  Told without the error that the read raises and the
// look-up drops, for every testcase of a script.
bool no_uid_yet(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    return base_uid.none_yet && type->tp_getattro == PyObject_GenericGetAttr && reads_base_uid(base_uid, type) &&
           type_lookup(type, n_item_uid.get()) == base_uid.none_yet && !made(self, n_item_uid);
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
        if (!truthy(uid)) {
            py::object name = get(type_of(self), n::dunder_name);
            uid = no_uid_yet(self) ? name : lookup_or(self, n::uid, name);
        }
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
                    run_in_context(child, get(g[n_executer], n_execute), g);
                } catch (py::error_already_set &e) {
                    // One that the child's run raised (its context closed).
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
    m.attr("Aborted") = import_from("korvel.results", "Aborted");
    m.attr("DuplicateIDError") = import_from("korvel.reporter.exceptions", "DuplicateIDError");
    m.attr("executer") = import("korvel.trelvo.executer");
    container::stock_execute = py::object(m.attr("executer").attr("execute")).release().ptr();
    m.attr("runtime") = import("korvel.trelvo.runtime");
    m.attr("TestItem") = import_from("korvel.trelvo.base", "TestItem");
    m.attr("TestableMeta") = import_from("korvel.trelvo.base", "TestableMeta");
    container::base_uid = learn_base_uid(m.attr("TestItem"));
    mark_infra(m);
    bind_logger(m);
    container::build_test_container(m, g);
    container::bind_run_child(m, g);
}
