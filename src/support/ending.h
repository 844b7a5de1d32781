// Threads that the interpreter ends at exit.
//
// Read ahead of every source of the support layer and of every module
// (CMakeLists.txt force-includes it), before pybind11 or anything else: the
// decref spellings below must be the ones that every inline function of a
// module sees, pybind11's `handle::dec_ref` and compat.h's included, or two
// sources of one module would compile that function differently.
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
// A thread may also be ended below a decref: the last reference's dealloc
// runs Python code (a `__del__`), which gives up the GIL and is ended when
// it asks for it back.  Our caller is then often a destructor, which may not
// let an exception out: the unwind would end the process.  So the last
// reference is let go out of line (`ending::release_last`), where the
// unwind is caught and the thread parks; every other decref stays the
// interpreter's own inlined decrement.
//
// Whether the interpreter is ending this thread is the interpreter's own
// state: it is finalizing, and not on this thread
// (`interpreter_ending_this_thread`, compat.h).  Until it finalizes, the
// check costs one relaxed load and a branch that is never taken.
#pragma once

#include <Python.h>

namespace korvel {

inline void park_if_ended() noexcept;

namespace ending {
// Lets go of the last reference to `op`; a thread that the interpreter
// ends inside the dealloc parks here.  Not noexcept: any other unwind goes
// on through the caller.
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
void release_last(const char *file, int line, PyObject *op);
#else
void release_last(PyObject *op);
#endif
}  // namespace ending

// Not noexcept, as the interpreter's own: an unwind from inside a dealloc
// that is not the interpreter ending this thread goes on to the caller.
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
inline void decref(const char *file, int line, PyObject *op) {
    park_if_ended();
    if (Py_REFCNT(op) == 1)
        ending::release_last(file, line, op);
    else
        (Py_DECREF)(file, line, op);
}
#else
inline void decref(PyObject *op) {
    park_if_ended();
    if (Py_REFCNT(op) == 1)
        ending::release_last(op);
    else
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

// After the spellings above, which its own inline functions use.
#include "compat.h"

namespace korvel {

namespace ending {
[[noreturn, gnu::cold]] void park() noexcept;
}  // namespace ending

// Sleeps for good when the interpreter is ending this thread.  Never parks
// a thread that holds the GIL (only the finalizing one can, from then on).
inline void park_if_ended() noexcept {
    if (interpreter_ending_this_thread()) ending::park();
}

}  // namespace korvel
