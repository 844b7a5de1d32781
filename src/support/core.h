// References, attributes, calls and comparisons: the direct C API spellings
// of the pybind11 conveniences, which cost 2 to 24 times as much.
//
// Every function here checks the interpreter's answer and turns an error
// into `py::error_already_set` at once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "compat.h"
#include "names.h"

namespace korvel {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// References

// A new reference into its owner; a null result raises the pending error.
inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

namespace detail {
inline PyObject *ptr(py::handle h) { return h.ptr(); }
inline PyObject *ptr(PyObject *p) { return p; }
inline PyObject *ptr(const Name &n) { return n.get(); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Attributes

inline py::object get(py::handle obj, const Name &name) { return steal(PyObject_GetAttr(obj.ptr(), name.get())); }

// The attribute, or a null object when it is absent (AttributeError); any
// other error of the look-up propagates.  Never raises to probe.
py::object lookup(py::handle obj, const Name &name);

// The attribute, or `fallback` when it is absent.
inline py::object lookup_or(py::handle obj, const Name &name, py::handle fallback) {
    py::object v = lookup(obj, name);
    return v ? v : borrow(fallback.ptr());
}

// The attribute, or a null object when the look-up raises any ordinary
// exception, which then counts as absence (KeyboardInterrupt and the like
// still propagate).
py::object lookup_lenient(py::handle obj, const Name &name);

inline void set(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Items: `mapping[key]` and `mapping[key] = value`, the key a `Name` or any
// object.

template <typename K>
py::object item(py::handle mapping, const K &key) {
    return steal(PyObject_GetItem(mapping.ptr(), detail::ptr(key)));
}

template <typename K>
void set_item(py::handle mapping, const K &key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), detail::ptr(key), value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Calls, through the vectorcall protocol: positional arguments on a stack
// array, keywords named by a tuple made once per call site.

namespace detail {
// The first thing a call helper's frame destroys when the interpreter ends
// this thread inside the call (ending.h): the thread parks before the
// unwind reaches a caller's `catch` block, whose end would destroy the
// caught `error_already_set`, and pybind11 frees that only after taking
// the GIL, which ends the thread a second time inside a destructor.
struct ParkOnUnwind {
    ~ParkOnUnwind() { park_if_ended(); }
};
}  // namespace detail

// Keyword names of one call site, interned on first use:
//     KwNames kw_reason_data{"reason", "data"};
class KwNames {
public:
    KwNames(std::initializer_list<const char *> names);
    KwNames(const KwNames &) = delete;
    KwNames &operator=(const KwNames &) = delete;
    PyObject *tuple() const;
    Py_ssize_t size() const { return count_; }

private:
    const char *names_[8];
    Py_ssize_t count_;
    mutable PyObject *tuple_ = nullptr;
};

// `f(args...)`
template <typename... A>
py::object call(py::handle f, const A &...args) {
    detail::ParkOnUnwind park;
    PyObject *stack[sizeof...(A) + 1] = {nullptr, detail::ptr(args)...};
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `f(positional..., **{kw names: the last kw.size() values})`
template <typename... A>
py::object call_kw(py::handle f, const KwNames &kw, const A &...args) {
    detail::ParkOnUnwind park;
    PyObject *stack[sizeof...(A) + 1] = {nullptr, detail::ptr(args)...};
    size_t positional = sizeof...(A) - static_cast<size_t>(kw.size());
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.tuple()));
}

// `obj.name(args...)`
template <typename... A>
py::object call_method(py::handle obj, const Name &name, const A &...args) {
    detail::ParkOnUnwind park;
    PyObject *stack[sizeof...(A) + 1] = {obj.ptr(), detail::ptr(args)...};
    return steal(PyObject_VectorcallMethod(name.get(), stack, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// `obj.name(positional..., **{kw names: the last kw.size() values})`
template <typename... A>
py::object call_method_kw(py::handle obj, const Name &name, const KwNames &kw, const A &...args) {
    detail::ParkOnUnwind park;
    PyObject *stack[sizeof...(A) + 1] = {obj.ptr(), detail::ptr(args)...};
    size_t positional = sizeof...(A) + 1 - static_cast<size_t>(kw.size());
    return steal(
        PyObject_VectorcallMethod(name.get(), stack, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.tuple()));
}

// `obj(args...)`.  For an instance of a class written in Python, whose call
// the interpreter makes by looking up the class's `__call__` and calling it
// with a new tuple of the instance and the arguments, that `__call__` is
// called with the instance first by vectorcall instead.
template <typename... A>
py::object call_instance(py::handle obj, const A &...args) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject *method = type_lookup(type, n::dunder_call.get());
        if (method && PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            py::object keep = borrow(method);
            PyObject *stack[sizeof...(A) + 2] = {nullptr, obj.ptr(), detail::ptr(args)...};
            return steal(PyObject_Vectorcall(method, stack + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
        }
    }
    return call(obj, args...);
}

namespace detail {
// `cls(*stack, **{kwnames: the last len(kwnames) of stack})` as `type.__call__`
// makes it for a class that `type` itself makes and whose `__new__` is
// object's and whose `__init__` is a function: the object made, then its
// `__init__` called with the instance first by vectorcall.  Null when the
// class is of any other kind: the caller calls it.  `stack` has one free
// slot before its first argument, for the instance.
inline py::object construct_stack(py::handle cls, PyObject **stack, size_t count, PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!Py_IS_TYPE(cls.ptr(), &PyType_Type) || type->tp_new != PyBaseObject_Type.tp_new) return py::object();
    PyObject *init = type_lookup(type, n::dunder_init.get());
    if (!init || !PyType_HasFeature(Py_TYPE(init), Py_TPFLAGS_METHOD_DESCRIPTOR)) return py::object();
    py::object keep = borrow(init);
    py::tuple none;
    py::object self = steal(type->tp_new(type, none.ptr(), nullptr));
    if (!PyObject_TypeCheck(self.ptr(), type)) return self;
    stack[0] = self.ptr();
    size_t positional = count - static_cast<size_t>(kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    py::object returned = steal(PyObject_Vectorcall(init, stack, positional + 1, kwnames));
    if (!returned.is_none()) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(returned.ptr())->tp_name);
        throw py::error_already_set();
    }
    return self;
}
}  // namespace detail

// `cls(args...)`, for a class that `type` itself makes without the argument
// tuple and keyword dict that a class call builds (see `construct_stack`);
// any other class is called.
template <typename... A>
py::object construct(py::handle cls, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, detail::ptr(args)...};
    if (py::object made = detail::construct_stack(cls, stack, sizeof...(A), nullptr)) return made;
    return call(cls, args...);
}

// `cls(positional..., **{kw names: the last kw.size() values})`, likewise.
template <typename... A>
py::object construct_kw(py::handle cls, const KwNames &kw, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, detail::ptr(args)...};
    if (py::object made = detail::construct_stack(cls, stack, sizeof...(A), kw.tuple())) return made;
    return call_kw(cls, kw, args...);
}

// `f(*args, **kwargs)` with a tuple and a dict (or null) already at hand.
inline py::object call_args(py::handle f, py::handle args, py::handle kwargs = py::handle()) {
    detail::ParkOnUnwind park;
    return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

// ---------------------------------------------------------------------------
// Truth, types and comparisons

inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool is_subclass(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a <op> b` by truth value (Py_EQ, Py_NE, Py_LT, ...).  Not
// PyObject_RichCompareBool: its identity shortcut is what `in` does, while
// `==` and `!=` always ask the objects.
inline bool compare(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// `item in container`
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object type_of(py::handle obj) { return borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))); }

}  // namespace korvel
