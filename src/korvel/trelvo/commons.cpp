// korvel.trelvo.commons: the common setup and common cleanup containers.

#include "support.h"

namespace korvel::commons {
namespace {

Name n_TestContainer{"TestContainer"}, n_Common{"Common"}, n_runtime{"runtime"}, n_discoverer{"discoverer"},
    n_common{"common"};

// Reads its base class through `g`, so the module's `TestContainer` attribute must be set before
// this runs.
void build_common(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "Common", py::make_tuple(g[n_TestContainer]));
    b.doc("Shared base of the common setup and the common cleanup\n"
          "\n"
          "Both are containers and do nothing until they hold subsections,\n"
          "methods marked with the `subsection` decorator.\n");
    b.method(
        "__iter__", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            // The registry slot is read at each iteration, not at import: the discovery module
            // itself imports this one and fills `runtime.discoverer.common` only afterwards.
            // `TestContainer.__iter__` falls back to the `testcase` slot instead, whose discoverer
            // keeps only setup, test and cleanup sections.
            py::object fallback = get(get(g[n_runtime], n_discoverer), n_common);
            py::object discoverer = lookup_or(self, n_discoverer, fallback);
            // The discoverer is called with the container as its target, and what it returns is
            // then iterated. With `CommonDiscovery` the scan for subsections waits until the first
            // child is pulled.
            return steal(PyObject_GetIter(call(discoverer, self).ptr()));
        },
        "An iterator over the subsections, from the common discoverer unless\n"
        "the object has a discoverer of its own");
    b.build();
}

// Both kinds differ only in the texts passed here; `name` serves as class name and as
// `__context_type__`.
void build_common_kind(py::module_ m, const Globals &g, const char *name, const char *uid, const char *text_form,
                       const char *doc) {
    ClassBuilder b(m, name, py::make_tuple(g[n_Common]));
    b.doc(doc);
    b.attr("__uid__", py::str(uid));
    b.attr("__context_type__", py::str(name));
    // Made once and captured by the lambda, so `__str__` gives the same text for each instance,
    // whatever its uid.
    py::object form = py::str(text_form);
    b.method(
        "__str__", {"self"}, [form](Args &) -> py::object { return form; },
        "Format the item for log output");
    b.build();
}

}  // namespace
}  // namespace korvel::commons

PYBIND11_MODULE(commons, m) {
    using namespace korvel;
    using namespace korvel::commons;
    Globals g(m);

    m.attr("logging") = import("logging");
    m.attr("runtime") = import("korvel.trelvo.runtime");
    m.attr("TestContainer") = import_from("korvel.trelvo.container", "TestContainer");
    mark_infra(m);
    bind_logger(m);

    // Must come before the two calls below, which look up `Common` as their base.
    build_common(m, g);
    build_common_kind(m, g, "CommonSetup", "common_setup", "common setup",
                      "The common setup of a test script\n"
                      "\n"
                      "Holds the configuration that the testcases after it need, broken down\n"
                      "into subsections. Unique within a script, optional, run first.\n"
                      "\n"
                      "Examples\n"
                      "--------\n"
                      "    class CommonSetup(trelvo.CommonSetup):\n"
                      "        @subsection\n"
                      "        def connect(self, device):\n"
                      "            device.connect()\n");
    // Nothing here makes the cleanup run last: `ScriptDiscovery` appends it after the testcases.
    build_common_kind(m, g, "CommonCleanup", "common_cleanup", "common cleanup",
                      "The common cleanup of a test script\n"
                      "\n"
                      "Removes the configuration the script applied, by the common setup and\n"
                      "left over by testcases. Unique within a script, optional, run last.\n");
}
