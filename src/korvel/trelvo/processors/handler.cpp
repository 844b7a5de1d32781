// korvel.trelvo.processors.handler: runs a section's processor phases.
//
// The engine builds one handler per section it is about to run and calls
// its phases around the section: `start` before, `exception` when the
// section raised an ordinary exception, `stop` after.

#include "support.h"

namespace korvel::handler {
namespace {

void build_processor_handler(py::module_ m) {
    ClassBuilder b(m, "ProcessorHandler", py::make_tuple(builtin("object")));
    b.doc("Runs the processors of one section\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    section: the section or container about to run\n");

    b.method("__init__", {"self", "section"}, [](Args &a) -> py::object {
        py::handle self = a[n::self];
        set(self, n::section, a[n::section]);
        return py::none();
    });

    b.method(
        "start", {"self"},
        [](Args &a) -> py::object {
            return py::none();
        },
        "Run the phase before the section\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, or None to let the section run\n");

    b.method(
        "exception", {"self", "type_", "value", "traceback"},
        [](Args &a) -> py::object {
            return py::bool_(false);
        },
        "Run the phase after the section raised an exception\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, else whether the exception was suppressed\n");

    b.method(
        "stop", {"self"},
        [](Args &a) -> py::object {
            return py::none();
        },
        "Run the phase after the section\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the phase's result, or None to keep the section's\n");
    b.build();
}

}  // namespace
}  // namespace korvel::handler

PYBIND11_MODULE(handler, m) {
    using namespace korvel;
    m.attr("logging") = import("logging");
    mark_infra(m);
    bind_logger(m);
    handler::build_processor_handler(m);
}
