// Callables written in C++ that behave like Python functions.
//
// pybind11's own function objects are builtins: they have no signature that
// `inspect` can read, their `__qualname__` is wrong, their argument errors do
// not read like Python's, and a method named `__init__` is taken for a
// pybind11 constructor.  Every callable the modules put into a class
// namespace or a module is a `Function` instead:
//
//  * it binds like a `def` (a descriptor returning a bound method), so it can
//    be an instance method, and `classmethod`/`staticmethod`/`property` wrap
//    it like any function;
//  * its arguments are bound against a declared parameter list with the
//    interpreter's own error texts, and `inspect.signature` sees that list;
//  * it has a writable `__dict__` holding `__name__`, `__qualname__`,
//    `__module__` and `__doc__`, so `functools.wraps` works on it both ways.
//
// Rules of use: a body must not keep Python objects in its C++ captures that
// can reach back to objects created per run (the collector cannot see C++
// captures).  Objects that live as long as the module (the module globals,
// a weakly held class, constants) are fine.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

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

class Args;
using Body = std::function<py::object(Args &)>;

// The arguments of one call, bound to the declared parameters.
class Args {
public:
    // Value of the i-th named parameter (variadics not counted), default
    // applied.  Null when a keyword-only parameter without default is absent,
    // which binding never lets through.
    py::handle operator[](size_t i) const { return values_[i]; }
    // Whether the i-th named parameter was given by the caller.
    bool given(size_t i) const { return given_[i]; }
    // The `*args` tuple and `**kwargs` dict (empty when not declared).
    const py::tuple &rest() const { return rest_; }
    py::dict &kw() { return kw_; }

private:
    friend struct FunctionImpl;
    std::vector<py::handle> values_;
    std::vector<bool> given_;
    py::tuple rest_;
    py::dict kw_;
};

// Creates a function object.  `qualname` defaults to `name`; `module` is the
// dotted module name shown as `__module__`.
py::object make_function(const std::string &name, std::vector<Param> params, Body body,
                         const std::string &module, const std::string &qualname = "",
                         const char *doc = nullptr);

}  // namespace korvel
