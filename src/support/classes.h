// Building Python classes from C++ the way a `class` statement does.
//
// pybind11 classes cannot derive from classes written in Python, and
// PyType_FromSpecWithBases skips a Python metaclass.  A ClassBuilder resolves
// the bases, lets the metaclass prepare the namespace, fills it with
// `Function` objects, properties, class and static methods, then calls the
// metaclass, so `__init_subclass__`, metaclass hooks and user subclasses
// (zero-argument `super()` included) behave as for a class written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "function.h"

namespace korvel {
namespace py = pybind11;

// The class being built, held weakly: methods that need their own class
// (for `super(Cls, self)`) capture this, which keeps the class collectable.
class ClassRef {
public:
    ClassRef();
    // The class; raises ReferenceError once it is gone.
    py::object get() const;
    void set(py::handle cls);

private:
    std::shared_ptr<py::object> weak_;
};

// `super(cls, self)`.
py::object super_of(const ClassRef &cls, py::handle self);
py::object super_of(py::handle cls, py::handle self);

// What `super(cls, self).name` finds, as it stands in a class namespace
// (unbound, undescribed), or null when no class after `cls` in the order of
// `type(self)` has it.  A caller that recognises the object can call it
// directly, with `self` first, without making a super object or a bound
// method.
PyObject *next_in_mro(py::handle cls, py::handle self, const Name &name);

class ClassBuilder {
public:
    // `module` is the module object the class is bound in (its `__name__`
    // becomes the class's `__module__`).
    ClassBuilder(py::module_ module, std::string name, py::tuple bases, py::dict kwds = py::dict());

    const ClassRef &ref() const { return ref_; }
    py::object module() const { return module_; }
    const std::string &name() const { return name_; }
    const std::string &module_name() const { return module_name_; }

    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::object value);
    ClassBuilder &method(const char *name, std::vector<Param> params, Body body, const char *doc = nullptr);
    ClassBuilder &classmethod(const char *name, std::vector<Param> params, Body body, const char *doc = nullptr);
    ClassBuilder &staticmethod(const char *name, std::vector<Param> params, Body body, const char *doc = nullptr);
    // Getter receives (self); setter receives (self, value).
    ClassBuilder &property(const char *name, Body getter, Body setter = Body(), const char *doc = nullptr);

    // A function carrying this class's qualified name, for use in the
    // namespace or elsewhere.
    py::object function(const char *name, std::vector<Param> params, Body body, const char *doc = nullptr) const;

    // Calls the metaclass, binds the class in the module under its name and
    // returns it.
    py::object build();

private:
    py::module_ module_;
    std::string name_, module_name_;
    py::tuple bases_, resolved_;
    py::dict kwds_;
    py::object meta_, ns_;
    ClassRef ref_;
};

}  // namespace korvel
