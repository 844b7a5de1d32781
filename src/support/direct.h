// Calls that need no parameter matching.
//
// The test item base calls a section's or a processor's function through
// `apply_parameters`, which matches the function's parameter names against
// the item's scopes.  A function that names no parameter gets nothing from
// it, and making the scopes only to find that out costs more than the call
// itself: such a function is called directly.  The section and processor
// modules share this one test.
#pragma once

#include <pybind11/pybind11.h>

#include "names.h"

namespace korvel {
namespace py = pybind11;

// The test item base's own `apply_parameters`, as the class namespace of
// `test_item` holds it when a module loads; kept for the process.  A
// replacement made later is not the base's own and is always called.
PyObject *own_apply_parameters(py::handle test_item);

// Whether `item.apply_parameters(function, parameters)()` comes down to
// `function()`: the item's `apply_parameters` is `base_apply` (replaced
// neither on its class nor on the item), and `function` is a plain
// function, or a method bound to one, whose signature comes from its code
// object alone and has no parameter that a keyword could fill (the one a
// bound method fills and positional-only ones cannot be).  Decided from the
// code object at every call, so a function changed in between is seen as
// it is now.
bool names_no_parameter(py::handle item, py::handle function, PyObject *base_apply);

// The names that the test item base's `apply_parameters` fills by keyword
// when it calls `function` with no positional argument, in order: for a
// plain function whose signature comes from its code object alone, its
// parameters that are neither positional-only nor `*`/`**`.  Null for any
// other callable, whose names only its signature tells.
py::object keyword_names(py::handle function);

// Whether `obj.name` is `function` of its class, bound to it: the class
// resolves the name to that function and the object has no attribute of
// that name of its own.  A caller that knows the function can then run it
// without the call.
bool keeps_method(py::handle obj, const Name &name, PyObject *function);

}  // namespace korvel
