// korvel.trelvo.utils.pause: pause a run when a log message matches a phrase.
//
// `PauseOnPhrase` sits on the root logger.  For every record logged while a
// section runs it matches the dotted path of the running sections and the
// record's message against the configured pattern entries; on the first
// entry that matches it runs its action on the thread that logged, inside
// the logging call: a debugger (`pdb`), an interactive console (`code`), or
// a pause file with a notification e-mail (`email`).
//
// Every record of a run passes through `emit`, so the path for a record
// that matches nothing stays short: interned names, patterns compiled once
// at construction, one look at the stack when no section runs.

#include "support.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace korvel::pause {
namespace {

Name n_os{"os"}, n_re{"re"}, n_sys{"sys"}, n_pdb{"pdb"}, n_ast{"ast"}, n_code{"code"}, n_time{"time"},
    n_socket{"socket"}, n_logging{"logging"}, n_inspect{"inspect"}, n_traceback{"traceback"}, n_getpass{"getpass"},
    n_Loader{"Loader"}, n_SchemaError{"SchemaError"}, n_EmailMsg{"EmailMsg"}, n_lumbrel{"lumbrel"},
    n_executer{"executer"}, n_file{"__file__"}, n_PausePdb{"PausePdb"}, n_pause_file_schema{"pause_file_schema"},
    n_CODE_BANNER{"CODE_BANNER"}, n_PDB_BANNER{"PDB_BANNER"}, n_EMAIL_BANNER{"EMAIL_BANNER"},
    n_EMAIL_SUBJECT{"EMAIL_SUBJECT"}, n_EMAIL_MESSAGE{"EMAIL_MESSAGE"}, n_Optional{"Optional"}, n_Use{"Use"},
    n_Or{"Or"}, n_Default{"Default"}, n_check_list{"check_list"}, n_Pdb{"Pdb"}, n_Handler{"Handler"},
    n_LogRecord{"LogRecord"}, n_readline{"readline"};
// Attributes and keys.
Name n_processing{"_processing"}, n_timeout{"timeout"}, n_action{"action"}, n_action_name{"_action"},
    n_pause_on{"pause_on"}, n_patterns{"patterns"}, n_pattern{"pattern"}, n_pattern_regex{"pattern_regex"},
    n_section_regex{"section_regex"}, n_stack{"stack"}, n_uids{"uids"}, n_stdin{"stdin"}, n_f_back{"f_back"},
    n_f_code{"f_code"}, n_co_filename{"co_filename"}, n_f_locals{"f_locals"}, n_runtime{"runtime"}, n_job{"job"},
    n_directory{"directory"}, n_mailbot{"mailbot"}, n_env{"env"}, n_user{"user"}, n_from_addrs{"from_addrs"},
    n_to_addrs{"to_addrs"}, n_mailbody{"mailbody"}, n_path{"path"}, n_msg{"msg"}, n_pos{"pos"},
    n_suppress_context{"__suppress_context__"};
// Parameters.
Name n_string{"string"}, n_record{"record"}, n_frame{"frame"}, n_message{"message"},
    n_event{"event"}, n_arg{"arg"}, n_prompt{"prompt"};
// Methods and functions.
Name n_strip{"strip"}, n_isfile{"isfile"}, n_startswith{"startswith"}, n_literal_eval{"literal_eval"},
    n_keys{"keys"}, n_load{"load"}, n_compile{"compile"}, n_fileno{"fileno"}, n_fdopen{"fdopen"},
    n_getLogger{"getLogger"}, n_addHandler{"addHandler"}, n_getMessage{"getMessage"}, n_search{"search"},
    n_get_user_frame{"get_user_frame"}, n_currentframe{"currentframe"},
    n_format_stack{"format_stack"}, n_interact{"interact"}, n_set_trace{"set_trace"},
    n_trace_dispatch{"trace_dispatch"}, n_getpid{"getpid"}, n_join{"join"}, n_getmtime{"getmtime"},
    n_exists{"exists"}, n_remove{"remove"}, n_unlink{"unlink"}, n_open{"open"}, n_fchmod{"fchmod"},
    n_write{"write"}, n_close{"close"}, n_gethostname{"gethostname"}, n_sleep{"sleep"}, n_getuser{"getuser"},
    n_send{"send"}, n_print{"print"}, n_O_WRONLY{"O_WRONLY"}, n_O_CREAT{"O_CREAT"}, n_O_EXCL{"O_EXCL"},
    n_O_NOFOLLOW{"O_NOFOLLOW"}, n_O_CLOEXEC{"O_CLOEXEC"}, n_filter{"filter"}, n_emit{"emit"}, n_input{"input"},
    n_settrace{"settrace"}, n_gettrace{"gettrace"}, n_set_step{"set_step"}, n_error{"error"}, n_fspath{"fspath"},
    n_PathLike{"PathLike"};
// Literal texts used as keys, values and separators.
Name t_dot{"."}, t_email{"email"}, t_pdb{"pdb"}, t_section{"section"}, t_star{"*"},
    t_any_section{".*"}, t_brace{"{"}, t_logging_init{"logging/__init__.py"}, t_tmp{"/tmp"}, t_w{"w"},
    t_not_set{"not set"}, t_infinite{"infinite"}, t_backslashreplace{"backslashreplace"}, t_yaml{".yaml"},
    t_yml{".yml"};

KwNames kw_schema{"schema"}, kw_closefd{"closefd"}, kw_errors{"errors"},
    kw_action_call{"frame", "section", "message", "pattern"}, kw_interact{"readfunc", "local", "banner"},
    kw_frame{"frame"}, kw_testscript{"testscript"}, kw_pause_file{"pause_file"},
    kw_body{"testscript", "timeout", "hostname", "message", "pattern", "section", "pause_file", "frame"};

const char *const RULE = "--------------------------------------------------------------------------------";

// ---------------------------------------------------------------------------
// Texts

const char *const CODE_BANNER =
    "\n"
    "--------------------------------------------------------------------------------\n"
    "Pause On Phrase: Interactive Console\n"
    "-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()\n"
    "(press Ctrl-D to resume execution)";

const char *const PDB_BANNER =
    "\n"
    "--------------------------------------------------------------------------------\n"
    "Pause On Phrase: PDB Session\n";

const char *const EMAIL_BANNER =
    "\n"
    "--------------------------------------------------------------------------------\n"
    "Pause On Phrase: Email Notification\n"
    "-> {pause_file}\n"
    "(delete this file to resume execution)\n";

const char *const EMAIL_SUBJECT = "Trelvo Execution Paused";

const char *const EMAIL_MESSAGE =
    "\n"
    "Execution of\n"
    "    '{testscript}'\n"
    "\n"
    "is currently paused on the following log message:\n"
    "    '{message}'\n"
    "\n"
    "at:\n"
    "-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "Section    : {section}\n"
    "Pattern    : {pattern}\n"
    "Timeout    : {timeout}\n"
    "Hostname   : {hostname}\n"
    "Pause File : {pause_file}\n"
    "             (delete this file to resume execution)\n"
    "\n";

void bind_texts(py::module_ m) {
    m.attr("CODE_BANNER") = py::str(CODE_BANNER);
    m.attr("PDB_BANNER") = py::str(PDB_BANNER);
    m.attr("EMAIL_BANNER") = py::str(EMAIL_BANNER);
    m.attr("EMAIL_SUBJECT") = py::str(EMAIL_SUBJECT);
    m.attr("EMAIL_MESSAGE") = py::str(EMAIL_MESSAGE);
}

// ---------------------------------------------------------------------------
// Small helpers

bool ends_with(py::handle text, py::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Frames of this module and of the logging package are never the code that
// logged: the walk for the caller and the debugger both pass over them.
bool is_logging_machinery(py::handle frame, py::handle own_file) {
    py::object filename = get(get(frame, n_f_code), n_co_filename);
    return equal(filename, own_file) || ends_with(filename, t_logging_init.get());
}

// ---------------------------------------------------------------------------
// What differs between interpreter versions, all of it here

// The record to emit once the filters have passed `record`: from 3.12 a
// filter may hand back a record to emit in its place.
py::handle record_to_emit(const Globals &g, py::handle passed, py::handle record) {
#if PY_VERSION_HEX >= 0x030C0000
    if (is_instance(passed, get(g[n_logging], n_LogRecord))) return passed;
#else
    (void)g;
    (void)passed;
#endif
    return record;
}

// The console's namespace: the frame's mapping of its variables.  From 3.13
// a function's frame hands out a view that writes through to its variables
// and that cannot serve as a namespace; the console gets a dict made of it,
// as earlier versions hand out, so that what the user assigns there stays in
// the console and the function's variables keep their values.
py::object console_namespace(py::handle frame) {
    py::object variables = get(frame, n_f_locals);
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyDict_Check(variables.ptr())) {
        py::object copy = steal(PyDict_New());
        if (PyDict_Merge(copy.ptr(), variables.ptr(), 1) < 0) throw py::error_already_set();
        return copy;
    }
#endif
    return variables;
}

// Starts `debugger` on `frame`; its first stop is the next line that runs
// outside logging and pausing.  From 3.13 `set_trace` steps by instruction,
// which would stop at once on what is left of the logging call's line: it is
// switched to stepping by line, with tracing off meanwhile so that the
// switch itself is not traced.
void start_debugger(const Globals &g, py::handle debugger, py::handle frame) {
    call_method(debugger, n_set_trace, frame);
#if PY_VERSION_HEX >= 0x030D0000
    py::object sys = g[n_sys];
    py::object trace = call_method(sys, n_gettrace);
    call_method(sys, n_settrace, py::none());
    call_method(debugger, n_set_step);
    call_method(sys, n_settrace, trace);
#else
    (void)g;
#endif
}

// ---------------------------------------------------------------------------
// Threads
//
// A pause belongs to the thread whose record matched.  While its action
// waits for the user, the pause holds the other threads: a record that
// another thread logs waits in this handler until the action no longer
// waits.  Whenever the action logs or sends, it lets them go: a thread
// held here may be inside another handler's `emit`, holding that handler's
// lock, which the action's own records need.  For the same reason this
// handler's own lock is not held while it works (`handle`).  A record that
// another thread logs while a pause is on and not holding passes without
// being matched: one pause at a time.
//
// A keyboard interrupt ends pausing on the handler until it is closed or
// made anew: the run it belongs to is ending, and a thread the pause held
// would otherwise be held again by every line the run logs as it ends.
// That is so when the interrupt comes out of the action, when it (or any
// error of a signal handler) reaches a thread that the pause holds, and
// when a thread logs while it handles one during another thread's pause
// (the engine's own lines about it).  No thread is held from then on, no
// record is matched, and the action of a pause that another thread has on
// ends at its next look (`Pausing::ended`).  Closing the handler ends a
// pause of another thread the same way, and waits a little for it to end,
// so that its pause file goes before the process does.
//
// The state below is read and changed only while holding the GIL.

struct Pause {
    const void *handler;
    unsigned long owner;
    bool holding;
    // Whether the action looks by itself, within a second or so, whether
    // pausing has ended (the e-mail wait); a console that waits for a line
    // looks only when it gets one.
    bool looks;
};

std::vector<Pause> &pauses() {
    static auto *active = new std::vector<Pause>;
    return *active;
}

// The handlers emitting on each thread right now.
std::vector<std::pair<const void *, unsigned long>> &emitting() {
    static auto *active = new std::vector<std::pair<const void *, unsigned long>>;
    return *active;
}

// The handlers whose pausing has ended (above).
std::vector<const void *> &ended_handlers() {
    static auto *ended = new std::vector<const void *>;
    return *ended;
}

Pause *pause_of(const void *handler) {
    for (Pause &pause : pauses())
        if (pause.handler == handler) return &pause;
    return nullptr;
}

bool pausing_ended(const void *handler) {
    for (const void *ended : ended_handlers())
        if (ended == handler) return true;
    return false;
}

void end_pausing(const void *handler) {
    if (!pausing_ended(handler)) ended_handlers().push_back(handler);
}

void resume_pausing(const void *handler) {
    auto &ended = ended_handlers();
    for (auto it = ended.begin(); it != ended.end(); ++it)
        if (*it == handler) {
            ended.erase(it);
            return;
        }
}

// Whether this thread logs while it handles a keyboard interrupt.  The
// exception's own type decides, not what it claims to be.
bool handling_interrupt() {
    PyObject *handled = PyErr_GetHandledException();
    bool interrupt = handled && PyErr_GivenExceptionMatches(handled, PyExc_KeyboardInterrupt);
    Py_XDECREF(handled);
    return interrupt;
}

// Waits while another thread's pause of `handler` holds the other threads;
// then true when no other thread's pause is on, false when one is on or
// pausing has ended.  The wait leaves the GIL to the others and lets
// signals in: an error that a signal handler raises here (a ctrl+c on the
// main thread) ends pausing and leaves.
bool no_other_pause(const void *handler, unsigned long me) {
    for (;;) {
        if (pausing_ended(handler)) return false;
        const Pause *pause = pause_of(handler);
        if (!pause || pause->owner == me) return true;
        // Also before the pause holds: the line that the run logs at once
        // about the interrupt may come while the notification goes out.
        if (handling_interrupt()) {
            end_pausing(handler);
            return false;
        }
        if (!pause->holding) return false;
        try {
            nap(10);
        } catch (py::error_already_set &) {
            end_pausing(handler);
            throw;
        }
    }
}

// This thread inside the handler's `emit`, for as long as it lives.
class Emitting {
public:
    Emitting(const void *handler, unsigned long me) : entry_(handler, me) { emitting().push_back(entry_); }
    ~Emitting() {
        park_if_ended();
        auto &active = emitting();
        for (auto it = active.end(); it != active.begin();)
            if (*--it == entry_) {
                active.erase(it);
                break;
            }
    }
    Emitting(const Emitting &) = delete;
    Emitting &operator=(const Emitting &) = delete;

    static bool inside(const void *handler, unsigned long thread) {
        for (const auto &entry : emitting())
            if (entry.first == handler && entry.second == thread) return true;
        return false;
    }
    // Whether a thread other than `me` is inside the handler's `emit`.
    static bool others(const void *handler, unsigned long me) {
        for (const auto &entry : emitting())
            if (entry.first == handler && entry.second != me) return true;
        return false;
    }

private:
    std::pair<const void *, unsigned long> entry_;
};

// This thread's pause of a handler.  Taken for the action that `emit` runs;
// an action finds the pause already its thread's, or takes it itself when
// it is called directly.  False when another thread's pause is on.  The
// pause ends with the object that took it, on every path.
class Pausing {
public:
    explicit Pausing(const void *handler) : handler_(handler), me_(PyThread_get_thread_ident()) {
        if (!no_other_pause(handler, me_)) return;
        ours_ = true;
        if (!pause_of(handler)) {
            pauses().push_back({handler, me_, false, false});
            taken_ = true;
        }
    }
    ~Pausing() {
        park_if_ended();
        if (!ours_) return;
        if (!taken_) {
            hold(false);
            return;
        }
        auto &active = pauses();
        for (auto it = active.begin(); it != active.end(); ++it)
            if (it->handler == handler_) {
                active.erase(it);
                break;
            }
    }
    Pausing(const Pausing &) = delete;
    Pausing &operator=(const Pausing &) = delete;

    explicit operator bool() const { return ours_; }

    // Whether records of other threads wait: only while the action waits
    // for the user, never while it logs or sends.
    void hold(bool holding) {
        if (!ours_) return;
        if (Pause *pause = pause_of(handler_)) pause->holding = holding;
    }

    // Whether pausing has ended meanwhile: the action ends at its next look.
    bool ended() const { return pausing_ended(handler_); }

    // Says that the action looks whether pausing has ended often enough
    // for `close` to wait for it.
    void looks() {
        if (!ours_) return;
        if (Pause *pause = pause_of(handler_)) pause->looks = true;
    }

private:
    const void *handler_;
    unsigned long me_;
    bool ours_ = false, taken_ = false;
};

// In a child made by fork only the forking thread runs on: what the other
// threads were doing here is forgotten, so that a pause they had on does
// not hold the child's threads for good.
void forget_other_threads() {
    unsigned long me = PyThread_get_thread_ident();
    auto &active = pauses();
    for (auto it = active.begin(); it != active.end();)
        it = it->owner == me ? it + 1 : active.erase(it);
    auto &inside = emitting();
    for (auto it = inside.begin(); it != inside.end();)
        it = it->second == me ? it + 1 : inside.erase(it);
}

// ---------------------------------------------------------------------------
// Pause input

const char *const CHECK_LIST_DOC =
    "Check the list of pattern entries of the pause input\n"
    "\n"
    "The value must be a list (exactly) of dictionaries, each holding the key\n"
    "\"pattern\" and, optionally, \"section\", and no other key.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    value: the value of \"patterns\" in the pause input\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    `value` itself, unchanged\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    check_list([{'pattern': 'link down', 'section': 'tc_links'}])\n";

void build_check_list(py::module_ m, const Globals &g) {
    m.attr("check_list") = make_function(
        "check_list", {"value"},
        [g](Args &a) -> py::object {
            py::handle value = a[n::value];
            // A failed check is an assertion error, as the errors that the
            // entries' own operations raise, so that the refusal always
            // carries what went wrong as its context.  The checks run
            // always, also under `python -O`: the pattern list is outside
            // input.
            auto check = [](bool holds) {
                if (!holds) raise_bare(PyExc_AssertionError);
            };
            try {
                check(PyList_CheckExact(value.ptr()));
                py::object it = steal(PyObject_GetIter(value.ptr()));
                while (PyObject *next = PyIter_Next(it.ptr())) {
                    py::object entry = steal(next);
                    check(PyDict_Check(entry.ptr()));
                    check(contains(entry, n_pattern.get()));
                    Py_ssize_t count = PyObject_Size(call_method(entry, n_keys).ptr());
                    if (count < 0) throw py::error_already_set();
                    check(count == 1 || (count == 2 && contains(entry, t_section.get())));
                }
                if (PyErr_Occurred()) throw py::error_already_set();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AssertionError) && !e.matches(PyExc_TypeError) &&
                    !e.matches(PyExc_ValueError))
                    throw;
                Caught c(e);
                Handling h(c);
                raise(g[n_SchemaError], format1("Expected [dict(pattern=[], section=[])] but got '%s'", value));
            }
            return borrow(value.ptr());
        },
        py::str(m.attr("__name__")), "", CHECK_LIST_DOC);
}

void build_pause_file_schema(py::module_ m, const Globals &g) {
    py::object Optional = g[n_Optional], Use = g[n_Use], Or = g[n_Or], Default = g[n_Default];
    py::dict schema;
    schema[Optional("timeout")] = builtin("int");
    schema["action"] = Default(Or("email", "pdb", "code"), "email");
    schema["patterns"] = Use(g[n_check_list]);
    m.attr("pause_file_schema") = schema;
}

// ---------------------------------------------------------------------------
// PausePdb

void build_pause_pdb(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "PausePdb", py::make_tuple(get(g[n_pdb], n_Pdb)));
    b.doc("The standard debugger, without the frames of pausing and logging\n"
          "\n"
          "Does everything the standard debugger does, except that it always\n"
          "skips the frames of the pause module and of the logging module, so\n"
          "that the debugger or console starts in the frame that called logging.\n");
    ClassRef cls = b.ref();
    b.method(
        "trace_dispatch", {"self", "frame", "event", "arg"},
        [g, cls](Args &a) -> py::object {
            py::handle frame = a[n_frame];
            py::object filename = get(get(frame, n_f_code), n_co_filename);
            if (equal(filename, g[n_file])) return py::none();
            if (ends_with(filename, t_logging_init.get())) return py::none();
            return call_method(super_of(cls, a[n::self]), n_trace_dispatch, frame, a[n_event], a[n_arg]);
        },
        "Dispatch a trace event, passing over pausing and logging frames\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    frame: the frame of the event\n"
        "    event: the event name ('call', 'line', 'return', 'exception')\n"
        "    arg: the event's argument\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    None for a frame of the pause module or of the logging package,\n"
        "    else what the standard debugger returns\n");
    b.build();
}

// ---------------------------------------------------------------------------
// PauseOnPhrase

const char *const PAUSE_ON_PHRASE_DOC =
    "Log handler that pauses a run when a log message matches a phrase\n"
    "\n"
    "Put on the root logger by `PauseOnPhrase.init`.  For every record logged\n"
    "while a section runs, the dotted uids of the running sections and the\n"
    "record's message are matched against the pattern entries; the first\n"
    "entry that matches runs the action on the thread that logged: 'pdb'\n"
    "starts a debugger at the code that logged, 'code' opens an interactive\n"
    "console on its local variables, 'email' writes a pause file, sends a\n"
    "notification e-mail and waits until the file is deleted or the time-out\n"
    "passes.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    pause_on: the path of a YAML file, or a mapping, with the keys\n"
    "              'patterns' (a list of {'pattern': regex, 'section': regex}\n"
    "              entries, 'section' optional), 'action' ('email', 'pdb' or\n"
    "              'code'; default 'email') and 'timeout' (seconds; 0, the\n"
    "              default, waits without limit)\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    PauseOnPhrase.init({'action': 'code',\n"
    "                        'patterns': [{'pattern': 'link .* down',\n"
    "                                      'section': '^tc_links'}]})\n";

void build_init(ClassBuilder &b, const Globals &g) {
    b.classmethod(
        "init", {"cls", "pause_on"},
        [g](Args &a) -> py::object {
            py::handle pause_on = a[n_pause_on];
            if (!truthy(pause_on)) return py::none();
            py::object handler = call(a[n::cls], pause_on);
            py::object root = call_method(g[n_logging], n_getLogger);
            call_method(root, n_addHandler, handler);
            return py::none();
        },
        "Switch pausing on phrase on\n"
        "\n"
        "Builds a handler from the pause input and adds it to the root logger,\n"
        "where it stays for the rest of the process.  Does nothing for an empty\n"
        "input (None, an empty text or mapping).\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    pause_on: the pause input, a YAML file path or a mapping\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    PauseOnPhrase.init({'patterns': [{'pattern': 'went down'}],\n"
        "                        'timeout': 300})\n");
}

void build_translate_pause_string(ClassBuilder &b, const Globals &g) {
    b.staticmethod(
        "translate_pause_string", {"string"},
        [g](Args &a) -> py::object {
            py::object text = call_method(a[n_string], n_strip);
            if (truthy(call_method(get(g[n_os], n_path), n_isfile, text))) return text;
            if (truthy(call_method(text, n_startswith, t_brace.get()))) {
                try {
                    // Literals only: no names, calls or operators are run.
                    return call_method(g[n_ast], n_literal_eval, text);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
                py::object error =
                    call(py::handle(PyExc_SyntaxError),
                         join(format1("invalid dict style pause on phrase input.\nGot: %s", text),
                              "\nA mapping given as text is a Python literal, its keys and texts in quotes: "
                              "{'action': 'pdb', 'patterns': [{'pattern': 'went down'}]}; a YAML mapping goes "
                              "into a pause file, given by its path"));
                // Raised from nothing: the evaluator's complaint is not the
                // user's concern, the message shows the input.
                if (PyObject_SetAttrString(error.ptr(), "__suppress_context__", Py_True) < 0)
                    throw py::error_already_set();
                raise_object(error);
            }
            // Most likely the path of a pause file, mistyped or relative to
            // another directory: it is searched for all the same, and said so.
            if (ends_with(text, t_yaml.get()) || ends_with(text, t_yml.get()))
                log_lazy(g[n::logger], WARNING, [&] {
                    return format1("%r names no file: it is taken as a phrase to search for in log messages", text);
                });
            py::dict entry;
            entry[n_pattern.get()] = text;
            py::list patterns;
            patterns.append(entry);
            py::dict out;
            out[n_action.get()] = t_pdb.get();
            out[n_patterns.get()] = patterns;
            return std::move(out);
        },
        "Translate the text of the command-line option into pause input\n"
        "\n"
        "The text, stripped of surrounding white space, is taken as the path of\n"
        "a pause file when a regular file of that name exists; otherwise, when\n"
        "it starts with '{', as a mapping literal; otherwise as one phrase that\n"
        "starts the debugger wherever it is logged.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    string: the option's text\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the path, the evaluated literal, or a new mapping\n"
        "    {'action': 'pdb', 'patterns': [{'pattern': text}]}\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    PauseOnPhrase.translate_pause_string(' link down ')\n"
        "    # {'action': 'pdb', 'patterns': [{'pattern': 'link down'}]}\n");
}

// The descriptor that standard input reads.  The console and the debugger
// read the terminal; a standard input that is none (None, an in-memory
// stream, a closed file) is refused with one error that says so, whatever
// way the stream has of failing.
py::object stdin_descriptor(py::handle stream, py::handle action) {
    auto refuse = [&]() {
        raise(PyExc_RuntimeError,
              format1("Pause on Phrase cannot run the '%s' action: standard input has no file descriptor", action));
    };
    py::object fileno = stream.is_none() ? py::object() : lookup(stream, n_fileno);
    if (!fileno) refuse();
    try {
        return call(fileno);
    } catch (py::error_already_set &e) {
        // io.UnsupportedOperation is both; a closed file raises ValueError.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        Caught c(e);
        Handling h(c);
        refuse();
    }
    return py::object();
}

// `re.compile(pattern)`.  The compiler's error names neither the pattern
// nor where it came from, which a user with several entries, or a pause
// file, needs to mend it: the error raised in its place, of the same type
// and with the same position, names both.
py::object compile_pattern(const Globals &g, py::handle pattern, const char *what, py::handle pause_on) {
    py::object re = g[n_re];
    try {
        return call_method(re, n_compile, pattern);
    } catch (py::error_already_set &e) {
        py::object type = get(re, n_error);
        if (!e.matches(type)) throw;
        Caught c(e);
        Handling h(c);
        py::str text;
        if (PyUnicode_Check(pause_on.ptr()) || is_instance(pause_on, get(g[n_os], n_PathLike))) {
            py::object file = call_method(g[n_os], n_fspath, pause_on);
            text = percent("the %s %r in the pause file %r does not compile: %s",
                           py::make_tuple(what, pattern, file, get(c.value, n_msg)));
        } else {
            text = percent("the %s %r does not compile: %s", py::make_tuple(what, pattern, get(c.value, n_msg)));
        }
        py::object error = call(type, text, get(c.value, n_pattern), get(c.value, n_pos));
        // The compiler's own error says nothing more.
        set(error, n_suppress_context, Py_True);
        raise_object(error);
    }
}

void build_constructor(ClassBuilder &b, const Globals &g) {
    ClassRef cls = b.ref();
    b.method("__init__", {"self", "pause_on"}, [g, cls](Args &a) -> py::object {
        py::handle self = a[n::self];
        // A handler made where an earlier one lay starts afresh (see Threads).
        resume_pausing(self.ptr());
        call_method(super_of(cls, self), n::dunder_init);

        py::object loader = call_kw(g[n_Loader], kw_schema, g[n_pause_file_schema]);
        py::object content = call_method(loader, n_load, a[n_pause_on]);

        set(self, n_processing, Py_False);
        set(self, n_timeout, call_method(content, n::get, n_timeout, py::int_(0)));

        // The input schema admits the three actions only.  The handler keeps
        // the name, which `action` binds when read, so a subclass's own
        // action is the one run.  A bound method kept on the handler would
        // be a cycle through it: only the collector could free it, maybe
        // only at interpreter exit, when logging's removal of its weak
        // reference waits for a lock that a finished daemon thread held.
        py::object name = call_method(content, n::get, n_action, t_email.get());
        steal(PyObject_GetAttr(self.ptr(), name.ptr()));
        set(self, n_action_name, name);

        // The handler's own entries: the compiled patterns are added to
        // them, and the caller may give its pause input to another run.
        py::object entries = steal(PyList_New(0));
        {
            py::object given = steal(PyObject_GetIter(item(content, n_patterns.get()).ptr()));
            py::object dict = builtin("dict");
            while (PyObject *next = PyIter_Next(given.ptr())) {
                py::object entry = steal(next);
                py::object own = PyDict_Check(entry.ptr()) ? steal(PyDict_Copy(entry.ptr())) : call(dict, entry);
                if (PyList_Append(entries.ptr(), own.ptr()) < 0) throw py::error_already_set();
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        set(self, n_pause_on, entries);

        if (!equal(name, t_email.get())) {
            py::object sys = g[n_sys];
            py::object fd = stdin_descriptor(get(sys, n_stdin), name);
            if (not_equal(fd, py::int_(0))) {
                try {
                    // Descriptor 0 stays the process's: the reader must not
                    // close it when it is dropped.
                    set(sys, n_stdin, call_method_kw(g[n_os], n_fdopen, kw_closefd, py::int_(0), py::bool_(false)));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                    log_lazy(g[n::logger], WARNING,
                             [] { return py::str("stdin could not be opened for Pause on Phrase"); });
                }
            }
        }

        py::object logger = g[n::logger];
        py::object re = g[n_re];
        log_lazy(logger, DEBUG, [] { return py::str("Pause on Phrase enabled."); });
        log_lazy(logger, DEBUG, [&] { return format1("   action: %s", name); });
        log_lazy(logger, DEBUG, [&] { return format1("  timeout: %s", get(self, n_timeout)); });
        log_lazy(logger, DEBUG, [] { return py::str(RULE); });
        py::object it = steal(PyObject_GetIter(entries.ptr()));
        while (PyObject *next = PyIter_Next(it.ptr())) {
            py::object entry = steal(next);
            bool has_section = contains(entry, t_section.get());
            log_lazy(logger, DEBUG, [&] { return format1("    pattern : %s", item(entry, n_pattern.get())); });
            log_lazy(logger, DEBUG, [&] {
                return format1("    section : %s",
                               has_section ? item(entry, t_section.get()) : borrow(t_star.get()));
            });
            set_item(entry, n_pattern_regex.get(),
                     compile_pattern(g, item(entry, n_pattern.get()), "pattern", a[n_pause_on]));
            py::object section = has_section ? item(entry, t_section.get()) : borrow(t_any_section.get());
            set_item(entry, n_section_regex.get(), compile_pattern(g, section, "section pattern", a[n_pause_on]));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        log_lazy(logger, DEBUG, [] { return py::str(RULE); });
        return py::none();
    });
}

void build_action(ClassBuilder &b) {
    b.property(
        "action",
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object action = get(self, n_action_name);
            if (!PyUnicode_Check(action.ptr())) return action;
            return steal(PyObject_GetAttr(self.ptr(), action.ptr()));
        },
        [](Args &a) -> py::object {
            set(a[n::self], n_action_name, a[n::value]);
            return py::none();
        },
        "The pause action: the handler's operation named by the pause input\n"
        "\n"
        "Bound when read, so the handler holds no bound method of its own.\n"
        "What is assigned to it is the action from then on.\n");
}

void build_get_user_frame(ClassBuilder &b, const Globals &g) {
    b.staticmethod(
        "get_user_frame", {},
        [g](Args &) -> py::object {
            py::object inspect = g[n_inspect];
            // This function has no frame of its own: the current frame is
            // its caller's, inside `emit` the logging framework's.
            py::object frame = call_method(inspect, n_currentframe);
            if (frame.is_none()) return frame;
            py::object own_file = g[n_file];
            // The walk steps out before it tests: the frame that asked is
            // never the answer, only a frame that called it.
            while (true) {
                frame = get(frame, n_f_back);
                if (frame.is_none()) break;
                if (!is_logging_machinery(frame, own_file)) return frame;
            }
            frame = call_method(inspect, n_currentframe);
            py::object logger = g[n::logger];
            log_lazy(logger, WARNING, [] {
                return py::str(
                    "Failed to find caller stack frame - something wentwrong. Please contact korvel support team");
            });
            log_lazy(logger, WARNING, [&] {
                py::object lines = call_method(g[n_traceback], n_format_stack, frame);
                return call_method(py::str("\n"), n_join, lines);
            });
            return frame;
        },
        "Find the frame of the code that logged\n"
        "\n"
        "Walks out from the caller's frame, one frame at a time, past the\n"
        "frames of this module and of the logging package.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the first frame out from the caller's that is outside pausing and\n"
        "    logging; when there is none, two warnings are logged and the\n"
        "    caller's frame is returned\n");
}

const char *const ACTION_ARGS_DOC =
    "Arguments\n"
    "---------\n"
    "    frame: the frame of the code that logged the matching message\n"
    "    section: the uids of the running sections, joined with '.'\n"
    "    message: the matching log message\n"
    "    pattern: the pattern of the matching entry\n";

void build_code(ClassBuilder &b, const Globals &g) {
    static const std::string doc = std::string("Open an interactive console on the logging frame's variables\n"
                                               "\n"
                                               "The run goes on when the console ends (Ctrl-D).  While the\n"
                                               "console waits for a line, records that other threads log wait in\n"
                                               "this handler; they go on while a typed statement runs.\n"
                                               "\n") +
                                   ACTION_ARGS_DOC;
    py::object builtins = import("builtins");
    std::string module = b.module_name();
    b.method(
        "code", {"self", "frame", "section", "message", "pattern"},
        [g, builtins, module](Args &a) -> py::object {
            py::handle frame = a[n_frame];
            py::object interact = get(g[n_code], n_interact);
            py::object local = console_namespace(frame);
            py::object banner = call_method_kw(g[n_CODE_BANNER], n::format, kw_frame, frame);
            // Other threads are held while the console waits for a line, and
            // go on while what the user typed runs: it may log.
            py::object read_line = make_closure(
                "read_line", {Param("prompt", py::str(""))}, py::make_tuple(a[n::self]),
                [builtins](Args &a, const Cells &cells) -> py::object {
                    Pausing pause(cells[0].ptr());
                    // Once pausing has ended the console ends, as at the
                    // end of its input.
                    if (pause.ended()) raise_bare(PyExc_EOFError);
                    pause.hold(true);
                    return call(get(builtins, n_input), a[n_prompt]);
                },
                module, "PauseOnPhrase.code.<locals>.read_line");
            // Line editing, as the console has it when it reads lines itself.
            try {
                g[n_readline];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ImportError)) throw;
            }
            call_kw(interact, kw_interact, read_line, local, banner);
            return py::none();
        },
        doc.c_str());
}

void build_pdb(ClassBuilder &b, const Globals &g) {
    static const std::string doc = std::string("Start a debugger at the code that logged\n"
                                               "\n"
                                               "Returns at once; the debugger's first prompt comes at the next line\n"
                                               "of the code that logged.\n"
                                               "\n") +
                                   ACTION_ARGS_DOC;
    py::object builtins = import("builtins");
    b.method(
        "pdb", {"self", "frame", "section", "message", "pattern"},
        [g, builtins](Args &a) -> py::object {
            call(get(builtins, n_print), g[n_PDB_BANNER]);
            py::object debugger = call(g[n_PausePdb]);
            start_debugger(g, debugger, a[n_frame]);
            return py::none();
        },
        doc.c_str());
}

// ---------------------------------------------------------------------------
// The e-mail action

// Removes a file this action made.  It may be gone already: the user has
// deleted it, or it was never finished.
void discard(const Globals &g, py::handle path) {
    try {
        call_method(g[n_os], n_remove, path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Writes the pause file, readable and writable by its owner only.  It lies
// in a directory others may write to ("/tmp"), under a name anyone can
// predict, so it is created exclusively, which never follows a link: when
// anything already stands at the path (an earlier pause's file, a planted
// link), that is unlinked, never opened, and the exclusive create is tried
// again.  Characters that the file's encoding cannot hold are written as
// escapes, and a file that could not be written whole is removed again.
void write_pause_file(const Globals &g, py::handle path, py::handle body) {
    py::object os = g[n_os];
    long flags = 0;
    for (const Name *flag : {&n_O_WRONLY, &n_O_CREAT, &n_O_EXCL, &n_O_NOFOLLOW, &n_O_CLOEXEC})
        if (py::object value = lookup(os, *flag)) {
            flags |= PyLong_AsLong(value.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    py::object mode = py::int_(0600);
    py::object fd;
    for (int attempt = 0;; ++attempt) {
        try {
            fd = call_method(os, n_open, path, py::int_(flags), mode);
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 2) throw;
        }
        call_method(os, n_unlink, path);
    }
    try {
        py::object file;
        try {
            // The creation mode is narrowed by the umask; the file must be
            // exactly owner read and write.
            call_method(os, n_fchmod, fd, mode);
            file = call_method_kw(os, n_fdopen, kw_errors, fd, t_w.get(), t_backslashreplace.get());
        } catch (py::error_already_set &e) {
            Caught c(e);
            Handling h(c);
            call_method(os, n_close, fd);
            throw;
        }
        try {
            call_method(file, n_write, body);
        } catch (py::error_already_set &e) {
            Caught c(e);
            Handling h(c);
            call_method(file, n_close);
            throw;
        }
        // Closing writes what is buffered, and may fail as the writing does.
        call_method(file, n_close);
    } catch (py::error_already_set &e) {
        Caught c(e);
        Handling h(c);
        discard(g, path);
        throw;
    }
}

// A text in which every lone surrogate (an undecodable byte of a file
// name, a uid made of one) stands as its escape: such a text can be
// encoded, so it can be written to a file and sent by e-mail.
py::object encodable(py::handle text) {
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), nullptr));
}

struct Notification {
    const Globals &g;
    py::object lumbrel, email;

    // Sender and recipients: the job's mail settings while a job runs, else
    // the user the run belongs to.
    std::pair<py::object, py::object> addresses() const {
        if (truthy(lumbrel)) {
            py::object runtime = get(lumbrel, n_runtime);
            if (truthy(get(runtime, n_job))) {
                py::object mailbot = get(runtime, n_mailbot);
                return {get(mailbot, n_from_addrs), get(mailbot, n_to_addrs)};
            }
            py::object env = get(runtime, n_env);
            return {get(env, n_user), get(env, n_user)};
        }
        py::object user = call_method(g[n_getpass], n_getuser);
        return {user, user};
    }

    // Builds or updates the e-mail and sends it; false, with the reason
    // logged at ERROR, when that fails.
    bool send(py::handle subject, py::handle body, const char *failed) {
        try {
            if (!email) {
                auto [from_addrs, to_addrs] = addresses();
                email = call(g[n_EmailMsg], from_addrs, to_addrs, subject, body);
            } else {
                set(email, n_mailbody, body);
            }
            call_method(email, n_send);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            Caught c(e);
            log_lazy(g[n::logger], ERROR, [&] {
                return join(failed, ": ", get(type_of(c.value), n::dunder_qualname), ": ", c.value);
            });
            return false;
        }
    }
};

void build_email(ClassBuilder &b, const Globals &g) {
    static const std::string doc =
        std::string("Pause until a pause file is deleted, after a notification e-mail\n"
                    "\n"
                    "Writes the pause file, which says where the run stopped, logs its\n"
                    "path, sends the same text by e-mail, and waits, looking once a\n"
                    "second, until the file is deleted or the time-out passes.  Saving\n"
                    "the file before the time-out cancels the time-out (a second e-mail\n"
                    "says so).  When the e-mail cannot be sent, the file is removed and\n"
                    "the run goes on at once.  The file lies in the job's directory while\n"
                    "a job of the job runner runs, else in /tmp.  While it waits,\n"
                    "records that other threads log wait in this handler; they go on\n"
                    "whenever it logs.  A ctrl+c, or closing the handler, ends the wait\n"
                    "without a line; the file goes however the action ends.\n"
                    "\n") +
        ACTION_ARGS_DOC;
    b.method(
        "email", {"self", "frame", "section", "message", "pattern"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            Pausing pause(self.ptr());
            pause.looks();
            py::object os = g[n_os], os_path = get(os, n_path), time = g[n_time], logger = g[n::logger];
            py::object lumbrel = g[n_lumbrel];

            py::object directory = borrow(t_tmp.get());
            if (truthy(lumbrel)) {
                py::object runtime = get(lumbrel, n_runtime);
                if (truthy(get(runtime, n_job))) directory = get(runtime, n_directory);
            }
            py::object name =
                format1("PausePhrase-DeleteMeToContinue-PID:%s.txt", call_method(os, n_getpid));
            py::object pause_file = call_method(os_path, n_join, directory, name);

            py::object stack = get(g[n_executer], n_stack);
            py::object testscript = get(get(item(stack, py::int_(0)), n::parent), n::source);

            py::object timeout = get(self, n_timeout);
            auto body_with = [&](py::handle timeout_text) {
                py::object hostname = call_method(g[n_socket], n_gethostname);
                return encodable(call_method_kw(g[n_EMAIL_MESSAGE], n::format, kw_body, testscript, timeout_text,
                                                hostname, a[n_message], a[n_pattern], a[n::section], pause_file,
                                                a[n_frame]));
            };
            py::object subject = call_method_kw(g[n_EMAIL_SUBJECT], n::format, kw_testscript, testscript);
            py::object body = body_with(truthy(timeout) ? timeout : borrow(t_not_set.get()));

            write_pause_file(g, pause_file, body);
            auto notify_and_wait = [&] {
                py::object stamp = call_method(os_path, n_getmtime, pause_file);

                log_lazy(logger, INFO,
                         [&] { return call_method_kw(g[n_EMAIL_BANNER], n::format, kw_pause_file, pause_file); });

                // Nobody would know of a pause whose notification did not go
                // out, and an unattended run would wait for good: it goes on.
                Notification notification{g, lumbrel, py::object()};
                if (!notification.send(subject, body,
                                       "Pause notification could not be sent, so the run does not pause"))
                    return;
                // Pausing ended while the notification went out.
                if (pause.ended()) return;

                // The pause begins once the notification has gone: other
                // threads are held from here, and the time-out counts from
                // here.
                pause.hold(true);
                py::object infinity = py::float_(std::numeric_limits<double>::infinity());
                py::object target = truthy(timeout)
                                        ? steal(PyNumber_Add(call_method(time, n_time).ptr(), timeout.ptr()))
                                        : infinity;
                while (compare(call_method(time, n_time), target, Py_LT)) {
                    call_method(time, n_sleep, py::int_(1));
                    // Ended by an interrupt of the run or by closing the
                    // handler: the user did not resume, so no line of the
                    // wait is logged.
                    if (pause.ended()) return;
                    if (!truthy(call_method(os_path, n_exists, pause_file))) {
                        pause.hold(false);
                        log_lazy(logger, INFO,
                                 [] { return py::str("Pause file removed. Resuming execution..."); });
                        return;
                    }
                    if (!target.is(infinity) && not_equal(call_method(os_path, n_getmtime, pause_file), stamp)) {
                        pause.hold(false);
                        target = infinity;
                        log_lazy(logger, INFO, [&] {
                            return format1("Pause file is modified therefore timer is cancelled. Execution will "
                                           "continue only if %s is deleted.",
                                           pause_file);
                        });
                        // Whoever changed the file knows of the pause: the
                        // wait goes on even when telling the others fails.
                        notification.send(subject, body_with(t_infinite.get()),
                                          "Pause notification could not be sent");
                        if (pause.ended()) return;
                        pause.hold(true);
                    }
                }
                pause.hold(false);
                log_lazy(logger, INFO, [] { return py::str("Pause timed-out. Resuming automatically..."); });
            };
            // The pause file goes with the pause on every path: also when an
            // interrupt lands in the wait or the sending, or when logging a
            // line of the pause raises (a script that recursed deeply before
            // it logged meets the recursion limit there).
            try {
                notify_and_wait();
            } catch (py::error_already_set &e) {
                Caught c(e);
                Handling h(c);
                discard(g, pause_file);
                throw;
            }
            discard(g, pause_file);
            return py::none();
        },
        doc.c_str());
}

// ---------------------------------------------------------------------------
// Matching

void build_emit(ClassBuilder &b, const Globals &g) {
    b.method(
        "emit", {"self", "record"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], record = a[n_record];
            const void *key = self.ptr();
            unsigned long me = PyThread_get_thread_ident();
            // Records logged by the running action itself, or by what it
            // calls on this thread, must not pause again.
            if (Emitting::inside(key, me)) return py::none();
            Emitting inside(key, me);
            set(self, n_processing, Py_True);
            try {
                // A record of another thread waits here while a pause holds.
                py::object stack = no_other_pause(key, me) ? get(g[n_executer], n_stack) : py::object();
                if (stack && truthy(stack)) {
                    py::object path = steal(PyUnicode_Join(t_dot.get(), get(stack, n_uids).ptr()));
                    try {
                        py::object message = call_method(record, n_getMessage);
                        py::object entries = steal(PySequence_Fast(get(self, n_pause_on).ptr(), "pause_on"));
                        Py_ssize_t count = PySequence_Fast_GET_SIZE(entries.ptr());
                        for (Py_ssize_t i = 0; i < count; ++i) {
                            py::object entry = borrow(PySequence_Fast_GET_ITEM(entries.ptr(), i));
                            if (call_method(item(entry, n_section_regex.get()), n_search, path).is_none()) continue;
                            if (call_method(item(entry, n_pattern_regex.get()), n_search, message).is_none())
                                continue;
                            py::object frame = call_method(self, n_get_user_frame);
                            Pausing pause(key);
                            if (pause) {
                                try {
                                    call_kw(get(self, n_action), kw_action_call, frame, path, message,
                                            item(entry, n_pattern.get()));
                                } catch (py::error_already_set &e) {
                                    // A ctrl+c in the pause ends pausing (see Threads).
                                    if (e.matches(PyExc_KeyboardInterrupt)) end_pausing(key);
                                    throw;
                                }
                            }
                            break;
                        }
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        record_failed(self, record, e);
                    }
                }
            } catch (py::error_already_set &) {
                set(self, n_processing, py::bool_(Emitting::others(key, me)));
                throw;
            }
            set(self, n_processing, py::bool_(Emitting::others(key, me)));
            return py::none();
        },
        "Match a log record and pause on the first entry that matches\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    record: the log record\n");
}

void build_handle(ClassBuilder &b, const Globals &g) {
    b.method(
        "handle", {"self", "record"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], record = a[n_record];
            py::object passed = call_method(self, n_filter, record);
            if (!truthy(passed)) return passed;
            // Not under the handler's lock: an action that logs would hold it
            // while it waits for the locks of other handlers (see Threads).
            call_method(self, n_emit, record_to_emit(g, passed, record));
            return passed;
        },
        "Emit the record unless a filter of the handler drops it\n"
        "\n"
        "As the logging base does, except that the handler's lock is not held\n"
        "around `emit`: a pause holds the records of other threads itself,\n"
        "and lets them go whenever its action logs.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    record: the log record\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the filters returned\n");
}

void build_close(ClassBuilder &b) {
    ClassRef cls = b.ref();
    b.method(
        "close", {"self"},
        [cls](Args &a) -> py::object {
            py::handle self = a[n::self];
            const void *key = self.ptr();
            try {
                const Pause *pause = pause_of(key);
                if (pause && pause->owner != PyThread_get_thread_ident()) {
                    end_pausing(key);
                    // The e-mail wait looks once a second, unless it sends;
                    // a console that waits for a line is not waited for.
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while ((pause = pause_of(key)) && pause->looks && std::chrono::steady_clock::now() < until)
                        nap(10);
                }
            } catch (py::error_already_set &e) {
                Caught c(e);
                Handling h(c);
                call_method(super_of(cls, self), n_close);
                throw;
            }
            // A pause that is still on ends at its owner's next look.
            if (!pause_of(key)) resume_pausing(key);
            return call_method(super_of(cls, self), n_close);
        },
        "Close the handler, ending a pause that another thread has on\n"
        "\n"
        "The pause's action ends at its next look; for the e-mail wait, which\n"
        "then removes its pause file, this waits up to five seconds.  Pausing,\n"
        "ended by a keyboard interrupt, starts afresh once no pause is on.\n"
        "Then as the logging base.\n");
}

void build_pause_on_phrase(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "PauseOnPhrase", py::make_tuple(get(g[n_logging], n_Handler)));
    b.doc(PAUSE_ON_PHRASE_DOC);
    build_init(b, g);
    build_translate_pause_string(b, g);
    build_constructor(b, g);
    build_action(b);
    build_get_user_frame(b, g);
    build_code(b, g);
    build_pdb(b, g);
    build_email(b, g);
    build_emit(b, g);
    build_handle(b, g);
    build_close(b);
    b.build();
}

}  // namespace
}  // namespace korvel::pause

PYBIND11_MODULE(pause, m) {
    using namespace korvel;
    using namespace korvel::pause;
    Globals g(m);

    for (const char *name : {"os", "re", "sys", "pdb", "ast", "code", "time", "socket", "logging", "inspect",
                             "traceback", "getpass"})
        m.attr(name) = import(name);
    m.attr("Loader") = import_from("korvel.utils.yaml", "Loader");
    m.attr("SchemaError") = import_from("korvel.utils.exceptions", "SchemaError");
    for (const char *name : {"Optional", "Use", "Or", "Default"})
        m.attr(name) = import_from("korvel.utils.schemaengine", name);
    m.attr("EmailMsg") = import_from("korvel.utils.email", "EmailMsg");
    try {
        m.attr("lumbrel") = import("korvel.lumbrel");
    } catch (py::error_already_set &e) {
        // The job runner is optional: without it pauses go to /tmp.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("lumbrel") = py::none();
    }
    m.attr("executer") = import_from("korvel.trelvo", "executer");
    // Only the console needs it, and importing it changes how the process
    // reads its terminal.
    bind_lazy_imports(m, {"readline"});
    mark_infra(m);
    bind_texts(m);
    bind_logger(m);

    build_check_list(m, g);
    build_pause_file_schema(m, g);
    build_pause_pdb(m, g);
    build_pause_on_phrase(m, g);
    forget_at_fork(m, forget_other_threads);
}
