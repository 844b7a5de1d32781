// korvel.trelvo.processors.filters: context processors that pick sections.
//
// A global context processor is built for every section of a script; one
// derived from these bases declines, by raising InapplicableSection from its
// constructor, the sections it is not meant for.  The base constructor runs
// first, so a declined processor has been built all the same.

#include "support.h"

namespace korvel::filters {
namespace {

// Builds two Python base classes for context processors, both from one helper, differing only in
// name, docstring and the section class they let through. The module init first puts the base
// class, the exception and the section classes into the module, then calls the helper once per
// filter. The helper reads those entries back by name, the base while building the class and the
// others whenever a processor is constructed. A section that fails the class check makes the
// constructor raise, which the handler takes as "leave this processor out".
Name n_BaseContextProcessor{"BaseContextProcessor"}, n_InapplicableSection{"InapplicableSection"},
    n_TestContainer{"TestContainer"}, n_Testcase{"Testcase"};
KwNames kw_index_section{"index", "section"};

// `accepted` is captured by reference and used long after this function returns, so it must be one
// of the namespace-level names, never a temporary.
void build_filter(py::module_ m, const Globals &g, const char *name, const Name &accepted, const char *doc) {
    ClassBuilder b(m, name, py::make_tuple(g[n_BaseContextProcessor]));
    const ClassRef &cls = b.ref();
    b.doc(doc);
    b.method("__init__", {"self", "index", "section", "**kwargs"}, [cls, g, &accepted](Args &a) -> py::object {
        py::handle self = a[n::self], section = a[n::section];
        // Bound to the class built here, not to the type of `self`: from a script's subclass, the
        // latter would find this same `__init__` again and recurse.
        py::object init = get(super_of(cls, self), n::dunder_init);
        // Extra keywords, such as the `report` the handler passes for an entry with `__report__`,
        // are forwarded to the next `__init__` through a dict. Without them the dict is skipped.
        if (a.has_kw()) {
            py::dict keywords;
            keywords["index"] = a[n::index];
            keywords["section"] = section;
            merge_keywords(keywords, a.kw(), init);
            call_args(init, py::tuple(), keywords);
        } else {
            call_kw(init, kw_index_section, a[n::index], section);
        }
        // Subclasses of the accepted class pass too. A declined processor uses up no index in the
        // handler: if the second of three entries raises here, the third is built with index 2.
        if (!is_instance(section, g[accepted])) raise_bare(g[n_InapplicableSection]);
        return py::none();
    });
    b.build();
}

}  // namespace
}  // namespace korvel::filters

PYBIND11_MODULE(filters, m) {
    using namespace korvel;
    using namespace korvel::filters;
    Globals g(m);

    // Not an infrastructure module: its classes are bases for script code.
    m.attr("BaseContextProcessor") = import_from("korvel.trelvo.processors.bases", "BaseContextProcessor");
    // Must be the same class object that the handler imports, since it catches the refusal by
    // matching this type.
    m.attr("InapplicableSection") = import_from("korvel.trelvo.processors.exceptions", "InapplicableSection");
    m.attr("TestContainer") = import_from("korvel.trelvo.container", "TestContainer");
    m.attr("Testcase") = import_from("korvel.trelvo.testcase", "Testcase");

    build_filter(m, g, "TestcaseProcessor", n_Testcase,
                 "A context processor that wraps testcases only\n"
                 "\n"
                 "Declines the common setup, the common cleanup and every function\n"
                 "section. Subclass it and override `__enter__` and `__exit__`.\n"
                 "\n"
                 "Examples\n"
                 "--------\n"
                 "    class PerTestcaseCapture(TestcaseProcessor):\n"
                 "        def __enter__(self):\n"
                 "            start_capture(self.section.uid)\n"
                 "\n"
                 "        def __exit__(self, exc_type, exc_value, exc_traceback):\n"
                 "            stop_capture()\n"
                 "\n"
                 "    global_processors = {'context': [PerTestcaseCapture]}\n");
    build_filter(m, g, "MajorSectionsProcessor", n_TestContainer,
                 "A context processor that wraps the major sections only\n"
                 "\n"
                 "Wraps the common setup, each testcase and the common cleanup, never\n"
                 "the subsections and the setup, test and cleanup sections inside\n"
                 "them. Subclass it and override `__enter__` and `__exit__`.\n"
                 "\n"
                 "Examples\n"
                 "--------\n"
                 "    class Timer(MajorSectionsProcessor):\n"
                 "        def __enter__(self):\n"
                 "            self.started = time.monotonic()\n"
                 "\n"
                 "        def __exit__(self, exc_type, exc_value, exc_traceback):\n"
                 "            log.info('%s took %.1fs', self.section, time.monotonic() - self.started)\n"
                 "\n"
                 "    global_processors = {'context': [Timer]}\n");
}
