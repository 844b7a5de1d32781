#include "records.h"

#include <vector>

#include "core.h"

namespace korvel {
namespace {

// Everything here runs only after a cut, never on the path of a line that
// went through: it reads the traceback through the attributes Python code
// would read, and the interpreter's own logging code through `dis`.

Name n_logging{"logging"}, n_dis{"dis"}, n_get_instructions{"get_instructions"}, n_opname{"opname"},
    n_argval{"argval"}, n_offset{"offset"}, n_tb_next{"tb_next"}, n_tb_frame{"tb_frame"}, n_tb_lasti{"tb_lasti"},
    n_f_locals{"f_locals"}, n_code{"__code__"}, n_co_filename{"co_filename"}, n_file{"__file__"},
    n_Logger{"Logger"}, n_Handler{"Handler"}, n_StreamHandler{"StreamHandler"}, n_callHandlers{"callHandlers"},
    n_handle{"handle"}, n_emit{"emit"}, n_msg{"msg"}, n_record{"record"}, n_c{"c"}, n_found{"found"},
    n_hdlr{"hdlr"}, n_levelno{"levelno"}, n_level{"level"}, n_handlers{"handlers"}, n_propagate{"propagate"},
    n_lastResort{"lastResort"}, n_raiseExceptions{"raiseExceptions"}, n_manager{"manager"},
    n_emittedNoHandlerWarning{"emittedNoHandlerWarning"}, n_sys{"sys"}, n_stderr{"stderr"}, n_write{"write"};

// logging's own code that a record passes through, and where in it the
// handler's `emit` is called and a stream handler writes.  Taken from the
// logging module once, and only when its functions are still the ones
// defined in its own file: a replaced one is not read as logging's.
struct Stock {
    PyObject *call_handlers = nullptr, *handle = nullptr, *stream_emit = nullptr;
    long emit_from = -1, emit_to = -1, write_from = -1;
};

PyObject *own_code(py::handle logging, const Name &cls, const Name &method, py::handle file) {
    py::object klass = lookup(logging, cls);
    py::object function = klass ? lookup(klass, method) : py::object();
    py::object code = function ? lookup(function, n_code) : py::object();
    if (!code || !PyCode_Check(code.ptr())) return nullptr;
    py::object filename = lookup(code, n_co_filename);
    if (!filename || !file || !equal(filename, file)) return nullptr;
    return code.release().ptr();  // kept for the process, as logging is
}

// Where in `code` the attribute `name` is first loaded, and where the
// instruction after the call that follows begins: a frame stands between
// the two while that call runs.
bool call_of(py::handle dis, py::handle code, const char *name, long &from, long &to) {
    py::object instructions = steal(PyObject_GetIter(call_method(dis, n_get_instructions, code).ptr()));
    py::str load_attr("LOAD_ATTR"), load_method("LOAD_METHOD"), call("CALL");
    auto starts = [](py::handle text, py::handle prefix) {
        return PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
    };
    int stage = 0;  // 0: before the load, 1: before the call, 2: after the call
    while (PyObject *next = PyIter_Next(instructions.ptr())) {
        py::object instruction = steal(next);
        py::object opname = get(instruction, n_opname);
        if (!PyUnicode_Check(opname.ptr())) continue;
        if (stage == 2) {
            to = PyLong_AsLong(get(instruction, n_offset).ptr());
            return !PyErr_Occurred();
        }
        if (stage == 1) {
            if (starts(opname, call)) stage = 2;
            continue;
        }
        py::object argval = get(instruction, n_argval);
        if ((starts(opname, load_attr) || starts(opname, load_method)) && PyUnicode_Check(argval.ptr()) &&
            PyUnicode_CompareWithASCIIString(argval.ptr(), name) == 0) {
            from = PyLong_AsLong(get(instruction, n_offset).ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
            stage = 1;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    from = to = -1;
    return false;
}

const Stock &stock() {
    static Stock s;
    static bool made = false;
    if (made) return s;
    py::object logging = import(n_logging.text());
    py::object file = lookup(logging, n_file);
    Stock found;
    found.call_handlers = own_code(logging, n_Logger, n_callHandlers, file);
    found.handle = own_code(logging, n_Handler, n_handle, file);
    found.stream_emit = own_code(logging, n_StreamHandler, n_emit, file);
    py::object dis = import(n_dis.text());
    long unused = -1;
    // Without these places nothing of how far a record got can be read.
    if (!found.handle || !call_of(dis, found.handle, "emit", found.emit_from, found.emit_to) ||
        !found.stream_emit || !call_of(dis, found.stream_emit, "write", found.write_from, unused))
        found.call_handlers = nullptr;
    s = found;
    made = true;
    return s;
}

// One entry of a traceback: the frame, its code and where it was.
struct Entry {
    py::object frame;
    PyObject *code;  // borrowed from the frame
    long lasti;
};

std::vector<Entry> entries_of(py::handle traceback) {
    std::vector<Entry> entries;
    py::object tb = borrow(traceback.ptr());
    while (PyTraceBack_Check(tb.ptr())) {
        py::object frame = get(tb, n_tb_frame);
        if (!PyFrame_Check(frame.ptr())) break;
        PyCodeObject *code = PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        Py_DECREF(code);  // the frame holds it
        long lasti = PyLong_AsLong(get(tb, n_tb_lasti).ptr());
        if (lasti == -1 && PyErr_Occurred()) throw py::error_already_set();
        entries.push_back({frame, reinterpret_cast<PyObject *>(code), lasti});
        tb = get(tb, n_tb_next);
    }
    return entries;
}

// A local variable of a finished frame, or null when it was not bound.
py::object local(const Entry &entry, const Name &name) {
    py::object locals = get(entry.frame, n_f_locals);
    PyObject *value = PyObject_GetItem(locals.ptr(), name.get());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// The code of the Python function that `handler`'s class has as `method`;
// null for one written in C, or anything else.
PyObject *code_of(py::handle handler, const Name &method) {
    PyObject *function = type_lookup(Py_TYPE(handler.ptr()), method.get());
    return function && PyFunction_Check(function) ? PyFunction_GetCode(function) : nullptr;
}

// Where a handler's own `handle` calls `emit`, read once per code object
// and kept for the process (handler classes are few); null when that code
// calls no `emit` of its own (one that hands on to logging's `handle`).
struct EmitCall {
    PyObject *code;
    long from, to;
};

const EmitCall *emit_call(PyObject *code) {
    static std::vector<EmitCall> *known = new std::vector<EmitCall>();
    for (const EmitCall &call : *known)
        if (call.code == code) return call.from >= 0 ? &call : nullptr;
    EmitCall call{code, -1, -1};
    if (!call_of(import(n_dis.text()), code, "emit", call.from, call.to)) call.from = call.to = -1;
    Py_INCREF(code);
    known->push_back(call);
    return call.from >= 0 ? &known->back() : nullptr;
}

// Whether `handler`, which the loop was handing the record to when the cut
// came (the frames from `from` on), had taken it.  A frame below the one
// that the cut found running may also be that of a signal handler written
// in Python, which the interpreter called there (a SIGTERM handler that
// exits): what the running frame had called is told by its code.
bool took(const Stock &s, py::handle handler, const std::vector<Entry> &entries, size_t from) {
    // Nothing of Python below the loop, or nothing that the loop called: the
    // handler returned (a signal comes out right after a call), or its C
    // code let the cut out of a wait of its own.
    if (from >= entries.size()) return true;
    PyObject *handle = code_of(handler, n_handle);
    if (handle && entries[from].code != handle) return true;
    // Where the record is handed to `emit`: in logging's own `handle`, or in
    // the handler's own when that calls `emit` itself (one that takes its
    // lock in a `with` statement, say), read from its code as logging's is.
    PyObject *code = s.handle;
    long emit_from = s.emit_from, emit_to = s.emit_to;
    if (handle && handle != s.handle) {
        if (const EmitCall *own = emit_call(handle)) {
            code = handle;
            emit_from = own->from;
            emit_to = own->to;
        }
    }
    size_t at = from;
    while (at < entries.size() && !(entries[at].code == code && local(entries[at], n::self).is(handler))) ++at;
    // A `handle` of its own, cut short before it reached logging's.
    if (at == entries.size()) return false;
    long lasti = entries[at].lasti;
    if (lasti < emit_from) return false;  // filters, the lock
    if (lasti >= emit_to) return true;    // the lock let go
    // At the call of `emit`: it returned, unless its frame is below.
    PyObject *emit = code_of(handler, n_emit);
    if (at + 1 == entries.size() || (emit && entries[at + 1].code != emit)) return true;
    for (size_t k = at + 1; k < entries.size(); ++k)
        if (entries[k].code == s.stream_emit && local(entries[k], n::self).is(handler))
            return entries[k].lasti >= s.write_from;
    return false;
}

bool at_level(py::handle levelno, py::handle handler) { return compare(levelno, get(handler, n_level), Py_GE); }

void hand(py::handle handler, py::handle record) { call_method(handler, n_handle, record); }

// What the loop does when no logger of the chain had a handler.
void no_handler(py::handle logging, py::handle logger, py::handle record, py::handle levelno) {
    py::object last = get(logging, n_lastResort);
    if (truthy(last)) {
        if (at_level(levelno, last)) hand(last, record);
        return;
    }
    py::object manager = get(logger, n_manager);
    if (!truthy(get(logging, n_raiseExceptions)) || truthy(get(manager, n_emittedNoHandlerWarning))) return;
    py::object stderr_ = get(import(n_sys.text()), n_stderr);
    call_method(stderr_, n_write, join("No handlers could be found for logger \"", get(logger, n::name), "\"\n"));
    set(manager, n_emittedNoHandlerWarning, py::bool_(true));
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t size = PyObject_Length(obj.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

}  // namespace

bool finish_record(const Caught &cut, py::handle text) {
    const Stock &s = stock();
    if (!s.call_handlers) return false;
    std::vector<Entry> entries = entries_of(cut.traceback);
    size_t at = 0;
    py::object record;
    for (; at < entries.size(); ++at) {
        if (entries[at].code != s.call_handlers) continue;
        record = local(entries[at], n_record);
        if (record && lookup(record, n_msg).is(text)) break;
        record = py::object();
    }
    if (!record) return false;
    const Entry &loop = entries[at];
    py::object logger = local(loop, n::self), current = local(loop, n_c), found_so_far = local(loop, n_found);
    if (!logger || !current || !found_so_far) return false;  // cut as the loop began
    long found = PyLong_AsLong(found_so_far.ptr());
    if (found == -1 && PyErr_Occurred()) throw py::error_already_set();
    size_t below = at + 1;
    py::object logging = import(n_logging.text());
    py::object levelno = get(record, n_levelno);

    if (!truthy(current)) {
        // Past every logger: only logging's last resort may be left.
        if (found == 0) {
            py::object last = get(logging, n_lastResort);
            if (truthy(last) && !took(s, last, entries, below) && at_level(levelno, last)) hand(last, record);
        }
        return true;
    }

    // How many handlers of the current logger the loop had come to: those it
    // counted, less those of the loggers before it.
    Py_ssize_t before = 0;
    for (py::object l = logger; !l.is(current); l = get(l, n::parent)) {
        if (l.is_none()) return true;
        before += length(get(l, n_handlers));
    }
    Py_ssize_t reached = static_cast<Py_ssize_t>(found) - before, next = reached;
    py::object handlers = get(current, n_handlers);
    py::object handler = local(loop, n_hdlr);
    if (below < entries.size() && handler && reached >= 1) {
        // Cut short while handing it to `handler`: the loop's own count, or
        // where that handler stands when the list changed meanwhile.
        Py_ssize_t size = length(handlers), place = reached - 1;
        if (place >= size || !item(handlers, py::int_(place)).is(handler)) {
            place = -1;
            for (Py_ssize_t i = 0; i < size; ++i)
                if (item(handlers, py::int_(i)).is(handler)) place = i;
        }
        if (place >= 0) next = place + 1;
        if (!took(s, handler, entries, below) && at_level(levelno, handler)) hand(handler, record);
    }
    for (py::object l = current; truthy(l);) {
        py::object list = get(l, n_handlers);
        for (Py_ssize_t i = next; i < length(list); ++i) {
            py::object other = item(list, py::int_(i));
            ++found;
            if (at_level(levelno, other)) hand(other, record);
        }
        if (!truthy(get(l, n_propagate))) break;
        l = get(l, n::parent);
        next = 0;
    }
    if (found == 0) no_handler(logging, logger, record, levelno);
    return true;
}

}  // namespace korvel
