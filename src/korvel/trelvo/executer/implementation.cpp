// korvel.trelvo.executer.implementation: the execution engine.
//
// One Executer per process runs every item of a script, containers and
// sections alike, one at a time: selection, goto requests, blocking after
// failed setups, the processor phases around the item, turning signals and
// exceptions into results, and the rules applied after each item.  Nested
// containers re-enter `execute`, so all runs share this object's state.

#include "support.h"

#include <optional>

namespace korvel::executer {
namespace {

Name n_stack{"stack"}, n_goto_result{"goto_result"}, n_common_setup_failed{"common_setup_failed"},
    n_setup_failed{"setup_failed"}, n_goto_tc_cleanup{"goto_tc_cleanup"}, n_uids{"uids"}, n_uids_{"_uids"},
    n_groups_{"_groups"}, n_pdb{"pdb"}, n_max_failures{"max_failures"}, n_must_pass{"must_pass"}, n_reset{"reset"},
    n_bouncer{"bouncer"}, n_goner{"goner"}, n_signal_processor{"signal_processor"},
    n_log_result_reason{"log_result_reason"}, n_post_mortem{"post_mortem"}, n_capitalize{"capitalize"},
    n_ExecuterStack{"ExecuterStack"}, n_ProcessorHandler{"ProcessorHandler"}, n_results{"results"},
    n_ResultSignal{"ResultSignal"}, n_TerminateStepSignal{"TerminateStepSignal"},
    n_format_filter_exception{"format_filter_exception"}, n_weakref{"weakref"}, n_ref{"ref"}, n_sys{"sys"},
    n_exc_info{"exc_info"}, n_TestResult{"TestResult"}, n_Passed{"Passed"}, n_Failed{"Failed"},
    n_Errored{"Errored"}, n_Aborted{"Aborted"}, n_Blocked{"Blocked"}, n_Skipped{"Skipped"}, n_Passx{"Passx"},
    n_signal{"signal"}, n_types{"types"}, n_functools{"functools"}, n_wraps{"wraps"},
    n_instancecheck{"__instancecheck__"};

KwNames kw_reason{"reason"}, kw_reason_data{"reason", "data"};

// The section and container classes.  The engine loads before them, so they
// are imported at the first run that needs them and kept for the process
// (deliberately never released).
struct Kinds {
    PyObject *setup = nullptr, *test = nullptr, *cleanup = nullptr, *subsection = nullptr, *testcase = nullptr,
             *common_setup = nullptr, *common_cleanup = nullptr;
};

const Kinds &kinds() {
    static Kinds k;
    if (!k.common_cleanup) {
        py::module_ sections = import("korvel.trelvo.sections");
        Kinds loaded;
        loaded.setup = py::object(sections.attr("SetupSection")).release().ptr();
        loaded.test = py::object(sections.attr("TestSection")).release().ptr();
        loaded.cleanup = py::object(sections.attr("CleanupSection")).release().ptr();
        loaded.subsection = py::object(sections.attr("Subsection")).release().ptr();
        loaded.testcase = import_from("korvel.trelvo.testcase", "Testcase").release().ptr();
        py::module_ commons = import("korvel.trelvo.commons");
        loaded.common_setup = py::object(commons.attr("CommonSetup")).release().ptr();
        loaded.common_cleanup = py::object(commons.attr("CommonCleanup")).release().ptr();
        k = loaded;
    }
    return k;
}

// `isinstance(obj, cls)` for one of the kinds above.  The containers' classes
// have a metaclass of their own, through which the interpreter makes a
// Python call for every test; while that metaclass keeps the instance check
// of `type`, the answer is the type's own and is read directly.
bool isa(py::handle obj, PyObject *cls) {
    static PyObject *type_check = nullptr;
    if (!type_check) type_check = type_lookup(&PyType_Type, n_instancecheck.get());
    if (Py_IS_TYPE(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls))) return true;
    if (type_check && type_lookup(Py_TYPE(cls), n_instancecheck.get()) == type_check)
        return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls));
    return is_instance(obj, cls);
}

// The result constants and the result class, read from the module's
// `results` at call time.
struct Results {
    explicit Results(const Globals &g) : module(g[n_results]) {}
    py::object operator[](const Name &name) const { return get(module, name); }
    py::object module;
};

py::object clone(py::handle constant, py::handle reason) {
    return call_method_kw(constant, n::clone, kw_reason, reason);
}

py::object clone_with_traceback(py::handle constant, py::handle reason, py::handle filtered) {
    py::dict data;
    data["traceback"] = filtered;
    return call_method_kw(constant, n::clone, kw_reason_data, reason, data);
}

// The filtered traceback of the exception being handled.
py::object filtered_traceback(const Globals &g) {
    py::object info = call_method(g[n_sys], n_exc_info);
    return call_args(g[n_format_filter_exception], info);
}

// Whether some item on the stack is an instance of `cls`: the same answer as
// `cls in stack.types`, without building the list.
bool running(py::handle stack, PyObject *cls) {
    if (!PyList_Check(stack.ptr())) return contains(get(stack, n_types), cls);
    Py_ssize_t size = PyList_GET_SIZE(stack.ptr());
    for (Py_ssize_t i = 0; i < size; ++i)
        if (isa(PyList_GET_ITEM(stack.ptr(), i), cls)) return true;
    return false;
}

// The result is neither of `passing` (compared with !=, left to right,
// stopping at the first false test).
bool did_not_pass(py::handle result, std::initializer_list<py::handle> passing) {
    for (py::handle r : passing)
        if (!not_equal(result, r)) return false;
    return true;
}

// What ends the run, once an item has answered for it with its result:
// `exit` is what goes on out of the items (the SystemExit the engine makes
// of a keyboard interrupt, a goto to "exit", or what cut an item's run short
// as it came), and the containers it leaves keep what their children roll
// up to them.  `raised` is what the script raised, the keyboard interrupt
// itself: what the exit parts of every level are told, and what the
// processors of an outer level see as the exception being handled.  Held
// by identity (an exception takes no weak reference) until the outermost
// item has let it out.
struct Answered {
    PyObject *exit = nullptr, *raised = nullptr;
};
Answered answered;

void answer(py::handle exit, py::handle raised) {
    PyObject *previous_exit = answered.exit, *previous_raised = answered.raised;
    answered.exit = Py_NewRef(exit.ptr());
    answered.raised = Py_NewRef(raised.ptr());
    Py_XDECREF(previous_exit);
    Py_XDECREF(previous_raised);
}

void forget_answered() {
    Py_CLEAR(answered.exit);
    Py_CLEAR(answered.raised);
}

// Whether an item inside the running one has answered for `caught`: it
// comes out as the engine lets it go on, or as the script raised it (an
// exit part of an outer level that raises again what it was told).
bool answered_for(const Caught &caught) {
    return answered.exit && (caught.value.ptr() == answered.exit || caught.value.ptr() == answered.raised);
}

// ---------------------------------------------------------------------------
// ExecuterStack

void build_stack(py::module_ m) {
    ClassBuilder b(m, "ExecuterStack", py::make_tuple(builtin("list")));
    b.doc("The items whose run is under way\n"
          "\n"
          "Outermost first, the running item last.\n");
    b.property(
        "uids",
        [](Args &a) -> py::object {
            py::list out;
            for (py::handle item : a[n::self]) out.append(get(item, n::uid));
            return std::move(out);
        },
        Body(), "The uid of every running item, in stack order");
    b.property(
        "types",
        [](Args &a) -> py::object {
            const Kinds &k = kinds();
            PyObject *classes[] = {k.testcase, k.common_setup, k.common_cleanup, k.subsection,
                                   k.setup,    k.test,         k.cleanup};
            py::list out;
            for (py::handle item : a[n::self])
                for (PyObject *cls : classes)
                    if (isa(item, cls)) out.append(cls);
            return std::move(out);
        },
        Body(), "The section and container classes of the running items, in stack order");
    b.build();
}

// ---------------------------------------------------------------------------
// Executer: settings and the frame of every run

Body callable_setting(const Name &attribute, const char *message) {
    return [&attribute, message](Args &a) -> py::object {
        py::handle value = a[n::value];
        if (truthy(value) && !PyCallable_Check(value.ptr())) raise(PyExc_TypeError, message);
        set(a[n::self], attribute, value);
        return py::none();
    };
}

// ---------------------------------------------------------------------------
// Executer: selection

// An ordinary exception raised by a selection callable makes the item
// Errored with the filtered traceback; the run goes on with the next item.
bool selection_failed(const py::error_already_set &e, py::handle section, const char *reason, const Globals &g) {
    if (!e.matches(PyExc_Exception)) return false;
    Caught caught(e);
    Handling handling(caught);
    py::object filtered = filtered_traceback(g);
    py::str text(reason);
    set(section, n::result, clone_with_traceback(Results(g)[n_Errored], text, filtered));
    log(g[n::logger], ERROR, join(text, ":\n", filtered));
    return true;
}

bool bouncer(py::handle self, py::handle section, const Globals &g) {
    py::object uids = get(self, n_uids);
    if (truthy(uids)) {
        try {
            py::object path = get(get(self, n_stack), n_uids);
            py::object args = steal(PySequence_Tuple(path.ptr()));
            if (!truthy(call_args(uids, args))) {
                py::str reason = join("Section '", get(section, n::uid), "' does not match up to: ", uids);
                set(section, n::result, clone(Results(g)[n_Skipped], reason));
                log(g[n::logger], WARNING, percent("%s\nSkipping section...", reason));
                return true;
            }
        } catch (py::error_already_set &e) {
            if (selection_failed(e, section, "Caught error while checking section uids", g)) return true;
            throw;
        }
    }
    py::object groups = get(self, n::groups);
    if (!truthy(groups)) return false;
    py::object own = lookup_lenient(section, n::groups);
    if (!own) return false;
    try {
        // Read again for the call, as an attribute look-up would.  A text is
        // the one group it names (`groups = "sanity"`), not its letters; an
        // empty one names none.
        py::object named = get(section, n::groups);
        py::object args = PyUnicode_Check(named.ptr()) && PyUnicode_GET_LENGTH(named.ptr()) > 0
                              ? py::object(py::make_tuple(named))
                              : steal(PySequence_Tuple(named.ptr()));
        if (truthy(call_args(groups, args))) return false;
        py::str reason = format1("Testcase '%s' is not executed due to group mismatch.", get(section, n::uid));
        set(section, n::result, clone(Results(g)[n_Skipped], reason));
        // The line says what was asked and what the testcase has, so that
        // a mistyped group is seen for one.
        log_lazy(g[n::logger], WARNING, [&] {
            if (PyTuple_GET_SIZE(args.ptr()) == 0)
                return join(reason, " It has no groups (its class attribute groups names them, as in "
                                    "groups = ['sanity']); the run selects ", groups, ".");
            py::list shown;
            for (py::handle group : args) shown.append(safe_repr(group));
            return join(reason, " Its groups are ", steal(PyUnicode_Join(py::str(", ").ptr(), shown.ptr())),
                        "; the run selects ", groups, ".");
        });
        return true;
    } catch (py::error_already_set &e) {
        if (selection_failed(e, section, "Caught error while checking testcase groups", g)) return true;
        throw;
    }
}

void log_result_reason(py::handle result, const Globals &g) {
    py::object reason = get(result, n::reason);
    if (!truthy(reason)) return;
    Results results(g);
    bool bad = equal(result, results[n_Errored]) || equal(result, results[n_Failed]) ||
               equal(result, results[n_Aborted]);
    Level level = bad ? ERROR : INFO;
    log_lazy(g[n::logger], level, [&] {
        py::object value = call_method(get(result, n::value), n_capitalize);
        return join(value, " reason: ", safe_text(reason));
    });
}

// ---------------------------------------------------------------------------
// Executer: its own methods, called directly while they are its own

// The methods as the class was built with them.  `execute` runs the C++
// body of each without a Python call for as long as the executer at hand
// would find that very method; a subclass's or an instance's replacement is
// called instead.
struct Own {
    PyObject *bouncer = nullptr, *goner = nullptr, *log_result_reason = nullptr, *signal_processor = nullptr;
};
Own own;

// `self.bouncer(section)`, `self.goner(section)`, `self.log_result_reason(
// result)` and `self.signal_processor(signal)`.
bool bounced(py::handle self, py::handle section, const Globals &g) {
    if (keeps_method(self, n_bouncer, own.bouncer)) return bouncer(self, section, g);
    return truthy(call_method(self, n_bouncer, section));
}

bool gone(py::handle self, py::handle section, const Globals &g);

void take_reason(py::handle self, py::handle result, const Globals &g) {
    if (keeps_method(self, n_log_result_reason, own.log_result_reason))
        log_result_reason(result, g);
    else
        call_method(self, n_log_result_reason, result);
}

// ---------------------------------------------------------------------------
// Executer: goto requests

const char *const GOTO_NAMES[] = {"cleanup", "next_tc", "common_cleanup", "exit"};

py::object refuse(const Globals &g, py::handle reason) {
    log(g[n::logger], ERROR, reason);
    return clone(Results(g)[n_Errored], reason);
}

py::object signal_processor(py::handle self, py::handle signal, const Globals &g) {
    const Kinds &k = kinds();
    py::object targets = call(import_from("collections", "OrderedDict"));
    PyObject *classes[] = {k.cleanup, k.testcase, k.common_cleanup, PyExc_SystemExit};
    for (size_t i = 0; i < 4; ++i) targets[GOTO_NAMES[i]] = py::handle(classes[i]);
    py::list goto_order(targets);

    Results results(g);
    py::object result = get(signal, n::result);
    take_reason(self, result, g);
    py::object requested = get(signal, n::goto_);
    if (!truthy(requested)) return result;

    set(self, n_goto_result, equal(result, results[n_Passed]) ? results[n_Skipped] : results[n_Blocked]);

    for (py::handle name : requested) {
        if (contains(targets, name)) continue;
        py::str reason;
        // A text would be walked letter by letter and refused for its
        // first letter, which tells the script's author nothing.
        if (!PyUnicode_Check(requested.ptr()))
            reason = format1("'%s' is not a valid goto target. The targets are 'cleanup', 'next_tc', "
                             "'common_cleanup' and 'exit', several in this order",
                             name);
        else if (contains(targets, requested))
            reason = join("goto must be a list of target names, not the text ", safe_repr(requested), ": write goto=[",
                          safe_repr(requested), "]");
        else
            reason = join("goto must be a list of target names, not the text ", safe_repr(requested),
                          ": write goto=[...] with targets out of 'cleanup', 'next_tc', 'common_cleanup' and 'exit', "
                          "several in this order");
        py::object place = raising_place(get(signal, n::dunder_traceback));
        return refuse(g, place ? join(reason, " (", place, ")") : join(reason, "."));
    }

    // Neighbours in request order, as `zip(requested, requested[1:])`
    // pairs them: a request that cannot be sliced is refused by the slice.
    py::object from_second = steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    py::object later = steal(PyObject_GetItem(requested.ptr(), from_second.ptr()));
    py::object earlier_names = steal(PyObject_GetIter(requested.ptr())), later_names = steal(PyObject_GetIter(later.ptr()));
    while (true) {
        py::object earlier_name = py::reinterpret_steal<py::object>(PyIter_Next(earlier_names.ptr()));
        if (!earlier_name) break;
        py::object later_name = py::reinterpret_steal<py::object>(PyIter_Next(later_names.ptr()));
        if (!later_name) break;
        Py_ssize_t earlier_rank = PySequence_Index(goto_order.ptr(), earlier_name.ptr());
        if (earlier_rank < 0) throw py::error_already_set();
        Py_ssize_t later_rank = PySequence_Index(goto_order.ptr(), later_name.ptr());
        if (later_rank < 0) throw py::error_already_set();
        if (earlier_rank > later_rank)
            return refuse(g, join("Goto '", earlier_name, "' cannot be used before goto '", later_name, "'."));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object stack = get(self, n_stack);
    py::object section = stack[py::int_(-1)];
    py::object first = requested[py::int_(0)];
    bool misplaced = false;
    if (equal(first, py::str("cleanup")) || equal(first, py::str("next_tc")))
        misplaced = contains(get(stack, n_types), k.common_setup) || contains(get(stack, n_types), k.common_cleanup);
    else if (equal(first, py::str("common_cleanup")))
        misplaced = contains(get(stack, n_types), k.common_cleanup);
    if (!misplaced && equal(first, py::str("cleanup"))) misplaced = contains(get(stack, n_types), k.cleanup);
    if (misplaced) return refuse(g, join("goto ", first, " cannot be called in ", get(section, n::uid)));

    if (equal(first, py::str("cleanup"))) set(self, n_goto_tc_cleanup, get(section, n::parent));
    py::list pending;
    for (py::handle name : requested) pending.append(py::make_tuple(name, targets[name]));
    set(self, n::goto_, pending);
    return result;
}

// The SystemExit that a goto to "exit" raised, held until `gone` has seen
// what leaves the goto: that very object is the engine's own, which has
// given the item Aborted itself.  Any other SystemExit on the way out (a
// sys.exit() of a signal handler that lands while the goto is applied) is
// the script's, and cuts the item short; its type and its arguments can be
// forged, its identity cannot.
PyObject *goto_exit = nullptr;

bool goner(py::handle self, py::handle section, const Globals &g) {
    py::object pending = get(self, n::goto_);
    if (!truthy(pending)) return false;
    py::object target = pending[py::int_(0)][py::int_(1)];
    if (target.ptr() == PyExc_SystemExit) {
        set(section, n::result, Results(g)[n_Aborted]);
        log(g[n::logger], WARNING, py::str("Goto 'exit': aborting script run immediately."));
        py::object exit = steal(PyObject_CallNoArgs(PyExc_SystemExit));
        Py_XSETREF(goto_exit, Py_NewRef(exit.ptr()));
        raise_object(exit);
    }
    if (isa(section, target.ptr())) {
        call_method(pending, n::pop, py::int_(0));
        set(self, n_goto_tc_cleanup, py::none());
        return false;
    }
    if (isa(section, kinds().common_cleanup)) {
        set(self, n::goto_, py::list());
        set(self, n_goto_tc_cleanup, py::none());
        return false;
    }
    py::str reason = format1("Skipping/blocking due to goto: %s", pending[py::int_(0)][py::int_(0)]);
    set(section, n::result, clone(get(self, n_goto_result), reason));
    log(g[n::logger], INFO, reason);
    return true;
}

bool gone(py::handle self, py::handle section, const Globals &g) {
    try {
        if (keeps_method(self, n_goner, own.goner)) return goner(self, section, g);
        bool skipped = truthy(call_method(self, n_goner, section));
        // A replaced goner may have caught the goto's exit.
        Py_CLEAR(goto_exit);
        return skipped;
    } catch (py::error_already_set &e) {
        // A goto to "exit" has given the item Aborted itself.
        bool own_exit = goto_exit && e.value().ptr() == goto_exit;
        Py_CLEAR(goto_exit);
        if (own_exit) answer(e.value(), e.value());
        throw;
    }
}

py::object take_signal(py::handle self, py::handle signal, const Globals &g) {
    if (keeps_method(self, n_signal_processor, own.signal_processor)) return signal_processor(self, signal, g);
    return call_method(self, n_signal_processor, signal);
}

// ---------------------------------------------------------------------------
// Executer: running one item

// The exception being handled made the item's result: Failed for an
// assertion failure, Errored for any other exception, with the filtered
// traceback; the debugger opens on it first when asked for.
void take_error(py::handle self, py::handle section, bool assertion, const Globals &g, bool assign = true) {
    py::object filtered = filtered_traceback(g);
    py::str reason = format1(assertion ? "Caught an assertion failure while executing %s"
                                       : "Caught an exception while executing %s",
                             item_text(section));
    py::str msg = join(reason, ":\n", filtered);
    if (assign)
        set(section, n::result, clone_with_traceback(Results(g)[assertion ? n_Failed : n_Errored], reason, filtered));
    if (truthy(get(self, n_pdb))) {
        py::print(msg);
        py::print("Entering PDB...");
        call_method(g[n_pdb], n_post_mortem);
    }
    log(g[n::logger], assertion ? WARNING : ERROR, msg);
}

// Where the error that reaches the clauses came from.  An ordinary
// exception raised while the item's processor handler is built makes the
// item Errored, an assertion failure included: it is a fault of a
// processor, not a check of the item that failed.
enum class Raiser { Run, Handler };

// Whether an exception that is not an ordinary one ends the run: a
// keyboard interrupt, SystemExit, GeneratorExit or a script's own
// BaseException; the engine's signals do not.
bool ends_run(const Caught &caught, const Globals &g) {
    return !caught.matches(PyExc_Exception) && !caught.matches(g[n_TerminateStepSignal]) &&
           !caught.matches(g[n_ResultSignal]);
}

// Something that ends the run cut the item's processing short, wherever it
// came from (its call, a processor of any phase): the item is Aborted, with
// the warning, unless it already is, and the exception is answered for,
// so that the containers it leaves keep what their children roll up to
// them.  A keyboard interrupt goes on as SystemExit, raised here; anything
// else goes on as itself, re-raised by the caller.  The result is set
// before the warning is logged, and a second interrupt (or exit) that lands
// while the warning is logged gives way to the one already on its way out,
// which ends the run anyway.
void abort_item(const Caught &caught, py::handle section, bool &aborted, const Globals &g) {
    bool interrupt = caught.matches(PyExc_KeyboardInterrupt);
    py::object leaving = interrupt ? steal(PyObject_CallNoArgs(PyExc_SystemExit)) : caught.value;
    answer(leaving, caught.value);
    if (!aborted) {
        py::str reason = abort_reason(caught);
        set(section, n::result, clone(Results(g)[n_Aborted], reason));
        aborted = true;
        try {
            log(g[n::logger], WARNING, reason);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception) || !ends_run(Caught(e), g)) throw;
        }
    }
    if (interrupt) raise_object(leaving);
}

// Something that ends the run reached the item from its processing.  What
// an item inside this one answered for goes on as the engine lets it out,
// also when an exit part here raised again what it was told; anything else
// cut this item short.  Returns when the caller re-raises `caught`.
void ended(const Caught &caught, py::handle section, bool &aborted, const Globals &g) {
    if (!answered_for(caught)) return abort_item(caught, section, aborted, g);
    if (caught.value.ptr() != answered.exit) raise_object(answered.exit);
}

// Turns what the item's run raised into its result, the way the engine's
// except clauses are ordered.  Returns false for what no clause takes,
// which the caller re-raises; a clause may raise an exception of its own.
// `aborted` tells that the item was made Aborted and the run ends: nothing
// after it may change that result.  `cut` keeps an exception that ends the
// run as the script raised it: the exit parts of the stop phase get it.
bool handle_run_error(py::error_already_set &e, py::handle self, py::handle section, Raiser raiser,
                      bool &aborted, std::optional<Caught> &cut, const Globals &g) {
    Caught caught(e);
    Handling handling(caught);
    py::object logger = g[n::logger];

    if (ends_run(caught, g)) {
        // The exit parts are told what the script raised, at every level.
        if (answered_for(caught))
            cut.emplace(py::handle(answered.raised));
        else
            cut.emplace(caught);
        ended(caught, section, aborted, g);
        return false;
    }
    if (caught.matches(g[n_TerminateStepSignal])) {
        set(section, n::result, get(get(section, n::steps), n::result));
        return true;
    }
    if (caught.matches(g[n_ResultSignal])) {
        py::object signal = caught.value;
        // A copy of the signal's own result, and set first: nothing said
        // about the signal may cost the section the result it signalled,
        // and one signal object raised in several sections must not give
        // them one result object, whose reason a later reader may rewrite.
        py::object signalled = get(signal, n::result);
        py::object own = call_method_kw(signalled, n::clone, kw_reason_data, get(signalled, n::reason),
                                        get(signalled, n::data));
        set(section, n::result, own);
        log_lazy(logger, DEBUG, [&] { return join("internal signal: ", safe_text(signal)); });
        py::object result = take_signal(self, signal, g);
        set(section, n::result, result.is(signalled) ? own : result);
        if (truthy(get(self, n_pdb))) call_method(signal, n_post_mortem);
        return true;
    }
    take_error(self, section, raiser == Raiser::Run && caught.matches(PyExc_AssertionError), g);
    return true;
}

bool is_result(py::handle obj, const Globals &g) {
    // Most sections return None: no look-up for it.
    return !obj.is_none() && is_instance(obj, Results(g)[n_TestResult]);
}

// Set first: an interrupt that lands in the reason's line must find the
// item with the result the line speaks of.
void take_result(py::handle self, py::handle section, py::handle result, const Globals &g) {
    set(section, n::result, result);
    take_reason(self, result, g);
}

// The processor handler as the module imported it, and the handler
// module's answer to whether a section has processors at all.  A section
// without any gets no handler: its phases would find nothing to run.
struct Processors {
    PyObject *handler = nullptr, *stop = nullptr;
    ProcessorProbe *probe = nullptr;
};
Processors processors;

// The item's handler, or a null object when it needs none.
py::object handler_for(py::handle section, const Globals &g) {
    py::object handler = g[n_ProcessorHandler];
    if (handler.ptr() == processors.handler) {
        int declared = processors.probe->declared(section.ptr());
        if (declared < 0) throw py::error_already_set();
        if (declared == 0) return py::object();
    }
    return construct(handler, section);
}

// The processor phases and the item's own call.  `called` tells whether the
// item was called, which decides whether the stop phase runs.
void run_guarded(py::handle handler, py::handle self, py::handle section, bool &called, const Globals &g) {
    py::object result = handler ? call_method(handler, n::start) : py::object();
    if (!result || !is_result(result, g)) {
        called = true;
        try {
            result = call(section);
        } catch (py::error_already_set &e) {
            // Without processors the exception phase has nothing to run,
            // and the exception goes on to the clauses as it would after it.
            if (!handler || !e.matches(PyExc_Exception)) throw;
            Caught caught(e);
            Handling handling(caught);
            result = call_method(handler, n::exception, caught.type, caught.value, caught.traceback);
            if (!is_result(result, g) && !result.is(py::handle(Py_True))) throw;
        }
    }
    if (is_result(result, g)) take_result(self, section, result, g);
}

// The section's steps, or a null object.  Steps made on first read that
// nobody has read hold no details, and are not made only to be asked.
py::object steps_to_report(py::handle section) {
    PyObject *attribute = type_lookup(Py_TYPE(section.ptr()), n::steps.get());
    if (attribute && is_lazy_attribute(attribute)) return made(section, n::steps);
    return lookup_lenient(section, n::steps);
}

// The handler's stop phase.  When something that ends the run cut the
// item short, the context processors' exit parts get it, as the exit of a
// `with` statement gets what leaves its body: a transaction-like processor
// must not commit an aborted item.  A handler whose `stop` is not the
// engine's own is called as the engine has always called it.
py::object stop_phase(py::handle handler, const Caught *cut) {
    if (cut && keeps_method(handler, n::stop, processors.stop))
        return call_method(handler, n::stop, cut->type, cut->value, cut->traceback);
    return call_method(handler, n::stop);
}

// The stop phase and the steps report.  After an item was made Aborted
// the stop phase still runs and its outcome is logged, but the abort's
// result stands.  An interrupt, SystemExit or other exception that ends
// the run out of the stop phase (a post-processor, an exit part) cuts the
// item short as one out of its own call does.
void after_run(py::handle handler, py::handle self, py::handle section, bool called, bool &aborted,
               const Caught *cut, const Globals &g) {
    if (called && handler) {
        py::object result;
        try {
            result = stop_phase(handler, cut);
        } catch (py::error_already_set &e) {
            // The stop phase's own failure is the item's error, and the run
            // goes on; a signal keeps its way.
            Caught caught(e);
            Handling handling(caught);
            if (!e.matches(PyExc_Exception)) {
                if (ends_run(caught, g)) ended(caught, section, aborted, g);
                throw;
            }
            take_error(self, section, false, g, !aborted);
        }
        if (result && is_result(result, g)) {
            if (aborted)
                take_reason(self, result, g);
            else
                take_result(self, section, result, g);
        }
    }
    py::object steps = steps_to_report(section);
    if (steps && truthy(get(steps, n::details))) call_method(steps, n::report);
}

// Rules 1 and 5 send the run to the common cleanup.
void to_common_cleanup(py::handle self, const Kinds &k, const Results &results) {
    py::list pending;
    pending.append(py::make_tuple("common_cleanup", py::handle(k.common_cleanup)));
    set(self, n::goto_, pending);
    set(self, n_goto_result, results[n_Blocked]);
}

void apply_rules(py::handle self, py::handle section, const Kinds &k, const Globals &g) {
    Results results(g);
    py::object logger = g[n::logger];
    py::object passed = results[n_Passed], passx = results[n_Passx], skipped = results[n_Skipped];

    py::object must_pass = lookup(section, n_must_pass);
    if (must_pass && truthy(must_pass) && did_not_pass(get(section, n::result), {passed, passx})) {
        log(logger, ERROR, py::str("Testcase marked must-pass: aborting script execution"));
        to_common_cleanup(self, k, results);
    }

    if (get(self, n_goto_tc_cleanup).is(section)) {
        py::str reason = format1("Testcase %s does not have a cleanup section, and goto cleanup was called.",
                                 get(section, n::uid));
        set(section, n::result, clone(results[n_Errored], reason));
        log(logger, ERROR, reason);
        // Only the pending cleanup target goes: a jump to the common cleanup
        // that a must-pass failure put in its place must stay.
        py::object pending = get(self, n::goto_);
        if (truthy(pending) && equal(pending[py::int_(0)][py::int_(0)], py::str("cleanup")))
            call_method(pending, n::pop, py::int_(0));
    }

    if (isa(section, k.common_setup) && did_not_pass(get(section, n::result), {passed, passx, skipped}))
        set(self, n_common_setup_failed, py::bool_(true));

    if (isa(section, k.setup) && did_not_pass(get(section, n::result), {passed, passx, skipped}))
        set(self, n_setup_failed, call(get(g[n_weakref], n_ref), get(section, n::parent)));

    if (!get(self, n_max_failures).is_none() && isa(section, k.testcase)) {
        py::object result = get(section, n::result);
        if (equal(result, results[n_Errored]) || equal(result, results[n_Failed])) {
            py::object one = steal(PyLong_FromLong(1));
            set(self, n_max_failures, steal(PyNumber_Subtract(get(self, n_max_failures).ptr(), one.ptr())));
        }
        py::object zero = steal(PyLong_FromLong(0));
        if (compare(get(self, n_max_failures), zero, Py_LE)) {
            log(logger, ERROR, py::str("Max failure reached: aborting script execution"));
            to_common_cleanup(self, k, results);
        }
    }
}

// The blocking rules: the reason the item is blocked, or nullptr.
const char *blocked_because(py::handle self, py::handle section, const Kinds &k) {
    if (truthy(get(self, n_common_setup_failed)) && !running(get(self, n_stack), k.common_cleanup))
        return "common_setup did not pass";
    py::object setup_failed = get(self, n_setup_failed);
    if (truthy(setup_failed) && contains(get(self, n_stack), call(setup_failed)) && !isa(section, k.cleanup))
        return "testcase setup did not pass";
    return nullptr;
}

// One item's run, between its start and result lines.  `decided` tells the
// frame that the item's result is what its run made of it: from then on,
// what ends the run leaves that result alone.
py::object run(py::handle self, py::handle section, bool &decided, const Globals &g) {
    const Kinds &k = kinds();
    if (bounced(self, section, g) || gone(self, section, g)) {
        decided = true;
        return get(section, n::result);
    }

    if (const char *blocked = blocked_because(self, section, k)) {
        py::str reason(blocked);
        set(section, n::result, clone(Results(g)[n_Blocked], reason));
        decided = true;
        log_lazy(g[n::logger], INFO, [&] { return join("Blocking ", get(section, n::uid), " because ", reason, "."); });
        return get(section, n::result);
    }

    // Built inside the guarded block: a processor that cannot be built
    // costs its own section the run, not the section's siblings.
    py::object handler;
    bool ready = false, called = false, aborted = false;
    std::optional<Caught> cut;
    try {
        try {
            handler = handler_for(section, g);
            ready = true;
            run_guarded(handler, self, section, called, g);
        } catch (py::error_already_set &e) {
            if (!handle_run_error(e, self, section, ready ? Raiser::Run : Raiser::Handler, aborted, cut, g))
                throw;
        }
    } catch (py::error_already_set &e) {
        // The stop phase and the steps report run while the exception is
        // on its way out, as in a `finally` clause.  What the user's code
        // raised is the exception being handled meanwhile, not the
        // SystemExit that the engine made of a keyboard interrupt.
        Caught caught(e);
        std::optional<py::error_already_set> instead;
        if (!cut && ends_run(caught, g)) {
            // What ends the run cut short the taking of the item's result
            // (a signal's, an error's): the item is answered for as by the
            // clauses, and the exit parts are told what leaves.
            cut.emplace(answered_for(caught) ? Caught(py::handle(answered.raised)) : caught);
            try {
                Handling handling(caught);
                ended(caught, section, aborted, g);
            } catch (py::error_already_set &leaving) {
                instead = leaving;
            }
        }
        {
            Handling handling(cut ? *cut : caught);
            after_run(handler, self, section, called, aborted, cut ? &*cut : nullptr, g);
        }
        if (instead) throw *instead;
        throw;
    }
    after_run(handler, self, section, called, aborted, nullptr, g);
    decided = true;
    apply_rules(self, section, k, g);
    return get(section, n::result);
}

// ---------------------------------------------------------------------------
// Executer: the frame of every run

// Whether `stack` is a list whose `append` and `pop` are the list's own,
// so that pushing and popping need no method call.
bool plain_list(py::handle stack) {
    if (PyList_CheckExact(stack.ptr())) return true;
    if (!PyList_Check(stack.ptr())) return false;
    static PyObject *append = nullptr, *pop = nullptr;
    if (!append) {
        append = type_lookup(&PyList_Type, n::append.get());
        pop = type_lookup(&PyList_Type, n::pop.get());
    }
    PyTypeObject *type = Py_TYPE(stack.ptr());
    return type_lookup(type, n::append.get()) == append && type_lookup(type, n::pop.get()) == pop;
}

void push(py::handle self, py::handle item) {
    py::object stack = get(self, n_stack);
    if (!plain_list(stack)) {
        call_method(stack, n::append, item);
    } else if (PyList_Append(stack.ptr(), item.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void pop(py::handle self) {
    // Read again: `reset` may have replaced the stack meanwhile.
    py::object stack = get(self, n_stack);
    Py_ssize_t size = plain_list(stack) ? PyList_GET_SIZE(stack.ptr()) : 0;
    if (size == 0) {
        call_method(stack, n::pop);
    } else if (PyList_SetSlice(stack.ptr(), size - 1, size, nullptr) < 0) {
        throw py::error_already_set();
    }
}

// The item's result line.  A ctrl+c or an exit that cuts the line short
// does not cost it a handler, nor give one handler two: an item whose start
// line was written, or whose report's start went out, ends with one result
// line.  A second one gives way to the first; an ordinary error of the line
// goes on in its place, as it would have.
void write_result_line(py::handle logger, py::handle section) {
    log_lazy_once(logger, INFO, [&] {
        py::object value = call_method(str(get(section, n::result)), n::upper);
        return join("The result of ", item_text(section), " is => ", value);
    });
}

// The result line, then the pop: the item leaves the stack also when its
// result line cannot be written, and that error goes on.
void leave(py::handle self, py::handle logger, py::handle section) {
    try {
        write_result_line(logger, section);
    } catch (py::error_already_set &) {
        pop(self);
        throw;
    }
    pop(self);
}

// Whether the item leaving is the outermost one.
bool outermost(py::handle self) {
    Py_ssize_t size = PyObject_Length(get(self, n_stack).ptr());
    if (size < 0) throw py::error_already_set();
    return size <= 1;
}

// Runs `body(decided)` on the stack, between the item's start line and its
// result line, however it ends.  What ends the run and lands before the
// body has decided the item's result (as its start line is written, before
// its run takes over, or out of a run that answers for nothing) leaves the
// item Aborted, with the warning, before its result line is written: an
// item that did not run to the end is never PASSED.  A keyboard interrupt
// then goes on as SystemExit, as out of the item's own run.
template <typename Body>
py::object framed(py::handle self, py::handle section, const Globals &g, Body body) {
    py::object logger = g[n::logger];
    push(self, section);
    py::object returned;
    bool decided = false;
    try {
        log_starting(g, logger, section);
        returned = body(decided);
    } catch (py::error_already_set &e) {
        // As in a `finally` clause: the exception on its way out is the
        // one being handled meanwhile.
        Caught caught(e);
        std::optional<py::error_already_set> instead;
        {
            Handling handling(caught);
            if (!decided && ends_run(caught, g) && !answered_for(caught)) {
                bool aborted = false;
                try {
                    abort_item(caught, section, aborted, g);
                } catch (py::error_already_set &leaving) {
                    instead = leaving;
                }
            }
            // Past the outermost item no container is left to ask.
            if (answered.exit && outermost(self)) forget_answered();
            leave(self, logger, section);
        }
        if (instead) throw *instead;
        throw;
    }
    leave(self, logger, section);
    return returned;
}

// A child whose report context did not open because what ends the run cut
// its `__enter__` short, perhaps inside its reporter's start (which may have
// gone out), is one cut short as it starts: the container asks here, so that
// it is answered for as `framed` answers for an item, Aborted with the
// warning (unless an item inside has answered already), and ends with its
// result line before the container closes its report.  0 when the container
// lets what it caught go on; -1 with what leaves in its place set.
Globals *cut_short_globals = nullptr;

int cut_short(PyObject *executer, PyObject *item, PyObject *exception) {
    try {
        const Globals &g = *cut_short_globals;
        Caught caught{py::handle(exception)};
        Handling handling(caught);
        std::optional<py::error_already_set> instead;
        bool aborted = false;
        try {
            ended(caught, item, aborted, g);
        } catch (py::error_already_set &leaving) {
            instead = leaving;
        }
        write_result_line(g[n::logger], item);
        // With no item of the executer's left around it, no container is
        // left to ask.
        if (answered.exit) {
            Py_ssize_t around = executer == Py_None ? 0 : PyObject_Length(get(executer, n_stack).ptr());
            if (around < 0) throw py::error_already_set();
            if (around == 0) forget_answered();
        }
        if (instead) {
            instead->restore();
            return -1;
        }
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
}

ExecuterProbe executer_probe{cut_short};

py::object make_track_execution_stack(const ClassBuilder &b, const Globals &g) {
    std::string module = b.module_name();
    return b.function(
        "track_execution_stack", {"function"},
        [g, module](Args &a) -> py::object {
            py::object function = borrow(a[n::function].ptr());
            py::object wrapper = make_function(
                "wrapper", {"self", "section", "*args", "**kwargs"},
                [g, function](Args &w) -> py::object {
                    py::handle self = w[n::self], section = w[n::section];
                    return framed(self, section, g, [&](bool &) {
                        py::tuple rest = w.rest();
                        if (PyTuple_GET_SIZE(rest.ptr()) == 0 && !w.has_kw()) return call(function, self, section);
                        py::object args = steal(PySequence_Concat(py::make_tuple(self, section).ptr(), rest.ptr()));
                        return call_args(function, args, w.kw());
                    });
                },
                module, "Executer.track_execution_stack.<locals>.wrapper");
            return call(call_method(g[n_functools], n_wraps, function), wrapper);
        },
        "Frame every run of an item\n"
        "\n"
        "The item is pushed on the stack and its start line logged before the\n"
        "run; its result line is logged and the item popped after it, however\n"
        "the run ends.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    function: the execute function to wrap\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the wrapper\n");
}

// ---------------------------------------------------------------------------
// Executer

const char *const EXECUTER_DOC =
    "The execution engine\n"
    "\n"
    "Runs one item at a time, containers and sections alike, through\n"
    "`execute`. One executer serves a whole run: nested containers re-enter\n"
    "it and share its run state.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    uids (callable): called with the uids of the running items; a false\n"
    "                     answer skips the item\n"
    "    groups (callable): called with a testcase's groups; a false answer\n"
    "                       skips the testcase\n"
    "    pdb (bool): debug post mortem after failures and errors\n"
    "    max_failures (int): failed testcases after which the run goes to\n"
    "                        the common cleanup\n";

void build_executer(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "Executer", py::make_tuple(builtin("object")));
    b.doc(EXECUTER_DOC);

    b.method("__init__",
             {"self", {"uids", py::none()}, {"groups", py::none()}, {"pdb", py::bool_(false)},
              {"max_failures", py::none()}},
             [](Args &a) -> py::object {
                 py::handle self = a[n::self];
                 set(self, n_uids, a[n_uids]);
                 set(self, n::groups, a[n::groups]);
                 set(self, n_pdb, a[n_pdb]);
                 set(self, n_max_failures, a[n_max_failures]);
                 call_method(self, n_reset);
                 return py::none();
             });
    b.property(
        "uids", [](Args &a) -> py::object { return get(a[n::self], n_uids_); },
        callable_setting(n_uids_, "uids must be a callable object"), "The uid selection callable, or a false value");
    b.property(
        "groups", [](Args &a) -> py::object { return get(a[n::self], n_groups_); },
        callable_setting(n_groups_, "groups must be a callable object"),
        "The group selection callable, or a false value");

    b.method(
        "reset", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            set(self, n_stack, call(g[n_ExecuterStack]));
            set(self, n::goto_, py::list());
            set(self, n_goto_result, Results(g)[n_Skipped]);
            set(self, n_common_setup_failed, py::bool_(false));
            set(self, n_setup_failed, py::bool_(false));
            set(self, n_goto_tc_cleanup, py::none());
            return py::none();
        },
        "Start a new run state\n"
        "\n"
        "The settings stay, and `max_failures` keeps the count that earlier\n"
        "runs lowered.\n");

    py::object track = make_track_execution_stack(b, g);
    b.attr("track_execution_stack", track);

    b.method("bouncer", {"self", "section"},
             [g](Args &a) -> py::object { return py::bool_(bouncer(a[n::self], a[n::section], g)); },
             "Tell whether the run's selection excludes the item\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    True when the item must not run; its result is then set\n");
    b.method("log_result_reason", {"self", "result"},
             [g](Args &a) -> py::object {
                 log_result_reason(a[n::result], g);
                 return py::none();
             },
             "Log the reason a result carries, at ERROR for failures");
    b.method("signal_processor", {"self", "signal"},
             [g](Args &a) { return signal_processor(a[n::self], a[n_signal], g); },
             "Take in a caught result signal and its goto request\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    the result the signalling item gets\n");
    b.method("goner", {"self", "section"},
             [g](Args &a) -> py::object { return py::bool_(goner(a[n::self], a[n::section], g)); },
             "Apply the active goto request to the item\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    True when the item is skipped; its result is then set\n");

    const char *execute_doc =
        "Run one item, a container or a section\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the item to run\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the item's result\n";
    py::object plain = b.function(
        "execute", {"self", "section"},
        [g](Args &a) {
            bool decided = false;
            return run(a[n::self], a[n::section], decided, g);
        },
        execute_doc);
    // What `track_execution_stack(plain)` makes, as one function: the frame
    // and the run without a second call and its argument packing.
    py::object framed_execute = b.function(
        "execute", {"self", "section"},
        [g](Args &a) {
            py::handle self = a[n::self], section = a[n::section];
            return framed(self, section, g, [&](bool &decided) { return run(self, section, decided, g); });
        },
        execute_doc);
    set(framed_execute, n::dunder_wrapped, plain);
    b.attr("execute", framed_execute);
    py::object cls = b.build();

    auto keep = [&](const Name &name) {
        PyObject *method = type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.get());
        Py_XINCREF(method);  // kept for the process, as the class is
        return method;
    };
    own.bouncer = keep(n_bouncer);
    own.goner = keep(n_goner);
    own.log_result_reason = keep(n_log_result_reason);
    own.signal_processor = keep(n_signal_processor);
}

}  // namespace
}  // namespace korvel::executer

PYBIND11_MODULE(implementation, m) {
    using namespace korvel;
    using namespace korvel::executer;
    Globals g(m);

    m.attr("sys") = import("sys");
    // The debugger is loaded on first use: a run that asks for none never
    // pays for its import.
    bind_lazy_imports(m, {"pdb"});
    m.attr("logging") = import("logging");
    m.attr("weakref") = import("weakref");
    m.attr("functools") = import("functools");
    m.attr("product") = import_from("itertools", "product");
    m.attr("results") = import("korvel.results");
    m.attr("ResultSignal") = import_from("korvel.trelvo.signals", "ResultSignal");
    m.attr("TerminateStepSignal") = import_from("korvel.trelvo.signals", "TerminateStepSignal");
    m.attr("format_filter_exception") = import_from("korvel.trelvo.utils", "format_filter_exception");
    m.attr("ProcessorHandler") = import_from("korvel.trelvo.processors.handler", "ProcessorHandler");
    processors.handler = py::object(m.attr("ProcessorHandler")).release().ptr();  // kept for the process
    processors.stop = Py_XNewRef(type_lookup(reinterpret_cast<PyTypeObject *>(processors.handler), n::stop.get()));
    processors.probe = static_cast<ProcessorProbe *>(PyCapsule_Import(HANDLER_PROBE, 0));
    if (!processors.probe) throw py::error_already_set();
    m.attr("banner") = import_from("korvel.log.utils", "banner");
    m.attr("CFG_LOG_BANNERS") = import_from("korvel.trelvo", "CFG_LOG_BANNERS");
    m.attr("DEFAULT_LOG_BANNERS") = import_from("korvel.trelvo", "DEFAULT_LOG_BANNERS");
    try {
        m.attr("cfg") = import_from("korvel", "configuration");
    } catch (py::error_already_set &e) {
        // Without the configuration object every look-up takes its default.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("cfg") = py::dict();
    }
    mark_infra(m);
    bind_logger(m);

    build_stack(m);
    build_executer(m, g);
    cut_short_globals = new Globals(m);  // kept for the process, as the module is
    m.attr("_probe") = steal(PyCapsule_New(&executer_probe, EXECUTER_PROBE, nullptr));
}
