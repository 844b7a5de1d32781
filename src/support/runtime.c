/* Where the interpreter keeps which thread finalizes it.
 *
 * That record is in the runtime's own state, whose layout only the
 * interpreter's internal headers give; they compile as C only (their atomics
 * are C11's), so this one C source of the layer takes the addresses and
 * hands them to the C++ code, which reads them through one helper
 * (`interpreter_ending_this_thread`, compat.h).  The addresses are constants
 * that the dynamic loader fills in: nothing runs to set them up, and they are
 * there before any code of the module runs.  Each module links its own copy,
 * hidden in it.
 */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include "internal/pycore_runtime.h"

/* The finalizing thread's state; null until the runtime finalizes. */
__attribute__((visibility("hidden"))) void *const korvel_runtime_finalizing = &_PyRuntime._finalizing;

/* The finalizing thread's identity, kept beside its state from 3.12.1 on
 * (3.11 and 3.12.0 have the state only). */
#if PY_VERSION_HEX >= 0x030C0100
__attribute__((visibility("hidden"))) void *const korvel_runtime_finalizing_id = &_PyRuntime._finalizing_id;
#endif
