#include "common.h"

#include <string>
#include <vector>

#include "function.h"

namespace korvel {

void Name::intern() const {
    PyObject *s = PyUnicode_InternFromString(text_);
    if (!s) throw py::error_already_set();
    obj_ = s;
}

KwNames::KwNames(std::initializer_list<const char *> names) : count_(0) {
    for (const char *name : names) names_[count_++] = name;
}

PyObject *KwNames::tuple() const {
    if (!tuple_) {
        PyObject *t = PyTuple_New(count_);
        if (!t) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < count_; ++i) {
            PyObject *s = PyUnicode_InternFromString(names_[i]);
            if (!s) {
                Py_DECREF(t);
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(t, i, s);
        }
        tuple_ = t;
    }
    return tuple_;
}

namespace {
// What `getattr` does on a bound method, without the AttributeError that the
// interpreter raises and discards for an attribute the function lacks: the
// method type's own attributes first, then the function's (a function's
// look-up reports absence without raising).  Bound methods are what
// discovery hands out as sections, and their markers are asked for often.
int lookup_on_method(PyObject *method, PyObject *name, PyObject **out) {
    PyTypeObject *type = Py_TYPE(method);
    PyObject *descr = type_lookup(type, name);
    if (descr) {
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        *out = get ? get(descr, method, reinterpret_cast<PyObject *>(type)) : Py_NewRef(descr);
        if (*out) return 1;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return optional_attr(PyMethod_GET_FUNCTION(method), name, out);
}
}  // namespace

py::object lookup(py::handle obj, const Name &name) {
    PyObject *out = nullptr;
    int found = PyMethod_Check(obj.ptr()) ? lookup_on_method(obj.ptr(), name.get(), &out)
                                               : optional_attr(obj.ptr(), name.get(), &out);
    if (found < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object lookup_lenient(py::handle obj, const Name &name) {
    PyObject *out = nullptr;
    int found = PyMethod_Check(obj.ptr()) ? lookup_on_method(obj.ptr(), name.get(), &out)
                                               : optional_attr(obj.ptr(), name.get(), &out);
    if (found >= 0) return py::reinterpret_steal<py::object>(out);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object Globals::find(const Name &name) const {
    PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.get());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

py::object Globals::operator[](const Name &name) const {
    py::object v = find(name);
    if (!v) {
        static Name n_getattr{"__getattr__"};
        if (py::object hook = find(n_getattr)) {
            PyObject *r = PyObject_CallOneArg(hook.ptr(), name.get());
            if (r) return steal(r);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        throw py::error_already_set();
    }
    return v;
}

void Globals::set(const Name &name, py::handle value) const {
    if (PyDict_SetItem(dict_.ptr(), name.get(), value.ptr()) < 0) throw py::error_already_set();
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::module_ import(const char *name) { return py::module_::import(name); }

py::object import_from(const char *module, const char *name) {
    py::module_ m = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(m.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule not yet imported, as `from package import submodule` finds it.
    return py::module_::import((std::string(module) + "." + name).c_str());
}

void bind_lazy_imports(py::module_ m, std::initializer_list<const char *> names) {
    std::vector<std::string> lazy(names.begin(), names.end());
    py::object dict = borrow(PyModule_GetDict(m.ptr()));
    std::string module = py::str(m.attr("__name__"));
    m.attr("__getattr__") = make_function(
        "__getattr__", {"name"},
        [lazy, dict, module](Args &a) -> py::object {
            py::handle name = a[n::name];
            check_attribute_name(name);
            for (const std::string &candidate : lazy) {
                if (PyUnicode_CompareWithASCIIString(name.ptr(), candidate.c_str()) != 0) continue;
                py::object imported = import(candidate.c_str());
                if (PyDict_SetItem(dict.ptr(), name.ptr(), imported.ptr()) < 0) throw py::error_already_set();
                return imported;
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module.c_str(), name.ptr());
            throw py::error_already_set();
        },
        module);
}

void merge_keywords(py::dict &into, py::handle extra, py::handle callee) {
    // Any mapping may come in; a dict is used as is, anything else converted.
    py::object items = PyDict_Check(extra.ptr()) ? borrow(extra.ptr()) : steal(PyDict_New());
    if (!PyDict_Check(extra.ptr()) && PyDict_Merge(items.ptr(), extra.ptr(), 1) < 0) throw py::error_already_set();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(items.ptr(), &pos, &key, &value)) {
        int clash = PyDict_Contains(into.ptr(), key);
        if (clash < 0) throw py::error_already_set();
        if (clash) {
            py::object name = steal(function_str(callee.ptr()));
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.ptr(), key);
            throw py::error_already_set();
        }
        if (PyDict_SetItem(into.ptr(), key, value) < 0) throw py::error_already_set();
    }
}

void mark_infra(py::module_ m) { m.attr("__trelvo_infra__") = py::bool_(true); }

void bind_logger(py::module_ m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

void forget_at_fork(py::module_ m, void (*forget)()) {
    static Name n_register_at_fork{"register_at_fork"};
    static KwNames kw_after_in_child{"after_in_child"};
    py::object callback = make_function(
        "_forget_other_threads", {},
        [forget](Args &) -> py::object {
            forget();
            return py::none();
        },
        py::str(m.attr("__name__")));
    call_method_kw(import("os"), n_register_at_fork, kw_after_in_child, callback);
}

namespace detail {
py::str join_tuple(PyObject *parts) {
    static PyObject *empty = PyUnicode_InternFromString("");  // never released
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(empty, parts)).release());
}
}  // namespace detail

py::str safe_text(py::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (s) return py::reinterpret_steal<py::str>(s);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return safe_repr(obj);
}

py::str safe_repr(py::handle obj) {
    PyObject *s = PyObject_Repr(obj.ptr());
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        s = PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(obj.ptr())->tp_name);
    }
    return py::reinterpret_steal<py::str>(steal(s).release());
}

namespace {
// A text made by `make`, or null once it failed with an ordinary exception
// (cleared); anything else propagates.
template <typename Make>
PyObject *text_or_null(Make make) {
    PyObject *text = make();
    if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text;
    PyErr_Clear();
    return nullptr;
}
}  // namespace

py::str item_text(py::handle item, TextFallback fallback) {
    // Each fallback only after an ordinary error, which is cleared: a
    // keyboard interrupt stays set and goes on.
    PyObject *text = text_or_null([&] { return PyObject_Str(item.ptr()); });
    if (!text && !PyErr_Occurred() && fallback == TextFallback::Uid) {
        text = text_or_null([&]() -> PyObject * {
            PyObject *uid = nullptr;
            if (optional_attr(item.ptr(), n::uid.get(), &uid) <= 0 || uid == Py_None) {
                Py_XDECREF(uid);
                return nullptr;
            }
            PyObject *uid_text = PyObject_Str(uid);
            Py_DECREF(uid);
            return uid_text;
        });
    }
    if (!text && !PyErr_Occurred()) text = PyType_GetName(Py_TYPE(item.ptr()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str percent(const char *fmt, py::handle arg) {
    py::object f = steal(PyUnicode_FromString(fmt));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Format(f.ptr(), arg.ptr())).release());
}

py::str format1(const char *fmt, py::handle value) {
    py::object args = steal(PyTuple_Pack(1, value.ptr()));
    return percent(fmt, args);
}

namespace {
const Name &level_method(Level level) {
    switch (level) {
    case DEBUG: return n::debug;
    case INFO: return n::info;
    case WARNING: return n::warning;
    default: return n::error;
    }
}
// Whether `logger`'s class finds `logging.Logger`'s own `name`, which
// `stock` keeps once it is known (for the process).
bool keeps_logging_method(py::handle logger, const Name &name, PyObject *&stock) {
    static Name n_logging{"logging"}, n_Logger{"Logger"};
    if (!stock) {
        py::object logging = py::reinterpret_steal<py::object>(PyImport_GetModule(n_logging.get()));
        if (!logging && PyErr_Occurred()) throw py::error_already_set();
        py::object cls = logging ? lookup(logging, n_Logger) : py::object();
        if (!cls || !PyType_Check(cls.ptr())) return false;
        stock = Py_XNewRef(type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.get()));
    }
    return stock && type_lookup(Py_TYPE(logger.ptr()), name.get()) == stock;
}
}  // namespace

bool log_enabled(py::handle logger, Level level) {
    // `Logger.isEnabledFor` answers from a per-logger cache of its answers,
    // which `logging` clears whenever a level or `logging.disable` changes.
    // While the logger's class keeps that method, the cached answer is read
    // here without a Python call; the call is made when there is none yet
    // (it fills the cache) or when anything is unusual.
    static PyObject *stock = nullptr;
    static Name n_cache{"_cache"}, n_disabled{"disabled"};
    py::object lv = steal(PyLong_FromLong(level));
    if (keeps_logging_method(logger, n::isEnabledFor, stock)) {
        PyObject **dict = dict_ptr(logger.ptr());
        if (dict && *dict) {
            PyObject *disabled = PyDict_GetItemWithError(*dict, n_disabled.get());
            PyObject *cache = disabled ? PyDict_GetItemWithError(*dict, n_cache.get()) : nullptr;
            if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
                PyObject *answer = PyDict_GetItemWithError(cache, lv.ptr());
                if (answer == Py_True) return true;
                if (answer == Py_False) return false;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return truthy(call_method(logger, n::isEnabledFor, lv));
}

void log(py::handle logger, Level level, py::handle text) { call_method(logger, level_method(level), text); }

void log_checked(py::handle logger, Level level, py::handle text) {
    // logging's own level methods check the level once more and then call
    // `_log(level, msg, args)`; while the logger's class keeps the method,
    // `_log` (the logger's own, replaced or not) is called here directly.
    // The caller it finds is the same: it skips logging's own frames.
    static PyObject *stock[4] = {nullptr, nullptr, nullptr, nullptr};
    static Name n_log{"_log"};
    int slot = level == DEBUG ? 0 : level == INFO ? 1 : level == WARNING ? 2 : 3;
    if (!keeps_logging_method(logger, level_method(level), stock[slot])) {
        log(logger, level, text);
        return;
    }
    call_method(logger, n_log, steal(PyLong_FromLong(level)), text, steal(PyTuple_New(0)));
}

void log_starting(const Globals &g, py::handle logger, py::handle item) {
    static Name n_cfg{"cfg"}, n_CFG_LOG_BANNERS{"CFG_LOG_BANNERS"}, n_DEFAULT_LOG_BANNERS{"DEFAULT_LOG_BANNERS"},
        n_banner{"banner"};
    if (!log_enabled(logger, INFO)) return;
    py::object text = join("Starting ", item_text(item));
    if (truthy(call_method(g[n_cfg], n::get, g[n_CFG_LOG_BANNERS], g[n_DEFAULT_LOG_BANNERS])))
        text = call(g[n_banner], text);
    log_checked(logger, INFO, text);
}

py::object definition_place(py::handle obj) {
    static Name n_location{"location"};
    py::object target = borrow(obj.ptr());
    if (PyType_Check(target.ptr())) {
        py::object source = lookup_lenient(target, n::source);
        py::object file = source ? lookup_lenient(source, n::name) : py::object();
        py::object line = source ? lookup_lenient(source, n_location) : py::object();
        if (!file || !line || !PyUnicode_Check(file.ptr()) || !PyLong_Check(line.ptr())) return py::object();
        return join("File \"", file, "\", line ", line);
    }
    // Through bound methods and the wrappers of functools.wraps, as far as
    // inspect.unwrap would go, to the function the script wrote.
    for (int depth = 0; depth < 100 && !PyFunction_Check(target.ptr()); ++depth) {
        if (PyMethod_Check(target.ptr())) {
            target = borrow(PyMethod_GET_FUNCTION(target.ptr()));
            continue;
        }
        target = lookup_lenient(target, n::dunder_wrapped);
        if (!target) return py::object();
    }
    if (!PyFunction_Check(target.ptr())) return py::object();
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(target.ptr()));
    return join("File \"", py::handle(code->co_filename), "\", line ", py::int_(code->co_firstlineno), ", in ",
                py::handle(code->co_name));
}

py::object raising_place(py::handle traceback) {
    static Name n_tb_next{"tb_next"}, n_tb_frame{"tb_frame"}, n_tb_lineno{"tb_lineno"}, n_f_globals{"f_globals"},
        n_f_code{"f_code"}, n_co_filename{"co_filename"}, n_co_name{"co_name"}, n_infra{"__trelvo_infra__"};
    py::object frame, line;
    for (py::object tb = borrow(traceback.ptr()); tb && !tb.is_none(); tb = get(tb, n_tb_next)) {
        py::object here = get(tb, n_tb_frame);
        py::object globals = get(here, n_f_globals);
        PyObject *flag = PyDict_Check(globals.ptr()) ? PyDict_GetItemWithError(globals.ptr(), n_infra.get()) : nullptr;
        if (!flag && PyErr_Occurred()) throw py::error_already_set();
        if (flag && truthy(flag)) continue;
        frame = here;
        line = get(tb, n_tb_lineno);
    }
    if (!frame) return py::object();
    py::object code = get(frame, n_f_code);
    return join("File \"", get(code, n_co_filename), "\", line ", line, ", in ", get(code, n_co_name));
}

py::str abort_reason(const Caught &caught) {
    if (caught.matches(PyExc_KeyboardInterrupt))
        return py::str("Caught keyboard interrupt (ctrl+c): aborting script run immediately.");
    if (caught.matches(PyExc_SystemExit))
        return py::str("Caught SystemExit (sys.exit() called): aborting script run immediately.");
    py::object name = get(caught.type, n::dunder_name);
    py::object text = safe_text(caught.value);
    if (!truthy(text)) return format1("Caught %s: aborting script run immediately.", name);
    return join("Caught ", name, " (", text, "): aborting script run immediately.");
}


}  // namespace korvel
