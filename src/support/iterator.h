// Lazy iterators written in C++, standing in for generator functions.
//
// Nothing runs when the iterator is made; each `next()` runs one step.
// Like a generator, the iterator is finished for good once a step reports
// the end or raises, and its state is released then.  The state is a list
// the collector can see, so iterators may hold objects that refer back.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace korvel {
namespace py = pybind11;

// Returns the next value, or a null object at the end.
using Step = std::function<py::object(py::list &state)>;

py::object make_lazy_iterator(py::list state, Step step);

}  // namespace korvel
