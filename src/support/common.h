// Module globals, imports, text and logging.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core.h"
#include "errors.h"

namespace korvel {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module globals

// A module's global namespace.  Bodies read module names through it at call
// time, as Python code does, so a name rebound in the module (by a test's
// monkeypatch, say) takes effect; the read costs a dict look-up.
class Globals {
public:
    explicit Globals(py::module_ m) : dict_(borrow(PyModule_GetDict(m.ptr()))) {}
    // Raises NameError like an unbound global; a name the module imports
    // lazily (`bind_lazy_imports`) is imported now.
    py::object operator[](const Name &name) const;
    // Null when unbound.
    py::object find(const Name &name) const;
    void set(const Name &name, py::handle value) const;

private:
    py::object dict_;
};

// A name of the builtins module (`object`, `dict`, `property`, ...).
py::object builtin(const char *name);

// `import name`, returning the module named (not the top package).
py::module_ import(const char *name);
// `from module import name`: the attribute, else the submodule of that name.
py::object import_from(const char *module, const char *name);

// Binds a module-level `__getattr__` that imports each module of `names` on
// first access and keeps it as a global of that name: a heavy module used
// only on a rare path (the debugger) is loaded only when that path runs.
// `Globals` finds such names too.
void bind_lazy_imports(py::module_ m, std::initializer_list<const char *> names);

// Adds the entries of the mapping `extra` to the keywords `into` of a call
// to `callee`; a key given twice raises the interpreter's TypeError for it,
// which names the callee as the interpreter does ("module.Cls.__init__()").
void merge_keywords(py::dict &into, py::handle extra, py::handle callee);

// Sets the flag that keeps this module's frames out of filtered tracebacks.
void mark_infra(py::module_ m);

// The module's logger, named after its dotted path, bound as `logger`.
void bind_logger(py::module_ m);

// Has `forget` run in every child that `os.fork()` makes: only the forking
// thread runs on there, and what the module keeps of the other threads
// (records in flight, a pause they had on) must go, or the child waits for
// threads that do not exist.
void forget_at_fork(py::module_ m, void (*forget)());

// ---------------------------------------------------------------------------
// Text.  Messages that carry user text are built as Python text, never
// through std::string: a Python text may hold lone surrogates (undecodable
// file names) that no UTF-8 conversion accepts.

inline py::str str(py::handle obj) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(obj.ptr())).release()); }

// The text form of a user object, for a log line or a report: `str()`, else
// its repr, else "<unprintable X object>".  A text form that raises an
// ordinary exception must not cost an item its result or its report; a
// keyboard interrupt and the like still propagate.
py::str safe_text(py::handle obj);
// The same from the repr: its repr, else "<unprintable X object>".
py::str safe_repr(py::handle obj);

// The text form of an item in a line the engine writes about it (its start
// and result lines, a caught error, a refused uid): `str(item)`, else, when
// that raises an ordinary exception, the text form the test item base gives
// an item, its uid (`Uid`), or its class's name (`ClassName`, for a line
// that names the uid already); the class's name also when the uid cannot be
// had.  What the engine writes about an item must not keep its report from
// closing nor the run from going on; a keyboard interrupt and the like
// still propagate.
enum class TextFallback { Uid, ClassName };
py::str item_text(py::handle item, TextFallback fallback = TextFallback::Uid);

namespace detail {
inline PyObject *text_part(const char *part) { return PyUnicode_FromString(part); }
inline PyObject *text_part(const std::string &part) {
    return PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size()));
}
inline PyObject *text_part(py::handle part) { return PyObject_Str(part.ptr()); }
py::str join_tuple(PyObject *parts);
}  // namespace detail

// The concatenation of the text forms of `parts` (C strings or objects,
// which go through `str()`).
template <typename... Parts>
py::str join(const Parts &...parts) {
    PyObject *tuple = PyTuple_New(sizeof...(Parts));
    if (!tuple) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(tuple);
    Py_ssize_t i = 0;
    bool ok = true;
    ((ok = ok && [&] {
          PyObject *p = detail::text_part(parts);
          if (!p) return false;
          PyTuple_SET_ITEM(tuple, i++, p);
          return true;
      }()),
     ...);
    if (!ok) throw py::error_already_set();
    return detail::join_tuple(tuple);
}

// `fmt % arg` with Python's semantics (a tuple argument fills several
// placeholders).
py::str percent(const char *fmt, py::handle arg);
// `fmt % (value,)`: the value fills the one placeholder whatever its type,
// also a tuple.
py::str format1(const char *fmt, py::handle value);

// ---------------------------------------------------------------------------
// Places in a script, for a message about what the script wrote there.
// Asked only on the way to such a message.

// 'File "<file>", line <n>, in <name>' for a function or method (the line of
// its first decorator, else of its def), 'File "<file>", line <n>' for a
// class that the harness gave a `source` (its class statement); null when
// the object tells no place.
py::object definition_place(py::handle obj);

// 'File "<file>", line <n>, in <name>' of the innermost frame of `traceback`
// outside the engine and the harness (modules flagged `__trelvo_infra__`):
// where the script raised what the traceback leads to; null when no frame
// is the script's.
py::object raising_place(py::handle traceback);

// ---------------------------------------------------------------------------
// Logging.  A line is built only when the logger is enabled for its level.
// Its record is the one the logger's level method (`info`, `warning`, ...)
// makes of one text: while that method, `_log` and `findCaller` are
// logging's own, it is made here as `_log` makes it (its caller, the first
// Python frame outside logging's own, found without a Python call), then
// handed to the logger's own `makeRecord` and `handle`; otherwise the
// logger's method makes it.

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

bool log_enabled(py::handle logger, Level level);
void log(py::handle logger, Level level, py::handle text);
// `log` once `log_enabled` has said yes, without checking the level again
// where the logger's level method is logging's own.
void log_checked(py::handle logger, Level level, py::handle text);

// Logs what `make()` returns, calling it only when the line is written.
template <typename Make>
void log_lazy(py::handle logger, Level level, Make &&make) {
    if (log_enabled(logger, level)) log_checked(logger, level, make());
}

// "Starting " and the text form of `item` at INFO, framed by the module's
// `banner` when `cfg.get(CFG_LOG_BANNERS, DEFAULT_LOG_BANNERS)` is true; the
// four names are read from the module's globals.  Neither the line nor the
// configuration is asked for when INFO is off.
void log_starting(const Globals &g, py::handle logger, py::handle item);

// The warning for what ended the run while an item was being processed
// (a keyboard interrupt, SystemExit, any other exception that is not an
// ordinary one): the reason its Aborted result carries.
py::str abort_reason(const Caught &caught);

}  // namespace korvel
