// What the processor classes of two modules share: the uid rule and the
// switch from a context processor's enter part to its exit part.  The class
// processors and the generator processors derive from different bases, so
// the rule lives here once rather than in each.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel {
namespace py = pybind11;

// A processor's uid: its kind (`__context_type__`, read on the processor,
// so a subclass's kind and the exit part's own kind count), "-" and its
// index in decimal.
py::object processor_uid(py::handle processor);

// The same from a kind and an index at hand, when both are plain: a text
// and an integer, so that making it runs no code of anybody's and cannot
// fail on them.  Null for anything else.
py::object plain_processor_uid(py::handle kind, py::handle index);

// Switches a context processor to its exit part: the processor becomes a
// "PostContextProcessor" with the same index, its result is cleared and its
// next call runs the exit part.  Returns the processor.
py::object switch_to_exit_part(py::handle processor);

}  // namespace korvel
