// korvel.trelvo.processors.handler: runs a section's processor phases.
//
// The engine builds one handler per section it is about to run.  Building
// it builds every processor of the section (global ones first); the engine
// then calls `start` before the section, `exception` when the section
// raised an ordinary exception, and `stop` after it.  Each phase runs its
// processors one at a time, turns what each returns or raises into that
// processor's result, reports and logs the reported ones, and rolls their
// results into the phase result.
//
// What ends the run (a keyboard interrupt, SystemExit, GeneratorExit, a
// script's own BaseException) out of one of the section's processors ends
// the section's processing, whichever phase it came from: the context
// processors that entered and have not exited yet still get their exit
// part, told what is leaving, and no other processor runs after it, in
// that phase or a later one.  The exit parts and the exception processors
// of the exception phase and the post-processors of the stop phase are one
// sequence in this, as the exit parts and post-processors of a stop phase
// alone are.

#include "support.h"

#include <optional>

namespace korvel::handler {
namespace {

Name n_ctx_processors{"ctx_processors"}, n_pre_processors{"pre_processors"}, n_post_processors{"post_processors"},
    n_exc_processors{"exc_processors"}, n_exception_handled{"exception_handled"}, n_final_result{"final_result"},
    n_returned{"returned"}, n_start_report{"start_report"}, n_stop_report{"stop_report"},
    n_post_context{"post_context"}, n_handle_exit{"_handle_exit"}, n_ProcessorDecorator{"ProcessorDecorator"},
    n_CONTEXT_PROCESSORS{"CONTEXT_PROCESSORS"}, n_PRE{"PRE"}, n_POST{"POST"}, n_EXCEPTION{"EXCEPTION"},
    n_wrappers{"wrappers"}, n_PreProcessor{"PreProcessor"}, n_PostProcessor{"PostProcessor"},
    n_ExceptionProcessor{"ExceptionProcessor"}, n_InapplicableSection{"InapplicableSection"},
    n_ResultSignal{"ResultSignal"}, n_ProcessorResultSignal{"ProcessorResultSignal"}, n_results{"results"},
    n_Skipped{"Skipped"}, n_Aborted{"Aborted"}, n_Blocked{"Blocked"}, n_Failed{"Failed"}, n_Errored{"Errored"}, n_utils{"utils"},
    n_format_filter_exception{"format_filter_exception"}, n_filter_exception{"filter_exception"}, n_type_{"type_"},
    n_traceback{"traceback"}, n_TrelvoInternalSignals{"TrelvoInternalSignals"}, n_run_ended{"run_ended"},
    n_bases_module{"korvel.trelvo.processors.bases"}, n_BaseContextProcessor{"BaseContextProcessor"};

KwNames kw_incl_globals{"incl_globals"}, kw_index_section{"index", "section"},
    kw_index_section_report{"index", "section", "report"}, kw_func_index_section{"func", "index", "section"},
    kw_reason{"reason"}, kw_reason_data{"reason", "data"};

// What one phase needs of the module, read at call time.
struct Module {
    explicit Module(const Globals &g) : g(g) {}
    py::object result(const Name &name) const { return get(g[n_results], name); }
    py::object logger() const { return g[n::logger]; }
    const Globals &g;
};

// `A + B` of the results package.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// `len(seq)`
Py_ssize_t length(py::handle seq) {
    Py_ssize_t size = PyObject_Length(seq.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// Whether an exception that left a processor's run ends the run: neither
// an ordinary exception (the handler's own error) nor an engine signal.
bool ends_run(const py::error_already_set &e, const Module &mod) {
    return !e.matches(PyExc_Exception) && !e.matches(mod.g[n_TrelvoInternalSignals]);
}

// A processor of the section ended the run: no processor but an exit part
// still owed runs after it, in this phase or a later one.
void run_ended(py::handle handler) { set(handler, n_run_ended, py::handle(Py_True)); }

// ---------------------------------------------------------------------------
// The run of one processor, shared by the three phases

// Start: an enter part or a pre-processor.  Exit: an exit part, an exception
// processor or a post-processor.  Closing: the exit part of a context
// processor whose section the start phase kept from running, by its result
// or by an exception that leaves it; it is judged as in an exit phase but
// takes no part in the roll-up, so the section keeps the start phase's
// result.
enum class Phase { Start, Exit, Closing };

struct Run {
    Run(py::handle handler, py::handle processor) : handler(handler), processor(processor) {}
    py::handle handler, processor;
    py::object run_result, returned;
    bool reported = false, call_returned = false;
    // `owed`: the run is a context processor's exit part, which the user's
    // code must get.  `called`: the processor's call was made.
    bool owed = false, called = false;

    // The display name, "uid 'name'", made when a line or a reason needs it:
    // an unreported processor that gives no result never needs one.
    py::handle display() {
        if (!display_) display_ = join(get(processor, n::uid), " '", get(processor, n::name), "'");
        return display_;
    }

private:
    py::object display_;
};

// The skip rule of the start phase: `False` itself, or a two-element tuple
// whose first element is `False` itself.
py::object skip_result(py::handle returned, const Module &mod) {
    if (returned.ptr() == Py_False)
        return call_method_kw(mod.result(n_Skipped), n::clone, kw_reason, py::str("returned False"));
    if (PyTuple_Check(returned.ptr()) && PyTuple_GET_SIZE(returned.ptr()) == 2 &&
        PyTuple_GET_ITEM(returned.ptr(), 0) == Py_False)
        return call_method_kw(mod.result(n_Skipped), n::clone, kw_reason, borrow(PyTuple_GET_ITEM(returned.ptr(), 1)));
    return py::object();
}

// The guarded part: spreading the arguments, the call and the handler's
// bookkeeping up to recording the returned value.  `args` is null for a
// call without arguments.
void guarded(Run &r, Phase phase, py::handle args, const Module &mod) {
    py::object returned;
    if (!args) {
        r.called = true;
        returned = call_instance(r.processor);
    } else {
        py::object spread = PyTuple_CheckExact(args.ptr()) ? borrow(args.ptr()) : steal(PySequence_Tuple(args.ptr()));
        PyObject *const *items = &PyTuple_GET_ITEM(spread.ptr(), 0);
        r.called = true;
        switch (PyTuple_GET_SIZE(spread.ptr())) {
        case 0:
            returned = call_instance(r.processor);
            break;
        case 3:
            returned = call_instance(r.processor, items[0], items[1], items[2]);
            break;
        default:
            returned = call_args(r.processor, spread);
        }
    }
    r.call_returned = true;
    if (phase == Phase::Start) r.run_result = skip_result(returned, mod);
    if (r.reported && !returned.is_none())
        log(mod.logger(), INFO, join(r.display(), " returned ", safe_text(returned)));
    set(r.processor, n_returned, returned);
    r.returned = returned;
}

// What the guarded part raised, turned into the processor's outcome.  False
// for what no clause takes; the caller lets it go on.
bool outcome(py::error_already_set &e, Run &r, Phase phase, const Module &mod) {
    if (e.matches(mod.g[n_ResultSignal])) {
        Caught caught(e);
        py::object result = get(caught.value, n::result);
        if (is_instance(caught.value, mod.g[n_ProcessorResultSignal])) {
            set(r.processor, n::result, result);
        } else {
            // A copy: the roll-up rewrites the reason in place, and one
            // signal object (or its class's constant) may be raised for
            // many sections.
            r.run_result = call_method_kw(result, n::clone, kw_reason_data, get(result, n::reason),
                                          get(result, n::data));
        }
        return true;
    }
    bool assertion = e.matches(PyExc_AssertionError);
    if (!assertion && !e.matches(PyExc_Exception)) return false;
    Caught caught(e);
    Handling handling(caught);
    py::object filtered = call(get(mod.g[n_utils], n_format_filter_exception), caught.type, caught.value,
                               get(caught.value, n::dunder_traceback));
    py::str reason = format1(assertion ? "Caught an assertion failure while executing %s"
                                       : "Caught an exception while executing %s",
                             r.display());
    const Name &kind = !assertion ? n_Errored : phase == Phase::Start ? n_Blocked : n_Failed;
    py::dict data;
    data["traceback"] = filtered;
    r.run_result = call_method_kw(mod.result(kind), n::clone, kw_reason_data, reason, data);
    // Set before the line is logged: an interrupt that lands in it must find
    // the processor with the result the line speaks of.
    set(r.processor, n::result, r.run_result);
    log(mod.logger(), ERROR, join(reason, ":\n", filtered));
    return true;
}

// A run result replaces the phase result when there is none yet, or when it
// differs and wins under the results package's `+`; its reason then names
// the processor.
void roll_up(Run &r) {
    if (!r.run_result) return;
    py::object current = get(r.handler, n_final_result);
    if (!current.is_none()) {
        if (!not_equal(current, r.run_result)) return;
        if (!equal(add(current, r.run_result), r.run_result)) return;
    }
    py::object old = get(r.run_result, n::reason);
    set(r.run_result, n::reason, truthy(old) ? py::object(join(r.display(), " - ", old)) : borrow(r.display().ptr()));
    set(r.handler, n_final_result, r.run_result);
}

// The result line of a reported processor's run: one per handler, also when
// a ctrl+c cuts it short.
void log_processor_result(Run &r, const Module &mod) {
    log_lazy_once(mod.logger(), INFO, [&] {
        py::object value = call_method(get(get(r.processor, n::result), n::value), n::upper);
        return join("The result of ", r.display(), " is => ", value);
    });
}

// A reported processor's run that something cut short: its report context
// was opened (or its opening was under way), so it is closed, and a run
// whose start line went out gets its result line first.  What ends the run
// before the processor's outcome was decided leaves it Aborted, set before
// the line and the close: a processor whose call never returned is not
// reported PASSED.  A second interrupt during the line gives way to the one
// on its way out.
void close_cut_report(Run &r, const py::error_already_set &e, bool started, bool decided, const Module &mod) {
    Caught caught(e);
    Handling handling(caught);
    if (!decided && ends_run(e, mod))
        set(r.processor, n::result, call_method_kw(mod.result(n_Aborted), n::clone, kw_reason, abort_reason(caught)));
    if (started) {
        try {
            log_processor_result(r, mod);
        } catch (py::error_already_set &again) {
            // The context is closed whatever the line does: an error of the
            // line is told as unraisable, and what is leaving goes on.
            if (again.matches(PyExc_Exception)) {
                again.restore();
                PyErr_WriteUnraisable(r.processor.ptr());
            }
        }
    }
    call_method(r.processor, n_stop_report, caught.type, caught.value, caught.traceback);
}

// The traceback that exit parts are told with an exception that ends the
// run, as the exit phases hand on the section's.
py::object exit_traceback(py::handle traceback, const Module &mod) {
    return truthy(traceback) ? call(get(mod.g[n_utils], n_filter_exception), traceback) : py::object(py::none());
}

// An exit part owed whose run what ends the run cut short in the engine's
// own work, before the processor's call (its switch, its report's start,
// its start line): the exit part is made all the same, told what cut it
// short, as an exit part is told what leaves the section.  Its outcome is
// taken as in any run.  What it raises that ends the run is returned, to
// leave in place of `e`; an error of the engine's own here is told as
// unraisable, and `e` goes on.
std::optional<py::error_already_set> deliver(Run &r, const py::error_already_set &e, Phase phase,
                                             const Module &mod) {
    Caught caught(e);
    Handling handling(caught);
    try {
        py::object tb = phase == Phase::Closing ? caught.traceback : exit_traceback(caught.traceback, mod);
        try {
            guarded(r, phase, py::make_tuple(caught.type, caught.value, tb), mod);
        } catch (py::error_already_set &raised) {
            if (!outcome(raised, r, phase, mod)) throw;
        }
    } catch (py::error_already_set &raised) {
        if (ends_run(raised, mod)) return raised;
        raised.restore();
        PyErr_WriteUnraisable(r.processor.ptr());
    }
    return std::nullopt;
}

// Runs one processor.  The run's `returned` is what the call returned, or
// null when the guarded part did not complete; `call_returned` tells whether
// the call itself returned, also when something after it raised.  A
// reported processor's report context counts as open from before its start
// (the item base closes whatever its start opened), so whatever leaves the
// run from then on closes it.  An exit part owed is made also when what
// ends the run cuts its run short before its call, while its report is
// still open.
void run_one(Run &r, py::handle args, Phase phase, const Module &mod) {
    py::handle processor = r.processor;
    py::object report = lookup(processor, n::report);
    r.reported = report && truthy(report);
    // Whether the start line is (being) written, whether the processor's
    // outcome is decided, and whether its result line went out.
    bool started = false, decided = false, ended = false;
    try {
        if (r.reported) {
            call_method(processor, n_start_report);
            if (log_enabled(mod.logger(), INFO)) {
                started = true;
                log_starting(mod.g, mod.logger(), r.display());
            }
        }
        try {
            guarded(r, phase, args, mod);
        } catch (py::error_already_set &e) {
            if (!outcome(e, r, phase, mod)) throw;
        }
        if (r.run_result) set(processor, n::result, r.run_result);
        decided = true;
        if (r.reported) {
            try {
                log_processor_result(r, mod);
            } catch (py::error_already_set &e) {
                // Cut short, the line still reached every handler.
                if (!e.matches(PyExc_Exception)) ended = true;
                throw;
            }
        }
        ended = true;
    } catch (py::error_already_set &e) {
        std::optional<py::error_already_set> instead;
        if (r.owed && !r.called && ends_run(e, mod)) instead = deliver(r, e, phase, mod);
        if (r.reported) close_cut_report(r, instead ? *instead : e, started && !ended, decided, mod);
        if (instead) throw *instead;
        throw;
    }
    // A close that a ctrl+c or an exit cut short finds the context still
    // open: once more, then what cut it short goes on.
    if (r.reported)
        close_once_more(
            processor, [&] { return call_method(processor, n_stop_report); },
            [&](const Caught &caught) {
                call_method(processor, n_stop_report, caught.type, caught.value, caught.traceback);
            });
    if (phase != Phase::Closing) roll_up(r);
}

Run run_one(py::handle handler, py::handle processor, py::handle args, Phase phase, const Module &mod,
            bool owed = false) {
    Run r(handler, processor);
    r.owed = owed;
    run_one(r, args, phase, mod);
    return r;
}

// `_handle_exit` as the handler class defines it: the exit phases run one
// processor directly while the handler's class keeps it and the handler
// has none of its own.
PyObject *own_handle_exit = nullptr;

py::object handle_exit(py::handle self, py::handle processor, py::handle args, const Module &mod, bool owed) {
    if (!keeps_method(self, n_handle_exit, own_handle_exit)) return call_method(self, n_handle_exit, processor, args);
    Run r = run_one(self, processor, args, Phase::Exit, mod, owed);
    return r.returned ? r.returned : py::none();
}

// The processors of an exit phase.  Every context processor gets its exit
// part, as nested `with` statements all get their exit: one that ends the
// run out of an exit part is what the later exit parts get, with the
// traceback handed on as the phase hands on the section's, and then it
// leaves the phase.  What ends the run out of any processor of the phase
// marks the handler, so that no exception processor or post-processor
// runs after it.  Anything else that leaves a processor's run leaves the
// phase at once.
class Exits {
public:
    Exits(py::handle handler, const Module &mod) : handler_(handler), mod_(mod) {}

    // Runs one processor of the phase; null when an exit part ended the run
    // and `processor` is none.  `context` tells an exit part.
    py::object run(py::handle processor, bool context, py::handle args) {
        if (ending_ && !context) return py::object();
        try {
            if (!ending_) return handle_exit(handler_, processor, args, mod_, context);
            Caught caught(*ending_);
            Handling handling(caught);
            return handle_exit(handler_, processor, ending_args_, mod_, context);
        } catch (py::error_already_set &e) {
            if (!ends_run(e, mod_)) throw;
            run_ended(handler_);
            if (!context) throw;
            end(e);
            return py::object();
        }
    }

    // What ends the run came: every exit part from now on is told it, and
    // it leaves the phase at `finish`.
    void end(const py::error_already_set &e) {
        Caught caught(e);
        ending_args_ = py::make_tuple(caught.type, caught.value, exit_traceback(caught.traceback, mod_));
        ending_ = e;
    }

    // Once the phase's processors ran: what an exit part ended the run
    // with leaves the phase.
    void finish() {
        if (ending_) throw *ending_;
    }

private:
    py::handle handler_;
    const Module &mod_;
    std::optional<py::error_already_set> ending_;
    py::object ending_args_;
};

// ---------------------------------------------------------------------------
// The probe: whether a section needs a handler at all

// The look-up the handler gathers with, as the module was loaded: the
// decorator module answers for it directly only while it is still that one.
struct ProbeState {
    const Globals *g = nullptr;
    PyObject *decorator = nullptr, *get = nullptr;
    ProcessorProbe *gathers = nullptr;
};
ProbeState probe_state;

// Whether `ProcessorDecorator.get`, as the module finds it now, is the
// decorator's own.
bool own_lookup(py::handle decorator) {
    return decorator.ptr() == probe_state.decorator &&
           type_lookup(reinterpret_cast<PyTypeObject *>(decorator.ptr()), n::get.get()) == probe_state.get;
}

int probe_declared(PyObject *section) {
    try {
        if (!own_lookup((*probe_state.g)[n_ProcessorDecorator])) return 1;
        return probe_state.gathers->declared(section);
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Gathering

// `ProcessorDecorator.get(section, kind, incl_globals=True)`, answered by
// the decorator module directly while the look-up is its own; a null object
// stands for an empty answer.
py::object lookup_kind(py::handle section, const Name &kind, const Module &mod) {
    py::object decorator = mod.g[n_ProcessorDecorator];
    py::object type_ = mod.g[kind];
    if (!own_lookup(decorator))
        return call_kw(get(decorator, n::get), kw_incl_globals, section, type_, py::handle(Py_True));
    PyObject *found = probe_state.gathers->gather(section.ptr(), type_.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// Builds the processors of one kind into `into`.  A processor that declines
// the section (InapplicableSection) uses no index and is left out.
template <typename Make>
void gather(py::handle section, const Name &kind, py::handle into, const Module &mod, Make make) {
    py::object entries = lookup_kind(section, kind, mod);
    if (!entries) return;
    py::object iterator = steal(PyObject_GetIter(entries.ptr()));
    long index = 1;
    while (py::object entry = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()))) {
        try {
            py::object number = steal(PyLong_FromLong(index));
            py::object processor = make(entry, number);
            if (PyList_Append(into.ptr(), processor.ptr()) < 0) throw py::error_already_set();
            ++index;
        } catch (py::error_already_set &e) {
            if (!e.matches(mod.g[n_InapplicableSection])) throw;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Whether `entry` is a class outside the context processors' base, read
// from the bases module that the wrappers loaded; false when it cannot be
// told.
bool foreign_class(py::handle entry) {
    if (!PyType_Check(entry.ptr())) return false;
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), n_bases_module.get());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object base = lookup(module, n_BaseContextProcessor);
    return base && PyType_Check(base.ptr()) && !is_subclass(entry, base);
}

py::object build_context(py::handle entry, py::handle index, py::handle section) {
    try {
        py::object report = lookup_lenient(entry, n::dunder_report);
        if (report) return call_kw(entry, kw_index_section_report, index, section, report);
        return call_kw(entry, kw_index_section, index, section);
    } catch (py::error_already_set &e) {
        // A class of the script's own that is no context processor fails
        // its call with the interpreter's text ("Capture() takes no
        // arguments"), which does not say what is wrong.  Told only once it
        // failed: a class that does the base's work itself still runs.
        if (!e.matches(PyExc_TypeError) || !foreign_class(entry)) throw;
        Caught caught(e);
        py::object refused = call(py::handle(PyExc_TypeError),
                                  join("the context processor ", get(entry, n::dunder_qualname), " of ", safe_text(section),
                                       " cannot be built: a context processor class must derive from "
                                       "BaseContextProcessor (korvel.trelvo.processors.bases), or be a generator "
                                       "function decorated with ProcessorDecorator.context (",
                                       safe_text(caught.value), ")"));
        // Told in full above: the interpreter's error adds no frame.
        PyException_SetCause(refused.ptr(), nullptr);
        raise_object(refused);
    }
}

// ---------------------------------------------------------------------------
// ProcessorHandler

// A new list of `first` followed by `second`: the phases run from a list of
// their own, so a processor that changes the handler's lists does not change
// the run under way.
py::object run_list(py::handle first, py::handle second) {
    if (PyList_CheckExact(first.ptr()) && PyList_GET_SIZE(first.ptr()) == 0 && PyList_CheckExact(second.ptr()))
        return steal(PyList_GetSlice(second.ptr(), 0, PY_SSIZE_T_MAX));
    return steal(PySequence_Concat(first.ptr(), second.ptr()));
}

// `post_context()` of every processor of `contexts`, all before any of them
// runs.
py::object switched(py::handle contexts) {
    py::list out;
    for (py::handle processor : contexts) out.append(call_method(processor, n_post_context));
    return std::move(out);
}

// The same for exit parts owed, into `out`: what ends the run out of a
// switch must not cost any of them its exit part.  The processor it cut
// short is switched once more, the rest after it as usual, and what cut it
// short is returned, for every exit part to be told.
std::optional<py::error_already_set> switch_owed(py::handle contexts, py::list &out, const Module &mod) {
    std::optional<py::error_already_set> cut;
    for (py::handle processor : contexts) {
        try {
            out.append(call_method(processor, n_post_context));
        } catch (py::error_already_set &e) {
            if (!ends_run(e, mod)) throw;
            if (!cut) cut = e;
            Caught caught(*cut);
            Handling handling(caught);
            out.append(call_method(processor, n_post_context));
        }
    }
    return cut;
}

// Whether `processor` is one of `processors` by identity: `in` without a
// comparison that could run code, for the answer `in` gives it first.
bool held(py::handle processors, py::handle processor) {
    if (!PyList_Check(processors.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(processors.ptr()); ++i)
        if (PyList_GET_ITEM(processors.ptr(), i) == processor.ptr()) return true;
    return false;
}

// The start phase kept the section from running, by its result or by an
// exception that leaves it: the context processors that entered still get
// their exit part, in the order in which they entered, as after a section
// that ran.  One whose enter part raised never entered, as a context manager
// whose `__enter__` raised gets no `__exit__`.  As in a `with` statement,
// the exit parts get the exception that is leaving, or three None, and
// cannot suppress it; an exit part's own error is its own result and takes
// no part in the section's.  An interrupt or SystemExit out of an exit part
// leaves in place of what was leaving, after the other exit parts got it.
void close_entered(py::handle handler, py::handle entered, const py::error_already_set *leaving,
                   const Module &mod) {
    py::list processors;
    std::optional<py::error_already_set> escaped = switch_owed(entered, processors, mod);
    if (escaped) run_ended(handler);
    for (py::handle processor : processors) {
        const py::error_already_set *current = escaped ? &*escaped : leaving;
        try {
            if (!current) {
                run_one(handler, processor, py::make_tuple(py::none(), py::none(), py::none()), Phase::Closing, mod,
                        true);
                continue;
            }
            Caught caught(*current);
            Handling handling(caught);
            run_one(handler, processor, py::make_tuple(caught.type, caught.value, caught.traceback), Phase::Closing,
                    mod, true);
        } catch (py::error_already_set &e) {
            if (ends_run(e, mod)) run_ended(handler);
            escaped = e;
        }
    }
    if (escaped) throw *escaped;
}

// Records a context processor whose enter part returned.
void enter(py::handle entered, py::handle processor) {
    if (PyList_Append(entered.ptr(), processor.ptr()) < 0) throw py::error_already_set();
}

ProcessorProbe probe{probe_declared, nullptr};

void bind_probe(py::module_ m, const Globals &g) {
    probe_state.g = new Globals(m);  // kept for the process, as the module is
    probe_state.decorator = g[n_ProcessorDecorator].release().ptr();
    probe_state.get = type_lookup(reinterpret_cast<PyTypeObject *>(probe_state.decorator), n::get.get());
    Py_XINCREF(probe_state.get);
    probe_state.gathers = static_cast<ProcessorProbe *>(PyCapsule_Import(DECORATOR_PROBE, 0));
    if (!probe_state.gathers) throw py::error_already_set();
    m.attr("_probe") = steal(PyCapsule_New(&probe, HANDLER_PROBE, nullptr));
}

void build_processor_handler(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ProcessorHandler", py::make_tuple(builtin("object")));
    b.doc("Runs the processors of one section\n"
          "\n"
          "Built for every section run: it builds one processor object for each\n"
          "processor that applies to the section, global ones first, and runs\n"
          "them in three phases: `start` before the section, `exception` when\n"
          "the section raised, `stop` after it. What ends the run (a keyboard\n"
          "interrupt, SystemExit, ...) out of a processor of any phase ends the\n"
          "section's processing: the context processors that entered and have\n"
          "not exited get their exit part, told what is leaving, and no other\n"
          "processor runs after it; `run_ended` is then True.\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    section: the section or container about to run\n");

    b.method("__init__", {"self", "section"}, [g](Args &a) -> py::object {
        py::handle self = a[n::self], section = a[n::section];
        Module mod(g);
        set(self, n::section, section);
        py::object ctx = steal(PyList_New(0)), pre = steal(PyList_New(0)), post = steal(PyList_New(0)),
                   exc = steal(PyList_New(0));
        set(self, n_ctx_processors, ctx);
        set(self, n_pre_processors, pre);
        set(self, n_post_processors, post);
        set(self, n_exc_processors, exc);
        set(self, n_exception_handled, py::handle(Py_False));
        gather(section, n_CONTEXT_PROCESSORS, ctx, mod,
               [&](py::handle entry, py::handle index) { return build_context(entry, index, section); });
        struct Wrapped {
            const Name &kind, &wrapper;
            py::handle into;
        };
        for (const Wrapped &w : {Wrapped{n_PRE, n_PreProcessor, pre}, Wrapped{n_POST, n_PostProcessor, post},
                                 Wrapped{n_EXCEPTION, n_ExceptionProcessor, exc}}) {
            gather(section, w.kind, w.into, mod, [&](py::handle entry, py::handle index) {
                return construct_kw(get(g[n_wrappers], w.wrapper), kw_func_index_section, entry, index, section);
            });
        }
        return py::none();
    });

    b.method(
        "start", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            Module mod(g);
            set(self, n_final_result, py::none());
            py::object ctx = get(self, n_ctx_processors), pre = get(self, n_pre_processors);
            Py_ssize_t contexts = length(ctx);
            if (contexts == 0 && length(pre) == 0) return get(self, n_final_result);
            py::object entered = contexts > 0 ? steal(PyList_New(0)) : py::object();
            Py_ssize_t position = 0;
            try {
                for (py::handle processor : run_list(ctx, pre)) {
                    Run r(self, processor);
                    bool context = position++ < contexts;
                    try {
                        run_one(r, py::handle(), Phase::Start, mod);
                    } catch (py::error_already_set &e) {
                        if (context && r.call_returned) enter(entered, processor);
                        if (ends_run(e, mod)) run_ended(self);
                        throw;
                    }
                    if (context && r.call_returned) enter(entered, processor);
                }
            } catch (py::error_already_set &e) {
                if (entered && PyList_GET_SIZE(entered.ptr()) > 0) close_entered(self, entered, &e, mod);
                throw;
            }
            py::object result = get(self, n_final_result);
            if (!result.is_none() && entered && PyList_GET_SIZE(entered.ptr()) > 0)
                close_entered(self, entered, nullptr, mod);
            return result;
        },
        "Run the phase before the section\n"
        "\n"
        "The context processors' enter parts, then the pre-processors. A\n"
        "processor that returns False, or a pair whose first element is\n"
        "False, skips the section. When the phase gives a result, or an\n"
        "exception leaves it, the context processors that entered get their\n"
        "exit part before it ends, in the order in which they entered: with\n"
        "three None after a result, which stays the phase's, and with the\n"
        "leaving exception's type, value and traceback, which keeps leaving.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, or None to let the section run\n");

    b.method(
        "exception", {"self", "type_", "value", "traceback"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], type_ = a[n_type_], value = a[n::value], traceback = a[n_traceback];
            Module mod(g);
            py::object tb = truthy(traceback) ? call(get(g[n_utils], n_filter_exception), traceback)
                                              : py::object(py::none());
            set(self, n_final_result, py::none());
            py::object contexts = switched(get(self, n_ctx_processors));
            Py_ssize_t exit_parts = length(contexts);
            py::object processors = run_list(contexts, get(self, n_exc_processors));
            set(self, n_exception_handled, py::handle(Py_True));
            py::object args = py::make_tuple(type_, value, tb);
            bool suppress = false;
            Exits exits(self, mod);
            Py_ssize_t position = 0;
            for (py::handle processor : processors) {
                py::object returned = exits.run(processor, position++ < exit_parts, args);
                if (returned && PyBool_Check(returned.ptr())) suppress = returned.ptr() == Py_True || suppress;
            }
            exits.finish();
            py::object final_result = get(self, n_final_result);
            if (!final_result.is_none() || suppress) {
                py::object filtered = call(get(g[n_utils], n_format_filter_exception), type_, value, tb);
                py::str text = join("Caught an exception while executing ", item_text(get(self, n::section)), ":\n",
                                    filtered, "\n");
                if (final_result.is_none()) text = join("Suppressed exception:\n", text);
                log(mod.logger(), ERROR, text);
            }
            if (!final_result.is_none()) return final_result;
            return py::bool_(suppress);
        },
        "Run the phase after the section raised an ordinary exception\n"
        "\n"
        "The context processors' exit parts, then the exception processors,\n"
        "each with the exception's type, value and traceback. A processor\n"
        "that returns True suppresses the exception. What ends the run out\n"
        "of an exit part is what the later exit parts get; out of any\n"
        "processor it leaves the phase, and no exception processor runs\n"
        "after it, nor a post-processor in the stop phase.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, else whether the exception was suppressed\n");

    b.method(
        "stop", {"self", {"type_", py::none()}, {"value", py::none()}, {"traceback", py::none()}},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            Module mod(g);
            set(self, n_final_result, py::none());
            py::object contexts = get(self, n_ctx_processors);
            bool exit_parts = get(self, n_exception_handled).ptr() == Py_False && length(contexts) > 0;
            py::object post = get(self, n_post_processors);
            if (!exit_parts && length(post) == 0) return get(self, n_final_result);
            // After a processor ended the run (one of the exception phase,
            // in the engine's order) no post-processor runs: they are the
            // rest of its sequence.
            if (get(self, n_run_ended).ptr() == Py_True) {
                if (!exit_parts) return get(self, n_final_result);
                post = steal(PyList_New(0));
            }
            // The exit parts are owed from here on: what ends the run in the
            // phase's own work before one of them was made (a switch, the
            // arguments, a comparison) is what each exit part not yet made
            // is told.
            Exits exits(self, mod);
            py::list owed;
            if (exit_parts) {
                if (auto cut = switch_owed(contexts, owed, mod)) {
                    run_ended(self);
                    exits.end(*cut);
                    post = steal(PyList_New(0));
                }
            }
            py::object processors = run_list(owed, post);
            // `unmade`: the first exit part whose run has not begun.
            Py_ssize_t exits_owed = PyList_GET_SIZE(owed.ptr()), unmade = 0;
            py::object exit_args, no_args = py::tuple();
            try {
                for (py::handle processor : processors) {
                    py::object contexts_now = get(self, n_ctx_processors);
                    bool context = held(contexts_now, processor) || contains(contexts_now, processor);
                    if (context && !exit_args) {
                        // As the exception phase hands on the traceback.
                        exit_args = py::make_tuple(a[n_type_], a[n::value], exit_traceback(a[n_traceback], mod));
                    }
                    ++unmade;
                    exits.run(processor, context, context ? exit_args : no_args);
                }
            } catch (py::error_already_set &e) {
                if (!ends_run(e, mod) || unmade >= exits_owed) throw;
                run_ended(self);
                exits.end(e);
                for (; unmade < exits_owed; ++unmade)
                    exits.run(py::handle(PyList_GET_ITEM(owed.ptr(), unmade)), true, no_args);
            }
            exits.finish();
            return get(self, n_final_result);
        },
        "Run the phase after the section\n"
        "\n"
        "The context processors' exit parts (unless the exception phase ran\n"
        "them), then the post-processors, none of them after a processor of\n"
        "the exception phase ended the run. The exit parts get the exception\n"
        "that is leaving the section, as the exit of a `with` statement\n"
        "does, or three None; they cannot suppress it. What ends the run out\n"
        "of an exit part is what the later exit parts get, and no\n"
        "post-processor runs after it.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    type_, value, traceback: the exception that ends the run while\n"
        "        the section is processed (a keyboard interrupt, SystemExit,\n"
        "        ...), or None\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, or None to keep the section's\n");

    b.method(
        "_handle_exit", {"self", "processor", "args"},
        [g](Args &a) -> py::object {
            Module mod(g);
            // Spread inside the run's guarded part: arguments that cannot
            // be spread are the processor's outcome.
            Run r = run_one(a[n::self], a[n::processor], a[n::args], Phase::Exit, mod);
            return r.returned ? r.returned : py::none();
        },
        "Run one processor of an exit phase\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    processor: the processor to run\n"
        "    args: the positional arguments of its call\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the processor's call returned, or None when it raised\n");
    // False until a processor ends the run: a class attribute, so that a
    // section's handler is not one attribute larger for what few runs need.
    b.attr("run_ended", py::bool_(false));
    py::object cls = b.build();
    own_handle_exit = Py_XNewRef(type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), n_handle_exit.get()));
}

}  // namespace
}  // namespace korvel::handler

PYBIND11_MODULE(handler, m) {
    using namespace korvel;
    Globals g(m);

    m.attr("logging") = import("logging");
    m.attr("cfg") = import("korvel.configuration");
    m.attr("results") = import("korvel.results");
    m.attr("CFG_LOG_BANNERS") = import_from("korvel.trelvo", "CFG_LOG_BANNERS");
    m.attr("DEFAULT_LOG_BANNERS") = import_from("korvel.trelvo", "DEFAULT_LOG_BANNERS");
    m.attr("banner") = import_from("korvel.log.utils", "banner");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("ResultSignal") = import_from("korvel.trelvo.signals", "ResultSignal");
    m.attr("TrelvoInternalSignals") = import_from("korvel.trelvo.signals", "TrelvoInternalSignals");
    for (const char *name : {"CONTEXT_PROCESSORS", "EXCEPTION", "POST", "PRE", "ProcessorDecorator"})
        m.attr(name) = import_from("korvel.trelvo.processors.decorator", name);
    m.attr("InapplicableSection") = import_from("korvel.trelvo.processors.exceptions", "InapplicableSection");
    m.attr("ProcessorResultSignal") = import_from("korvel.trelvo.processors.signals", "ProcessorResultSignal");
    m.attr("wrappers") = import("korvel.trelvo.processors.wrappers");
    mark_infra(m);
    bind_logger(m);
    handler::build_processor_handler(m, g);
    handler::bind_probe(m, g);
}
