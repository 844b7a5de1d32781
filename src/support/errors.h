// Raising and handling Python exceptions from C++.
//
// Rules of use:
//  * catch `py::error_already_set` first and re-raise with `throw;`, which
//    keeps the exception object and its traceback;
//  * never swallow a Python error in a catch-all;
//  * where Python semantics need "an exception is being handled"
//    (`sys.exc_info()`, `pdb.post_mortem()`, `logger.exception`), hold a
//    `Handling` for the caught error while that code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "ending.h"

namespace korvel {
namespace py = pybind11;

// Raises `type(message)`; `type` may be any exception class, also one
// defined in Python.
[[noreturn]] void raise(py::handle type, py::str message);
[[noreturn]] void raise(py::handle type, const std::string &message);
[[noreturn]] void raise(py::handle type, const char *message);
// Raises `type()` with no arguments.
[[noreturn]] void raise_bare(py::handle type);
// Raises an exception instance (or class) as `raise obj` would.
[[noreturn]] void raise_object(py::handle obj);

// Raises the interpreter's TypeError when `name` is not text, as `getattr`
// does before any look-up: a `__getattr__` called directly may be handed
// any object, and its error text must not take that object for text.
void check_attribute_name(py::handle name);

// A caught Python exception as the triple the interpreter hands out, with
// the traceback attached to the exception object.  Built from an
// error_already_set inside its catch block.
struct Caught {
    explicit Caught(const py::error_already_set &e);
    // An exception object held since it was caught, with the traceback it
    // carries.
    explicit Caught(py::handle exception);
    py::object type, value, traceback;
    bool matches(py::handle cls) const;
};

// Gives a caught exception that has no traceback one entry: the frame of
// the Python code that called into C++.  An error raised by C code called
// from C++ passes no Python frame, so it comes without a traceback, and
// readers such as `logging.Handler.handleError` walk the traceback of the
// exception being handled and fail on None.
void give_traceback(Caught &c);

// Makes the caught exception "the exception being handled" for as long as
// it lives, then restores what was handled before.
class Handling {
public:
    explicit Handling(const Caught &c);
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    ~Handling();

private:
    PyObject *previous_;
};

// A log handler that failed with `record` reports it as logging's own
// handlers do: `handleError(record)` runs while the caught error, given a
// traceback, is the exception being handled.  For an ordinary error only:
// the caller lets anything else go on.
void record_failed(py::handle handler, py::handle record, const py::error_already_set &e);

// Raises here what the handler of a signal that arrived while C++ code
// worked raises (a ctrl+c's KeyboardInterrupt, a SIGTERM handler's
// `sys.exit()`).  The interpreter runs those handlers only between Python
// instructions, so such a signal would come out at the first line of the
// next Python function called, in the middle of whatever that is (a report
// client's method): asked before a step that must not be cut, the signal
// comes out where the caller still knows that nothing of the step was done.
// A few loads when no signal is pending.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// Gives the interpreter to the other threads for `pause`, then lets a
// pending signal in: the error its handler raises (a ctrl+c) leaves here.
// The step of every wait on other threads, which must stay interruptible.
void nap(int milliseconds);

// Inside a `catch (...)` at an entry point that the interpreter calls (a
// slot, a vectorcall): sets the Python error that the C++ exception being
// handled stands for, so that the entry point returns null with it set.
// The entry point lets a forced unwind (a thread that the interpreter ends)
// pass before its `catch (...)`:
//
//     } catch (abi::__forced_unwind &) {
//         throw;
//     } catch (...) {
//         set_error_from_current();
//     }
//
// and this rethrows one that comes here all the same, rather than ending
// the unwind (which aborts the process).
void set_error_from_current();

// The `(type, value, traceback)` of `sys.exc_info()`.
py::tuple exc_info();

// Reports a module initialisation that failed with `error`: as the
// ImportError "initialization failed" caused by it, as pybind11 does,
// except what ends a run (a ctrl+c, `sys.exit()`, anything else that is no
// `Exception`), which stays itself.  A ctrl+c or a signal handler's exit
// that lands while a module is first imported is meant for whoever imported
// it, not a broken module, also through the modules whose own
// initialisation imported that one.
void module_init_failed(py::error_already_set &error);

// A close (a report context's exit, a reporter's stop) that a ctrl+c or an
// exit cuts short leaves what it closes open: it is tried once more with
// `again(caught)`, told what cut it short, and then that goes on.  A second
// interrupt during the retry gives way to the first; an ordinary error of
// the retry must not replace what is leaving either, and is told as
// unraisable on `owner`.
template <typename Close, typename Again>
py::object close_once_more(py::handle owner, Close close, Again again) {
    try {
        return close();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) throw;
        Caught caught(e);
        {
            Handling handling(caught);
            try {
                again(caught);
            } catch (py::error_already_set &second) {
                if (second.matches(PyExc_Exception)) {
                    second.restore();
                    PyErr_WriteUnraisable(owner.ptr());
                }
            }
        }
        throw;
    }
}

}  // namespace korvel

// Every module's PYBIND11_MODULE reports its failure through
// `module_init_failed`.  The macro is expanded where a module uses
// PYBIND11_MODULE, after this header; pybind11 2 returns from within it,
// pybind11 3 after it.
#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer reports a failed module initialisation through PYBIND11_CATCH_INIT_EXCEPTIONS"
#endif
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#if PYBIND11_VERSION_MAJOR >= 3
#define KORVEL_INIT_FAILED_RETURN
#else
#define KORVEL_INIT_FAILED_RETURN return nullptr;
#endif
#define PYBIND11_CATCH_INIT_EXCEPTIONS                              \
    catch (::pybind11::error_already_set & e) {                     \
        ::korvel::module_init_failed(e);                            \
        KORVEL_INIT_FAILED_RETURN                                   \
    }                                                               \
    catch (const std::exception &e) {                               \
        ::pybind11::set_error(PyExc_ImportError, e.what());         \
        KORVEL_INIT_FAILED_RETURN                                   \
    }
