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
    // A section has a few processors of a kind, built anew for every run:
    // the texts of the first indexes of the kinds seen last are kept (a
    // text is immutable, and every uid made from it is an object of its
    // own).  Each entry holds its kind, so an entry's kind is never another
    // object at the same address.
    struct Entry {
        PyObject *kind = nullptr, *texts[8] = {};
    };
    static Entry entries[4];  // never released
    static unsigned next_entry = 0;
    int overflow = 0;
    long number = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    bool small = !overflow && number >= 1 && number <= 8;
    Entry *entry = nullptr;
    if (small) {
        for (Entry &e : entries)
            if (e.kind == kind.ptr()) entry = &e;
        if (entry && entry->texts[number - 1]) return borrow(entry->texts[number - 1]);
    }

    py::object digits = steal(PyObject_Str(index.ptr()));
    py::object text = steal(PyUnicode_FromFormat("%U-%U", kind.ptr(), digits.ptr()));
    if (small) {
        if (!entry) {
            entry = &entries[next_entry++ % 4];
            for (PyObject *&old : entry->texts) Py_CLEAR(old);
            Py_XSETREF(entry->kind, Py_NewRef(kind.ptr()));
        }
        entry->texts[number - 1] = Py_NewRef(text.ptr());
    }
    return text;
}

py::object switch_to_exit_part(py::handle processor) {
    set(processor, n::dunder_context_type, n_post_context_type.get());
    set(processor, n::uid, processor_uid(processor));
    set(processor, n::result, py::none());
    set(processor, n_pre_call, py::bool_(false));
    return borrow(processor.ptr());
}

}  // namespace korvel
