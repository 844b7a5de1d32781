// Questions one module answers for another at the C level, on a path that
// runs per section and must not pay for a Python call.  The answering module
// puts a capsule holding the function table in its namespace; the asking
// module imports it once, while it loads (`PyCapsule_Import`).
#pragma once

#include <Python.h>

namespace korvel {

// Whether a section has processors of any kind, and which.
struct ProcessorProbe {
    // 0 when the processor look-up would find no processor of any kind for
    // `section`, global ones included; 1 when it may find some, or when only
    // the full look-up can tell (a replaced look-up, an unusual store); -1
    // with an exception set when asking failed.
    int (*declared)(PyObject *section);
    // The decorator's table only (null in the handler's): what
    // `ProcessorDecorator.get(section, kind, incl_globals=True)` answers,
    // computed as that class method computes it, without its Python call.
    // A new list, or null with no exception set when that list would be
    // empty; null with an exception set when the look-up failed.  Asked
    // only while the class and its `get` are the decorator's own.
    PyObject *(*gather)(PyObject *section, PyObject *kind);
};

// What the executer does for the container.
struct ExecuterProbe {
    // A child whose `__enter__` what ends the run cut short (`exception`):
    // made Aborted with the engine's warning and given its result line, as
    // the executer does for an item cut short as it starts.  `executer` is
    // the process's executer, or None.  0 when the caller lets `exception`
    // go on; -1 with what leaves in its place set.
    int (*cut_short)(PyObject *executer, PyObject *item, PyObject *exception);
};

inline constexpr const char *DECORATOR_PROBE = "korvel.trelvo.processors.decorator._probe";
inline constexpr const char *HANDLER_PROBE = "korvel.trelvo.processors.handler._probe";
inline constexpr const char *EXECUTER_PROBE = "korvel.trelvo.executer.implementation._probe";

}  // namespace korvel
