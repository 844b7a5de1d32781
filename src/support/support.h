// The support layer: everything the extension modules share.  Each module
// includes only this header and uses the layer the same way.
//
// What runs per section must cost about what the same work costs in Python
// code, so the layer offers the interpreter's direct spellings only:
//
//   ending.h    threads that the interpreter ends at exit: read ahead of
//               every source (CMakeLists.txt); decrefs and guards that
//               touch Python or shared state first `park_if_ended`, which
//               asks the interpreter's own state whether it is ending this
//               thread; a last reference let go parks a thread ended in
//               its dealloc.
//   compat.h    the interpreter's private interfaces, one helper each with
//               its version guard (`optional_attr`, `type_lookup`,
//               `interpreter_ending_this_thread` with runtime.c, ...).
//   names.h     `Name`: an attribute, method or keyword name interned once
//               and kept for the life of the process; shared names in `n::`.
//   core.h      `steal`/`borrow` (ownership in one place), attributes
//               (`get`, `lookup` = absence without an exception,
//               `lookup_lenient`, `set`), items (`item`, `set_item`),
//               vectorcall calls (`call`, `call_kw` with `KwNames`,
//               `call_method`, `call_method_kw`, `call_args`; an instance
//               of a Python class called and a class instantiated without
//               an argument tuple: `call_instance`, `construct`,
//               `construct_kw`), truth and comparisons.
//   common.h    `Globals` (module names read at call time, a dict look-up),
//               imports at module initialisation, text built as Python text
//               (`join`, `percent`, `format1`, `str`, `safe_text`), logging
//               that builds a line only when it is written (`log_lazy`,
//               `log_enabled`), `forget_at_fork` for what a forked child
//               must forget of the other threads.
//   direct.h    whether an item's function names no parameter, so that it
//               is called directly rather than through parameter matching.
//   errors.h    raising with a text, `Caught` and `Handling` (the exception
//               being handled, for `sys.exc_info`, `pdb` and `__context__`),
//               `give_traceback` for an error that passed no Python frame,
//               `record_failed` for a log handler's failed record, `nap`
//               for the step of an interruptible wait on other threads,
//               `close_once_more` for a close that a ctrl+c cuts short;
//               a module's failed initialisation (PYBIND11_MODULE) leaves
//               what ends a run (a ctrl+c, `sys.exit()`) as itself.
//   function.h  `make_function`: C++ bodies as function objects with a
//               declared signature; a body reads its arguments by name
//               (`a[n::section]`); `make_closure` for one that closes over
//               values made per call.
//   classes.h   `ClassBuilder`: classes built the way a `class` statement
//               builds them; `ClassRef`/`super_of` in place of `super()`,
//               `next_in_mro` to call a known next constructor directly.
//   iterator.h  `make_lazy_iterator`, in place of a generator.
//   lazy.h      attributes made on first read, `made` to use one only
//               when somebody else made it, and `lazy_pending` to leave one
//               to its first read only where the class does.
//   probes.h    C-level questions one module answers for another on the
//               per-section path (does this section have processors, and
//               which?), and the executer's answer for a container's child
//               cut short as it starts.
//   processor.h the processor uid rule and the switch of a context
//               processor to its exit part, shared by two modules.
//   records.h   `log_lazy_once`: a result line that a ctrl+c cuts short
//               reaches each handler once, going on from where the cut left
//               its record.
//   reporters.h the reporter protocol's `stop` parameters and `child`
//               bodies, for the reporter modules.
//   uids.h      whether reading the test item base's `uid` raises for want
//               of one, told without the error (discovery, the container).
//
// Rules of use:
//  * A module keeps no static `py::object`: module state lives in the
//    module's globals (read through `Globals`) or in captures of its
//    functions; names are `Name`s.
//  * Module initialisation imports what the module binds; bodies never
//    import.
//  * Call into the interpreter with the helpers above, never with pybind11's
//    `obj.attr("x")(...)` spellings, on any path that runs per section.
//  * Never probe by raising: ask `lookup`, which reports absence.
//  * Never swallow a Python error in a catch-all; catch
//    `py::error_already_set` and re-raise with `throw;`.
//  * A `catch (...)` is preceded by `catch (abi::__forced_unwind &) {
//    throw; }` (<cxxabi.h>): a thread that the interpreter ends at exit
//    unwinds through it.
//  * A destructor that calls the C API or changes engine state that threads
//    share calls `park_if_ended()` first (ending.h).
#pragma once

#include <pybind11/pybind11.h>

#include "classes.h"
#include "common.h"
#include "compat.h"
#include "core.h"
#include "direct.h"
#include "ending.h"
#include "errors.h"
#include "function.h"
#include "iterator.h"
#include "lazy.h"
#include "names.h"
#include "probes.h"
#include "processor.h"
#include "records.h"
#include "reporters.h"
#include "uids.h"
