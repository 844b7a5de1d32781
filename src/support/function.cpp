#include "function.h"

#include <structmember.h>

#include "errors.h"

namespace korvel {

namespace {

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct ParamInfo {
    std::string name;
    Kind kind;
    int default_index;  // index into the defaults tuple, -1 when required
};

}  // namespace

Param::Param(const char *s) : spec(s) {}
Param::Param(const char *s, py::object d) : spec(s), default_value(std::move(d)), has_default(true) {}

struct FunctionImpl {
    std::string qualname;
    std::vector<ParamInfo> params;  // named parameters, declaration order
    bool has_var_positional = false;
    bool has_var_keyword = false;
    std::string var_positional_name;
    std::string var_keyword_name;
    size_t positional_count = 0;  // positional-only + positional-or-keyword
    size_t required_positional = 0;
    Body body;

    [[noreturn]] void fail(const std::string &msg) const {
        throw py::type_error(qualname + "() " + msg);
    }

    static std::string quoted_list(const std::vector<std::string> &names) {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
            out += "'" + names[i] + "'";
        }
        return out;
    }

    void bind(Args &a, PyObject *const *args, size_t nargs, PyObject *kwnames, PyObject *defaults) const {
        size_t n = params.size();
        a.values_.assign(n, py::handle());
        a.given_.assign(n, false);

        size_t take = nargs < positional_count ? nargs : positional_count;
        for (size_t i = 0; i < take; ++i) {
            a.values_[i] = args[i];
            a.given_[i] = true;
        }
        if (nargs > positional_count) {
            if (!has_var_positional) {
                size_t with_default = positional_count - required_positional;
                std::string expected = with_default
                    ? "from " + std::to_string(required_positional) + " to " + std::to_string(positional_count)
                    : std::to_string(positional_count);
                fail("takes " + expected + " positional argument" + (positional_count == 1 && !with_default ? "" : "s") +
                     " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
            }
            py::tuple rest(nargs - positional_count);
            for (size_t i = positional_count; i < nargs; ++i)
                rest[i - positional_count] = py::reinterpret_borrow<py::object>(args[i]);
            a.rest_ = std::move(rest);
        } else {
            a.rest_ = py::tuple();
        }
        a.kw_ = py::dict();

        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                PyObject *value = args[nargs + k];
                const char *kname = PyUnicode_AsUTF8(key);
                if (!kname) throw py::error_already_set();
                bool placed = false;
                for (size_t i = 0; i < n; ++i) {
                    const ParamInfo &p = params[i];
                    if (p.kind == Kind::PositionalOnly || p.name != kname) continue;
                    if (a.given_[i]) fail("got multiple values for argument '" + p.name + "'");
                    a.values_[i] = value;
                    a.given_[i] = true;
                    placed = true;
                    break;
                }
                if (placed) continue;
                if (!has_var_keyword) fail("got an unexpected keyword argument '" + std::string(kname) + "'");
                a.kw_[key] = py::reinterpret_borrow<py::object>(value);
            }
        }

        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < n; ++i) {
            if (a.given_[i]) continue;
            const ParamInfo &p = params[i];
            if (p.default_index >= 0) {
                a.values_[i] = PyTuple_GET_ITEM(defaults, p.default_index);
            } else if (p.kind == Kind::KeywordOnly) {
                missing_kw.push_back(p.name);
            } else {
                missing_pos.push_back(p.name);
            }
        }
        if (!missing_pos.empty())
            fail("missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                 (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        if (!missing_kw.empty())
            fail("missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                 (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    }
};

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *defaults;  // tuple
    FunctionImpl *impl;
};

PyTypeObject *function_type = nullptr;  // created once, deliberately never freed

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        Args a;
        f->impl->bind(a, args, PyVectorcall_NARGS(nargsf), kwnames, f->defaults);
        py::object result = f->impl->body(a);
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->impl;
    f->impl = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    PyObject *qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    Py_DECREF(qualname);
    return r;
}

// `inspect.signature` reads `__signature__` first; one set explicitly wins.
PyObject *function_get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->dict) {
        PyObject *own = PyDict_GetItemString(f->dict, "__signature__");
        if (own) return Py_NewRef(own);
    }
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::list out;
        auto add = [&](const std::string &name, const char *kind, py::handle dflt) {
            py::dict kw;
            kw["name"] = name;
            kw["kind"] = parameter.attr(kind);
            if (dflt) kw["default"] = dflt;
            out.append(parameter(**kw));
        };
        const FunctionImpl &impl = *f->impl;
        bool var_pos_done = false;
        for (const ParamInfo &p : impl.params) {
            if (p.kind == Kind::KeywordOnly && impl.has_var_positional && !var_pos_done) {
                add(impl.var_positional_name, "VAR_POSITIONAL", py::handle());
                var_pos_done = true;
            }
            const char *kind = p.kind == Kind::PositionalOnly ? "POSITIONAL_ONLY"
                             : p.kind == Kind::KeywordOnly   ? "KEYWORD_ONLY"
                                                              : "POSITIONAL_OR_KEYWORD";
            py::handle dflt = p.default_index >= 0 ? PyTuple_GET_ITEM(f->defaults, p.default_index) : nullptr;
            add(p.name, kind, dflt);
        }
        if (impl.has_var_positional && !var_pos_done) add(impl.var_positional_name, "VAR_POSITIONAL", py::handle());
        if (impl.has_var_keyword) add(impl.var_keyword_name, "VAR_KEYWORD", py::handle());
        return inspect.attr("Signature")(out).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

int function_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int rc = value ? PyDict_SetItemString(dict, "__signature__", value) : PyDict_DelItemString(dict, "__signature__");
    Py_DECREF(dict);
    return rc;
}

PyObject *function_get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Positional defaults only, like a `def`.
    Py_ssize_t count = 0;
    for (const ParamInfo &p : f->impl->params)
        if (p.default_index >= 0 && p.kind != Kind::KeywordOnly) ++count;
    if (!count) Py_RETURN_NONE;
    PyObject *out = PyTuple_New(count);
    if (!out) return nullptr;
    Py_ssize_t i = 0;
    for (const ParamInfo &p : f->impl->params) {
        if (p.default_index < 0 || p.kind == Kind::KeywordOnly) continue;
        PyTuple_SET_ITEM(out, i++, Py_NewRef(PyTuple_GET_ITEM(f->defaults, p.default_index)));
    }
    return out;
}

PyGetSetDef function_getset[] = {
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *get_function_type() {
    if (function_type) return function_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "korvel.native_function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject *>(tp);
    return function_type;
}

}  // namespace

py::object make_function(const std::string &name, std::vector<Param> params, Body body, const std::string &module,
                         const std::string &qualname, const char *doc) {
    auto impl = std::make_unique<FunctionImpl>();
    impl->qualname = qualname.empty() ? name : qualname;
    impl->body = std::move(body);

    py::list defaults;
    bool keyword_only = false;
    for (const Param &p : params) {
        const std::string &s = p.spec;
        if (s == "/") {
            for (ParamInfo &q : impl->params) q.kind = Kind::PositionalOnly;
            continue;
        }
        if (s == "*") {
            keyword_only = true;
            continue;
        }
        if (s.rfind("**", 0) == 0) {
            impl->has_var_keyword = true;
            impl->var_keyword_name = s.substr(2);
            continue;
        }
        if (s.rfind("*", 0) == 0) {
            impl->has_var_positional = true;
            impl->var_positional_name = s.substr(1);
            keyword_only = true;
            continue;
        }
        ParamInfo info{s, keyword_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword, -1};
        if (p.has_default) {
            info.default_index = static_cast<int>(py::len(defaults));
            defaults.append(p.default_value);
        }
        if (!keyword_only) {
            ++impl->positional_count;
            if (!p.has_default) impl->required_positional = impl->positional_count;
        }
        impl->params.push_back(std::move(info));
    }

    PyTypeObject *tp = get_function_type();
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->defaults = py::tuple(defaults).release().ptr();
    f->impl = impl.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    py::dict dict;
    dict["__name__"] = name;
    dict["__qualname__"] = f->impl->qualname;
    dict["__module__"] = module;
    dict["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    f->dict = dict.release().ptr();
    return fn;
}

}  // namespace korvel
