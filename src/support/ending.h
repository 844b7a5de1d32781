// Threads that the interpreter ends at exit.
//
// Read ahead of every source of the support layer and of every module
// (CMakeLists.txt force-includes it), before pybind11 or anything else: the
// decref spellings below must be the ones that every inline function of a
// module sees, pybind11's `handle::dec_ref` included, or two sources of one
// module would compile that function differently.
//
// When the interpreter finalizes, it ends every other thread that asks for
// the GIL (a daemon thread, or one that a ctrl+c left unjoined) with
// pthread_exit, which unwinds the thread's stack as an exception,
// `abi::__forced_unwind`, through our C++ frames.  Every `catch (...)` of
// ours lets it pass first.  The destructors of those frames would then run
// without the GIL while the finalizing thread tears the interpreter down.
// Such a thread never returns to Python, so the first destructor of ours
// that would touch Python, or engine state that threads share, stops it
// right there (`park_if_ended`): it sleeps for good, holding neither the
// GIL nor anything of ours, and the process exits with the main thread's
// status as it does after pthread_exit.
//
// Every decref of our code is such a destructor: pybind11's objects release
// their reference with `Py_XDECREF`, our code with `Py_DECREF`, `Py_XDECREF`,
// `Py_CLEAR` and `Py_SETREF` (the last two expand to the first at their place
// of use), and both are redefined here to check first.  A guard whose
// destructor calls the C API or changes shared engine state calls
// `park_if_ended` itself, first.
//
// The check is one relaxed load of a flag that stays false until the
// interpreter runs its exit functions.  Each module links its own copy of
// this layer, so each has its own flag: its initialisation registers the
// exit function that raises it (`watch_interpreter_exit`, errors.h).
#pragma once

#include <Python.h>

#include <atomic>

namespace korvel {

namespace ending {
// Raised by this module's exit function, on the thread that finalizes.
extern std::atomic<bool> exiting __attribute__((visibility("hidden")));
[[gnu::cold]] void park_if_ended_slow() noexcept;
}  // namespace ending

// Sleeps for good when the interpreter is finalizing and this thread is not
// the one that finalizes: the interpreter is ending it.  Never parks a
// thread that holds the GIL (only the finalizing one can, from then on).
inline void park_if_ended() noexcept {
    if (ending::exiting.load(std::memory_order_relaxed)) ending::park_if_ended_slow();
}

// Registers the exit function that raises this module's flag, once per
// module; false with a Python error set when that fails.
bool watch_interpreter_exit();

// Not noexcept: a dealloc may run Python code, and a thread ended in there
// unwinds on through the caller.
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
inline void decref(const char *file, int line, PyObject *op) {
    park_if_ended();
    (Py_DECREF)(file, line, op);
}
#else
inline void decref(PyObject *op) {
    park_if_ended();
    (Py_DECREF)(op);
}
#endif

}  // namespace korvel

#undef Py_DECREF
#undef Py_XDECREF
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
#define Py_DECREF(op) ::korvel::decref(__FILE__, __LINE__, _PyObject_CAST(op))
#else
#define Py_DECREF(op) ::korvel::decref(_PyObject_CAST(op))
#endif

namespace korvel {
inline void xdecref(PyObject *op) {
    if (op) Py_DECREF(op);
}
}  // namespace korvel

#define Py_XDECREF(op) ::korvel::xdecref(_PyObject_CAST(op))
