#include "lazy.h"

#include <structmember.h>

#include <cstring>

#include "compat.h"

namespace korvel {
namespace {

// Every module's copy of this layer is built from this one source, so a
// lazy attribute that another module made has this layout too.
struct LazyObject {
    PyObject_HEAD
    PyObject *name;  // interned, owned by its Name
    PyObject *doc;   // owned; None when there is none
    Build *build;
    // Non-zero while `made` asks an instance for a value of its own: the
    // attribute then answers with itself instead of making one.
    Py_ssize_t asking;
};

PyTypeObject *lazy_type = nullptr;  // created once, deliberately never freed
constexpr const char *LAZY_TYPE_NAME = "korvel.lazy_attribute";

void lazy_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *lazy = reinterpret_cast<LazyObject *>(self);
    Py_CLEAR(lazy->doc);
    delete lazy->build;
    lazy->build = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *lazy_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *lazy = reinterpret_cast<LazyObject *>(self);
    // The value is an instance's own: a class has none.
    if (!obj || obj == Py_None) {
        PyErr_Format(PyExc_AttributeError, "type object '%s' has no attribute '%U'",
                     type ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "?", lazy->name);
        return nullptr;
    }
    if (lazy->asking) return Py_NewRef(self);
    // A build that read its own attribute would come back here without a
    // Python frame in between.
    if (Py_EnterRecursiveCall(" while making a lazy attribute")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    try {
        py::object value = (*lazy->build)(obj);
        // The generic store finds this descriptor, which has no __set__,
        // and puts the value into the instance's own attributes.
        if (PyObject_GenericSetAttr(obj, lazy->name, value.ptr()) < 0) return nullptr;
        return value.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

PyObject *lazy_repr(PyObject *self) {
    return PyUnicode_FromFormat("<lazy attribute %R>", reinterpret_cast<LazyObject *>(self)->name);
}

PyMemberDef lazy_members[] = {
    {"__name__", T_OBJECT, offsetof(LazyObject, name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(LazyObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *get_lazy_type() {
    if (lazy_type) return lazy_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(lazy_dealloc)},
        {Py_tp_descr_get, reinterpret_cast<void *>(lazy_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(lazy_repr)},
        {Py_tp_members, lazy_members},
        {0, nullptr},
    };
    // Holds no object that could refer back to it, so it needs no GC
    // support; not instantiable from Python (it would have nothing to
    // build) and immutable.
    PyType_Spec spec = {LAZY_TYPE_NAME, sizeof(LazyObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    lazy_type = reinterpret_cast<PyTypeObject *>(tp);
    return lazy_type;
}

}  // namespace

py::object make_lazy_attribute(const Name &name, Build build, const char *doc) {
    PyTypeObject *tp = get_lazy_type();
    PyObject *text = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    if (!text) throw py::error_already_set();
    auto *lazy = PyObject_New(LazyObject, tp);
    if (!lazy) {
        Py_DECREF(text);
        throw py::error_already_set();
    }
    lazy->name = name.get();
    lazy->doc = text;
    lazy->build = new Build(std::move(build));
    lazy->asking = 0;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(lazy));
}

py::object made(py::handle obj, const Name &name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    PyObject *attribute = type_lookup(type, name.get());
    // Asked through the ordinary look-up, which reads the instance's own
    // values where they are kept (asking for its dict would turn compact
    // values into a dict of their own): a lazy attribute answers with itself
    // when the instance has none, and a name the class does not have is the
    // instance's own when found at all.
    if (type->tp_getattro == PyObject_GenericGetAttr && (!attribute || is_lazy_attribute(attribute))) {
        PyObject *value = nullptr;
        if (attribute) {
            auto *lazy = reinterpret_cast<LazyObject *>(attribute);
            py::object keep = py::reinterpret_borrow<py::object>(attribute);
            ++lazy->asking;
            value = PyObject_GenericGetAttr(obj.ptr(), name.get());
            --lazy->asking;
            if (!value) throw py::error_already_set();
            if (value == attribute) {
                Py_DECREF(value);
                return py::object();
            }
        } else if (optional_attr(obj.ptr(), name.get(), &value) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(value);
    }
    // Null when the object has no dict at all, or has not needed one yet:
    // either way it holds nothing of its own.
    PyObject **dict = dict_ptr(obj.ptr());
    if (!dict || !*dict) return py::object();
    PyObject *value = PyDict_GetItemWithError(*dict, name.get());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

bool is_lazy_attribute(py::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp == lazy_type) return true;
    // Every extension module links its own copy of this layer and makes its
    // own type, under the one dotted name that no class statement can give.
    return (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(tp->tp_name, LAZY_TYPE_NAME) == 0;
}

bool lazy_pending(py::handle obj, const Name &name) {
    PyObject *attribute = type_lookup(Py_TYPE(obj.ptr()), name.get());
    return attribute && is_lazy_attribute(attribute) && !made(obj, name);
}

}  // namespace korvel
