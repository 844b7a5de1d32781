#include "lazy.h"

#include <structmember.h>

#include <cxxabi.h>

#include "compat.h"
#include "errors.h"

namespace korvel {
namespace {

// Every module links its own copy of this layer, but all of them share one
// type (below), so an attribute that one module made is read, asked and
// freed by the code of another.  What crosses between modules is therefore
// plain data and two C functions of the module that made the attribute:
// its build is run and freed there, by the copy of this layer (and of
// pybind11) that built it, never as a C++ object or exception of another.
struct LazyObject {
    PyObject_HEAD
    PyObject *name;  // interned, owned by its Name
    PyObject *doc;   // owned; None when there is none
    Build *build;
    // Non-zero while `made` asks an instance for a value of its own: the
    // attribute then answers with itself instead of making one.
    Py_ssize_t asking;
    // The value for `obj` as a new reference, or null with an error set.
    PyObject *(*run)(Build *build, PyObject *obj);
    void (*destroy)(Build *build);
};

// ---------------------------------------------------------------------------
// The one type.
//
// A C++ static is no place to share it in, since each module has its own.
// The first module that needs the type makes it and publishes it as
// `_lazy_attribute` of the package the modules belong to; every other
// module, and the harness's item base, takes it from there and recognises a
// lazy attribute by that type object alone, never by a name (any class can
// be given any name).  The published attribute is only a place, which
// Python code can rebind, so a module takes what it finds there only when
// the capsule in the type's own namespace, which no Python code can make,
// points back at that very type and gives this layout; otherwise it makes
// the type anew and publishes that.  Nothing else is ever read as a
// `LazyObject`.

constexpr const char *LAZY_TYPE_NAME = "korvel.trelvo._lazy_attribute";
constexpr const char *LAYOUT_CAPSULE = "korvel.trelvo._lazy_attribute.layout";
Name n_package{"korvel.trelvo"}, n_published{"_lazy_attribute"}, n_layout{"_layout"};

struct Layout {
    PyTypeObject *type;
    size_t size;
};

Layout layout;                      // this module's, when it made the type
PyTypeObject *lazy_type = nullptr;  // this module's reference, kept for ever

PyObject *run_build(Build *build, PyObject *obj) {
    try {
        return (*build)(obj).release().ptr();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_current();
    }
    return nullptr;
}

void destroy_build(Build *build) { delete build; }

void lazy_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *lazy = reinterpret_cast<LazyObject *>(self);
    Py_CLEAR(lazy->doc);
    if (lazy->build) lazy->destroy(lazy->build);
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
    PyObject *value = lazy->run(lazy->build, obj);
    Py_LeaveRecursiveCall();
    if (!value) return nullptr;
    // The generic store finds this descriptor, which has no __set__, and
    // puts the value into the instance's own attributes.
    if (PyObject_GenericSetAttr(obj, lazy->name, value) < 0) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

PyObject *lazy_repr(PyObject *self) {
    return PyUnicode_FromFormat("<lazy attribute %R>", reinterpret_cast<LazyObject *>(self)->name);
}

PyMemberDef lazy_members[] = {
    {"__name__", T_OBJECT, offsetof(LazyObject, name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(LazyObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(lazy_dealloc)},
        {Py_tp_descr_get, reinterpret_cast<void *>(lazy_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(lazy_repr)},
        {Py_tp_members, lazy_members},
        {0, nullptr},
    };
    // No GC support, although a cycle runs through an attribute: a build's
    // C++ captures hold its module's globals, which hold the class whose
    // namespace holds the attribute.  The collector cannot see into C++
    // captures, so traversing the rest would not let it free such a cycle;
    // it is made of objects that live as long as their module, and is
    // broken when the interpreter clears the module at exit.  A build
    // therefore captures nothing made per run (the rule of function.h).
    // Not instantiable from Python (it would have nothing to build), not
    // subclassable and immutable.
    PyType_Spec spec = {LAZY_TYPE_NAME, sizeof(LazyObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(tp);
    auto *type = reinterpret_cast<PyTypeObject *>(tp);
    layout = {type, sizeof(LazyObject)};
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(&layout, LAYOUT_CAPSULE, nullptr));
    if (!capsule) throw py::error_already_set();
    // Written into the namespace directly: the type refuses attribute
    // assignment, from Python as from here.
    if (PyDict_SetItem(type->tp_dict, n_layout.get(), capsule.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(type);
    return reinterpret_cast<PyTypeObject *>(keep.release().ptr());
}

// Whether `found` is the type some module made for this layout.
bool is_shared_type(PyObject *found) {
    if (!PyType_Check(found)) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(found);
    PyObject *capsule = type_lookup(type, n_layout.get());
    if (!capsule || !PyCapsule_IsValid(capsule, LAYOUT_CAPSULE)) return false;
    auto *made = static_cast<Layout *>(PyCapsule_GetPointer(capsule, LAYOUT_CAPSULE));
    return made && made->type == type && made->size == sizeof(LazyObject);
}

PyTypeObject *get_lazy_type() {
    if (lazy_type) return lazy_type;
    // Found in the modules loaded, never imported: a module of the package
    // is being loaded, so the package is there.
    PyObject *package = PyDict_GetItemWithError(PyImport_GetModuleDict(), n_package.get());
    if (!package && PyErr_Occurred()) throw py::error_already_set();
    py::object keep_package = py::reinterpret_borrow<py::object>(package);
    if (package) {
        PyObject *found = nullptr;
        if (optional_attr(package, n_published.get(), &found) < 0) throw py::error_already_set();
        if (found && is_shared_type(found)) {
            lazy_type = reinterpret_cast<PyTypeObject *>(found);
            return lazy_type;
        }
        Py_XDECREF(found);
    }
    PyTypeObject *made = make_type();
    if (package && PyObject_SetAttr(package, n_published.get(), reinterpret_cast<PyObject *>(made)) < 0) {
        Py_DECREF(made);
        throw py::error_already_set();
    }
    lazy_type = made;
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
    lazy->run = run_build;
    lazy->destroy = destroy_build;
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

bool is_lazy_attribute(py::handle obj) { return Py_TYPE(obj.ptr()) == get_lazy_type(); }

bool lazy_pending(py::handle obj, const Name &name) {
    PyObject *attribute = type_lookup(Py_TYPE(obj.ptr()), name.get());
    return attribute && is_lazy_attribute(attribute) && !made(obj, name);
}

}  // namespace korvel
