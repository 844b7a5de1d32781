// The interpreter's private interfaces, each behind one helper here with its
// version guard, so that a new CPython release touches this file only.
//
// Every module spells these through the helpers, never directly.  What the
// helpers answer is the same on every supported version (3.11 to 3.13).
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_OBJECT_EX, PY_AUDIT_READ
#endif

namespace korvel {

// `obj.name` as a new reference in `*out`; 1 found, 0 absent (no error set),
// -1 failed.  Public from 3.13 under its own name.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
#if PY_VERSION_HEX < 0x030C0000
    // A class's look-up raises the error that this one drops; a name that
    // neither the class nor its metaclass has along its MRO, where the
    // class's own look-up searches, is told absent without it.
    PyTypeObject *meta = Py_TYPE(obj);
    if (PyType_Check(obj) && PyUnicode_Check(name) && meta->tp_getattro == PyType_Type.tp_getattro &&
        PyType_HasFeature(reinterpret_cast<PyTypeObject *>(obj), Py_TPFLAGS_READY) && !_PyType_Lookup(meta, name) &&
        !_PyType_Lookup(reinterpret_cast<PyTypeObject *>(obj), name)) {
        *out = nullptr;
        return 0;
    }
#endif
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// The attribute `name` along the type's MRO, borrowed, without binding it;
// null when absent (no error set).  Served from the type's attribute cache.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// The address of an instance's `__dict__` slot, or null when it has none.
// An instance that keeps its attributes in compact values gets a dict made.
inline PyObject **dict_ptr(PyObject *obj) { return _PyObject_GetDictPtr(obj); }

// Generic attribute look-up that reports absence as null with no error set.
inline PyObject *generic_attr_or_null(PyObject *obj, PyObject *name) {
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

// The qualified name of a callable followed by "()", as the interpreter
// names a callee in its own argument errors.
inline PyObject *function_str(PyObject *callee) { return _PyObject_FunctionStr(callee); }

// The object a weak reference refers to, as a new reference; None when it
// is gone; null with an error set when `ref` is no weak reference.
inline PyObject *weak_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) return nullptr;
    return target ? target : Py_NewRef(Py_None);
#else
    PyObject *target = PyWeakref_GetObject(ref);
    return target ? Py_NewRef(target) : nullptr;
#endif
}

// Whether `obj.name` is `function` bound to `obj`: the class holds `function`
// under `name` and the instance has no attribute of that name of its own.
// 1 yes, 0 no, -1 failed.  Below 3.13 answered without binding a method.
inline int binds_class_function(PyObject *obj, PyObject *name, PyObject *function) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *bound = PyObject_GetAttr(obj, name);
    if (!bound) return -1;
    int same = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == function && PyMethod_GET_SELF(bound) == obj;
    Py_DECREF(bound);
    return same;
#else
    PyObject *method = nullptr;
    int unbound = _PyObject_GetMethod(obj, name, &method);
    if (!method) return -1;
    Py_DECREF(method);
    return unbound && method == function;
#endif
}

// Whether the interpreter is ending this thread: the runtime is finalizing
// and this thread is not the one that finalizes it.  From then on the
// interpreter ends every other thread that asks for the GIL, so this holds
// for a thread that it is ending (or will end) and never for one that holds
// the GIL.  Asked without the GIL, at every decref: while the runtime is not
// finalizing, it costs one relaxed load of the runtime's own record of the
// finalizing thread and a branch that is not taken.  runtime.c, where the
// interpreter's internal headers compile (they do not as C++), chooses as
// the module is loaded where that record is read, and how the finalizing
// thread is told: by the build's layout only when the interpreter is the
// release the module was built on.
//
// Decided from the interpreter's state alone, not from an exit function:
// a program may run the exit functions itself, on any thread, long before
// it exits, and a module first imported while they run at exit never has
// its own run.
}  // namespace korvel

extern "C" {
extern void *korvel_runtime_finalizing __attribute__((visibility("hidden")));
[[gnu::cold]] int korvel_runtime_ending_elsewhere() noexcept __attribute__((visibility("hidden")));
}

namespace korvel {

inline bool interpreter_ending_this_thread() noexcept {
    void *finalizing = __atomic_load_n(static_cast<void **>(korvel_runtime_finalizing), __ATOMIC_RELAXED);
    return __builtin_expect(finalizing != nullptr, 0) && korvel_runtime_ending_elsewhere();
}

// The type's attribute-cache version tag, or 0 while it has no valid one.
inline unsigned int type_version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// `obj.name` found the generic way (`generic_attr_or_null`), where an
// instance slot (`__slots__`) that is unset answers null with no error set
// without the AttributeError that the slot's descriptor builds and the
// look-up drops.  Any other attribute goes the generic way.
inline PyObject *slot_or_null(PyObject *obj, PyObject *name) {
#if PY_VERSION_HEX >= 0x030C0000
    constexpr int object_ex = Py_T_OBJECT_EX, audited = Py_AUDIT_READ, relative = Py_RELATIVE_OFFSET;
#else
    constexpr int object_ex = T_OBJECT_EX, audited = PY_AUDIT_READ, relative = 0;
#endif
    PyObject *descr = type_lookup(Py_TYPE(obj), name);
    if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
        if (member->type == object_ex && !(member->flags & (audited | relative)) &&
            PyObject_TypeCheck(obj, PyDescr_TYPE(descr)))
            return Py_XNewRef(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + member->offset));
    }
    return generic_attr_or_null(obj, name);
}

// A code object's `co_filename` and `co_name`, borrowed.
inline PyObject *code_filename(PyObject *code) { return reinterpret_cast<PyCodeObject *>(code)->co_filename; }
inline PyObject *code_name(PyObject *code) { return reinterpret_cast<PyCodeObject *>(code)->co_name; }

// `frame.f_lineno` as Python code reads it, given the line number the frame
// reports (`PyFrame_GetLineNumber`): from 3.12 on, None where there is none.
inline PyObject *frame_lineno_value(int line) {
#if PY_VERSION_HEX >= 0x030C0000
    if (line < 0) return Py_NewRef(Py_None);
#endif
    return PyLong_FromLong(line);
}

}  // namespace korvel
