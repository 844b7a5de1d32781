// korvel.trelvo.signals: result signals.
//
// Signals end the running section or step at once with a result.  They
// derive from a root placed directly under BaseException so that a script's
// `except Exception` never swallows them.

#include "support.h"

namespace korvel::signals {
namespace {

// Each name is used twice: as part of a class name and as the module attribute that holds the
// result constant. A name added here must also be added to the import loop in the module init, or
// building its class fails.
const char *const RESULT_NAMES[] = {"Passed", "Errored", "Failed", "Blocked", "Aborted", "Passx", "Skipped"};

// ---------------------------------------------------------------------------
// ResultSignal

const char *const RESULT_SIGNAL_DOC =
    "Signal an immediate result to the executer\n"
    "\n"
    "Raised inside a section, a step or a processor, it ends it at once with\n"
    "the result of the signal class, optionally requesting a goto.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    reason (str): why the result was given\n"
    "    goto (list): goto target names, out of 'cleanup', 'next_tc',\n"
    "                 'common_cleanup' and 'exit', in this order\n"
    "    from_exception (Exception): the exception that caused the result;\n"
    "                 its filtered traceback is appended to the reason\n"
    "    data (object): data carried by the result\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    raise TrelvoFailedSignal('device not reachable', goto=['next_tc'])\n";

Name n_format_filter_exception{"format_filter_exception"}, n_goto{"goto"}, n_from_exception{"from_exception"},
    n_pdb{"pdb"}, n_Pdb{"Pdb"}, n_reset{"reset"}, n_setup{"setup"}, n_forget{"forget"}, n_stack{"stack"},
    n_curindex{"curindex"}, n_print_stack_entry{"print_stack_entry"}, n_onecmd{"onecmd"}, n_cmdloop{"_cmdloop"},
    n_sys{"sys"}, n_exc_info{"exc_info"}, n_Errored{"Errored"}, n_Failed{"Failed"};
// The order of the names must follow the order of the values at the calls that use them. The two
// in kw_layout are also the placeholders of the layout text in `__init__`.
KwNames kw_reason_data{"reason", "data"}, kw_exception{"exc_type", "exc_value", "tb"},
    kw_layout{"reason", "exc_stack"};

py::object build_result_signal(py::module_ m, const Globals &g, py::handle root) {
    ClassBuilder b(m, "ResultSignal", py::make_tuple(root));
    b.doc(RESULT_SIGNAL_DOC);

    // The per-result classes shadow this with their constant, so only the
    // abstract bases end up here: they cannot be built.
    b.property("result", [](Args &) -> py::object { raise_bare(PyExc_NotImplementedError); },
               Body(), "The result of the signal; defined by each concrete signal class");

    b.method(
        "__init__",
        {"self", {"reason", py::none()}, {"goto", py::none()}, {"from_exception", py::none()}, {"data", py::none()}},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self], reason = a[n::reason], goto_ = a[n_goto], from_exception = a[n_from_exception],
                       data = a[n::data];
            // On a concrete class this finds the constant, which stands before the base's property
            // in the lookup. That is also why the instance can be given its own `result` next. On
            // ResultSignal or StepSignal the property raises NotImplementedError here, before
            // anything is set.
            py::object result = call_method_kw(get(self, n::result), n::clone, kw_reason_data, reason, data);
            set(self, n::result, result);
            set(self, n_goto, goto_);
            // The signal keeps the text of the exception, not the exception object.
            py::object from_text = str(from_exception);
            set(self, n_from_exception, from_text);
            // Without a source exception the work is done: the clone already carries reason and
            // data.
            if (!truthy(from_exception)) return py::none();

            py::object exc_stack;
            try {
                py::object tb = get(from_exception, n::dunder_traceback);
                exc_stack = call_kw(g[n_format_filter_exception], kw_exception, type_of(from_exception),
                                    from_exception, tb);
            } catch (py::error_already_set &e) {
                // The try also covers the formatter, so an AttributeError raised inside it takes
                // this path too and the traceback is replaced by the plain text. Other errors
                // leave the constructor.
                if (!e.matches(PyExc_AttributeError)) throw;
                // Not an exception (a text, say): its own text is all there is.
                exc_stack = truthy(from_text) ? from_text : py::object(py::str(""));
            }
            // With the reason 'no link' and the stack text T the result reads "no link", a blank
            // line, "Exception:" and T; without a reason it starts with an empty line. Just the
            // layout is parsed for braces, so braces in the reason or the traceback come through
            // unchanged.
            py::str layout = truthy(reason) ? py::str("{reason}\n\nException:\n{exc_stack}")
                                            : py::str("\nException:\n{exc_stack}");
            set(result, n::reason, call_method_kw(layout, n::format, kw_layout, reason, exc_stack));
            return py::none();
        },
        "Build the signal; its result is a copy of the class's result carrying\n"
        "reason and data, never the shared constant itself.");

    b.method(
        "post_mortem", {"self"},
        [g](Args &a) -> py::object {
            py::object result = get(a[n::self], n::result);
            // Compared by value, because `result` on an instance is a clone and would never be
            // identical to the module's constant.
            if (not_equal(result, g[n_Errored]) && not_equal(result, g[n_Failed])) return py::none();
            // The first use of `pdb` here triggers its deferred import.
            py::object debugger = call(get(g[n_pdb], n_Pdb));
            call_method(debugger, n_reset);
            // Item 2 of sys.exc_info() is the traceback. It is None once the handler has been
            // left, which is why the call belongs inside it.
            py::object tb = steal(PySequence_GetItem(call_method(g[n_sys], n_exc_info).ptr(), 2));
            // A true answer means that no session is wanted, as when a .pdbrc holds a command like
            // `continue`; the debugger is then cleared without a prompt.
            if (truthy(call_method(debugger, n_setup, py::none(), tb))) {
                call_method(debugger, n_forget);
                return py::none();
            }
            // The entry is a pair of frame and line number, the form that print_stack_entry takes.
            // It is printed before the move up, so the user sees where the signal was raised
            // first.
            py::object entry = steal(PyObject_GetItem(get(debugger, n_stack).ptr(), get(debugger, n_curindex).ptr()));
            call_method(debugger, n_print_stack_entry, entry);
            // Start in the caller of the code that raised the signal: that is
            // where the test logic lives.
            call_method(debugger, n_onecmd, py::str("up"));
            // The underscored variant is pdb's own wrapper around cmdloop, which handles a ctrl+c
            // at the prompt and keeps the session open.
            call_method(debugger, n_cmdloop);
            // Drops the debugger's references to the stack and its frames.
            call_method(debugger, n_forget);
            return py::none();
        },
        "Debug the signal post mortem\n"
        "\n"
        "Opens the interactive debugger on the traceback being handled, one\n"
        "frame above the one that raised the signal; only for failed and\n"
        "errored signals. Call it inside the handler that caught the signal.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    None\n");
    return b.build();
}

// One concrete class per result constant.
void build_result_classes(py::module_ m, const Globals &g, py::handle base, const char *prefix) {
    for (const char *name : RESULT_NAMES) {
        // The prefix keeps the two families apart: "Trelvo" and "Failed" give TrelvoFailedSignal,
        // "TrelvoStep" and "Failed" give TrelvoStepFailedSignal.
        std::string cls_name = std::string(prefix) + std::string(name) + "Signal";
        std::string doc = std::string("Signal the result ") + name + "\n\nEnds the running item with " + name +
                          "; built like ResultSignal.\n";
        ClassBuilder b(m, cls_name, py::make_tuple(base));
        // py::str copies the text, which is needed because `doc` is a local that ends with this
        // turn of the loop.
        b.attr("__doc__", py::str(doc));
        // The section signal and the step signal of one result share this constant. Setting a
        // reason on it directly would show in both, hence the clone in `__init__`.
        b.attr("result", m.attr(name));
        b.build();
    }
}

// Makes a class with nothing but a docstring; behaviour comes from the base. The class is returned
// so that it can serve as a base in turn.
py::object build_plain(py::module_ m, const char *name, py::handle base, const char *doc) {
    ClassBuilder b(m, name, py::make_tuple(base));
    b.doc(doc);
    return b.build();
}

}  // namespace
}  // namespace korvel::signals

PYBIND11_MODULE(signals, m) {
    using namespace korvel;
    using namespace korvel::signals;
    Globals g(m);

    m.attr("sys") = import("sys");
    // The debugger is loaded on first use: a run that asks for none never
    // pays for its import.
    bind_lazy_imports(m, {"pdb"});
    m.attr("format_filter_exception") = import_from("korvel.trelvo.utils", "format_filter_exception");
    // Has to run before build_result_classes, which reads these constants from the module.
    for (const char *name : {"Failed", "Passed", "Aborted", "Blocked", "Skipped", "Errored", "Passx"})
        m.attr(name) = import_from("korvel.results", name);
    mark_infra(m);

    py::object root = build_plain(m, "TrelvoInternalSignals", PyExc_BaseException,
                                  "Root of the internal signals\n\n"
                                  "Derives from BaseException, so `except Exception` in a script does not\n"
                                  "catch a signal.\n");
    py::object result_signal = build_result_signal(m, g, root);
    build_result_classes(m, g, result_signal, "Trelvo");
    // Step signals descend from ResultSignal through StepSignal and not from the section signals.
    // `except ResultSignal` therefore catches both families, while `except TrelvoFailedSignal`
    // lets TrelvoStepFailedSignal pass.
    py::object step_signal = build_plain(m, "StepSignal", result_signal,
                                         "Base of the step result signals\n\n"
                                         "Ends the running step with a result; built like ResultSignal.\n");
    build_result_classes(m, g, step_signal, "TrelvoStep");
    // Derives from the root directly, so it has no `result` and no post_mortem, and a handler for
    // ResultSignal or StepSignal does not catch it.
    build_plain(m, "TerminateStepSignal", root,
                "Signal step termination\n\n"
                "The section that runs the steps takes the result of its steps.\n");
}
