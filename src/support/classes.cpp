/*
 * Assembles a Python class in steps and lets its metaclass create it. The constructor settles the
 * bases, metaclass and namespace, the chained calls write entries into that namespace, and build()
 * hands it over, so they must come before it. Code that needs the finished class holds a ClassRef,
 * which build() fills, and goes on to later classes in the resolution order through super_of or
 * next_in_mro.
 */
#include "classes.h"

#include "common.h"
#include "errors.h"

namespace korvel {

// Copies share this one slot, so a body that captured a ClassRef before build() still sees the
// class once set() fills it.
ClassRef::ClassRef() : weak_(std::make_shared<py::object>()) {}

py::object ClassRef::get() const {
    if (!*weak_) raise(PyExc_ReferenceError, "class is not built yet");
    py::object cls = steal(weak_target(weak_->ptr()));
    if (cls.is_none()) raise(PyExc_ReferenceError, "class no longer exists");
    return cls;
}

void ClassRef::set(py::handle cls) {
    PyObject *ref = PyWeakref_NewRef(cls.ptr(), nullptr);
    if (!ref) throw py::error_already_set();
    *weak_ = py::reinterpret_steal<py::object>(ref);
}

py::object super_of(py::handle cls, py::handle self) {
    return call(py::handle(reinterpret_cast<PyObject *>(&PySuper_Type)), cls, self);
}

py::object super_of(const ClassRef &cls, py::handle self) { return super_of(cls.get(), self); }

PyObject *next_in_mro(py::handle cls, py::handle self, const Name &name) {
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    Py_ssize_t count = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < count && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    // Starts one past `cls`: for an order of (C, B, A, object) and `cls` B, i stops at 1 and the
    // search begins at A. If `cls` is not in the order, i already equals count and the result is
    // null.
    for (++i; i < count; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
        // Borrowed from the class's dict: a caller that keeps it takes its own reference.
        if (found) return found;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, py::dict kwds)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)), kwds_(std::move(kwds)) {
    module_name_ = py::str(module_.attr("__name__"));
    py::module_ types = import("types");
    resolved_ = types.attr("resolve_bases")(bases_);
    py::tuple prepared = types.attr("prepare_class")(name_, resolved_, kwds_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    // These keywords come back without `metaclass`, which build() would otherwise pass on to the
    // metaclass call.
    kwds_ = prepared[2];
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = name_;
    // Set only when resolving replaced a base, as with `Generic[T]`, which becomes `Generic`.
    if (!resolved_.is(bases_) && !resolved_.equal(bases_)) ns_["__orig_bases__"] = bases_;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::function(const char *name, std::vector<Param> params, Body body, const char *doc) const {
    return make_function(name, std::move(params), std::move(body), module_name_, name_ + "." + name, doc);
}

ClassBuilder &ClassBuilder::method(const char *name, std::vector<Param> params, Body body, const char *doc) {
    ns_[name] = function(name, std::move(params), std::move(body), doc);
    return *this;
}

ClassBuilder &ClassBuilder::classmethod(const char *name, std::vector<Param> params, Body body, const char *doc) {
    py::object fn = function(name, std::move(params), std::move(body), doc);
    ns_[name] = steal(PyClassMethod_New(fn.ptr()));
    return *this;
}

ClassBuilder &ClassBuilder::staticmethod(const char *name, std::vector<Param> params, Body body, const char *doc) {
    py::object fn = function(name, std::move(params), std::move(body), doc);
    ns_[name] = steal(PyStaticMethod_New(fn.ptr()));
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, Body getter, Body setter, const char *doc) {
    py::object fget = function(name, {"self"}, std::move(getter));
    // With no setter this stays None, which makes the property read-only.
    py::object fset = py::none();
    if (setter) fset = function(name, {"self", "value"}, std::move(setter));
    py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
    ns_[name] = builtin("property")(fget, fset, py::none(), d);
    return *this;
}

py::object ClassBuilder::build() {
    py::object cls = meta_(name_, resolved_, ns_, **kwds_);
    // The reference is filled only after the metaclass returns, so a hook such as
    // `__init_subclass__` that calls get() during creation gets ReferenceError.
    ref_.set(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace korvel
