// korvel.trelvo.sections: section classes and the section decorators.
//
// A decorator only writes the section class into the function's
// `__testcls__` marker; discovery wraps the method in that class later.

#include "support.h"

namespace korvel::sections {
namespace {

// ---------------------------------------------------------------------------
// Section classes

py::object build_section_class(py::module_ m, const char *name, py::handle base, const char *context_type,
                               const char *text_form, const char *doc) {
    // A null context_type or text_form leaves that member out of the new class, which then
    // inherits whatever its base has. SetupSection uses this to take `__str__` from
    // TestcaseSection while setting a context type of its own.
    ClassBuilder b(m, name, py::make_tuple(base));
    b.doc(doc);
    if (context_type) b.attr("__context_type__", py::str(context_type));
    if (text_form) {
        // The format becomes a Python string once, and the closure keeps a reference to it for as
        // long as the method exists. PyUnicode_Format takes a value that is not a tuple as the
        // single argument, so "section %s" with the uid 'ping' gives "section ping"; a tuple as
        // uid would be spread over the placeholders instead.
        py::object fmt = py::str(text_form);
        b.method(
            "__str__", {"self"},
            [fmt](Args &a) -> py::object { return steal(PyUnicode_Format(fmt.ptr(), get(a[n::self], n::uid).ptr())); },
            "Format the section for log output");
    }
    return b.build();
}

// Several of these texts are looked up in the module's globals, so they must equal the attribute
// names that the module init and the class builders bind. Renaming "TestSection" in one place but
// not the other makes the lookup fail.
Name n_TestFunction{"TestFunction"}, n_functools{"functools"}, n_partial{"partial"}, n_loop{"loop"},
    n_class_{"class_"}, n_Subsection{"Subsection"}, n_SetupSection{"SetupSection"}, n_TestSection{"TestSection"},
    n_CleanupSection{"CleanupSection"}, n_subsection{"subsection"}, n_subsection_loop{"subsection_loop"},
    n_setup{"setup"}, n_test{"test"}, n_test_loop{"test_loop"}, n_cleanup{"cleanup"};

// Needs TestFunction bound in the module already. Most of the returned classes are dropped here,
// yet make_decorator later finds them by name through `g`, so building a class must also leave it
// in the module.
void build_section_classes(py::module_ m, const Globals &g) {
    build_section_class(m, "Subsection", g[n_TestFunction], "Subsection", "subsection %s",
                        "A subsection of a common setup or common cleanup\n\n"
                        "Marked with the `subsection` decorator.\n");
    // Kept in a variable because the three testcase sections derive from it. It gets no context
    // type, since each of those three sets its own.
    py::object testcase_section =
        build_section_class(m, "TestcaseSection", g[n_TestFunction], nullptr, "section %s",
                            "Base of the sections of a testcase\n\n"
                            "Setup, test and cleanup sections share its text form.\n");
    // The null text form leaves the inherited one in place: a setup section with the uid 'setup'
    // prints as "section setup".
    build_section_class(m, "SetupSection", testcase_section, "SetupSection", nullptr,
                        "The setup section of a testcase\n\n"
                        "Marked with the `setup` decorator; at most one per testcase, run\n"
                        "first.\n");
    build_section_class(m, "TestSection", testcase_section, "TestSection", nullptr,
                        "A test section of a testcase\n\n"
                        "Marked with the `test` decorator; run in source order.\n");
    build_section_class(m, "CleanupSection", testcase_section, "CleanupSection", nullptr,
                        "The cleanup section of a testcase\n\n"
                        "Marked with the `cleanup` decorator; at most one per testcase, run\n"
                        "last, also after a failed setup.\n");
}

// ---------------------------------------------------------------------------
// Decorators

struct DecoratorText {
    // The references point at Name objects of static lifetime in this file. The decorators in turn
    // hold a reference to the whole struct, so an instance must live as long as the module's
    // functions do; a local one would dangle.
    const Name &name;        // the decorator's own module name
    // make_loop_decorator dereferences this without a test, so an entry with nullptr must never be
    // passed to it.
    const Name *loop_name;   // its looped form, or nullptr
    const Name &base;        // the section class that class_ must derive from
    // Must hold exactly one %s, as class_ is the one value supplied.
    const char *message;     // TypeError text, formatted with class_
    const char *doc;
    // Passed on by make_decorator alone; the looped form is built without a hint.
    const char *hint;        // for an attribute a script asks of it that it lacks
};

const DecoratorText SUBSECTION = {
    n_subsection, &n_subsection_loop, n_Subsection,
    "class_ argument must be a subclass of Subsection. Got'%s'",
    "Mark a method of a common setup or cleanup as a subsection\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    function: the method to mark\n"
    "    class_: the section class to wrap it in, a Subsection subclass\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    the method itself, or a decorator when no method is given\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @subsection\n"
    "    def connect(self, device):\n"
    "        device.connect()\n",
    "the looped form is subsection.loop, as in @subsection.loop(uids=['a', 'b'], host=['h1', 'h2'])"};

const DecoratorText SETUP = {
    n_setup, nullptr, n_SetupSection, "class_ argument must be a subclass of SetupSection. Got '%s'",
    "Mark a method of a testcase as its setup section\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    function: the method to mark\n"
    "    class_: the section class to wrap it in, a SetupSection subclass\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    the method itself, or a decorator when no method is given\n",
    "a setup section has no looped form; test.loop and subsection.loop loop a section"};

const DecoratorText TEST = {
    n_test, &n_test_loop, n_TestSection, "class_ argument must be a subclass of TestSection. Got '%s'",
    "Mark a method of a testcase as a test section\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    function: the method to mark\n"
    "    class_: the section class to wrap it in, a TestSection subclass\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    the method itself, or a decorator when no method is given\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @test\n"
    "    def ping(self, device):\n"
    "        assert device.ping()\n",
    "the looped form is test.loop, as in @test.loop(uids=['a', 'b'], host=['h1', 'h2'])"};

const DecoratorText CLEANUP = {
    n_cleanup, nullptr, n_CleanupSection, "class_ argument must be a subclass of CleanupSection. Got '%s'",
    "Mark a method of a testcase as its cleanup section\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    function: the method to mark\n"
    "    class_: the section class to wrap it in, a CleanupSection subclass\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    the method itself, or a decorator when no method is given\n",
    "a cleanup section has no looped form; test.loop and subsection.loop loop a section"};

KwNames kw_class{"class_"};

// Builds a decorator that works in two forms. `@test` calls it with the method, which is marked
// and returned. `@test(class_=X)` calls it without one and gets a callable back, which Python then
// applies to the method.
py::object make_decorator(py::module_ m, const Globals &g, const DecoratorText &t) {
    // The default for class_ is read here, once, so the section class must exist before its
    // decorator is made. The lookups inside the body happen at each call instead.
    return make_function(
        t.name.text(), {{"function", py::none()}, {"class_", g[t.base]}},
        [g, &t](Args &a) -> py::object {
            py::handle function = a[n::function], class_ = a[n_class_];
            // Checked before the form is known, so a wrong class in `@test(class_=X)` fails at
            // once and not when the method arrives.
            if (!is_subclass(class_, g[t.base])) raise(PyExc_TypeError, percent(t.message, class_));
            if (truthy(function)) {
                set(function, n::dunder_testcls, class_);
                // The same function object goes back, not a wrapper. The marker is a single
                // attribute, so with stacked decorators the one applied last, the topmost, decides
                // the section class.
                return borrow(function.ptr());
            }
            // Gives partial(test, class_=X). Applied to the method, it calls this function again
            // with both arguments and ends in the marking branch above.
            return call_kw(get(g[n_functools], n_partial), kw_class, g[t.name], class_);
        },
        m.attr("__name__").cast<std::string>(), "", t.doc, t.hint);
}

// Has the same two forms as make_decorator, but hands the marked method on to `loop`. The section
// class is not checked here: the plain decorator does that once there is a method to mark.
py::object make_loop_decorator(py::module_ m, const Globals &g, const DecoratorText &t) {
    std::string name = t.name.text();
    std::string doc = "Mark a method as a looped " + name +
                      "\n"
                      "\n"
                      "The method runs once per iteration that the loop keywords describe.\n"
                      "\n"
                      "Arguments\n"
                      "---------\n"
                      "    function: the method to mark\n"
                      "    class_: the section class to wrap it in\n"
                      "    **kwargs: the loop arguments (uids and parameter value lists)\n"
                      "\n"
                      "Examples\n"
                      "--------\n"
                      "    @" + name + ".loop(host=['a', 'b'])\n"
                      "    def ping(self, host):\n"
                      "        ...\n";
    return make_function(
        t.loop_name->text(), {{"function", py::none()}, {"class_", g[t.base]}, "**kwargs"},
        [g, &t](Args &a) -> py::object {
            py::handle function = a[n::function], class_ = a[n_class_];
            if (truthy(function)) {
                // Marks through the plain decorator, looked up by name, so the class_ check and
                // the marker are written in one place.
                py::object marked = call(g[t.name], function, class_);
                // Two calls in a row: loop(host=['a', 'b']) gives a decorator, which is then
                // applied to the marked method. class_ is a named parameter and so is not among
                // the keywords sent to `loop`.
                return call(call_args(g[n_loop], py::tuple(), a.kw()), marked);
            }
            // The method has not arrived yet, so class_ and the loop arguments are stored
            // together. They cannot clash, because a class_ keyword binds to the parameter and
            // does not reach **kwargs.
            py::dict keywords;
            keywords["class_"] = class_;
            py::object partial = get(g[n_functools], n_partial);
            merge_keywords(keywords, a.kw(), partial);
            // `@test.loop(host=['a', 'b'])` gives partial(test_loop, class_=TestSection,
            // host=['a', 'b']). Python applies that to the method, and this function runs again
            // through its first branch.
            return call_args(partial, py::make_tuple(g[*t.loop_name]), keywords);
        },
        m.attr("__name__").cast<std::string>(), "", doc.c_str());
}

}  // namespace
}  // namespace korvel::sections

PYBIND11_MODULE(sections, m) {
    using namespace korvel;
    using namespace korvel::sections;
    Globals g(m);

    m.attr("logging") = import("logging");
    m.attr("functools") = import("functools");
    // Must be bound before build_section_classes, which takes it as a base. `loop` and `functools`
    // are looked up when a decorator runs.
    m.attr("TestFunction") = import_from("korvel.trelvo.function", "TestFunction");
    m.attr("MultiSectionError") = import_from("korvel.trelvo.exceptions", "MultiSectionError");
    m.attr("loop") = import_from("korvel.trelvo.loop", "loop");
    bind_logger(m);
    mark_infra(m);

    // Has to come before the decorators, which read their section classes for the default of
    // class_ as they are made.
    build_section_classes(m, g);

    m.attr("subsection") = make_decorator(m, g, SUBSECTION);
    m.attr("subsection_loop") = make_loop_decorator(m, g, SUBSECTION);
    // `subsection.loop` and `subsection_loop` are the same function object. Both names must be
    // bound before this line, which reads one and sets an attribute on the other.
    m.attr("subsection").attr("loop") = g[n_subsection_loop];
    m.attr("setup") = make_decorator(m, g, SETUP);
    m.attr("test") = make_decorator(m, g, TEST);
    m.attr("test_loop") = make_loop_decorator(m, g, TEST);
    m.attr("test").attr("loop") = g[n_test_loop];
    m.attr("cleanup") = make_decorator(m, g, CLEANUP);
}
