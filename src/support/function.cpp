#include "function.h"

#include <structmember.h>

#include <cxxabi.h>
#include <memory>

#include "core.h"
#include "errors.h"

namespace korvel {

namespace {

enum class Kind { PositionalOnly, PositionalOrKeyword, KeywordOnly };

struct ParamInfo {
    PyObject *name;  // interned, owned: released with the function
    std::string text;
    Kind kind;
    int default_index;  // index into the defaults tuple, -1 when required
};

bool same_name(PyObject *a, PyObject *b) {
    if (a == b) return true;
    // Two interned texts are equal only as one object: the names of a call
    // written in source are interned, as parameter names are.
    if (PyUnicode_CheckExact(b) && PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
    // Keyword names need not be interned (a `**{...}` call); compared as
    // texts, never through UTF-8, which refuses lone surrogates.
    return PyUnicode_Compare(a, b) == 0;
}

}  // namespace

Param::Param(const char *s) : spec(s) {}
Param::Param(const char *s, py::object d) : spec(s), default_value(std::move(d)), has_default(true) {}

struct FunctionImpl {
    PyObject *qualname = nullptr;  // kept for the life of the function
    std::vector<ParamInfo> params;  // named parameters, declaration order
    bool has_var_positional = false;
    bool has_var_keyword = false;
    std::string var_positional_name;
    std::string var_keyword_name;
    size_t positional_count = 0;  // positional-only + positional-or-keyword
    size_t required_positional = 0;
    bool plain = true;  // positional-or-keyword parameters only, no defaults, no variadics
    Body body;            // one of these two
    ClosureBody closure_body;
    const char *attribute_hint = nullptr;  // see make_function

    // Functions are made while scripts run (a wrapper per decorated
    // generator, the executer's stack wrapper), so what one holds goes with
    // it, parameter names included.
    ~FunctionImpl() {
        for (ParamInfo &p : params) Py_XDECREF(p.name);
        Py_XDECREF(qualname);
    }

    [[noreturn]] void fail(const std::string &msg) const {
        PyErr_Format(PyExc_TypeError, "%U() %s", qualname, msg.c_str());
        throw py::error_already_set();
    }

    static std::string quoted_list(const std::vector<std::string> &names) {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
            out += "'" + names[i] + "'";
        }
        return out;
    }

    // The interpreter's order of checks: keywords first, then the count of
    // positional arguments, then what is missing.
    void bind(Args &a, PyObject *const *args, size_t nargs, PyObject *kwnames, PyObject *defaults) const {
        a.impl_ = this;
        size_t n = params.size();
        // The common case: every parameter given by position.
        if (plain && !kwnames && nargs == n) {
            for (size_t i = 0; i < n; ++i) {
                a.values_[i] = args[i];
                a.given_[i] = true;
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            a.values_[i] = nullptr;
            a.given_[i] = false;
        }

        size_t take = nargs < positional_count ? nargs : positional_count;
        for (size_t i = 0; i < take; ++i) {
            a.values_[i] = args[i];
            a.given_[i] = true;
        }

        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                PyObject *value = args[nargs + k];
                bool placed = false;
                for (size_t i = 0; i < n; ++i) {
                    const ParamInfo &p = params[i];
                    if (p.kind == Kind::PositionalOnly || !same_name(p.name, key)) continue;
                    if (a.given_[i]) fail("got multiple values for argument '" + p.text + "'");
                    a.values_[i] = value;
                    a.given_[i] = true;
                    placed = true;
                    break;
                }
                if (placed) continue;
                if (!has_var_keyword) unexpected_keyword(kwnames, key);
                if (!a.kw_) a.kw_ = steal(PyDict_New());
                if (PyDict_SetItem(a.kw_.ptr(), key, value) < 0) throw py::error_already_set();
            }
        }

        if (nargs > positional_count) {
            if (!has_var_positional) too_many_positional(a, nargs);
            PyObject *rest = PyTuple_New(static_cast<Py_ssize_t>(nargs - positional_count));
            if (!rest) throw py::error_already_set();
            a.rest_ = steal(rest);
            for (size_t i = positional_count; i < nargs; ++i)
                PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - positional_count), Py_NewRef(args[i]));
        }

        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < n; ++i) {
            if (a.given_[i]) continue;
            const ParamInfo &p = params[i];
            if (p.default_index >= 0) {
                a.values_[i] = PyTuple_GET_ITEM(defaults, p.default_index);
            } else if (p.kind == Kind::KeywordOnly) {
                missing_kw.push_back(p.text);
            } else {
                missing_pos.push_back(p.text);
            }
        }
        if (!missing_pos.empty())
            fail("missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                 (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        if (!missing_kw.empty())
            fail("missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                 (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    }

    [[noreturn]] void too_many_positional(const Args &a, size_t nargs) const {
        size_t kwonly_given = 0;
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kind == Kind::KeywordOnly && a.given_[i]) ++kwonly_given;
        size_t with_default = positional_count - required_positional;
        std::string expected = with_default
            ? "from " + std::to_string(required_positional) + " to " + std::to_string(positional_count)
            : std::to_string(positional_count);
        std::string given = std::to_string(nargs);
        if (kwonly_given)
            given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given == 1 ? "" : "s") + ")";
        fail("takes " + expected + " positional argument" + (positional_count == 1 && !with_default ? "" : "s") +
             " but " + given + (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
    }

    // A keyword that names no parameter: either positional-only parameters
    // given by keyword (all of them named in one message) or a name the
    // function does not have.  Keyword names are texts here, as the
    // interpreter refuses any other before the call.
    [[noreturn]] void unexpected_keyword(PyObject *kwnames, PyObject *key) const {
        py::list positional_only;
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (const ParamInfo &p : params) {
            if (p.kind != Kind::PositionalOnly) continue;
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *name = PyTuple_GET_ITEM(kwnames, k);
                if (same_name(p.name, name) && PyList_Append(positional_only.ptr(), name) < 0)
                    throw py::error_already_set();
            }
        }
        if (PyList_GET_SIZE(positional_only.ptr())) {
            py::object names = steal(PyUnicode_Join(py::str(", ").ptr(), positional_only.ptr()));
            PyErr_Format(PyExc_TypeError,
                         "%U() got some positional-only arguments passed as keyword arguments: '%U'", qualname,
                         names.ptr());
        } else {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, key);
        }
        throw py::error_already_set();
    }
};

size_t Args::index(const Name &name) const {
    PyObject *key = name.get();
    const auto &params = impl_->params;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == key) return i;
    PyErr_Format(PyExc_SystemError, "%U() has no parameter '%s'", impl_->qualname, name.text());
    throw py::error_already_set();
}

py::tuple Args::rest() const {
    if (rest_) return py::reinterpret_borrow<py::tuple>(rest_);
    return py::tuple();
}

py::dict Args::kw() {
    if (!kw_) kw_ = steal(PyDict_New());
    return py::reinterpret_borrow<py::dict>(kw_);
}

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *defaults;   // tuple
    PyObject *signature;  // built on first request
    PyObject *closure;    // tuple of a closure's values, else null; read-only from Python
    FunctionImpl *impl;
};

PyTypeObject *function_type = nullptr;  // created once, deliberately never freed

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        Args a;
        f->impl->bind(a, args, PyVectorcall_NARGS(nargsf), kwnames, f->defaults);
        const FunctionImpl &impl = *f->impl;
        py::object result = impl.closure_body ? impl.closure_body(a, Cells(f->closure)) : impl.body(a);
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_current();
    }
    return nullptr;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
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

py::object build_signature(const FunctionObject *f) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list out;
    auto add = [&](py::handle name, const char *kind, py::handle dflt) {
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
            add(py::str(impl.var_positional_name), "VAR_POSITIONAL", py::handle());
            var_pos_done = true;
        }
        const char *kind = p.kind == Kind::PositionalOnly ? "POSITIONAL_ONLY"
                         : p.kind == Kind::KeywordOnly   ? "KEYWORD_ONLY"
                                                          : "POSITIONAL_OR_KEYWORD";
        py::handle dflt = p.default_index >= 0 ? PyTuple_GET_ITEM(f->defaults, p.default_index) : nullptr;
        add(p.name, kind, dflt);
    }
    if (impl.has_var_positional && !var_pos_done)
        add(py::str(impl.var_positional_name), "VAR_POSITIONAL", py::handle());
    if (impl.has_var_keyword) add(py::str(impl.var_keyword_name), "VAR_KEYWORD", py::handle());
    return inspect.attr("Signature")(out);
}

// `inspect.signature` reads `__signature__` first; one set explicitly wins.
PyObject *function_get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->dict) {
        PyObject *own = PyDict_GetItemWithError(f->dict, n::dunder_signature.get());
        if (own) return Py_NewRef(own);
        if (PyErr_Occurred()) return nullptr;
    }
    if (!f->signature) {
        try {
            f->signature = build_signature(f).release().ptr();
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

int function_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int rc = value ? PyDict_SetItem(dict, n::dunder_signature.get(), value)
                   : PyDict_DelItem(dict, n::dunder_signature.get());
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
    // As on a `def`: None for a function that closes over nothing, and
    // never replaced, so a body always finds the values it was made with.
    {"__closure__", T_OBJECT, offsetof(FunctionObject, closure), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A missing attribute of a function made with a hint: the function's name,
// the attribute and the hint.  The error carries the function as `obj` but
// no `name`: the interpreter (from 3.12 on) fills in only an error that
// carries neither, and guesses a name only for one that carries a `name`,
// so every version shows the hint alone.  Dunder names keep the
// interpreter's error: they are asked by tools, not mistyped.
PyObject *function_getattro_hinted(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError) || !PyUnicode_Check(name)) return found;
    if (PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    const FunctionImpl *impl = reinterpret_cast<FunctionObject *>(self)->impl;
    PyErr_Clear();
    PyObject *text = PyUnicode_FromFormat("%U has no attribute '%U': %s", impl->qualname, name, impl->attribute_hint);
    if (!text) return nullptr;
    PyObject *error = PyObject_CallOneArg(PyExc_AttributeError, text);
    Py_DECREF(text);
    if (!error) return nullptr;
    if (PyObject_SetAttrString(error, "obj", self) == 0) PyErr_SetObject(PyExc_AttributeError, error);
    Py_DECREF(error);
    return nullptr;
}

PyTypeObject *hinted_function_type = nullptr;  // created once, deliberately never freed

PyTypeObject *get_function_type(bool hinted = false) {
    if (hinted ? hinted_function_type : function_type) return hinted ? hinted_function_type : function_type;
    PyType_Slot slots[] = {
        // First, so that the plain type can leave it out: its look-ups of
        // absent attributes then raise nothing (the interpreter's fast path).
        {Py_tp_getattro, reinterpret_cast<void *>(function_getattro_hinted)},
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
    // Like the interpreter's own function type: not instantiable from
    // Python (an object made so would have no body to call) and immutable.
    PyType_Spec spec = {
        "korvel.native_function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    if (!hinted) spec.slots = slots + 1;
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp) throw py::error_already_set();
    (hinted ? hinted_function_type : function_type) = reinterpret_cast<PyTypeObject *>(tp);
    return reinterpret_cast<PyTypeObject *>(tp);
}

// One of `body` and `closure_body` is set; `closure` (a tuple, or null)
// goes with the latter.
py::object create(const std::string &name, std::vector<Param> params, Body body, ClosureBody closure_body,
                  py::object closure, const std::string &module, const std::string &qualname, const char *doc,
                  const char *attribute_hint = nullptr) {
    auto impl = std::make_unique<FunctionImpl>();
    impl->attribute_hint = attribute_hint;
    std::string qual = qualname.empty() ? name : qualname;
    impl->qualname = steal(PyUnicode_FromString(qual.c_str())).release().ptr();
    impl->body = std::move(body);
    impl->closure_body = std::move(closure_body);

    py::list defaults;
    bool keyword_only = false;
    for (const Param &p : params) {
        const std::string &s = p.spec;
        if (s == "/") {
            for (ParamInfo &q : impl->params) q.kind = Kind::PositionalOnly;
            impl->plain = false;
            continue;
        }
        if (s == "*") {
            keyword_only = true;
            continue;
        }
        if (s.rfind("**", 0) == 0) {
            impl->has_var_keyword = true;
            impl->var_keyword_name = s.substr(2);
            impl->plain = false;
            continue;
        }
        if (s.rfind("*", 0) == 0) {
            impl->has_var_positional = true;
            impl->var_positional_name = s.substr(1);
            impl->plain = false;
            keyword_only = true;
            continue;
        }
        PyObject *interned = PyUnicode_InternFromString(s.c_str());
        if (!interned) throw py::error_already_set();
        // Owned by `impl` from here on, also when a later step fails.
        impl->params.push_back(ParamInfo{interned, s, keyword_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword, -1});
        ParamInfo &info = impl->params.back();
        if (keyword_only) impl->plain = false;
        if (p.has_default) {
            info.default_index = static_cast<int>(py::len(defaults));
            defaults.append(p.default_value);
            impl->plain = false;
        }
        if (!keyword_only) {
            ++impl->positional_count;
            if (!p.has_default) impl->required_positional = impl->positional_count;
        }
    }
    if (impl->params.size() > Args::MAX_PARAMS)
        raise(PyExc_SystemError, "too many parameters for a native function: " + qual);

    PyTypeObject *tp = get_function_type(attribute_hint != nullptr);
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->signature = nullptr;
    f->closure = closure ? closure.release().ptr() : nullptr;
    f->defaults = py::tuple(defaults).release().ptr();
    f->impl = impl.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    py::dict dict;
    dict["__name__"] = name;
    dict["__qualname__"] = py::reinterpret_borrow<py::object>(f->impl->qualname);
    dict["__module__"] = module;
    dict["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    f->dict = dict.release().ptr();
    return fn;
}

}  // namespace

py::object make_function(const std::string &name, std::vector<Param> params, Body body, const std::string &module,
                         const std::string &qualname, const char *doc, const char *attribute_hint) {
    return create(name, std::move(params), std::move(body), ClosureBody(), py::object(), module, qualname, doc,
                  attribute_hint);
}

py::object make_closure(const std::string &name, std::vector<Param> params, py::tuple values, ClosureBody body,
                        const std::string &module, const std::string &qualname, const char *doc) {
    return create(name, std::move(params), Body(), std::move(body), std::move(values), module, qualname, doc);
}

Cells::Cells(PyObject *values) : values_(py::reinterpret_borrow<py::object>(values)) {}

py::handle Cells::operator[](Py_ssize_t index) const {
    // The tuple is the one the function was made with, but the collector
    // empties the slot when it breaks a cycle, and a finaliser may still
    // call the function then.
    if (!values_ || !PyTuple_Check(values_.ptr()) || index < 0 || index >= PyTuple_GET_SIZE(values_.ptr())) {
        PyErr_Format(PyExc_SystemError, "closure has no value %zd", index);
        throw py::error_already_set();
    }
    return PyTuple_GET_ITEM(values_.ptr(), index);
}

}  // namespace korvel
