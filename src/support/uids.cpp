/*
 * Remembers which objects answer a read of `uid` on the base class, then tells by pointer
 * comparison whether another class still resolves to them.
 */
#include "uids.h"

#include "core.h"

namespace korvel {
namespace {
Name n_item_uid{"_item_uid"}, n_dunder_get{"__get__"};
}  // namespace

BaseUid learn_base_uid(py::handle test_item) {
    if (!PyType_Check(test_item.ptr())) return {};
    auto *type = reinterpret_cast<PyTypeObject *>(test_item.ptr());
    PyObject *attribute = type_lookup(type, n::uid.get());
    PyObject *read = attribute ? type_lookup(Py_TYPE(attribute), n_dunder_get.get()) : nullptr;
    if (!read) return {};
    PyObject *none_yet = type_lookup(type, n_item_uid.get());
    // The references held here keep these addresses from being reused, so a later pointer match
    // means the same object.
    return {Py_NewRef(attribute), Py_NewRef(read), none_yet ? Py_NewRef(none_yet) : nullptr};
}

bool reads_base_uid(const BaseUid &base, PyTypeObject *type) {
    // Without the null test first, an empty `base` would match a type lacking `uid`, and `Py_TYPE`
    // would then read through null.
    return base.attribute && type_lookup(type, n::uid.get()) == base.attribute &&
           type_lookup(Py_TYPE(base.attribute), n_dunder_get.get()) == base.read;
}

}  // namespace korvel
