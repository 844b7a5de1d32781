// What two modules share about the test item base's `uid`: whether reading
// it raises for want of one, told without the error that the read raises and
// the look-up drops.  Discovery asks it of every container class of a script,
// the container of every container object being built.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel {
namespace py = pybind11;

// The test item base's own `uid` attribute, its class's `__get__` and the
// base's mark of an item that has no uid yet (`_item_uid`), as a module
// found them as it loaded; kept for the process, as the module is.  All
// null when the base has no such attribute; `none_yet` null when it has no
// such mark.
struct BaseUid {
    PyObject *attribute = nullptr, *read = nullptr, *none_yet = nullptr;
};
BaseUid learn_base_uid(py::handle test_item);

// Whether `type` reads `uid` through the base's own attribute, whose class
// still reads it as it did.
bool reads_base_uid(const BaseUid &base, PyTypeObject *type);

}  // namespace korvel
