// korvel.trelvo.executer.implementation: the execution engine.
//
// One Executer per process runs every item of a script, containers and
// sections alike, one at a time: selection, goto requests, blocking after
// failed setups, the processor phases around the item, turning signals and
// exceptions into results, and the rules applied after each item.  Nested
// containers re-enter `execute`, so all runs share this object's state.

#include "support.h"

namespace korvel::executer {
namespace {

// The section and container classes, imported at every use rather than at
// load: the engine loads before them.
struct Kinds {
    py::object setup, test, cleanup, subsection, testcase, common_setup, common_cleanup;

    Kinds() {
        py::module_ sections = import("korvel.trelvo.sections");
        setup = sections.attr("SetupSection");
        test = sections.attr("TestSection");
        cleanup = sections.attr("CleanupSection");
        subsection = sections.attr("Subsection");
        testcase = import("korvel.trelvo.testcase").attr("Testcase");
        py::module_ commons = import("korvel.trelvo.commons");
        common_setup = commons.attr("CommonSetup");
        common_cleanup = commons.attr("CommonCleanup");
    }
};

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The result is neither of `passing` (compared with !=, left to right,
// stopping at the first false test).
bool did_not_pass(py::handle result, std::initializer_list<py::handle> passing) {
    for (py::handle r : passing)
        if (!not_equal(result, r)) return false;
    return true;
}

py::object clone(py::handle constant, py::handle reason) {
    return constant.attr("clone")(py::arg("reason") = reason);
}

// Messages are put together as Python text (`join`, `format1`), never
// through std::string: uids, reasons and tracebacks come from user code and
// may hold characters that no UTF-8 conversion accepts (lone surrogates
// from undecodable file names).  A failed conversion would surface as an
// engine error in place of the section's own result.
//
// `format1` is `fmt % (value,)`: the value fills the placeholder whatever
// its type, also a tuple taken from a goto request.
py::str format1(const char *fmt, py::handle value) { return percent(fmt, py::make_tuple(value)); }

// ---------------------------------------------------------------------------
// ExecuterStack

void build_stack(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ExecuterStack", py::make_tuple(builtin("list")));
    b.doc("The items whose run is under way\n"
          "\n"
          "Outermost first, the running item last.\n");
    b.property(
        "uids",
        [](Args &a) -> py::object {
            py::list out;
            for (py::handle item : a[0]) out.append(item.attr("uid"));
            return std::move(out);
        },
        Body(), "The uid of every running item, in stack order");
    b.property(
        "types",
        [g](Args &a) -> py::object {
            Kinds k;
            py::tuple classes = py::make_tuple(k.testcase, k.common_setup, k.common_cleanup, k.subsection, k.setup,
                                               k.test, k.cleanup);
            py::list out;
            for (py::handle pair : g["product"](a[0], classes)) {
                py::object item = pair[py::int_(0)], cls = pair[py::int_(1)];
                if (py::isinstance(item, cls)) out.append(cls);
            }
            return std::move(out);
        },
        Body(), "The section and container classes of the running items, in stack order");
    b.build();
}

// ---------------------------------------------------------------------------
// Executer: settings, run state and stack tracking

Body callable_setting(const char *attribute, const char *message) {
    std::string attr = attribute, msg = message;
    return [attr, msg](Args &a) -> py::object {
        py::handle value = a[1];
        if (truthy(value) && !PyCallable_Check(value.ptr())) raise(PyExc_TypeError, msg);
        a[0].attr(attr.c_str()) = value;
        return py::none();
    };
}

py::object make_track_execution_stack(const ClassBuilder &b, const Globals &g) {
    std::string module = b.module_name();
    return b.function(
        "track_execution_stack", {"function"},
        [g, module](Args &a) -> py::object {
            py::object function = py::reinterpret_borrow<py::object>(a[0]);
            py::object wrapper = make_function(
                "wrapper", {"self", "section", "*args", "**kwargs"},
                [g, function](Args &w) -> py::object {
                    py::handle self = w[0], section = w[1];
                    py::object logger = g["logger"];
                    auto result_line = [&] {
                        py::object value = py::str(section.attr("result")).attr("upper")();
                        logger.attr("info")(join("The result of ", section, " is => ", value));
                        self.attr("stack").attr("pop")();
                    };
                    self.attr("stack").attr("append")(section);
                    py::object returned;
                    try {
                        py::object start = format1("Starting %s", py::str(section));
                        if (truthy(g["cfg"].attr("get")(g["CFG_LOG_BANNERS"], g["DEFAULT_LOG_BANNERS"])))
                            start = g["banner"](start);
                        logger.attr("info")(start);
                        returned = function(self, section, *w.rest(), **w.kw());
                    } catch (py::error_already_set &) {
                        result_line();
                        throw;
                    }
                    result_line();
                    return returned;
                },
                module, "Executer.track_execution_stack.<locals>.wrapper");
            return g["functools"].attr("wraps")(function)(wrapper);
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
// Executer: selection

// An ordinary exception raised by a selection callable makes the item
// Errored with the filtered traceback; the run goes on with the next item.
bool selection_failed(const py::error_already_set &e, py::handle section, const char *reason, const Globals &g) {
    if (!e.matches(PyExc_Exception)) return false;
    Caught caught(e);
    Handling handling(caught);
    py::object filtered = g["format_filter_exception"](*g["sys"].attr("exc_info")());
    g["logger"].attr("error")(join(reason, ":\n", filtered));
    py::dict data;
    data["traceback"] = filtered;
    section.attr("result") =
        g["results"].attr("Errored").attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
    return true;
}

py::object bouncer(Args &a, const Globals &g) {
    py::handle self = a[0], section = a[1];
    py::object uids = self.attr("uids");
    if (truthy(uids)) {
        try {
            if (!truthy(uids(*self.attr("stack").attr("uids")))) {
                py::str reason =
                    join("Section '", py::object(section.attr("uid")), "' does not match up to: ", uids);
                g["logger"].attr("warning")("%s\nSkipping section...", reason);
                section.attr("result") = clone(g["results"].attr("Skipped"), reason);
                return py::bool_(true);
            }
        } catch (py::error_already_set &e) {
            if (selection_failed(e, section, "Caught error while checking section uids", g)) return py::bool_(true);
            throw;
        }
    }
    py::object groups = self.attr("groups");
    if (!truthy(groups) || !has_attr_lenient(section, "groups")) return py::bool_(false);
    try {
        if (truthy(groups(*section.attr("groups")))) return py::bool_(false);
        py::str reason = format1("Testcase '%s' is not executed due to group mismatch.", section.attr("uid"));
        g["logger"].attr("warning")(reason);
        section.attr("result") = clone(g["results"].attr("Skipped"), reason);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (selection_failed(e, section, "Caught error while checking testcase groups", g)) return py::bool_(true);
        throw;
    }
}

py::object log_result_reason(Args &a, const Globals &g) {
    py::handle result = a[1];
    py::object reason = result.attr("reason");
    if (!truthy(reason)) return py::none();
    py::object line = result.attr("value").attr("capitalize")() + py::str(" reason: ") + py::str(reason);
    py::object results = g["results"];
    bool bad = equal(result, results.attr("Errored")) || equal(result, results.attr("Failed")) ||
               equal(result, results.attr("Aborted"));
    g["logger"].attr(bad ? "error" : "info")(line);
    return py::none();
}

// ---------------------------------------------------------------------------
// Executer: goto requests

py::object refuse(const Globals &g, py::handle reason) {
    g["logger"].attr("error")(reason);
    return clone(g["results"].attr("Errored"), reason);
}

py::object signal_processor(Args &a, const Globals &g) {
    py::handle self = a[0], signal = a[1];
    Kinds k;
    py::object targets = import_from("collections", "OrderedDict")();
    targets["cleanup"] = k.cleanup;
    targets["next_tc"] = k.testcase;
    targets["common_cleanup"] = k.common_cleanup;
    targets["exit"] = py::reinterpret_borrow<py::object>(PyExc_SystemExit);
    py::list goto_order(targets);

    py::object results = g["results"];
    py::object result = signal.attr("result");
    self.attr("log_result_reason")(result);
    py::object requested = signal.attr("goto");
    if (!truthy(requested)) return result;

    self.attr("goto_result") = equal(result, results.attr("Passed")) ? results.attr("Skipped") : results.attr("Blocked");

    for (py::handle name : requested)
        if (!contains(targets, name)) return refuse(g, format1("'%s' is not a valid goto target.", name));

    py::object later = requested[py::slice(1, {}, {})];
    for (py::handle pair : builtin("zip")(requested, later)) {
        py::object earlier_name = pair[py::int_(0)], later_name = pair[py::int_(1)];
        py::object earlier_rank = goto_order.attr("index")(earlier_name);
        py::object later_rank = goto_order.attr("index")(later_name);
        if (compare(earlier_rank, later_rank, Py_GT))
            return refuse(g, join("Goto '", earlier_name, "' cannot be used before goto '", later_name, "'."));
    }

    py::object stack = self.attr("stack");
    py::object section = stack[py::int_(-1)];
    py::object first = requested[py::int_(0)];
    bool misplaced = false;
    if (equal(first, py::str("cleanup")) || equal(first, py::str("next_tc")))
        misplaced = contains(stack.attr("types"), k.common_setup) || contains(stack.attr("types"), k.common_cleanup);
    else if (equal(first, py::str("common_cleanup")))
        misplaced = contains(stack.attr("types"), k.common_cleanup);
    if (!misplaced && equal(first, py::str("cleanup"))) misplaced = contains(stack.attr("types"), k.cleanup);
    if (misplaced)
        return refuse(g, join("goto ", first, " cannot be called in ", py::object(section.attr("uid"))));

    if (equal(first, py::str("cleanup"))) self.attr("goto_tc_cleanup") = section.attr("parent");
    py::list pending;
    for (py::handle name : requested) pending.append(py::make_tuple(name, targets[name]));
    self.attr("goto") = pending;
    return result;
}

py::object goner(Args &a, const Globals &g) {
    py::handle self = a[0], section = a[1];
    py::object pending = self.attr("goto");
    if (!truthy(pending)) return py::bool_(false);
    py::object target = pending[py::int_(0)][py::int_(1)];
    if (target.ptr() == PyExc_SystemExit) {
        g["logger"].attr("warning")("Goto 'exit': aborting script run immediately.");
        section.attr("result") = g["results"].attr("Aborted");
        raise_bare(PyExc_SystemExit);
    }
    if (py::isinstance(section, target)) {
        pending.attr("pop")(0);
        self.attr("goto_tc_cleanup") = py::none();
        return py::bool_(false);
    }
    if (py::isinstance(section, Kinds().common_cleanup)) {
        self.attr("goto") = py::list();
        self.attr("goto_tc_cleanup") = py::none();
        return py::bool_(false);
    }
    py::str reason = format1("Skipping/blocking due to goto: %s", pending[py::int_(0)][py::int_(0)]);
    g["logger"].attr("info")(reason);
    section.attr("result") = self.attr("goto_result").attr("clone")(py::arg("reason") = reason);
    return py::bool_(true);
}

// ---------------------------------------------------------------------------
// Executer: running one item

// Turns what the item's run raised into its result, the way the engine's
// except clauses are ordered.  Returns false for what no clause takes,
// which the caller re-raises; a clause may raise an exception of its own.
bool handle_run_error(py::error_already_set &e, py::handle self, py::handle section, const Globals &g) {
    py::object results = g["results"];
    py::object logger = g["logger"];
    Caught caught(e);
    Handling handling(caught);

    if (caught.matches(PyExc_KeyboardInterrupt)) {
        py::str reason("Caught keyboard interrupt (ctrl+c): aborting script run immediately.");
        logger.attr("warning")(reason);
        section.attr("result") = clone(results.attr("Aborted"), reason);
        raise_bare(PyExc_SystemExit);
    }
    if (caught.matches(g["TerminateStepSignal"])) {
        section.attr("result") = section.attr("steps").attr("result");
        return true;
    }
    if (caught.matches(g["ResultSignal"])) {
        py::object signal = caught.value;
        logger.attr("debug")(format1("internal signal: %s", signal));
        // A goto request that cannot be read raises out of signal_processor;
        // the section must not then be reported as passed.
        section.attr("result") = signal.attr("result");
        section.attr("result") = self.attr("signal_processor")(signal);
        if (truthy(self.attr("pdb"))) signal.attr("post_mortem")();
        return true;
    }
    bool assertion = caught.matches(PyExc_AssertionError);
    if (!assertion && !caught.matches(PyExc_Exception)) return false;

    py::object filtered = g["format_filter_exception"](*g["sys"].attr("exc_info")());
    py::str reason = format1(assertion ? "Caught an assertion failure while executing %s"
                                       : "Caught an exception while executing %s",
                             section);
    py::str msg = join(reason, ":\n", filtered);
    py::dict data;
    data["traceback"] = filtered;
    section.attr("result") = results.attr(assertion ? "Failed" : "Errored")
                                 .attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
    if (truthy(self.attr("pdb"))) {
        py::print(msg);
        py::print("Entering PDB...");
        g["pdb"].attr("post_mortem")();
    }
    logger.attr(assertion ? "warning" : "error")(msg);
    return true;
}

// The processor phases and the item's own call.  `called` tells whether the
// item was called, which decides whether the stop phase runs.
void run_guarded(py::handle handler, py::handle self, py::handle section, bool &called, const Globals &g) {
    py::object result_type = g["results"].attr("TestResult");
    py::object result = handler.attr("start")();
    if (!py::isinstance(result, result_type)) {
        called = true;
        try {
            result = section();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            Caught caught(e);
            Handling handling(caught);
            result = handler.attr("exception")(caught.type, caught.value, caught.traceback);
            if (!py::isinstance(result, result_type) && !result.is(py::handle(Py_True))) throw;
        }
    }
    if (py::isinstance(result, result_type)) {
        self.attr("log_result_reason")(result);
        section.attr("result") = result;
    }
}

void after_run(py::handle handler, py::handle self, py::handle section, bool called, const Globals &g) {
    if (called) {
        py::object result = handler.attr("stop")();
        if (py::isinstance(result, g["results"].attr("TestResult"))) {
            self.attr("log_result_reason")(result);
            section.attr("result") = result;
        }
    }
    if (has_attr_lenient(section, "steps")) {
        py::object steps = section.attr("steps");
        if (truthy(steps.attr("details"))) steps.attr("report")();
    }
}

void apply_rules(py::handle self, py::handle section, const Kinds &k, const Globals &g) {
    py::object results = g["results"];
    py::object logger = g["logger"];
    py::object passed = results.attr("Passed"), passx = results.attr("Passx"), skipped = results.attr("Skipped");
    auto to_common_cleanup = [&] {
        py::list pending;
        pending.append(py::make_tuple("common_cleanup", k.common_cleanup));
        self.attr("goto") = pending;
        self.attr("goto_result") = results.attr("Blocked");
    };

    if (truthy(getattr_or(section, "must_pass", py::bool_(false))) &&
        did_not_pass(section.attr("result"), {passed, passx})) {
        logger.attr("error")("Testcase marked must-pass: aborting script execution");
        to_common_cleanup();
    }

    if (py::object(self.attr("goto_tc_cleanup")).is(section)) {
        py::str reason =
            format1("Testcase %s does not have a cleanup section, and goto cleanup was called.", section.attr("uid"));
        logger.attr("error")(reason);
        section.attr("result") = clone(results.attr("Errored"), reason);
        // Only the pending cleanup target goes: a jump to the common cleanup
        // that a must-pass failure put in its place must stay.
        py::object pending = self.attr("goto");
        if (truthy(pending) && equal(pending[py::int_(0)][py::int_(0)], py::str("cleanup"))) pending.attr("pop")(0);
    }

    if (py::isinstance(section, k.common_setup) && did_not_pass(section.attr("result"), {passed, passx, skipped}))
        self.attr("common_setup_failed") = py::bool_(true);

    if (py::isinstance(section, k.setup) && did_not_pass(section.attr("result"), {passed, passx, skipped}))
        self.attr("setup_failed") = g["weakref"].attr("ref")(section.attr("parent"));

    if (!self.attr("max_failures").is_none() && py::isinstance(section, k.testcase)) {
        py::object result = section.attr("result");
        if (equal(result, results.attr("Errored")) || equal(result, results.attr("Failed"))) {
            PyObject *lowered = PyNumber_Subtract(py::object(self.attr("max_failures")).ptr(), py::int_(1).ptr());
            if (!lowered) throw py::error_already_set();
            self.attr("max_failures") = py::reinterpret_steal<py::object>(lowered);
        }
        if (compare(self.attr("max_failures"), py::int_(0), Py_LE)) {
            logger.attr("error")("Max failure reached: aborting script execution");
            to_common_cleanup();
        }
    }
}

py::object execute(Args &a, const Globals &g) {
    py::handle self = a[0], section = a[1];
    Kinds k;
    if (truthy(self.attr("bouncer")(section))) return section.attr("result");
    if (truthy(self.attr("goner")(section))) return section.attr("result");

    const char *blocked = nullptr;  // the reason, when the item is blocked
    if (truthy(self.attr("common_setup_failed")) && !contains(self.attr("stack").attr("types"), k.common_cleanup)) {
        blocked = "common_setup did not pass";
    } else {
        py::object setup_failed = self.attr("setup_failed");
        if (truthy(setup_failed) && contains(self.attr("stack"), setup_failed()) &&
            !py::isinstance(section, k.cleanup))
            blocked = "testcase setup did not pass";
    }
    if (blocked) {
        py::str reason(blocked);
        g["logger"].attr("info")(
            join("Blocking ", py::object(section.attr("uid")), " because ", reason, "."));
        section.attr("result") = clone(g["results"].attr("Blocked"), reason);
        return section.attr("result");
    }

    py::object handler = g["ProcessorHandler"](section);
    bool called = false;
    try {
        try {
            run_guarded(handler, self, section, called, g);
        } catch (py::error_already_set &e) {
            if (!handle_run_error(e, self, section, g)) throw;
        }
    } catch (py::error_already_set &) {
        after_run(handler, self, section, called, g);
        throw;
    }
    after_run(handler, self, section, called, g);
    apply_rules(self, section, k, g);
    return section.attr("result");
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
                 py::handle self = a[0];
                 self.attr("uids") = a[1];
                 self.attr("groups") = a[2];
                 self.attr("pdb") = a[3];
                 self.attr("max_failures") = a[4];
                 self.attr("reset")();
                 return py::none();
             });
    b.property(
        "uids", [](Args &a) -> py::object { return a[0].attr("_uids"); },
        callable_setting("_uids", "uids must be a callable object"), "The uid selection callable, or a false value");
    b.property(
        "groups", [](Args &a) -> py::object { return a[0].attr("_groups"); },
        callable_setting("_groups", "groups must be a callable object"),
        "The group selection callable, or a false value");

    b.method(
        "reset", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[0];
            self.attr("stack") = g["ExecuterStack"]();
            self.attr("goto") = py::list();
            self.attr("goto_result") = g["results"].attr("Skipped");
            self.attr("common_setup_failed") = py::bool_(false);
            self.attr("setup_failed") = py::bool_(false);
            self.attr("goto_tc_cleanup") = py::none();
            return py::none();
        },
        "Start a new run state\n"
        "\n"
        "The settings stay, and `max_failures` keeps the count that earlier\n"
        "runs lowered.\n");

    py::object track = make_track_execution_stack(b, g);
    b.attr("track_execution_stack", track);

    b.method("bouncer", {"self", "section"}, [g](Args &a) { return bouncer(a, g); },
             "Tell whether the run's selection excludes the item\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    True when the item must not run; its result is then set\n");
    b.method("log_result_reason", {"self", "result"}, [g](Args &a) { return log_result_reason(a, g); },
             "Log the reason a result carries, at ERROR for failures");
    b.method("signal_processor", {"self", "signal"}, [g](Args &a) { return signal_processor(a, g); },
             "Take in a caught result signal and its goto request\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    the result the signalling item gets\n");
    b.method("goner", {"self", "section"}, [g](Args &a) { return goner(a, g); },
             "Apply the active goto request to the item\n"
             "\n"
             "Returns\n"
             "-------\n"
             "    True when the item is skipped; its result is then set\n");

    py::object run = b.function("execute", {"self", "section"}, [g](Args &a) { return execute(a, g); },
                                "Run one item, a container or a section\n"
                                "\n"
                                "Arguments\n"
                                "---------\n"
                                "    section: the item to run\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "    the item's result\n");
    b.attr("execute", track(run));
    b.build();
}

}  // namespace
}  // namespace korvel::executer

PYBIND11_MODULE(implementation, m) {
    using namespace korvel;
    using namespace korvel::executer;
    Globals g(m);

    m.attr("sys") = import("sys");
    m.attr("pdb") = import("pdb");
    m.attr("logging") = import("logging");
    m.attr("weakref") = import("weakref");
    m.attr("functools") = import("functools");
    m.attr("product") = import_from("itertools", "product");
    m.attr("results") = import("korvel.results");
    m.attr("ResultSignal") = import_from("korvel.trelvo.signals", "ResultSignal");
    m.attr("TerminateStepSignal") = import_from("korvel.trelvo.signals", "TerminateStepSignal");
    m.attr("format_filter_exception") = import_from("korvel.trelvo.utils", "format_filter_exception");
    m.attr("ProcessorHandler") = import_from("korvel.trelvo.processors.handler", "ProcessorHandler");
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
    m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));

    build_stack(m, g);
    build_executer(m, g);
}
