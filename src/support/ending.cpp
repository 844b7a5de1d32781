#include "ending.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>

#include "compat.h"
#include "core.h"
#include "errors.h"
#include "function.h"

namespace korvel {
namespace ending {

std::atomic<bool> exiting{false};

namespace {

// The thread that ran the exit functions: the one that finalizes.
std::atomic<unsigned long> exiting_thread{0};
bool watching = false;

}  // namespace

void park_if_ended_slow() noexcept {
    if (PyThread_get_thread_ident() == exiting_thread.load(std::memory_order_relaxed)) return;
    // Before finalizing, the other threads still run with the GIL: a thread
    // parked holding it would hang the process.
    if (!interpreter_finalizing()) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace ending

bool watch_interpreter_exit() {
    if (ending::watching) return true;
    try {
        py::object raise = make_function(
            "_interpreter_exit", {},
            [](Args &) -> py::object {
                // Called by the interpreter with no Python frame left.  A
                // program that runs the exit functions itself, on whatever
                // thread, is not exiting: parking its finalizing thread
                // later would hang it.
                if (!PyEval_GetFrame()) {
                    ending::exiting_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
                    ending::exiting.store(true, std::memory_order_release);
                }
                return py::none();
            },
            "korvel.trelvo");
        py::object atexit = steal(PyImport_ImportModule("atexit"));
        static Name n_register{"register"};
        call_method(atexit, n_register, raise);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_current();
        return false;
    }
    ending::watching = true;
    return true;
}

}  // namespace korvel
