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

namespace {
// logging's own record path, as it was when the engine first logged: the
// logger methods that make a record (`Logger._log`, `Logger.findCaller`),
// the module they read their helpers from, and the helpers that decide
// which frames are logging's own.  Kept for the process.
struct RecordPath {
    bool known = false;
    PyObject *log = nullptr, *find_caller = nullptr, *globals = nullptr, *is_internal = nullptr,
             *currentframe = nullptr, *normcase = nullptr;
};
RecordPath record_path;

Name n_log_method{"_log"}, n_findCaller{"findCaller"}, n_makeRecord{"makeRecord"}, n_handle{"handle"},
    n_srcfile{"_srcfile"}, n_is_internal_frame{"_is_internal_frame"}, n_currentframe{"currentframe"}, n_os{"os"},
    n_path{"path"}, n_normcase{"normcase"};

PyObject *dict_item(PyObject *dict, const Name &key) {
    PyObject *value = PyDict_GetItemWithError(dict, key.get());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// `os.path.normcase` as logging's module reaches it, borrowed; null when
// any step is not a plain module.
PyObject *logging_normcase(PyObject *globals) {
    PyObject *os = dict_item(globals, n_os);
    if (!os || !PyModule_CheckExact(os)) return nullptr;
    PyObject *path = dict_item(PyModule_GetDict(os), n_path);
    if (!path || !PyModule_CheckExact(path)) return nullptr;
    return dict_item(PyModule_GetDict(path), n_normcase);
}

void learn_record_path() {
    static Name n_logging{"logging"}, n_Logger{"Logger"};
    py::object logging = py::reinterpret_steal<py::object>(PyImport_GetModule(n_logging.get()));
    if (!logging && PyErr_Occurred()) throw py::error_already_set();
    py::object cls = logging ? lookup(logging, n_Logger) : py::object();
    if (!cls || !PyType_Check(cls.ptr())) return;
    auto type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *log = type_lookup(type, n_log_method.get()), *find_caller = type_lookup(type, n_findCaller.get());
    if (!log || !find_caller || !PyFunction_Check(log)) return;
    PyObject *globals = PyFunction_GET_GLOBALS(log);
    PyObject *is_internal = dict_item(globals, n_is_internal_frame), *currentframe = dict_item(globals, n_currentframe);
    PyObject *normcase = logging_normcase(globals);
#ifdef _WIN32
    // There the case of a path is folded before it is compared.
    normcase = nullptr;
#endif
    if (!is_internal || !currentframe || !normcase) return;
    record_path = {true,
                   Py_NewRef(log),
                   Py_NewRef(find_caller),
                   Py_NewRef(globals),
                   Py_NewRef(is_internal),
                   Py_NewRef(currentframe),
                   Py_NewRef(normcase)};
}

bool own_attribute(PyObject *obj, const Name &name) {
    PyObject **dict = dict_ptr(obj);
    return dict && *dict && dict_item(*dict, name);
}

// Whether a record of `logger` may be made here exactly as `Logger._log`
// would make it: the logger finds logging's own `_log` and `findCaller` (on
// its class, none of its own), and logging's module still holds the helpers
// that `findCaller` reads at call time as it held them.
bool own_record_path(py::handle logger) {
    if (!record_path.known) {
        learn_record_path();
        if (!record_path.known) return false;
    }
    PyTypeObject *type = Py_TYPE(logger.ptr());
    if (type_lookup(type, n_log_method.get()) != record_path.log ||
        type_lookup(type, n_findCaller.get()) != record_path.find_caller)
        return false;
    if (own_attribute(logger.ptr(), n_log_method) || own_attribute(logger.ptr(), n_findCaller)) return false;
    PyObject *globals = record_path.globals;
    return dict_item(globals, n_is_internal_frame) == record_path.is_internal &&
           dict_item(globals, n_currentframe) == record_path.currentframe &&
           logging_normcase(globals) == record_path.normcase;
}

// Whether findCaller takes the frame of this code for logging's own (or the
// import system's) and looks further out.  The file name is compared as
// `os.path.normcase` gives it, which here is the name itself.
bool internal_frame(PyObject *code, PyObject *srcfile) {
    static PyObject *importlib = PyUnicode_InternFromString("importlib");  // never released
    static PyObject *bootstrap = PyUnicode_InternFromString("_bootstrap");  // never released
    if (!importlib || !bootstrap) throw py::error_already_set();
    PyObject *filename = code_filename(code);
    if (filename == srcfile || PyUnicode_Compare(filename, srcfile) == 0) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    int in_importlib = PyUnicode_Contains(filename, importlib);
    if (in_importlib < 0) throw py::error_already_set();
    if (!in_importlib) return false;
    int in_bootstrap = PyUnicode_Contains(filename, bootstrap);
    if (in_bootstrap < 0) throw py::error_already_set();
    return in_bootstrap;
}

// The line a frame is at, as `frame.f_lineno` gives it.  The frame that
// called the engine stays at one instruction while the engine logs many
// records, and the interpreter finds that instruction's line by walking
// the code's line table from its start: the last answer is kept, for the
// code and the instruction it was asked for.
struct LastLine {
    PyObject *code = nullptr;  // a reference of its own
    int lasti = -1;
    PyObject *line = nullptr;  // a reference of its own
};
LastLine last_line;

py::object frame_lineno(PyFrameObject *frame, PyObject *code) {
    int lasti = PyFrame_GetLasti(frame);
    if (lasti >= 0 && code == last_line.code && lasti == last_line.lasti) return borrow(last_line.line);
    py::object line = steal(frame_lineno_value(PyFrame_GetLineNumber(frame)));
    if (lasti >= 0) {
        PyObject *old_code = last_line.code, *old_line = last_line.line;
        last_line = {Py_NewRef(code), lasti, Py_NewRef(line.ptr())};
        Py_XDECREF(old_code);
        Py_XDECREF(old_line);
    }
    return line;
}

// What `findCaller()` answers, without its stack information: the file, line
// and function of the first frame outside logging's own file, counted from
// the frame that called the engine (the engine's C++ has no frames of its
// own, and logging's level method and `_log` would be logging's).  False
// when there is no Python frame at all: `_log` then names itself, which
// only a call of it tells.
bool find_caller(PyObject *srcfile, py::object &file, py::object &line, py::object &function) {
    PyFrameObject *top = PyEval_GetFrame();
    if (!top) return false;
    py::object frame = borrow(reinterpret_cast<PyObject *>(top));
    py::object code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(top)));
    while (internal_frame(code.ptr(), srcfile)) {
        PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        if (!back) break;
        frame = steal(reinterpret_cast<PyObject *>(back));
        code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(back)));
    }
    file = borrow(code_filename(code.ptr()));
    function = borrow(code_name(code.ptr()));
    line = frame_lineno(reinterpret_cast<PyFrameObject *>(frame.ptr()), code.ptr());
    return true;
}

// `logger._log(level, text, ())`: made here as `Logger._log` makes it where
// `own_record_path` allows, else by calling it.  The record is the same: the
// caller that `findCaller` would find, then the logger's own `makeRecord`
// and `handle`.
void make_record(py::handle logger, Level level, py::handle text) {
    py::object lv = steal(PyLong_FromLong(level));
    py::object file, line, function;
    bool here = own_record_path(logger);
    if (here) {
        PyObject *srcfile = dict_item(record_path.globals, n_srcfile);
        if (!srcfile || !PyUnicode_CheckExact(srcfile) || PyUnicode_GET_LENGTH(srcfile) == 0) {
            // None or empty (the caller look-up switched off), or anything
            // unusual, which `_log` is left to answer.
            here = srcfile == Py_None || (srcfile && PyUnicode_CheckExact(srcfile));
            if (here) {
                file = py::str("(unknown file)");
                line = steal(PyLong_FromLong(0));
                function = py::str("(unknown function)");
            }
        } else {
            here = find_caller(srcfile, file, line, function);
        }
    }
    if (!here) {
        call_method(logger, n_log_method, lv, text, steal(PyTuple_New(0)));
        return;
    }
    py::object record = call_method(logger, n_makeRecord, get(logger, n::name), lv, file, line, text,
                                    steal(PyTuple_New(0)), py::none(), function, py::none(), py::none());
    call_method(logger, n_handle, record);
}

// logging's own level methods, once known.
PyObject *stock_level_method[4] = {nullptr, nullptr, nullptr, nullptr};

bool keeps_level_method(py::handle logger, Level level) {
    int slot = level == DEBUG ? 0 : level == INFO ? 1 : level == WARNING ? 2 : 3;
    return keeps_logging_method(logger, level_method(level), stock_level_method[slot]);
}
}  // namespace

void log(py::handle logger, Level level, py::handle text) {
    // logging's own level methods check the level and call `_log`.
    if (!keeps_level_method(logger, level)) {
        call_method(logger, level_method(level), text);
        return;
    }
    if (log_enabled(logger, level)) make_record(logger, level, text);
}

void log_checked(py::handle logger, Level level, py::handle text) {
    // logging's own level methods check the level once more and then call
    // `_log(level, msg, args)`; while the logger's class keeps the method,
    // the record is made here as `_log` makes it (the logger's own, replaced
    // or not, is called when it is not logging's).
    if (!keeps_level_method(logger, level)) {
        call_method(logger, level_method(level), text);
        return;
    }
    make_record(logger, level, text);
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
