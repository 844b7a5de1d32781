/*
 * Turns a C++ step function and a Python list into a lazy Python iterator. Each `next` call hands
 * the list to the step, which returns the next value or an empty object to end the iteration.
 * Progress that must outlast one call can sit in the list, which the collector can see, unlike the
 * step's captures. Once the step ends or throws, both are released and later calls report plain
 * exhaustion.
 */
#include "iterator.h"

#include <structmember.h>

#include <cxxabi.h>

#include "errors.h"

namespace korvel {
namespace {

struct IteratorObject {
    PyObject_HEAD
    PyObject *state;  // list; null once finished
    Step *step;
    bool running;
};

PyTypeObject *iterator_type = nullptr;  // created once, deliberately never freed

int iterator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<IteratorObject *>(self)->state);
    return 0;
}

// Leaves the step in place: a null `state` alone makes `iterator_next` report the end, and
// `finish` frees the step at deallocation.
int iterator_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<IteratorObject *>(self)->state);
    return 0;
}

// Safe to repeat, as both slots are null afterwards. `Py_CLEAR` nulls the slot before it releases
// the list, so a finaliser that calls `next` here finds the iterator ended.
void finish(IteratorObject *it) {
    Py_CLEAR(it->state);
    delete it->step;
    it->step = nullptr;
}

void iterator_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    finish(reinterpret_cast<IteratorObject *>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *iterator_next(PyObject *self) {
    auto *it = reinterpret_cast<IteratorObject *>(self);
    // A step that pulls from its own iterator would otherwise free the step
    // function it is running in.
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // A null return with no exception set means exhaustion.
    if (!it->state || !it->step) return nullptr;
    struct Running {
        bool &flag;
        explicit Running(bool &f) : flag(f) { flag = true; }
        ~Running() {
            // The flag is the iterator's, a Python object.
            park_if_ended();
            flag = false;
        }
    };
    try {
        py::object value;
        {
            Running guard(it->running);
            // Holds its own reference, so the list outlives the step even if the slot is cleared
            // meanwhile.
            py::list state = py::reinterpret_borrow<py::list>(it->state);
            value = (*it->step)(state);
        }
        // Only an empty object ends the iteration; a step returning `None` yields `None`.
        if (value) return value.release().ptr();
        finish(it);
        return nullptr;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        finish(it);
        set_error_from_current();
    }
    return nullptr;
}

PyTypeObject *get_iterator_type() {
    if (iterator_type) return iterator_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(iterator_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(iterator_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(iterator_clear)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(iterator_next)},
        {0, nullptr},
    };
    // Not instantiable from Python (such an object would have no step to
    // run) and immutable, like the interpreter's own generator type.
    PyType_Spec spec = {"korvel.native_iterator", sizeof(IteratorObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    iterator_type = reinterpret_cast<PyTypeObject *>(tp);
    return iterator_type;
}

}  // namespace

py::object make_lazy_iterator(py::list state, Step step) {
    PyTypeObject *tp = get_iterator_type();
    auto *it = PyObject_GC_New(IteratorObject, tp);
    if (!it) throw py::error_already_set();
    it->state = state.release().ptr();
    it->step = new Step(std::move(step));
    it->running = false;
    // Tracked last: the memory comes uninitialised, and traversal reads `state`.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(it));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(it));
}

}  // namespace korvel
