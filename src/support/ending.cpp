#include "ending.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>

namespace korvel {
namespace ending {

void park() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The unwind of a thread that the interpreter ends inside the dealloc stops
// here, before it reaches a caller that may not let it out.  The thread
// sleeps inside the handler, never finishing the unwind, which the C
// library would take for an exception swallowed.
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
void release_last(const char *file, int line, PyObject *op) {
    try {
        (Py_DECREF)(file, line, op);
    } catch (abi::__forced_unwind &) {
        park_if_ended();
        throw;
    }
}
#else
void release_last(PyObject *op) {
    try {
        (Py_DECREF)(op);
    } catch (abi::__forced_unwind &) {
        park_if_ended();
        throw;
    }
}
#endif

}  // namespace ending
}  // namespace korvel
