// korvel.trelvo.processors.decorator: declaring processors and finding them.
//
// A declaration leaves a ProcessorStore on the section function, class or
// instance as `__processors__`; the look-up reads it back for the handler,
// the script's global processors first.  The handler asks for four kinds
// for every section it runs, and most sections declare nothing, so that
// answer costs one attribute probe and the list it returns.

#include "support.h"

namespace korvel::decorator {
namespace {

Name n_pre{"pre"}, n_post{"post"}, n_exception{"exception"}, n_context{"context"}, n_store{"store"},
    n_ProcessorStore{"ProcessorStore"}, n_GeneratorContextProcessor{"GeneratorContextProcessor"},
    n_utils{"utils"}, n_unwrap{"unwrap"}, n_inspect{"inspect"}, n_ismethod{"ismethod"},
    n_functools{"functools"}, n_wraps{"wraps"}, n_processor_name{"__processor_name__"}, n_type{"type_"},
    n_incl_globals{"incl_globals"}, n_affix{"affix"}, n_extend{"extend"},
    n_copy{"copy"}, n_global_store{"_global_processors"}, n_global_processors{"global_processors"},
    n_module{"module"}, n_func{"func"}, n_TestFunction{"TestFunction"},
    n_function_module{"korvel.trelvo.function"};
KwNames kw_store{"context", "pre", "post", "exception"}, kw_pre{"pre"}, kw_post{"post"},
    kw_exception{"exception"};

// ---------------------------------------------------------------------------
// Kinds

// Whether `type_` is one of the four kinds; the constants are these very
// interned texts, so the handler's own calls pass on identity alone.
bool is_kind(py::handle type_) {
    for (const Name *kind : {&n_pre, &n_post, &n_exception, &n_context})
        if (type_.ptr() == kind->get()) return true;
    for (const Name *kind : {&n_pre, &n_post, &n_exception, &n_context})
        if (!not_equal(type_, kind->get())) return true;
    return false;
}

bool is_exception_kind(py::handle type_) {
    return type_.ptr() == n_exception.get() || equal(type_, n_exception.get());
}

// ---------------------------------------------------------------------------
// Look-up

py::object new_list() { return steal(PyList_New(0)); }

// What the look-up compares against: the module's globals, the class it
// defines, the `unwrap` the module was loaded with and the store's own
// `get`.  Made once and kept for the process.
struct ProbeState {
    const Globals *g = nullptr;
    const ClassRef *decorator = nullptr;
    PyObject *unwrap = nullptr, *store_get = nullptr;
};
ProbeState probe_state;

// `unwrap(section)` as the harness's own `unwrap` answers it: a section that
// wraps a function stands for that function, once the function module is
// in `sys.modules`.
py::object unwrapped(py::handle section) {
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), n_function_module.get());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(section.ptr());
    }
    py::object cls = lookup(module, n_TestFunction);
    if (cls && is_instance(section, cls)) return get(section, n::function);
    return borrow(section.ptr());
}

// `utils.unwrap(section)`, looked up at each call; answered here while it is
// the one the module was loaded with.
py::object unwrap(const Globals &g, py::handle section) {
    py::object function = get(g[n_utils], n_unwrap);
    if (function.ptr() == probe_state.unwrap) return unwrapped(section);
    return call(function, section);
}

// `store.get(type_, [])`: the attribute itself while the store's `get` is
// the store class's own, which reads just that.
py::object store_list(py::handle store, py::handle type_) {
    if (type_lookup(Py_TYPE(store.ptr()), n::get.get()) != probe_state.store_get)
        return call_method(store, n::get, type_, new_list());
    PyObject *out = nullptr;
    if (optional_attr(store.ptr(), type_.ptr(), &out) < 0) throw py::error_already_set();
    return out ? steal(out) : new_list();
}

py::object declared(const Globals &g, const ClassRef &base, py::handle cls, py::handle section, py::handle type_,
                    bool joined_later = false);

// What `cls.get(owner, type_)` answers, a null object meaning a new empty
// list.  Unless a subclass replaced `get`, the answer is computed here, so a
// testcase without exception processors costs no list.
py::object owner_declared(const Globals &g, const ClassRef &base, py::handle cls, py::handle owner,
                          py::handle type_) {
    PyObject *own_get = PyType_Check(cls.ptr()) ? type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), n::get.get())
                                                : nullptr;
    py::object base_cls = base.get();
    PyObject *base_get = type_lookup(reinterpret_cast<PyTypeObject *>(base_cls.ptr()), n::get.get());
    if (own_get && own_get == base_get) return declared(g, base, cls, owner, type_, true);
    return call_method(cls, n::get, owner, type_);
}

// `obj.__processors__`, or a null object.  A bound method answers
// attribute look-ups from its function, but through a path that raises and
// clears an AttributeError for every absent name; asking the function
// directly gives the same answer without one.
py::object lookup_store(py::handle obj) {
    if (PyMethod_Check(obj.ptr()) &&
        !type_lookup(Py_TYPE(obj.ptr()), n::dunder_processors.get()))
        return lookup(PyMethod_GET_FUNCTION(obj.ptr()), n::dunder_processors);
    return lookup(obj, n::dunder_processors);
}

// The processors of one kind that `section` declares, without the global
// ones: the store's own list when that is the whole answer, a new list when
// an owner's are added, or a null object when nothing is declared at all.
// A caller that joins the answer to another list (`joined_later`) gets the
// one list as it is when the other side has none.
py::object declared(const Globals &g, const ClassRef &base, py::handle cls, py::handle section, py::handle type_,
                    bool joined_later) {
    py::object obj = unwrap(g, section);
    if (!is_kind(type_))
        raise(PyExc_ValueError, "processors type must be either 'pre', 'post', 'exception' or just 'processors'");

    py::object own;
    if (py::object store = lookup_store(obj)) own = store_list(store, type_);

    // A bound method (inspect.ismethod: the method type cannot be
    // subclassed) adds the exception processors of the object it is bound
    // to, the testcase of a testcase section.
    if (is_exception_kind(type_) && PyMethod_Check(obj.ptr())) {
        py::object theirs = owner_declared(g, base, cls, get(obj, n::dunder_self), type_);
        if (joined_later && !theirs) return own;
        if (joined_later && !own) return theirs;
        if (own || theirs)
            own = steal(PyNumber_Add(own ? own.ptr() : new_list().ptr(), theirs ? theirs.ptr() : new_list().ptr()));
    }
    return own;
}

// ---------------------------------------------------------------------------
// The probe: whether a section has processors at all, and which

// True unless the look-up would find nothing for any kind: no global
// processor, no store on the object the section stands for, nor on the
// objects it is bound to.  Whatever the probe does not recognise as the
// look-up's own usual case counts as declared, and the full look-up runs.
bool declares_any(py::handle section) {
    const Globals &g = *probe_state.g;
    py::object store = g[n_global_store];
    for (const Name *kind : {&n_pre, &n_post, &n_exception, &n_context}) {
        py::object list = lookup(store, *kind);
        if (!list || !PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) != 0) return true;
    }
    if (get(g[n_utils], n_unwrap).ptr() != probe_state.unwrap) return true;
    py::object obj = borrow(section.ptr());
    // A method's owner adds its exception processors, and the owner is
    // itself looked up the same way.
    for (int depth = 0; depth < 16; ++depth) {
        obj = unwrapped(obj);
        if (lookup_store(obj)) return true;
        if (!PyMethod_Check(obj.ptr())) return false;
        obj = borrow(PyMethod_GET_SELF(obj.ptr()));
    }
    return true;
}

int probe_declared(PyObject *section) {
    try {
        return declares_any(section) ? 1 : 0;
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
}

// `cls.get(section, type_, incl_globals)`.  With the global processors the
// answer is a new list; an empty one is not made when `none_if_empty` says
// so, and a null object stands for it.
py::object lookup_processors(const Globals &g, const ClassRef &base, py::handle cls, py::handle section,
                             py::handle type_, py::handle incl_globals, bool none_if_empty = false) {
    // The flag is asked after the look-up; a plain bool can be read first,
    // and an answer joined to the global processors need not be a copy.
    bool plain = PyBool_Check(incl_globals.ptr());
    py::object own = declared(g, base, cls, section, type_, plain && incl_globals.ptr() == Py_True);
    if (!truthy(incl_globals)) return own ? own : new_list();

    py::object global = steal(PyObject_GetAttr(g[n_global_store].ptr(), type_.ptr()));
    auto empty = [](py::handle list) { return PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 0; };
    if (none_if_empty && empty(global) && (!own || empty(own))) return py::object();
    if (!own) {
        if (PyList_CheckExact(global.ptr())) return steal(PyList_GetSlice(global.ptr(), 0, PY_SSIZE_T_MAX));
        own = new_list();
    }
    return steal(PyNumber_Add(global.ptr(), own.ptr()));
}

PyObject *probe_gather(PyObject *section, PyObject *kind) {
    try {
        const ClassRef &base = *probe_state.decorator;
        py::object cls = base.get();
        py::object found =
            lookup_processors(*probe_state.g, base, cls, section, kind, py::handle(Py_True), true);
        return found.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

ProcessorProbe probe{probe_declared, probe_gather};

// ---------------------------------------------------------------------------
// Checks of a declaration
//
// What the handler could not build into a processor is refused where the
// script declares it, with the script's line in the traceback, instead of
// failing every run of the section.  Declarations are made once, while a
// script loads: the checks cost no run anything.

// What one kind's entries are called in a message.
const char *entry_kind(py::handle kind) {
    if (equal(kind, n_pre.get())) return "pre-processor";
    if (equal(kind, n_post.get())) return "post-processor";
    if (equal(kind, n_exception.get())) return "exception processor";
    return "context processor";
}

bool is_generator_function(py::handle entry) {
    PyObject *function = entry.ptr();
    if (PyMethod_Check(function)) function = PyMethod_GET_FUNCTION(function);
    if (!PyFunction_Check(function)) return false;
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
    return code->co_flags & (CO_GENERATOR | CO_ASYNC_GENERATOR);
}

// Refuses an entry that no run could call: a text (a processor's name where
// the processor goes), anything else that is not callable, and, among the
// context processors, a generator function that `context` did not make one.
void check_entry(const char *where, py::handle kind, py::handle entry) {
    bool context = equal(kind, n_context.get());
    if (PyUnicode_Check(entry.ptr())) {
        raise(PyExc_TypeError,
              join(where, ": the ", entry_kind(kind), " ", safe_repr(entry), " is a text, not a ",
                   context ? "class: give the class itself" : "function: give the function itself",
                   ", not its name"));
    }
    if (!PyCallable_Check(entry.ptr())) {
        raise(PyExc_TypeError, join(where, ": the ", entry_kind(kind), " ", safe_repr(entry), " is not callable",
                                    context ? ": a context processor is a class derived from BaseContextProcessor, "
                                              "or a generator function decorated with ProcessorDecorator.context"
                                            : ""));
    }
    if (context && is_generator_function(entry)) {
        raise(PyExc_TypeError,
              join(where, ": the context processor ", get(entry, n::dunder_name),
                   " is a generator function: decorate it with @ProcessorDecorator.context to make it one"));
    }
}

// Refuses a text given in place of a kind's list, whose letters would be
// taken for processors.
void check_not_text(const char *where, py::handle kind, py::handle given) {
    if (!PyUnicode_Check(given.ptr())) return;
    raise(PyExc_TypeError, join(where, ": ", kind, " must be a list of ", entry_kind(kind), "s, not the text ",
                                safe_repr(given)));
}

// The entries of a list or tuple; other iterables are left unread, since
// reading them here would use them up.
void check_entries(const char *where, py::handle kind, py::handle given) {
    check_not_text(where, kind, given);
    if (!PyList_Check(given.ptr()) && !PyTuple_Check(given.ptr())) return;
    py::object entries = steal(PySequence_Tuple(given.ptr()));
    for (py::handle entry : entries) check_entry(where, kind, entry);
}

// ---------------------------------------------------------------------------
// ProcessorDecorator

const char *const DECORATOR_DOC =
    "Declares processors on a section, a testcase or a common section\n"
    "\n"
    "Called with context processors by position and lists of functions\n"
    "under `pre`, `post` and `exception`, it makes a decorator that gives\n"
    "the decorated object these processors, replacing any it declared or\n"
    "inherited before. Stacked decorators do not merge: the outermost wins;\n"
    "use `add` to extend a declaration.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    *processors: context processor classes, or factories made by\n"
    "                 `context`\n"
    "    pre (list): functions to run before the section\n"
    "    post (list): functions to run after the section\n"
    "    exception (list): functions to run when the section raises\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @ProcessorDecorator(Capture, pre=[check_link], post=[collect_logs])\n"
    "    @test\n"
    "    def ping(self, device):\n"
    "        assert device.ping()\n"
    "\n"
    "    @ProcessorDecorator.pre(check_link, name='link check')\n"
    "    class tc_traffic(Testcase):\n"
    "        ...\n";

std::string kind_method_doc(const char *kind, const char *what) {
    return std::string("Declare ") + what +
           "\n"
           "\n"
           "Arguments\n"
           "---------\n"
           "    *processors: the functions\n"
           "    name (str): a display name, for a single function only\n"
           "\n"
           "Returns\n"
           "-------\n"
           "    a decorator holding these " + kind + " processors only\n"
           "\n"
           "Examples\n"
           "--------\n"
           "    @ProcessorDecorator." + kind + "(my_function, name='my check')\n"
           "    @test\n"
           "    def ping(self):\n"
           "        ...\n";
}

void build_kind_method(ClassBuilder &b, const char *kind, const KwNames &keyword, const char *what) {
    std::string doc = kind_method_doc(kind, what);
    b.classmethod(
        kind, {"cls", "*processors", "*", {"name", py::none()}},
        [&keyword, kind](Args &a) -> py::object {
            py::tuple processors = a.rest();
            py::handle name = a[n::name];
            check_entries("ProcessorDecorator", py::str(kind), processors);
            if (truthy(name)) {
                if (PyTuple_GET_SIZE(processors.ptr()) != 1)
                    raise(PyExc_TypeError, "Cannot apply a processor name to multiple processors");
                set(PyTuple_GET_ITEM(processors.ptr(), 0), n_processor_name, name);
            }
            return call_kw(a[n::cls], keyword, processors);
        },
        doc.c_str());
}

void build_processor_decorator(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ProcessorDecorator", py::make_tuple(builtin("object")));
    const ClassRef &cls = b.ref();
    b.doc(DECORATOR_DOC);

    b.method(
        "__init__", {"self", "*processors", "*", {"pre", py::none()}, {"post", py::none()}, {"exception", py::none()}},
        [g](Args &a) -> py::object {
            const char *where = "ProcessorDecorator";
            check_entries(where, n_context.get(), a.rest());
            for (const Name *kind : {&n_pre, &n_post, &n_exception}) check_not_text(where, kind->get(), a[*kind]);
            py::object store = call_kw(g[n_ProcessorStore], kw_store, a.rest(), a[n_pre], a[n_post], a[n_exception]);
            // Read back from the store, which has made lists of what it was
            // given: an iterator given here is read once.
            for (const Name *kind : {&n_pre, &n_post, &n_exception})
                if (py::object list = lookup(store, *kind)) check_entries(where, kind->get(), list);
            set(a[n::self], n_store, store);
            return py::none();
        });

    b.method(
        "__call__", {"self", "section"},
        [](Args &a) -> py::object {
            py::handle section = a[n::section];
            set(section, n::dunder_processors, get(a[n::self], n_store));
            return borrow(section.ptr());
        },
        "Give the section this decorator's processors\n"
        "\n"
        "Whatever the section declared or inherited before is replaced; every\n"
        "section decorated by this object shares one store.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the section itself\n");

    build_kind_method(b, "pre", kw_pre, "pre-processors: functions run before the section");
    build_kind_method(b, "post", kw_post, "post-processors: functions run after the section");
    build_kind_method(b, "exception", kw_exception, "exception processors: functions run when the section raises");

    b.classmethod(
        "affix", {"cls", "section", {"context", py::tuple()}, "**kwargs"},
        [g](Args &a) -> py::object {
            py::object section = borrow(a[n::section].ptr());
            // A bound method takes no attributes: its function carries them.
            if (truthy(call(get(g[n_inspect], n_ismethod), section))) section = get(section, n::dunder_func);
            py::object context = steal(PySequence_Tuple(a[n_context].ptr()));
            py::object decorator = a.has_kw() ? call_args(a[n::cls], context, a.kw()) : call_args(a[n::cls], context);
            return call(decorator, section);
        },
        "Declare processors on a section by a call instead of a decorator\n"
        "\n"
        "Replaces what the section declared before, like the decorator.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the function, method, class or instance\n"
        "    context (list): context processors\n"
        "    **kwargs: `pre`, `post` and `exception` lists\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the section; for a bound method, its function\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    ProcessorDecorator.affix(self.ping, pre=[check_link])\n");

    b.classmethod(
        "add", {"cls", "section", "**kwargs"},
        [](Args &a) -> py::object {
            py::handle section = a[n::section];
            py::object kwargs = a.kw();
            for (auto item : a.kw())
                if (is_kind(item.first)) check_entries("ProcessorDecorator.add", item.first, item.second);
            py::object store = lookup_lenient(section, n::dunder_processors);
            if (!store) return call_args(get(a[n::cls], n_affix), py::make_tuple(section), kwargs);
            py::object own = lookup_lenient(section, n::dunder_dict);
            if (own && contains(own, n::dunder_processors.get()))
                return call_args(get(store, n_extend), py::tuple(), kwargs);
            // Inherited from a class: extend a copy, never the class's store.
            py::object copy = call_method(store, n_copy);
            set(section, n::dunder_processors, copy);
            return call_args(get(copy, n_extend), py::tuple(), kwargs);
        },
        "Add processors to those a section already declares\n"
        "\n"
        "A declaration inherited from a class is copied first, so the class\n"
        "keeps its own. A section that declares nothing gets a new\n"
        "declaration, as with `affix`.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the function, method, class or instance\n"
        "    **kwargs: kinds ('pre', 'post', 'exception', 'context') and the\n"
        "              processors to add\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    ProcessorDecorator.add(tc_traffic, post=[collect_logs])\n");

    b.classmethod(
        "get", {"cls", "section", {"type_", borrow(n_context.get())}, {"incl_globals", py::bool_(false)}},
        [g, cls](Args &a) -> py::object {
            return lookup_processors(g, cls, a[n::cls], a[n::section], a[n_type], a[n_incl_globals]);
        },
        "The processors of one kind that apply to a section\n"
        "\n"
        "With `incl_globals`, the script's global processors come first. For a\n"
        "testcase's method, the testcase's own exception processors follow\n"
        "the method's.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: a section, function, class or instance\n"
        "    type_ (str): 'pre', 'post', 'exception' or 'context'\n"
        "    incl_globals (bool): include the global processors\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    a list of the processors as declared\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    ProcessorDecorator.get(tc_traffic, 'pre')\n");

    std::string module = b.module_name();
    b.staticmethod(
        "context", {"func", {"name", py::none()}},
        [g, module](Args &a) -> py::object {
            py::handle func = a[n_func];
            py::object factory = make_closure(
                "context_processor", {"*args", "*", "section", "**kwargs"}, py::make_tuple(func, a[n::name]),
                [g](Args &c, const Cells &cells) -> py::object {
                    py::dict keywords;
                    keywords["func"] = cells[0];
                    keywords["section"] = c[n::section];
                    keywords["name"] = cells[1];
                    py::object processor = g[n_GeneratorContextProcessor];
                    if (c.has_kw()) merge_keywords(keywords, c.kw(), processor);
                    return call_args(processor, c.rest(), keywords);
                },
                module, "ProcessorDecorator.context.<locals>.context_processor");
            return call(call(get(g[n_functools], n_wraps), func), factory);
        },
        "Make a context processor of a generator function\n"
        "\n"
        "The code before the one `yield` runs before the section, the code\n"
        "after it after the section; the section's exception, if any, is raised\n"
        "at the `yield`. The generator function receives the parameters it\n"
        "names.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    func (callable): the generator function\n"
        "    name (str): the display name\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    a factory that builds one GeneratorContextProcessor per run\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    @ProcessorDecorator.context\n"
        "    def traffic(device):\n"
        "        device.start_traffic()\n"
        "        yield\n"
        "        device.stop_traffic()\n"
        "\n"
        "    @ProcessorDecorator(traffic)\n"
        "    class tc_throughput(Testcase):\n"
        "        ...\n");

    b.staticmethod(
        "report", {"func"},
        [](Args &a) -> py::object {
            set(a[n_func], n::dunder_report, py::bool_(true));
            return borrow(a[n_func].ptr());
        },
        "Mark a processor to be reported as an item of its own\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the processor itself\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    @ProcessorDecorator.report\n"
        "    def check_link(device):\n"
        "        ...\n");

    b.staticmethod(
        "noreport", {"func"},
        [](Args &a) -> py::object {
            set(a[n_func], n::dunder_report, py::bool_(false));
            return borrow(a[n_func].ptr());
        },
        "Mark a processor never to be reported as an item of its own\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the processor itself\n");
    b.build();
}

// ---------------------------------------------------------------------------
// Global processors

py::object make_discover_global_processors(py::module_ m, const Globals &g) {
    return make_function(
        "discover_global_processors", {"module"},
        [g](Args &a) -> py::object {
            py::object declared = lookup_lenient(a[n_module], n_global_processors);
            py::object store = g[n_global_store];
            if (declared && PyDict_Check(declared.ptr())) {
                PyObject *kind, *given;
                Py_ssize_t pos = 0;
                // Checked before any is taken in: a script's refused
                // declaration leaves the global processors as they were.
                while (PyDict_Next(declared.ptr(), &pos, &kind, &given)) {
                    py::object held_kind = borrow(kind), held_given = borrow(given);
                    if (is_kind(held_kind)) check_entries("global_processors", held_kind, held_given);
                }
                call_method(store, n::update, declared);
            }
            return store;
        },
        m.attr("__name__").cast<std::string>(), "",
        "Take in the global processors of a test script\n"
        "\n"
        "A script module may define `global_processors`, a dict of kinds and\n"
        "lists of processors that apply to every section of the script,\n"
        "before the sections' own. Kinds the script does not name keep what\n"
        "an earlier script gave them.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    module: the script module\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the store of the global processors\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    global_processors = {'pre': [check_link], 'context': [Capture]}\n");
}

}  // namespace
}  // namespace korvel::decorator

PYBIND11_MODULE(decorator, m) {
    using namespace korvel;
    using namespace korvel::decorator;
    Globals g(m);

    m.attr("inspect") = import("inspect");
    m.attr("functools") = import("functools");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("ProcessorStore") = import_from("korvel.trelvo.processors.store", "ProcessorStore");
    m.attr("GeneratorContextProcessor") =
        import_from("korvel.trelvo.processors.wrappers", "GeneratorContextProcessor");
    mark_infra(m);

    // The kinds are the interned texts the look-up compares by identity first.
    m.attr("PRE") = borrow(n_pre.get());
    m.attr("POST") = borrow(n_post.get());
    m.attr("EXCEPTION") = borrow(n_exception.get());
    m.attr("CONTEXT_PROCESSORS") = borrow(n_context.get());

    build_processor_decorator(m, g);
    m.attr("_global_processors") = call(g[n_ProcessorStore]);
    m.attr("discover_global_processors") = make_discover_global_processors(m, g);

    probe_state.g = new Globals(m);  // kept for the process, as the module is
    auto *decorator = new ClassRef();  // kept for the process, as the module is
    decorator->set(m.attr("ProcessorDecorator"));
    probe_state.decorator = decorator;
    probe_state.unwrap = get(g[n_utils], n_unwrap).release().ptr();
    probe_state.store_get = Py_XNewRef(
        type_lookup(reinterpret_cast<PyTypeObject *>(g[n_ProcessorStore].ptr()), n::get.get()));
    m.attr("_probe") = steal(PyCapsule_New(&probe, DECORATOR_PROBE, nullptr));
}
