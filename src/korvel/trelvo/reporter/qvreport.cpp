// korvel.trelvo.reporter.qvreport: the reporters of a run that feeds a report
// client.
//
// The script is reported to the client as one task and every item below it
// as a section: each start and stop flushes the task log and calls the
// client with keywords read from the item.  While the task runs, warning and
// error records reach the client as details, and every finished section
// leaves a task-result file whose name carries the task id, the item's full
// uid and its result.

#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace korvel::qvreport {
namespace {

Name n_client{"client"}, n_runinfo_dir{"runinfo_dir"}, n_task_id{"task_id"}, n_detail_handler{"detail_handler"},
    n_taskresultsDir{"taskresultsDir"}, n_logfile{"logfile"}, n_tasklog{"tasklog"}, n_flush{"flush"},
    n_managed_handlers{"managed_handlers"}, n_os{"os"}, n_path{"path"}, n_join{"join"}, n_basename{"basename"},
    n_splitext{"splitext"}, n_sep{"sep"}, n_altsep{"altsep"}, n_logging{"logging"}, n_root{"root"},
    n_addHandler{"addHandler"}, n_removeHandler{"removeHandler"}, n_WARNING{"WARNING"},
    n_start_task{"start_task"}, n_stop_task{"stop_task"}, n_start_section{"start_section"},
    n_stop_section{"stop_section"}, n_add_detail{"add_detail"}, n_getMessage{"getMessage"},
    n_record{"record"}, n_repr_data{"repr_data"}, n_Mapping{"Mapping"},
    n_get_max_file_length{"get_max_file_length"}, n_yaml{"yaml"}, n_dump{"dump"}, n_TRUNC_STR{"TRUNC_STR"},
    n_module{"module"}, n_location{"location"}, n_continue_{"continue_"}, n_returned{"returned"},
    n_swversion{"swversion"}, n_hwversion{"hwversion"}, n_fwversion{"fwversion"}, n_tstversion{"tstversion"},
    n_taskresults{"taskresults"}, n_replace{"replace"}, n_open{"open"}, n_close{"close"}, n_errno{"errno"},
    n_id{"id"}, n_xref{"xref"}, n_file{"file"}, n_line{"line"}, n_type{"type"}, n_testscript{"testscript"},
    n_QVReportDetails{"QVReportDetails"}, n_TaskReporter{"TaskReporter"}, n_SectionReporter{"SectionReporter"},
    n_BaseRootReporter{"BaseRootReporter"}, n_BaseSectionReporter{"BaseSectionReporter"}, n_Handler{"Handler"},
    n_handle{"handle"}, n_task_stopped{"_task_stopped"}, n_stop_handed_over{"_stop_handed_over"},
    n_STOP_WAIT{"STOP_WAIT"}, n_START_WAIT{"START_WAIT"},
    n_isabs{"isabs"}, n_getcwd{"getcwd"}, n_section_open{"_section_open"}, n_stop_owed{"_stop_task_owed"};

KwNames kw_level{"level"}, kw_detail{"detail"};

const char *const STOP_DOC =
    "\n"
    "Arguments\n"
    "---------\n"
    "    exc_type, exc_value, traceback: how the item's report context\n"
    "        closed; not used, the same keywords are sent either way\n";

const char *const CHILD_DOC =
    "The reporter of an item nested in this one\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    section: the nested item, of any kind\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a new SectionReporter\n";

// Flushes the task log so the client sees the lines written so far.  A log
// stream that a test closed, or a full disk, must not cost the run its
// report: as at the interpreter's exit, a handler's OSError or ValueError
// is passed over and the report goes on.
void flush_task_log(const Globals &g) {
    py::object tasklog = get(g[n_managed_handlers], n_tasklog);
    try {
        call_method(tasklog, n_flush);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    }
}

// A plain dict copy of `parameters`.  The client gets the keys as text, and
// they are made text here already: a key whose text form raises is then
// shown by its repr, or its type, instead of costing the item its report.
py::object plain_copy(py::handle parameters) {
    py::object plain = steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), parameters.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool all_text = true;
    while (all_text && PyDict_Next(plain.ptr(), &pos, &key, &value)) all_text = PyUnicode_CheckExact(key);
    if (all_text) return plain;
    py::object texts = steal(PyDict_New());
    pos = 0;
    while (PyDict_Next(plain.ptr(), &pos, &key, &value)) {
        py::object held_key = borrow(key), held_value = borrow(value);
        set_item(texts, safe_text(held_key), held_value);
    }
    return texts;
}

// What the client gets of a value whose conversion by `repr_data` raised:
// the same shape, with each object whose repr raises shown as the engine's
// log lines show it, "<unprintable X object>", so one odd value costs
// neither the item its report nor the other values their place.
//
// Testbed data often holds itself (a device whose entry points back to its
// testbed), and that is what makes `repr_data` give up, so this walk must
// end on such data: a container met again inside itself is marked as repr
// marks it, and below FALLBACK_DEPTH containers the rest is shown by its
// repr.  The depth is deeper than the data a testbed holds, shallow enough
// for the stack of any thread that runs a script, and the same on every
// interpreter, so the client gets the same value everywhere.
constexpr size_t FALLBACK_DEPTH = 200;

struct FallbackWalk {
    py::handle mapping_type;  // collections.abc.Mapping
    // The containers being converted, outermost first; each is held by its
    // parent's items while it is here.
    std::vector<PyObject *> path;
};

py::object cycle_mark(PyObject *v, bool mapping) {
    if (mapping) return py::str("{...}");
    if (PyList_Check(v)) return py::str("[...]");
    if (PyTuple_Check(v)) return py::str("(...)");
    return steal(PyUnicode_FromFormat("%s(...)", Py_TYPE(v)->tp_name));
}

py::object fallback_data(py::handle value, FallbackWalk &walk) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
        return borrow(v);
    bool mapping = PyDict_Check(v);
    if (!mapping) {
        int found = PyObject_IsInstance(v, walk.mapping_type.ptr());
        if (found < 0) throw py::error_already_set();
        mapping = found == 1;
    }
    if (!mapping && !PyList_Check(v) && !PyTuple_Check(v) && !PyAnySet_Check(v)) return safe_repr(value);
    if (std::find(walk.path.begin(), walk.path.end(), v) != walk.path.end()) return cycle_mark(v, mapping);
    if (walk.path.size() >= FALLBACK_DEPTH) return safe_repr(value);
    // The walk may begin deep in the stack already; there the value has no
    // text form, as repr would find too.
    if (Py_EnterRecursiveCall(" while converting a value for the report client")) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
        return safe_repr(value);
    }
    struct Leave {
        ~Leave() {
            park_if_ended();
            Py_LeaveRecursiveCall();
        }
    } leave;
    walk.path.push_back(v);
    struct Pop {
        FallbackWalk &walk;
        ~Pop() { walk.path.pop_back(); }
    } pop{walk};

    if (mapping) {
        py::object out = steal(PyDict_New());
        py::object items = steal(PyMapping_Items(v));
        for (py::handle pair : items) {
            // A mapping's own `items()` may hand out anything: one that
            // gives no key-value pairs has no shape to keep.
            if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) return safe_repr(value);
            py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), item = PyTuple_GET_ITEM(pair.ptr(), 1);
            set_item(out, safe_text(key), fallback_data(item, walk));
        }
        return out;
    }
    py::list out;
    for (py::handle item : value) out.append(fallback_data(item, walk));
    return std::move(out);
}

// `repr_data(value)`, falling back as above where an ordinary exception
// leaves it (a RecursionError among them); with `pass_attribute_error`, an
// AttributeError is the caller's.
py::object client_data(const Globals &g, py::handle value, bool pass_attribute_error = false) {
    PyObject *made = PyObject_CallOneArg(g[n_repr_data].ptr(), value.ptr());
    if (made) return steal(made);
    if (!PyErr_ExceptionMatches(PyExc_Exception) ||
        (pass_attribute_error && PyErr_ExceptionMatches(PyExc_AttributeError)))
        throw py::error_already_set();
    PyErr_Clear();
    py::object mapping_type = get(import("collections.abc"), n_Mapping);
    FallbackWalk walk{mapping_type, {}};
    return fallback_data(value, walk);
}

// The `parameters` keyword: the item's parameters as a plain dict, made
// friendly for the client.  An item without parameters, or one whose
// parameters have no own layer, is sent without the keyword; so is one whose
// conversion raises AttributeError.
void add_parameters(const Globals &g, py::handle arguments, py::handle item, bool own_layer) {
    py::object parameters = lookup(item, n::parameters);
    if (!parameters) return;
    if (own_layer) {
        parameters = lookup(parameters, n::local);
        if (!parameters) return;
    }
    py::object value;
    try {
        value = client_data(g, plain_copy(parameters), true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return;
    }
    set_item(arguments, n::parameters, value);
}

// A task id is the first part of every task-result file name, so it must
// not be able to lead a file out of the taskresults directory.
void check_task_id(const Globals &g, py::handle task_id) {
    if (!PyUnicode_Check(task_id.ptr())) return;  // refused by the name's join
    py::object os_module = g[n_os];
    py::object forbidden[] = {py::str("/"), steal(PyUnicode_FromStringAndSize("\0", 1)),
                              get(os_module, n_sep), get(os_module, n_altsep)};
    for (const py::object &part : forbidden) {
        if (part.is_none() || !PyUnicode_Check(part.ptr())) continue;
        if (contains(task_id, part))
            raise(PyExc_ValueError,
                  format1("task id %r would put task-result files outside the taskresults directory: "
                          "it must not hold a path separator or a NUL character",
                          task_id));
    }
}

// ---------------------------------------------------------------------------
// Task-result files

py::object path_join(const Globals &g, py::handle directory, py::handle name) {
    return call(get(get(g[n_os], n_path), n_join), directory, name);
}

// The parts joined with "."; a part that is not text raises TypeError.
py::object dotted(std::initializer_list<py::handle> parts) {
    py::object items = steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (py::handle part : parts) PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(part.ptr()));
    return steal(PyUnicode_Join(py::str(".").ptr(), items.ptr()));
}

// Opens `path` for appending; a null object when the file system refuses the
// name as too long (the error is kept in `refused`), any other error raises.
py::object open_append(py::handle open, py::handle path, py::object &refused) {
    try {
        return call(open, path, py::str("a"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = lookup(e.value(), n_errno);
        if (!code || !PyLong_Check(code.ptr()) || PyLong_AsLong(code.ptr()) != ENAMETOOLONG) throw;
        Caught caught(e);
        refused = caught.value;
        return py::object();
    }
}

void write_taskresult(const Globals &g, py::handle open, py::handle self, py::handle section) {
    py::object uid_text = call_method(get(get(section, n::uid), n::full), n_replace, py::str("/"), py::str("-"));
    py::object task_id = get(self, n_task_id);
    check_task_id(g, task_id);
    py::object directory = get(self, n_taskresultsDir);
    py::object path = path_join(g, directory, dotted({task_id, uid_text, str(get(section, n::result))}));
    py::object limit = call(g[n_get_max_file_length], directory);
    Py_ssize_t path_length = PyObject_Length(path.ptr());
    if (path_length < 0) throw py::error_already_set();
    py::object length = steal(PyLong_FromSsize_t(path_length));
    py::object excess = steal(PyNumber_Subtract(length.ptr(), limit.ptr()));

    Py_ssize_t uid_length = PyObject_Length(uid_text.ptr());
    if (uid_length < 0) throw py::error_already_set();
    Py_ssize_t keep;
    py::object refused, file, result_text;
    if (compare(excess, py::int_(0), Py_GT)) {
        Py_ssize_t trunc_length = PyObject_Length(g[n_TRUNC_STR].ptr());
        if (trunc_length < 0) throw py::error_already_set();
        Py_ssize_t cut = PyLong_AsSsize_t(excess.ptr());
        if (cut == -1 && PyErr_Occurred()) throw py::error_already_set();
        cut += trunc_length + 2;
        keep = uid_length > cut ? uid_length - cut : 0;
        result_text = str(get(section, n::result));
    } else {
        file = open_append(open, path, refused);
        if (file) {
            call_method(file, n_close);
            return;
        }
        // Within the limit by characters, yet refused: the file system counts
        // bytes, and a name with non-ASCII characters takes more of them.
        keep = uid_length / 2;
        result_text = str(get(section, n::result));
    }

    // A shortened name.  Whatever the file system still refuses is cut
    // further, halving what is left of the uid, so the item's file is kept;
    // its content holds the whole uid.
    while (true) {
        py::object prefix = steal(PySequence_GetSlice(uid_text.ptr(), 0, keep));
        path = path_join(g, directory, dotted({task_id, prefix, g[n_TRUNC_STR], result_text}));
        file = open_append(open, path, refused);
        if (file) break;
        if (keep == 0) raise_object(refused);
        keep /= 2;
    }
    py::object mapping = steal(PyDict_New());
    set_item(mapping, n::uid, uid_text);
    set_item(mapping, n::result, get(section, n::result));
    try {
        call(get(g[n_yaml], n_dump), mapping, file);
    } catch (py::error_already_set &) {
        call_method(file, n_close);
        throw;
    }
    call_method(file, n_close);
}

// ---------------------------------------------------------------------------
// QVReporter: the root

// A relative run-information directory is taken from the working directory
// of the moment it is given: the script may change directories while it
// runs, already while its module loads, before its task starts.
py::object from_here(const Globals &g, py::handle directory) {
    py::object os_module = g[n_os];
    if (truthy(call(get(get(os_module, n_path), n_isabs), directory))) return borrow(directory.ptr());
    return path_join(g, call(get(os_module, n_getcwd)), directory);
}

void build_qv_reporter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "QVReporter", py::make_tuple(g[n_BaseRootReporter]));
    b.doc("Root reporter of a run that feeds a report client\n"
          "\n"
          "Reports the test script as one task of the client and every item below\n"
          "it as a section, forwards warning and error log records to the client\n"
          "while the task runs, and leaves one file per finished item in the\n"
          "\"taskresults/\" directory of the run-information directory, which must\n"
          "exist; a relative one is taken from the working directory of the\n"
          "reporter's construction. Attributes this reporter lacks are read\n"
          "from the client.\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    client: the report client\n"
          "    runinfo_dir (str): the run-information directory\n"
          "    task_id (str): the task's id, the first part of every task-result\n"
          "        file name; it must not hold a path separator or a NUL\n"
          "\n"
          "Examples\n"
          "--------\n"
          "    reporter = QVReporter(client, '/runs/r1', 'task-1')\n"
          "    korvel.trelvo.run('script.py', reporter=reporter)\n");

    b.method("__init__", {"self", "client", "runinfo_dir", "task_id"}, [g](Args &a) -> py::object {
        py::handle self = a[n::self];
        check_task_id(g, a[n_task_id]);
        set(self, n_client, a[n_client]);
        set(self, n_runinfo_dir, a[n_runinfo_dir]);
        set(self, n_task_id, a[n_task_id]);
        set(self, n_detail_handler, call(g[n_QVReportDetails], a[n_client]));
        set(self, n_taskresultsDir, path_join(g, from_here(g, get(self, n_runinfo_dir)), py::str("taskresults/")));
        return py::none();
    });

    b.method(
        "__getattr__", {"self", "name"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self], name = a[n::name];
            check_attribute_name(name);
            // Read without this fall-back: a root made without its
            // constructor has no client, and asking for one here again
            // would never end.
            PyObject *client = PyObject_GenericGetAttr(self.ptr(), n_client.get());
            if (!client) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                             name.ptr());
                throw py::error_already_set();
            }
            py::object owned = steal(client);
            return steal(PyObject_GetAttr(owned.ptr(), name.ptr()));
        },
        "Attributes this reporter lacks, read from the report client");

    b.property(
        "logfile",
        [g](Args &) -> py::object { return get(get(g[n_managed_handlers], n_tasklog), n_logfile); },
        Body(), "The path of the current task log, read anew at every access");

    py::object builtins = import("builtins");
    b.method(
        "taskresults", {"self", "section"},
        [g, builtins](Args &a) -> py::object {
            write_taskresult(g, get(builtins, n_open), a[n::self], a[n::section]);
            return py::none();
        },
        "Write the task-result file of a finished item\n"
        "\n"
        "The file is named <task id>.<full uid, '/' as '-'>.<result> and is\n"
        "empty. When that path is longer than the directory allows, the uid\n"
        "part is shortened, \"(truncated)\" put before the result, and the file\n"
        "holds a YAML mapping of the whole uid and the result.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the finished item\n");

    b.method(
        "child", {"self", "section"},
        reporter_of(g, n_TaskReporter),
        "The reporter of the test script\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the test-script object\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    a new TaskReporter\n");
    b.build();
}

// ---------------------------------------------------------------------------
// TaskReporter and SectionReporter

// Records on their way through a detail handler, per handler and thread:
// from the entry of its `handle`, before its lock, until it returns.
std::map<std::pair<const void *, unsigned long>, int> &in_flight() {
    static auto *active = new std::map<std::pair<const void *, unsigned long>, int>;
    return *active;
}

// The handlers emitting on each thread right now.  A client that logs a
// warning while it takes a detail would otherwise hand that record straight
// back to the same handler, without end.
std::set<std::pair<const void *, unsigned long>> &emitting() {
    static std::set<std::pair<const void *, unsigned long>> active;
    return active;
}

bool others_in_flight(const void *handler, unsigned long me) {
    for (const auto &entry : in_flight())
        if (entry.first.first == handler && entry.first.second != me) return true;
    return false;
}

// The seconds a module constant gives, read at each wait: how long a
// stopping task waits for the records that other threads still have inside
// its detail handler (STOP_WAIT), and how long a starting task waits for the
// `stop_task` its client is still owed (START_WAIT).  A client may be slow,
// but one that serialises its calls with a lock that the caller of run()
// holds would keep the record, and so the run, waiting for ever.
double seconds_of(const Globals &g, const Name &constant) {
    double seconds = PyFloat_AsDouble(g[constant].ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

// Whether `seconds` have passed since `since`; compared as numbers, so that
// any bound a constant gives is safe.
bool waited(std::chrono::steady_clock::time_point since, double seconds) {
    return !(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() < seconds);
}

// The `stop_task` calls that clients are still owed, per client: from the
// hand-over of a task's stop to a record (`send_stop`) until that record's
// call of `stop_task` has returned.  A later task of the same client waits
// for it, as the client cannot tell whose task a `stop_task` closes.  Each
// entry holds a reference to its client, the key, and to its task id, which
// a refused start names.
struct OwedStop {
    const void *handler;
    PyObject *client;
    PyObject *task;
};

std::map<const void *, std::vector<OwedStop>> &owed_stops() {
    static auto *owed = new std::map<const void *, std::vector<OwedStop>>;
    return *owed;
}

// The earlier task whose `stop_task` `client` is still owed; null when none.
PyObject *owed_to(py::handle client) {
    auto found = owed_stops().find(client.ptr());
    return found == owed_stops().end() ? nullptr : found->second.front().task;
}

void owe_stop(py::handle handler, py::handle client, py::handle task) {
    owed_stops()[client.ptr()].push_back({handler.ptr(), Py_NewRef(client.ptr()), Py_NewRef(task.ptr())});
}

// The stop that `handler` handed over is no longer owed: it was sent, or
// there is no record left to send it.
void settle_stop(const void *handler) {
    std::vector<OwedStop> settled;
    auto &owed = owed_stops();
    for (auto it = owed.begin(); it != owed.end();) {
        auto &stops = it->second;
        for (auto stop = stops.begin(); stop != stops.end();)
            if (stop->handler == handler) {
                settled.push_back(*stop);
                stop = stops.erase(stop);
            } else {
                ++stop;
            }
        it = stops.empty() ? owed.erase(it) : std::next(it);
    }
    // Released once the registry is whole again: a release may run code.
    for (const OwedStop &stop : settled) {
        Py_DECREF(stop.task);
        Py_DECREF(stop.client);
    }
}

// A task of `client` starts only once the client has had the `stop_task`
// of its earlier tasks: it waits for it, at most START_WAIT, and refuses
// when it is still owed then, having sent nothing.  The wait lets a ctrl+c
// in, which ends it.
void wait_for_owed_stop(const Globals &g, py::handle self, py::handle client) {
    if (!owed_to(client)) return;
    double bound = seconds_of(g, n_START_WAIT);
    auto since = std::chrono::steady_clock::now();
    while (owed_to(client) && !waited(since, bound)) nap(1);
    PyObject *earlier = owed_to(client);
    if (!earlier) return;
    py::object earlier_task = borrow(earlier);
    raise(PyExc_RuntimeError,
          join("cannot start task ", safe_repr(get(self, n_task_id)),
               ": its report client has not yet got stop_task of the earlier task ", safe_repr(earlier_task),
               " (a record of that task is still with the client, and stop_task follows once the client "
               "returns it); waited ",
               percent("%g", py::float_(bound)), " seconds"));
}

// The task's window is open: `start_task` returned and the stop has not
// begun.  The mark is set as the client returns, before any code of the
// interpreter can run, so that a ctrl+c cannot come between the two.
bool task_running(py::handle handler) {
    py::object stopped = lookup(handler, n_task_stopped);
    return stopped && !truthy(stopped);
}

// The `stop_task` call that the records still inside the handler carry, as
// the pair (the client's `stop_task`, its keywords); null when there is
// none.
py::object handed_over_stop(py::handle handler) {
    py::object handed = lookup(handler, n_stop_handed_over);
    if (!handed || !PyTuple_CheckExact(handed.ptr()) || PyTuple_GET_SIZE(handed.ptr()) != 2 ||
        !PyDict_CheckExact(PyTuple_GET_ITEM(handed.ptr(), 1)))
        return py::object();
    return handed;
}

// Closes the window, so that no record is taken from here on, and takes the
// handler off the root logger.
void close_details(const Globals &g, py::handle handler) {
    set(handler, n_task_stopped, py::bool_(true));
    call_method(get(g[n_logging], n_root), n_removeHandler, handler);
}

// A task's stop as the client gets it, and whose it is.
struct StopOf {
    py::object call;  // the client's `stop_task`
    py::object client;
    py::object task;  // the task id
};

// Calls the client's `stop_task` now, unless records of other threads are
// still inside the handler: then the last of them to leave calls it
// (`pass_on_stop`), so that the client never gets a detail after the task's
// stop, and the client is owed it until then.  Nothing of the interpreter
// runs between the look at the records and the hand-over.
//
// The stopping reporter owes the client its `stop_task` until then: one
// that a ctrl+c or an exit cut short inside the client, or just before it,
// is sent once more by the reporter's next stop, as the client may not
// have taken it.  One the client refused with an error is not.
void send_stop(const StopOf &stop, py::handle reporter, py::handle handler, py::handle arguments) {
    if (others_in_flight(handler.ptr(), PyThread_get_thread_ident())) {
        set(handler, n_stop_handed_over, py::make_tuple(stop.call, arguments));
        owe_stop(handler, stop.client, stop.task);
        set(reporter, n_stop_owed, py::bool_(false));
        return;
    }
    raise_pending_signals();
    try {
        call_args(stop.call, py::tuple(), arguments);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) set(reporter, n_stop_owed, py::bool_(false));
        throw;
    }
    set(reporter, n_stop_owed, py::bool_(false));
}

// Whether the reporter still owes the client the `stop_task` of a stop that
// was cut short.  Its own note, never one found up the chain of reporters.
bool owes_stop(py::handle reporter) {
    PyObject *owed = generic_attr_or_null(reporter.ptr(), n_stop_owed.get());
    if (!owed) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    bool owed_now = owed == Py_True;
    Py_DECREF(owed);
    return owed_now;
}

// Waits, at most STOP_WAIT, for the records that other threads have inside
// the handler, then sends `stop_task` or hands it over.  Waiting is safe:
// this thread holds no logging lock here, a record that waits takes nothing
// this thread holds, and no record joins the wait once the window is
// closed.  The wait gives the interpreter to the other threads and lets a
// ctrl+c in, which ends it as the bound does, and then goes on.
void wait_and_stop(const Globals &g, const StopOf &stop, py::handle reporter, py::handle handler,
                   py::handle arguments) {
    unsigned long me = PyThread_get_thread_ident();
    auto since = std::chrono::steady_clock::now();
    try {
        if (others_in_flight(handler.ptr(), me)) {
            double bound = seconds_of(g, n_STOP_WAIT);
            while (others_in_flight(handler.ptr(), me) && !waited(since, bound)) nap(1);
        }
    } catch (py::error_already_set &e) {
        Caught caught(e);
        Handling handling(caught);
        send_stop(stop, reporter, handler, arguments);
        throw;
    }
    send_stop(stop, reporter, handler, arguments);
}

// Stops the running task of `self`: the window closes, the handler leaves
// the root logger, and `stop_task` reaches the client on every path, also
// when the task log, the parameters or a ctrl+c fail the stop; the error
// goes on after it.  A ctrl+c that lands inside `removeHandler` may come
// before or after the handler left the list: it is taken off again.
void stop_task(const Globals &g, py::handle self, py::handle handler) {
    // Read before anything is done: a failure here (a ctrl+c in the look-up
    // along the reporters) leaves the task running, to be stopped again.
    py::object client = get(self, n_client);
    StopOf stop{get(client, n_stop_task), client, get(self, n_task_id)};
    py::dict arguments;
    set(self, n_stop_owed, py::bool_(true));
    try {
        flush_task_log(g);
        add_parameters(g, arguments, get(self, n::section), false);
        close_details(g, handler);
    } catch (py::error_already_set &e) {
        Caught caught(e);
        Handling handling(caught);
        close_details(g, handler);
        wait_and_stop(g, stop, self, handler, arguments);
        throw;
    }
    wait_and_stop(g, stop, self, handler, arguments);
}

// Called by a record as it leaves the handler: the last record of a task
// whose stop was handed over sends `stop_task`, with the keywords the
// stopping thread made.  An ordinary error of the client goes to
// `handleError`, as a failed detail does; the logging call goes on.  Once
// the call has returned, or failed, the client is owed it no more.
void pass_on_stop(py::handle self, py::handle record, const std::pair<const void *, unsigned long> &key) {
    auto mine = in_flight().find(key);
    if (mine == in_flight().end() || mine->second != 1 || others_in_flight(self.ptr(), key.second)) return;
    py::object handed = handed_over_stop(self);
    if (!handed) {
        if (!owed_stops().empty()) settle_stop(self.ptr());
        return;
    }
    set(self, n_stop_handed_over, py::none());
    try {
        call_args(PyTuple_GET_ITEM(handed.ptr(), 0), py::tuple(), PyTuple_GET_ITEM(handed.ptr(), 1));
    } catch (py::error_already_set &e) {
        settle_stop(self.ptr());
        if (!e.matches(PyExc_Exception)) throw;
        record_failed(self, record, e);
        return;
    }
    settle_stop(self.ptr());
}

// In a child made by fork only the forking thread runs on: the records the
// other threads had inside a handler will never leave it there, and a stop
// would wait for them in vain; nor will they send a stop handed over to
// them, which a later task of that client would wait for.
void forget_other_threads() {
    unsigned long me = PyThread_get_thread_ident();
    auto &active = in_flight();
    for (auto it = active.begin(); it != active.end();)
        it = it->first.second == me ? std::next(it) : active.erase(it);
    auto &inside = emitting();
    for (auto it = inside.begin(); it != inside.end();)
        it = it->second == me ? std::next(it) : inside.erase(it);
    std::vector<const void *> unsent;
    for (const auto &entry : owed_stops())
        for (const OwedStop &stop : entry.second)
            if (std::none_of(active.begin(), active.end(),
                             [&](const auto &record) { return record.first.first == stop.handler; }))
                unsent.push_back(stop.handler);
    for (const void *handler : unsent) settle_stop(handler);
}

void build_task_reporter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "TaskReporter", py::make_tuple(g[n_BaseSectionReporter]));
    b.doc("Reporter of the test script: the report client's task\n"
          "\n"
          "Starts and stops the task, and keeps the root's detail handler on the\n"
          "root logger in between.\n");

    b.method(
        "start", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object section = get(self, n::section);
            py::object handler = get(self, n_detail_handler);
            // The client would take the stop that a record of the earlier
            // task still carries for this task's.
            if (handed_over_stop(handler))
                raise(PyExc_RuntimeError,
                      "this QVReporter's previous task is still stopping: a record of it is still with the "
                      "report client, which gets stop_task once it returns; give every run a QVReporter of "
                      "its own");
            wait_for_owed_stop(g, self, get(self, n_client));
            flush_task_log(g);
            py::dict arguments;
            set_item(arguments, n_id, get(self, n_task_id));
            py::object path = get(g[n_os], n_path);
            py::object base = call(get(path, n_basename), get(section, n::source));
            set_item(arguments, n::name, steal(PySequence_GetItem(call(get(path, n_splitext), base).ptr(), 0)));
            set_item(arguments, n_logfile, get(self, n_logfile));
            set_item(arguments, n_testscript, get(section, n::source));
            add_parameters(g, arguments, section, false);
            py::object doc = get(get(section, n_module), n::dunder_doc);
            if (truthy(doc)) set_item(arguments, n::description, safe_text(doc));
            py::object start = get(get(self, n_client), n_start_task);
            raise_pending_signals();
            try {
                call_args(start, py::tuple(), arguments);
            } catch (py::error_already_set &e) {
                // Cut short inside the client, which may have started the
                // task: it is stopped, as a section whose start_section was
                // cut short is.  A client that refused the task with an
                // error has none to stop.
                if (!e.matches(PyExc_Exception)) set(handler, n_task_stopped, py::bool_(false));
                throw;
            }
            // The task runs from here, and whatever fails before this
            // returns (a ctrl+c inside addHandler among them) stops it
            // again: no report context is open yet to stop it later.
            set(handler, n_task_stopped, py::bool_(false));
            try {
                call_method(get(g[n_logging], n_root), n_addHandler, handler);
            } catch (py::error_already_set &e) {
                Caught caught(e);
                Handling handling(caught);
                stop_task(g, self, handler);
                throw;
            }
            return py::none();
        },
        "Start the client's task\n"
        "\n"
        "Sends the task id, the script's name and path, the task log, the\n"
        "script's parameters and docstring, then puts the detail handler on\n"
        "the root logger. When that fails, the task is stopped again before\n"
        "the error goes on; so is a task whose `start_task` a ctrl+c or an\n"
        "exit cut short inside the client, by the report context's stop.\n"
        "\n"
        "When the client has not yet got the `stop_task` of an earlier task,\n"
        "which a record of that task still with the client sends, the start\n"
        "waits for it, at most five seconds, and then raises RuntimeError\n"
        "without sending anything; a ctrl+c ends the wait.\n");

    b.method(
        "stop", reporter_stop_params(),
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object handler = get(self, n_detail_handler);
            // Only a running task is stopped: after a start that did not go
            // through, or a second time, there is nothing to stop, unless
            // the stop_task of a stop that was cut short is still owed.
            if (task_running(handler) || owes_stop(self)) stop_task(g, self, handler);
            return py::none();
        },
        (std::string("Take the detail handler off the root logger and stop the client's task\n"
                     "\n"
                     "Records that other threads still have inside the detail handler are\n"
                     "waited for, at most five seconds; those still there then send\n"
                     "`stop_task` once the last of them leaves. `stop_task` is sent also\n"
                     "when the stop fails; a task that is not running is left alone. A\n"
                     "`stop_task` that a ctrl+c or an exit cut short inside the client is\n"
                     "sent once more by the next stop.\n") +
         STOP_DOC)
            .c_str());

    b.method(
        "child", {"self", "section"},
        reporter_of(g, n_SectionReporter),
        CHILD_DOC);
    b.build();
}

// The task-result file of an item whose stop_section went out; owed until
// it is written, and not written again after an error of its own.
void write_file_of(py::handle reporter, py::handle section) {
    try {
        call_method(reporter, n_taskresults, section);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) set(reporter, n_section_open, py::bool_(false));
        throw;
    }
    set(reporter, n_section_open, py::bool_(false));
}

void build_section_reporter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "SectionReporter", py::make_tuple(g[n_BaseSectionReporter]));
    b.doc("Reporter of any item below the test script: a section of the client's task\n"
          "\n"
          "Starts and stops the section with the client, then has the root write\n"
          "the item's task-result file.\n");

    b.method(
        "start", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object section = get(self, n::section);
            flush_task_log(g);
            py::dict arguments;
            set_item(arguments, n_id, safe_text(get(section, n::uid)));
            py::object source = get(section, n::source);
            py::dict xref;
            set_item(xref, n_file, get(source, n::name));
            set_item(xref, n_line, get(source, n_location));
            set_item(arguments, n_xref, xref);
            set_item(arguments, n_logfile, get(self, n_logfile));
            py::object kind = get(section, n::dunder_context_type);
            set_item(arguments, n_type, truthy(kind) ? kind : get(type_of(section), n::dunder_name));
            add_parameters(g, arguments, section, true);
            py::object name = lookup(section, n::name);
            if (name && truthy(name)) set_item(arguments, n::name, get(section, n::name));
            py::object description = lookup(section, n::description);
            if (description && truthy(description))
                set_item(arguments, n::description, safe_text(get(section, n::description)));
            py::object continue_ = lookup(section, n_continue_);
            if (continue_ && !continue_.is_none()) set_item(arguments, n_continue_, get(section, n_continue_));
            // Noted as the call goes out, once the client's method is at
            // hand and a signal that arrived meanwhile is out: a ctrl+c
            // inside the client's start_section may come after it opened
            // the section.
            py::object start = get(get(self, n_client), n_start_section);
            raise_pending_signals();
            set(self, n_section_open, py::bool_(true));
            call_args(start, py::tuple(), arguments);
            return py::none();
        },
        "Start the item's section with the client\n"
        "\n"
        "Sends the uid, the source location, the task log, the item's kind,\n"
        "its own parameters and, when set, its name, description and\n"
        "`continue_`.\n");

    b.method(
        "stop", reporter_stop_params(),
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Only a section whose start_section went out is stopped, once:
            // a stop before the start, or again after the client took the
            // stop_section, sends nothing.  The reporter's own note, never
            // one found up the chain of reporters: True while stop_section
            // is owed, None while only the task-result file is.
            PyObject *open = generic_attr_or_null(self.ptr(), n_section_open.get());
            if (!open) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::none();
            }
            py::object state = py::reinterpret_steal<py::object>(open);
            if (state.is_none()) {
                // A ctrl+c came after the stop_section: the file is written
                // now, and nothing is sent again.
                write_file_of(self, get(self, n::section));
                return py::none();
            }
            if (!truthy(state)) return py::none();
            py::object section = get(self, n::section);
            flush_task_log(g);
            py::dict arguments;
            set_item(arguments, n_id, safe_text(get(section, n::uid)));
            set_item(arguments, n::result, get(section, n::result));
            add_parameters(g, arguments, section, true);
            py::object name = lookup_lenient(section, n::name);
            if (name && truthy(name)) set_item(arguments, n::name, get(section, n::name));
            py::object description = lookup_lenient(section, n::description);
            if (description && truthy(description))
                set_item(arguments, n::description, safe_text(get(section, n::description)));
            py::object returned = lookup(section, n_returned);
            if (returned && !returned.is_none())
                set_item(arguments, n_returned, client_data(g, get(section, n_returned)));
            for (const Name *version : {&n_swversion, &n_hwversion, &n_fwversion, &n_tstversion})
                if (lookup_lenient(section, *version))
                    set_item(arguments, *version, safe_text(get(section, *version)));
            // Owed until the client's method returns: one that a ctrl+c or
            // an exit cut short inside the client, or just before it, is
            // sent once more when the item's report is closed again, as the
            // client may not have taken it.  One the client refused with an
            // error is not, and leaves no file.
            py::object stop = get(get(self, n_client), n_stop_section);
            raise_pending_signals();
            try {
                call_args(stop, py::tuple(), arguments);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_Exception)) set(self, n_section_open, py::bool_(false));
                throw;
            }
            set(self, n_section_open, py::none());
            write_file_of(self, section);
            return py::none();
        },
        (std::string("Stop the item's section with the client and write its task-result file\n"
                     "\n"
                     "Only a section whose start went out is stopped. A `stop_section` that\n"
                     "a ctrl+c or an exit cut short inside the client is sent once more by\n"
                     "the next stop; one cut short after the client took it leaves the\n"
                     "next stop only the file to write.\n") +
         STOP_DOC)
            .c_str());

    b.method(
        "child", {"self", "section"},
        reporter_of(g, n_SectionReporter),
        CHILD_DOC);
    b.build();
}

// ---------------------------------------------------------------------------
// QVReportDetails: warning and error records as details of the task

void build_details_handler(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "QVReportDetails", py::make_tuple(get(g[n_logging], n_Handler)));
    const ClassRef &cls = b.ref();
    b.doc("Log handler that sends warning and error records to the report client\n"
          "\n"
          "Each record at WARNING or above becomes one detail: its message with\n"
          "the arguments merged in, without level, logger name or traceback.\n"
          "Once its task is stopping, a record that comes is not sent.\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    client: the report client\n");

    b.method("__init__", {"self", "client"}, [g, cls](Args &a) -> py::object {
        py::handle self = a[n::self];
        set(self, n_client, a[n_client]);
        py::object init = get(super_of(cls, self), n::dunder_init);
        call_kw(init, kw_level, get(g[n_logging], n_WARNING));
        return py::none();
    });

    b.method(
        "handle", {"self", "record"},
        [cls](Args &a) -> py::object {
            py::handle self = a[n::self];
            // A record that comes once its task is stopping is not the task's.
            py::object stopped = lookup(self, n_task_stopped);
            if (stopped && truthy(stopped)) return py::bool_(false);
            std::pair<const void *, unsigned long> key{self.ptr(), PyThread_get_thread_ident()};
            ++in_flight()[key];
            struct Landed {
                std::pair<const void *, unsigned long> key;
                ~Landed() {
                    park_if_ended();
                    auto found = in_flight().find(key);
                    if (--found->second == 0) in_flight().erase(found);
                }
            } landed{key};
            py::object handled;
            try {
                handled = call(get(super_of(cls, self), n_handle), a[n_record]);
            } catch (py::error_already_set &e) {
                Caught caught(e);
                Handling handling(caught);
                pass_on_stop(self, a[n_record], key);
                throw;
            }
            pass_on_stop(self, a[n_record], key);
            return handled;
        },
        "Filter and emit the record as the logging base does, unless its task\n"
        "is stopping\n"
        "\n"
        "A record that reaches this before the task's stop begins is sent,\n"
        "also when it waits for the handler behind a slow client; the task's\n"
        "stop waits for it a few seconds, and when it is still here then, the\n"
        "last such record sends `stop_task` as it leaves.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    record: the log record\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the filters returned, or False once the task is stopping\n");

    b.method(
        "emit", {"self", "record"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self], record = a[n_record];
            std::pair<const void *, unsigned long> key{self.ptr(), PyThread_get_thread_ident()};
            if (!emitting().insert(key).second) return py::none();
            struct Leave {
                std::pair<const void *, unsigned long> key;
                ~Leave() {
                    park_if_ended();
                    emitting().erase(key);
                }
            } leave{key};
            try {
                py::object message = call_method(record, n_getMessage);
                call_method_kw(get(self, n_client), n_add_detail, kw_detail, message);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                record_failed(self, record, e);
            }
            return py::none();
        },
        "Send the record's message to the client as a detail\n"
        "\n"
        "A record whose message cannot be built, or that the client fails to\n"
        "take, goes to `handleError`; the logging call goes on.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    record: the log record\n");
    b.build();
}

}  // namespace
}  // namespace korvel::qvreport

PYBIND11_MODULE(qvreport, m) {
    using namespace korvel;
    using namespace korvel::qvreport;
    Globals g(m);

    m.attr("os") = import("os");
    m.attr("logging") = import("logging");
    m.attr("yaml") = import("yaml");
    m.attr("managed_handlers") = import_from("korvel.log", "managed_handlers");
    m.attr("get_max_file_length") = import_from("korvel.log.utils", "get_max_file_length");
    m.attr("repr_data") = import_from("korvel.utils.utils", "repr_data");
    m.attr("BaseRootReporter") = import_from("korvel.trelvo.reporter.base", "BaseRootReporter");
    m.attr("BaseSectionReporter") = import_from("korvel.trelvo.reporter.base", "BaseSectionReporter");
    m.attr("Testcase") = import_from("korvel.trelvo.testcase", "Testcase");
    mark_infra(m);
    m.attr("TRUNC_STR") = py::str("(truncated)");
    m.attr("STOP_WAIT") = py::float_(5.0);
    m.attr("START_WAIT") = py::float_(5.0);

    build_qv_reporter(m, g);
    build_task_reporter(m, g);
    build_section_reporter(m, g);
    build_details_handler(m, g);
    forget_at_fork(m, forget_other_threads);
}
