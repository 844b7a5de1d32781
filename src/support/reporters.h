// What the reporter modules share: the shape of the reporter protocol that
// the test item base drives.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "common.h"
#include "core.h"
#include "function.h"
#include "names.h"

namespace korvel {
namespace py = pybind11;

// `stop(self, exc_type=None, exc_value=None, traceback=None)`: how the item's
// report context closed, which a reporter may ignore.
inline std::vector<Param> reporter_stop_params() {
    return {"self", {"exc_type", py::none()}, {"exc_value", py::none()}, {"traceback", py::none()}};
}

// `cls(section, parent=parent)`, the way the base's reporters are built: a
// run builds one per item, without the argument tuple and keyword dict of a
// class call where the class allows (see `construct_kw`).
inline py::object make_reporter(py::handle cls, py::handle section, py::handle parent) {
    static KwNames kw_parent{"parent"};
    return construct_kw(cls, kw_parent, section, parent);
}

// The body of a `child(self, section)` or `processor(self, section)` that
// always answers with a new reporter of the module's class `cls`, read at
// call time, whose parent is this reporter.  `cls` must live as long as the
// module (a file-scope `Name`).
inline Body reporter_of(const Globals &g, const Name &cls) {
    return [g, &cls](Args &a) -> py::object { return make_reporter(g[cls], a[n::section], a[n::self]); };
}

// `reporter.name` for a name that the reporter may lack, which the reporter
// base then looks up on the reporter's `parent`, and so on up to the root.
// The base does that in a Python `__getattr__`, which costs a raised and
// caught AttributeError on every level; the walk here gives the same answer
// without one.  It goes up only while a reporter finds its attributes the
// base's way: its class has the base's own `__getattr__` (`forward`, as the
// module found it when it was loaded) and the plain `__getattribute__`.  At
// the first reporter that does not, and wherever the base would raise (no
// parent), that reporter's own look-up decides.
inline py::object chain_get(py::handle reporter, const Name &name, py::handle forward) {
    static Name n_getattr{"__getattr__"}, n_getattribute{"__getattribute__"};
    PyObject *plain = type_lookup(&PyBaseObject_Type, n_getattribute.get());
    py::object current = borrow(reporter.ptr());
    while (forward) {
        PyTypeObject *type = Py_TYPE(current.ptr());
        if (type_lookup(type, n_getattr.get()) != forward.ptr() ||
            type_lookup(type, n_getattribute.get()) != plain)
            break;
        PyObject *value = generic_attr_or_null(current.ptr(), name.get());
        if (value) return steal(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject *parent = generic_attr_or_null(current.ptr(), n::parent.get());
        if (!parent) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (parent == Py_None) {
            Py_DECREF(parent);
            break;
        }
        current = steal(parent);
    }
    return get(current, name);
}

}  // namespace korvel
