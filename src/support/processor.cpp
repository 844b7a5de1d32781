#include "processor.h"

#include "common.h"
#include "core.h"

namespace korvel {
namespace {
Name n_d{"d"}, n_pre_call{"_pre_call"}, n_post_context_type{"PostContextProcessor"};
}  // namespace

py::object processor_uid(py::handle processor) {
    py::object kind = get(processor, n::dunder_context_type), index = get(processor, n::index);
    if (py::object plain = plain_processor_uid(kind, index)) return plain;
    py::object digits = steal(PyObject_Format(index.ptr(), n_d.get()));
    return join(str(kind), "-", digits);
}

py::object plain_processor_uid(py::handle kind, py::handle index) {
    if (!PyUnicode_CheckExact(kind.ptr()) || !PyLong_CheckExact(index.ptr())) return py::object();
    static PyObject *dash = PyUnicode_InternFromString("-");  // never released
    static PyObject *empty = PyUnicode_InternFromString("");  // never released
    py::object digits = steal(PyObject_Str(index.ptr()));
    PyObject *parts[3] = {kind.ptr(), dash, digits.ptr()};
    return steal(_PyUnicode_JoinArray(empty, parts, 3));
}

py::object switch_to_exit_part(py::handle processor) {
    set(processor, n::dunder_context_type, n_post_context_type.get());
    set(processor, n::uid, processor_uid(processor));
    set(processor, n::result, py::none());
    set(processor, n_pre_call, py::bool_(false));
    return borrow(processor.ptr());
}

}  // namespace korvel
