#include "common.h"

namespace korvel {

py::object Globals::operator[](const char *name) const {
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::module_ import(const char *name) { return py::module_::import(name); }

py::object import_from(const char *module, const char *name) {
    py::module_ m = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(m.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule not yet imported, as `from package import submodule` finds it.
    return py::module_::import((std::string(module) + "." + name).c_str());
}

py::object getattr_or(py::handle obj, const char *name, py::handle fallback) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object attr_lenient(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

bool has_attr_lenient(py::handle obj, const char *name) { return bool(attr_lenient(obj, name)); }

void merge_keywords(py::dict &into, py::handle extra, const std::string &callee) {
    // Any mapping may come in; a dict is used as is, anything else converted.
    py::dict items = py::dict(py::reinterpret_borrow<py::object>(extra));
    for (auto item : items) {
        if (into.contains(item.first))
            raise(PyExc_TypeError,
                  join(callee, "() got multiple values for keyword argument '", item.first, "'"));
        into[item.first] = item.second;
    }
}

py::str percent(const char *fmt, py::handle arg) {
    PyObject *r = PyNumber_Remainder(py::str(fmt).ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_subclass(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Not RichCompareBool: its identity shortcut is what `in` does, while `==`
// and `!=` always ask the objects.
bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

void mark_infra(py::module_ m) { m.attr("__trelvo_infra__") = py::bool_(true); }

}  // namespace korvel
