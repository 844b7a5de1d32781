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

// `cls(section, parent=parent)`, the way the base's reporters are built.
//
// A run builds one per item, and calling a class with a keyword costs a
// tuple and a dict on the way to its `__init__` (the interpreter's class
// call has no vectorcall).  For the usual class (metaclass `type`, the
// instance made by `object.__new__`, an `__init__` written in Python) the
// two steps of that call are taken here directly, with the keyword passed
// as a keyword; any other class is called as it is.
inline py::object make_reporter(py::handle cls, py::handle section, py::handle parent) {
    static KwNames kw_parent{"parent"};
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (Py_IS_TYPE(cls.ptr(), &PyType_Type) && type->tp_new == PyBaseObject_Type.tp_new &&
        type->tp_init != PyBaseObject_Type.tp_init && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        PyObject *init = _PyType_Lookup(type, n::dunder_init.get());
        if (init && PyFunction_Check(init)) {
            py::object keep_init = borrow(init);  // the call may rebind `__init__`
            py::object self = steal(type->tp_alloc(type, 0));
            PyObject *stack[] = {nullptr, self.ptr(), section.ptr(), parent.ptr()};
            py::object returned =
                steal(PyObject_Vectorcall(init, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_parent.tuple()));
            if (!returned.is_none()) {
                PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                             Py_TYPE(returned.ptr())->tp_name);
                throw py::error_already_set();
            }
            return self;
        }
    }
    return call_kw(cls, kw_parent, section, parent);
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
    PyObject *plain = _PyType_Lookup(&PyBaseObject_Type, n_getattribute.get());
    py::object current = borrow(reporter.ptr());
    while (forward) {
        PyTypeObject *type = Py_TYPE(current.ptr());
        if (_PyType_Lookup(type, n_getattr.get()) != forward.ptr() ||
            _PyType_Lookup(type, n_getattribute.get()) != plain)
            break;
        PyObject *value = _PyObject_GenericGetAttrWithDict(current.ptr(), name.get(), nullptr, 1);
        if (value) return steal(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject *parent = _PyObject_GenericGetAttrWithDict(current.ptr(), n::parent.get(), nullptr, 1);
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
