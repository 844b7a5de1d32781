// Callables written in C++ that behave like Python functions.
//
// pybind11's own function objects are builtins: they have no signature that
// `inspect` can read, their `__qualname__` is wrong, their argument errors do
// not read like Python's, a method named `__init__` is taken for a pybind11
// constructor, and a call costs several times that of a `def`.  Every
// callable the modules put into a class namespace or a module is a
// `Function` instead:
//
//  * it is called through the vectorcall protocol and binds like a `def`
//    (the interpreter calls it as a method without making a bound method),
//    so it can be an instance method, and `classmethod`/`staticmethod`/
//    `property` wrap it like any function;
//  * its arguments are bound against a declared parameter list, without an
//    allocation for a call that declares no `*args`/`**kwargs`, with the
//    interpreter's own error texts; keyword names are compared as Python
//    texts, so any name a `def` accepts is accepted;
//  * `inspect.signature` sees the declared list;
//  * it has a writable `__dict__` holding `__name__`, `__qualname__`,
//    `__module__` and `__doc__`, so `functools.wraps` works on it both ways,
//    and a read-only `__closure__`, None unless made by `make_closure`;
//  * the type can neither be instantiated nor changed from Python.
//
// A body reads its arguments by name, never by position, so a parameter
// added later cannot shift the others:
//
//     b.method("execute", {"self", "section"}, [](Args &a) {
//         py::handle section = a[n::section];
//         ...
//     });
//
// Rules of use: a body must not keep Python objects in its C++ captures that
// can reach back to objects created per run (the collector cannot see C++
// captures).  Objects that live as long as the module (the module globals,
// a weakly held class, constants) are fine.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "names.h"

namespace korvel {
namespace py = pybind11;

// One declared parameter.  The spelling follows a `def` line:
//   "name"        positional-or-keyword, required
//   {"name", v}   positional-or-keyword with default v
//   "*args"       variable positional
//   "*"           following parameters are keyword-only
//   "**kwargs"    variable keyword
//   "/"           preceding parameters are positional-only
struct Param {
    Param(const char *spec);  // NOLINT(google-explicit-constructor)
    Param(const char *spec, py::object default_value);

    std::string spec;
    py::object default_value;  // null: no default
    bool has_default = false;
};

struct FunctionImpl;

// The arguments of one call, bound to the declared parameters.
class Args {
public:
    static constexpr size_t MAX_PARAMS = 12;

    // The value of the named parameter, default applied.  Asking for a name
    // that is not declared is a programming error and raises SystemError.
    py::handle operator[](const Name &name) const { return values_[index(name)]; }
    // Whether the caller gave the named parameter.
    bool given(const Name &name) const { return given_[index(name)]; }
    // The `*args` tuple (empty when not declared or nothing extra came).
    py::tuple rest() const;
    // The `**kwargs` dict (made empty on first request when nothing extra
    // came); the same dict object for every request within the call.
    py::dict kw();
    // Whether extra keywords came (or `kw()` was asked for).
    bool has_kw() const { return bool(kw_); }

private:
    friend struct FunctionImpl;
    size_t index(const Name &name) const;

    const FunctionImpl *impl_ = nullptr;
    PyObject *values_[MAX_PARAMS];
    bool given_[MAX_PARAMS];
    py::object rest_;
    py::object kw_;
};

using Body = std::function<py::object(Args &)>;

// Creates a function object.  `qualname` defaults to `name`; `module` is the
// dotted module name shown as `__module__`.
//
// `attribute_hint` (a text that lives as long as the process) is for the
// few functions whose attributes a script reads and may mistype, such as
// the section decorators (`test.loops` for `test.loop`): an attribute the
// function lacks raises an AttributeError that names the function and the
// attribute and adds the hint.  Not for a function whose absent attributes
// are looked up on the per-section path: each such look-up then raises.
py::object make_function(const std::string &name, std::vector<Param> params, Body body,
                         const std::string &module, const std::string &qualname = "",
                         const char *doc = nullptr, const char *attribute_hint = nullptr);

// The values a closure was made with, as its body receives them.  A value
// is read only through `operator[]`, which checks that the closure has it
// and raises SystemError otherwise.
class Cells {
public:
    explicit Cells(PyObject *values);
    py::handle operator[](Py_ssize_t index) const;

private:
    py::object values_;
};

// A function that closes over Python values made per call of its maker (a
// decorated class, a generator function): they are kept in the function
// object, where the collector sees them, shown read-only as `__closure__`
// like a `def`'s cells, and handed to the body at every call.  Kept in a
// C++ capture instead, a cycle through them (a class whose module holds the
// function) could never be freed.  Not in the writable `__dict__` either:
// `functools.wraps` copies that onto the wrapper, and script code could
// replace them.
using ClosureBody = std::function<py::object(Args &, const Cells &values)>;
py::object make_closure(const std::string &name, std::vector<Param> params, py::tuple values, ClosureBody body,
                        const std::string &module, const std::string &qualname = "", const char *doc = nullptr);

}  // namespace korvel
