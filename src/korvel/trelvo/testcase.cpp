// korvel.trelvo.testcase: the testcase container.

#include "support.h"

namespace korvel::testcase {
namespace {

const char *const TESTCASE_DOC =
    "A testcase of a test script\n"
    "\n"
    "The main container of tests: one setup section, several test sections\n"
    "and one cleanup section. Subclass it once per testcase; a script holds\n"
    "one or more. The class attribute `groups` names the groups the\n"
    "testcase belongs to, for selection by groups.\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    class PingTest(Testcase):\n"
    "        groups = ['sanity']\n"
    "\n"
    "        @test\n"
    "        def ping(self, device):\n"
    "            assert device.ping()\n";

Name n_TestContainer{"TestContainer"};

void build_testcase(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "Testcase", py::make_tuple(g[n_TestContainer]));
    // Taken before the class is built, for use by `__init__` when an instance is made.
    const ClassRef &cls = b.ref();
    b.doc(TESTCASE_DOC);
    b.attr("__context_type__", py::str("Testcase"));

    // The super lookup starts from Testcase itself, not from the type of self: for a subclass such
    // as PingTest the latter would find this same method again and recurse without end. `groups`
    // is looked up after the container's `__init__`, so a value that it sets on the instance is
    // kept. Where there is none, the instance gets a new empty list of its own.
    b.method("__init__", {"self", "*args", "**kwargs"}, [cls](Args &a) -> py::object {
        py::handle self = a[n::self];
        py::object init = get(super_of(cls, self), n::dunder_init);
        if (a.has_kw())
            call_args(init, a.rest(), a.kw());
        else
            call_args(init, a.rest());
        // A class attribute is taken as it is: every instance shares the
        // class's own list.
        py::object groups = lookup(self, n::groups);
        set(self, n::groups, groups ? groups : py::object(py::list()));
        return py::none();
    });

    // A testcase with the uid 'PingTest' prints as "testcase PingTest".
    b.method(
        "__str__", {"self"}, [](Args &a) -> py::object { return percent("testcase %s", get(a[n::self], n::uid)); },
        "Format the testcase for log output");
    b.build();
}

}  // namespace
}  // namespace korvel::testcase

PYBIND11_MODULE(testcase, m) {
    using namespace korvel;
    Globals g(m);

    m.attr("logging") = import("logging");
    // Must be bound before build_testcase, which reads it as the base class.
    m.attr("TestContainer") = import_from("korvel.trelvo.container", "TestContainer");
    bind_logger(m);
    mark_infra(m);
    testcase::build_testcase(m, g);
}
