/*
 * Moves Python errors between the interpreter's error indicator, C++ exceptions and the
 * interpreter's "being handled" state. The raising functions set the indicator and throw
 * `py::error_already_set`, which takes the error out of it; `set_error_from_current` goes the
 * other way at an entry point. In between, a `Caught` holds the error as a triple,
 * `give_traceback` fills in a missing traceback, and a `Handling` shows the error to Python code
 * through `sys.exc_info()`; `record_failed` chains the three in that order. Apart from the sleep
 * in `nap`, this code needs the GIL.
 */
#include "errors.h"

#include <cxxabi.h>

#include <chrono>
#include <new>
#include <thread>

#include "core.h"
#include "names.h"

namespace korvel {

void raise(py::handle type, const std::string &message) { raise(type, py::str(message)); }

void raise(py::handle type, const char *message) { raise(type, py::str(message)); }

void raise(py::handle type, py::str message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise_bare(py::handle type) {
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

void raise_object(py::handle obj) {
    if (PyExceptionInstance_Check(obj.ptr())) {
        // The instance is its own value, so its arguments and attributes survive; a class, below,
        // is set without a value and instantiated with no arguments.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), obj.ptr());
    } else if (PyExceptionClass_Check(obj.ptr())) {
        PyErr_SetNone(obj.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

Caught::Caught(const py::error_already_set &e) : type(e.type()), value(e.value()), traceback(e.trace()) {
    if (!traceback) traceback = py::none();
    // An exception that came up through C++ has its traceback only beside it;
    // readers of `__traceback__` (exc_info, tracebacks, the debugger) need it
    // on the object, as an `except` clause would leave it.
    if (value && !traceback.is_none()) PyException_SetTraceback(value.ptr(), traceback.ptr());
    // Read back from the object, so a traceback that only the object carried replaces the None set
    // above.
    if (value) {
        PyObject *tb = PyException_GetTraceback(value.ptr());
        if (tb) traceback = py::reinterpret_steal<py::object>(tb);
    }
}

Caught::Caught(py::handle exception)
    : type(borrow(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())))), value(borrow(exception.ptr())) {
    PyObject *tb = PyException_GetTraceback(exception.ptr());
    traceback = tb ? py::reinterpret_steal<py::object>(tb) : py::object(py::none());
}

void check_attribute_name(py::handle name) {
    if (PyUnicode_Check(name.ptr())) return;
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
}

// `PyTraceBack_Here` adds its entry to the error in the indicator, so the error is put there and
// fetched back. With no Python frame running, the traceback stays None.
void give_traceback(Caught &c) {
    if (!c.traceback.is_none() || !c.value) return;
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return;
    // `PyErr_Restore` steals its references; the extra ones keep the fields of `c` valid.
    PyErr_Restore(c.type.inc_ref().ptr(), c.value.inc_ref().ptr(), nullptr);
    PyTraceBack_Here(frame);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    py::object t = py::reinterpret_steal<py::object>(type), v = py::reinterpret_steal<py::object>(value),
               traceback = py::reinterpret_steal<py::object>(tb);
    if (traceback) {
        PyException_SetTraceback(v.ptr(), traceback.ptr());
        c.traceback = traceback;
    }
}

bool Caught::matches(py::handle cls) const {
    return PyErr_GivenExceptionMatches(type.ptr(), cls.ptr()) != 0;
}

// `previous_` is an owned reference, or null when nothing was being handled. Setting the new
// exception does not steal `c.value`.
Handling::Handling(const Caught &c) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(c.value.ptr());
}

Handling::~Handling() {
    // Writes the thread's exception state, which a thread that the
    // interpreter is ending no longer owns.
    park_if_ended();
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void record_failed(py::handle handler, py::handle record, const py::error_already_set &e) {
    static Name n_handleError{"handleError"};
    Caught caught(e);
    // Must come before the handler runs, since `handleError` may walk the traceback.
    give_traceback(caught);
    Handling handling(caught);
    call_method(handler, n_handleError, record);
}

void nap(int milliseconds) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    // The GIL is held again from here, which the signal check below needs.
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

py::tuple exc_info() {
    PyObject *value = PyErr_GetHandledException();
    if (!value || value == Py_None) {
        Py_XDECREF(value);
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    // `v` takes over the reference, which keeps the raw `value` usable below.
    py::object v = py::reinterpret_steal<py::object>(value);
    PyObject *tb = PyException_GetTraceback(value);
    py::object t = tb ? py::reinterpret_steal<py::object>(tb) : py::object(py::none());
    return py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value))), v, t);
}

// The order of the clauses matters: the pybind11 errors and `std::bad_alloc` derive from
// `std::exception`, so that clause placed earlier would turn a Python error into a SystemError.
void set_error_from_current() {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void module_init_failed(py::error_already_set &error) {
    if (!error.matches(PyExc_Exception)) {
        error.restore();
        return;
    }
    py::raise_from(error, PyExc_ImportError, "initialization failed");
}

}  // namespace korvel
