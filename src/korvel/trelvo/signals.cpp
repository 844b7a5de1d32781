// korvel.trelvo.signals: result signals.
//
// Signals end the running section or step at once with a result.  They
// derive from a root placed directly under BaseException so that a script's
// `except Exception` never swallows them.

#include "support.h"

namespace korvel::signals {
namespace {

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
            py::handle self = a[0], reason = a[1], goto_ = a[2], from_exception = a[3], data = a[4];
            py::object result = self.attr("result").attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
            self.attr("result") = result;
            self.attr("goto") = goto_;
            py::str from_text = py::str(from_exception);
            self.attr("from_exception") = from_text;
            if (!truthy(from_exception)) return py::none();

            py::object exc_stack;
            try {
                py::object tb = from_exception.attr("__traceback__");
                exc_stack = g["format_filter_exception"](py::arg("exc_type") = py::type::of(from_exception),
                                                         py::arg("exc_value") = from_exception, py::arg("tb") = tb);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                // Not an exception (a text, say): its own text is all there is.
                exc_stack = truthy(from_text) ? py::object(from_text) : py::object(py::str(""));
            }
            // Formatted by the interpreter, never through std::string: a text
            // with a lone surrogate (an undecodable file name in a traceback,
            // say) cannot be encoded to UTF-8, and the round trip made
            // building the signal fail with a RuntimeError.
            py::str layout = truthy(reason) ? py::str("{reason}\n\nException:\n{exc_stack}")
                                            : py::str("\nException:\n{exc_stack}");
            result.attr("reason") = layout.format(py::arg("reason") = reason, py::arg("exc_stack") = exc_stack);
            return py::none();
        },
        "Build the signal; its result is a copy of the class's result carrying\n"
        "reason and data, never the shared constant itself.");

    b.method(
        "post_mortem", {"self"},
        [g](Args &a) -> py::object {
            py::object result = a[0].attr("result");
            if (not_equal(result, g["Errored"]) && not_equal(result, g["Failed"])) return py::none();
            py::object debugger = g["pdb"].attr("Pdb")();
            debugger.attr("reset")();
            py::object tb = g["sys"].attr("exc_info")()[py::int_(2)];
            if (truthy(debugger.attr("setup")(py::none(), tb))) {
                debugger.attr("forget")();
                return py::none();
            }
            py::object stack = debugger.attr("stack");
            debugger.attr("print_stack_entry")(stack[debugger.attr("curindex")]);
            // Start in the caller of the code that raised the signal: that is
            // where the test logic lives.
            debugger.attr("onecmd")("up");
            debugger.attr("_cmdloop")();
            debugger.attr("forget")();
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
        std::string cls_name = std::string(prefix) + std::string(name) + "Signal";
        std::string doc = std::string("Signal the result ") + name + "\n\nEnds the running item with " + name +
                          "; built like ResultSignal.\n";
        ClassBuilder b(m, cls_name, py::make_tuple(base));
        b.attr("__doc__", py::str(doc));
        b.attr("result", g[name]);
        b.build();
    }
}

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
    m.attr("pdb") = import("pdb");
    m.attr("format_filter_exception") = import_from("korvel.trelvo.utils", "format_filter_exception");
    for (const char *name : {"Failed", "Passed", "Aborted", "Blocked", "Skipped", "Errored", "Passx"})
        m.attr(name) = import_from("korvel.results", name);
    mark_infra(m);

    py::object root = build_plain(m, "TrelvoInternalSignals", PyExc_BaseException,
                                  "Root of the internal signals\n\n"
                                  "Derives from BaseException, so `except Exception` in a script does not\n"
                                  "catch a signal.\n");
    py::object result_signal = build_result_signal(m, g, root);
    build_result_classes(m, g, result_signal, "Trelvo");
    py::object step_signal = build_plain(m, "StepSignal", result_signal,
                                         "Base of the step result signals\n\n"
                                         "Ends the running step with a result; built like ResultSignal.\n");
    build_result_classes(m, g, step_signal, "TrelvoStep");
    build_plain(m, "TerminateStepSignal", root,
                "Signal step termination\n\n"
                "The section that runs the steps takes the result of its steps.\n");
}
