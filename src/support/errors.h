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

// The `(type, value, traceback)` of `sys.exc_info()`.
py::tuple exc_info();

}  // namespace korvel
