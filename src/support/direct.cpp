#include "direct.h"

#include "core.h"

namespace korvel {
namespace {
Name n_apply_parameters{"apply_parameters"};
// Function attributes through which `inspect.signature` gives something
// other than what the code object says (a partialmethod is read under the
// dunder name from 3.13, under the private one before).
Name n_text_signature{"__text_signature__"}, n_partialmethod{"_partialmethod"},
    n_dunder_partialmethod{"__partialmethod__"};
}  // namespace

PyObject *own_apply_parameters(py::handle test_item) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(test_item.ptr())->tp_dict;
    PyObject *own = PyDict_GetItemWithError(dict, n_apply_parameters.get());
    if (!own) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "apply_parameters");
        throw py::error_already_set();
    }
    return Py_NewRef(own);
}

namespace {
// Whether a plain function's signature comes from its code object alone.
bool signature_from_code(PyObject *plain) {
    PyObject *dict = reinterpret_cast<PyFunctionObject *>(plain)->func_dict;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return true;
    const Name *const hooks[] = {&n::dunder_wrapped, &n::dunder_signature, &n_text_signature, &n_partialmethod,
                                 &n_dunder_partialmethod};
    // A section's function holds a few marks of its own: each of its names
    // is compared with the hooks', which costs less than a look-up of each
    // hook.  A name that is not plain text is left to the look-ups.
    if (PyDict_GET_SIZE(dict) <= 4) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain_names = true;
        while (plain_names && PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                plain_names = false;
                break;
            }
            for (const Name *hook : hooks) {
                PyObject *name = hook->get();
                if (key == name ||
                    (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0))
                    return false;
            }
        }
        if (plain_names) return true;
    }
    for (const Name *hook : hooks) {
        int has = PyDict_Contains(dict, hook->get());
        if (has < 0) throw py::error_already_set();
        if (has) return false;
    }
    return true;
}
}  // namespace

bool names_no_parameter(py::handle item, py::handle function, PyObject *base_apply) {
    PyObject *plain = function.ptr();
    bool bound = Py_IS_TYPE(plain, &PyMethod_Type);
    if (bound) plain = PyMethod_GET_FUNCTION(plain);
    if (!Py_IS_TYPE(plain, &PyFunction_Type)) return false;
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(plain));
    if (code->co_kwonlyargcount != 0) return false;
    int first = code->co_posonlyargcount;
    if (bound && code->co_argcount > 0 && first < 1) first = 1;
    if (first < code->co_argcount) return false;
    if (!signature_from_code(plain)) return false;
    return keeps_method(item, n_apply_parameters, base_apply);
}

py::object keyword_names(py::handle function) {
    PyObject *plain = function.ptr();
    if (!Py_IS_TYPE(plain, &PyFunction_Type) || !signature_from_code(plain)) return py::object();
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(plain));
    py::object varnames = steal(PyCode_GetVarnames(code));
    return steal(PyTuple_GetSlice(varnames.ptr(), code->co_posonlyargcount,
                                  code->co_argcount + code->co_kwonlyargcount));
}

bool keeps_method(py::handle obj, const Name &name, PyObject *function) {
    if (type_lookup(Py_TYPE(obj.ptr()), name.get()) != function) return false;
    int same = binds_class_function(obj.ptr(), name.get(), function);
    if (same < 0) throw py::error_already_set();
    return same;
}

}  // namespace korvel
