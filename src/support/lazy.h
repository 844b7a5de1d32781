// Attributes made on first read.
//
// A lazy attribute is a descriptor in a class namespace that builds the
// value the first time an instance is asked for it and stores it in that
// instance's dict under the same name.  It defines no `__set__`, so from
// then on the instance's own value is found first and nothing is called:
// reading a made attribute costs what reading a plain one costs, and an
// assignment simply stores the new value.
//
// Whether an instance has made it yet is `name in vars(instance)`; code
// that only wants to use the value when somebody else made it tests that
// instead of reading the attribute (`made`, below).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "names.h"

namespace korvel {
namespace py = pybind11;

// Builds the value for one instance.  It may read other attributes of the
// instance, lazy ones included, but not this one.
using Build = std::function<py::object(py::handle self)>;

// The descriptor, to be put into a class namespace under `name` (the same
// name: the value is stored under it).  Read on the class, the attribute is
// absent (AttributeError): it belongs to the instances.
py::object make_lazy_attribute(const Name &name, Build build, const char *doc = nullptr);

// The value that `obj` holds as its own under `name`, or a null object: a
// lazy attribute that nobody has read yet is not made by asking.
py::object made(py::handle obj, const Name &name);

// Whether `obj` is a lazy attribute (what a class's namespace holds): an
// instance of the one type that every module shares, whichever made it.
bool is_lazy_attribute(py::handle obj);

// Whether reading `name` on `obj` would make it now: its class resolves the
// name to a lazy attribute and the instance holds no value of its own.  A
// constructor that leaves a value to be made on first read asks this
// first: a subclass that sets the name itself gets the value at once.
bool lazy_pending(py::handle obj, const Name &name);

}  // namespace korvel
