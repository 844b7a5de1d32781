// Small helpers every module uses: module globals looked up at call time,
// imports, attribute look-ups with Python's fallback rules, text forms and
// logging through a module's logger.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "errors.h"

namespace korvel {
namespace py = pybind11;

// A module's global namespace.  Bodies read module names through it at call
// time, as Python code does, so a name rebound in the module (by a test's
// monkeypatch, say) takes effect.
class Globals {
public:
    explicit Globals(py::module_ m) : dict_(m.attr("__dict__")) {}
    // Raises NameError like an unbound global.
    py::object operator[](const char *name) const;
    void set(const char *name, py::object value) const { dict_[name] = std::move(value); }

private:
    py::dict dict_;
};

// A name of the builtins module (`object`, `dict`, `property`, ...).
py::object builtin(const char *name);

// `import name`, returning the module named (not the top package).
py::module_ import(const char *name);
// `from module import name`: the attribute, else the submodule of that name.
py::object import_from(const char *module, const char *name);

// `getattr(obj, name)` with `fallback` on AttributeError only.
py::object getattr_or(py::handle obj, const char *name, py::handle fallback);
// `getattr(obj, name)`, or a null object when the look-up raises an
// ordinary exception, which then counts as absence.
py::object attr_lenient(py::handle obj, const char *name);
// Whether attr_lenient finds the attribute.
bool has_attr_lenient(py::handle obj, const char *name);

// Adds `extra` to the keywords `into` of a call to `callee`; a key given
// twice raises the interpreter's TypeError for it.
void merge_keywords(py::dict &into, py::handle extra, const std::string &callee);

// `fmt % arg` with Python's semantics.
py::str percent(const char *fmt, py::handle arg);
// The concatenation of the text forms of `parts` (C strings, std::strings
// or Python objects, which go through `str()`), built as a Python text.
// Messages that carry user text are built this way, never through
// std::string: a Python text may hold lone surrogates (undecodable file
// names) that no UTF-8 conversion accepts.
inline py::str str_of(const char *part) { return py::str(part); }
inline py::str str_of(const std::string &part) { return py::str(part); }
inline py::str str_of(py::handle part) { return py::str(part); }
template <typename... Parts>
py::str join(const Parts &...parts) {
    py::list pieces;
    (pieces.append(str_of(parts)), ...);
    return py::str("").attr("join")(pieces);
}

bool truthy(py::handle obj);
// `isinstance` is pybind11's own (py::isinstance(obj, cls)).
bool is_subclass(py::handle cls, py::handle base);
// `a == b` and `a != b` with Python's rich comparison.
bool equal(py::handle a, py::handle b);
// `a <op> b` for any rich comparison (Py_LT, Py_LE, ...), by truth value.
bool compare(py::handle a, py::handle b, int op);
bool not_equal(py::handle a, py::handle b);

// Sets the flag that keeps this module's frames out of filtered tracebacks.
void mark_infra(py::module_ m);

}  // namespace korvel
