// korvel.trelvo.processors.wrappers: processors made from script functions.
//
// The handler wraps every pre-, post- and exception-processor function of a
// section in one of these for each run of the section; a generator function
// declared as a context processor is wrapped by its factory.  The wrapper
// gives the function a processor's uid, name, report flag and steps, and
// calls it with the parameters it names.

#include "support.h"

namespace korvel::wrappers {
namespace {

Name n_BaseProcessor{"BaseProcessor"}, n_Source{"Source"}, n_utils{"utils"}, n_contextmanager{"contextmanager"},
    n_func{"func"}, n_pargs{"pargs"}, n_returned{"returned"}, n_processor_name{"__processor_name__"},
    n_getname{"getname"}, n_getfullargspec{"getfullargspec"}, n_apply_parameters{"apply_parameters"},
    n_exc_type{"exc_type"}, n_exc_value{"exc_value"}, n_exc_traceback{"exc_traceback"}, n_varargs{"varargs"},
    n_kwonlyargs{"kwonlyargs"}, n_varkw{"varkw"}, n_pre_call{"_pre_call"}, n_gen{"gen"};
KwNames kw_index_section{"index", "section"}, kw_pargs{"pargs"},
    kw_exception{"exc_type", "exc_value", "exc_traceback"},
    kw_func_base{"func", "index", "section", "name", "report", "parameters"};

// `TestItem.apply_parameters` as the module found it: a function that names
// no parameter is called directly while the processor keeps it.
PyObject *base_apply = nullptr;

// The attribute when it is there and true, else a null object.
py::object true_attribute(py::handle obj, const Name &name) {
    py::object value = lookup(obj, name);
    return value && truthy(value) ? value : py::object();
}

// ---------------------------------------------------------------------------
// BaseFuncProcessor and the three function processors

const char *const FUNC_PROCESSOR_DOC =
    "A processor that runs a script function\n"
    "\n"
    "Built by the processor handler for every run of a section, one for\n"
    "each pre-, post- or exception-processor function declared for it.\n"
    "The function receives the parameters it names: the section's\n"
    "parameters and the weak references `section`, `processor` and\n"
    "`steps`.\n"
    "\n"
    "The display name is `name`, else the function's processor name (given\n"
    "at declaration), else the function's name. The description is the\n"
    "function's `description`, else its docstring.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    *args: positional arguments for every call of the function\n"
    "    func (callable): the function to run\n"
    "    index (int): the processor's position among its kind, from 1\n"
    "    section: the section the processor runs for\n"
    "    name (str): the display name\n"
    "    **kwargs: passed on to BaseProcessor\n";

// The constructors of BaseProcessor and of the test item base as the module
// found them.  While they are the next two in a processor's class order,
// the chain of constructors is the one this module knows, and what it would
// pass down only to be set as it is can be set here instead.
struct Chain {
    PyObject *base_init = nullptr, *item_init = nullptr;
};
Chain chain;

bool known_chain(py::handle cls, py::handle self, const Globals &g) {
    if (next_in_mro(cls, self, n::dunder_init) != chain.base_init) return false;
    return next_in_mro(g[n_BaseProcessor], self, n::dunder_init) == chain.item_init;
}

// `utils.getname` as the module found it.
PyObject *own_getname = nullptr;

// The display name from the function: the name it was declared with, else
// what `utils.getname` makes of it (looked up at each call, and answered
// here while it is the harness's own: the function's `__name__`, else its
// type's).
py::object function_name(py::handle func, const Globals &g) {
    if (py::object name = true_attribute(func, n_processor_name)) return name;
    py::object getname = get(g[n_utils], n_getname);
    if (getname.ptr() != own_getname) return call(getname, func);
    if (py::object name = lookup(func, n::dunder_name)) return name;
    return get(type_of(func), n::dunder_name);
}

// The function's `description`, else its docstring.
py::object function_description(py::handle func) {
    py::object description = lookup(func, n::description);
    return description ? description : lookup_or(func, n::dunder_doc, py::none());
}

py::object function_source(py::handle func, const Globals &g) {
    return call(g[n_Source], func, py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
}

void build_base_func_processor(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "BaseFuncProcessor", py::make_tuple(g[n_BaseProcessor]));
    const ClassRef &cls = b.ref();
    b.doc(FUNC_PROCESSOR_DOC);
    b.attr("processor_type", py::str("Processor"));

    // The source location is read only when somebody orders or reports by
    // it, and a processor is built for every run of its section.
    b.attr("source", make_lazy_attribute(
                         n::source, [g](py::handle self) { return function_source(get(self, n::processor), g); },
                         "The source location of the function, made when first read"));

    b.method(
        "__init__", {"self", "*args", "*", "func", "index", "section", {"name", py::none()}, "**kwargs"},
        [cls, g](Args &a) -> py::object {
            py::handle self = a[n::self], func = a[n_func];
            py::object klass = cls.get();
            bool known = !a.has_kw() && known_chain(klass, self, g);
            py::object name = borrow(a[n::name].ptr());
            if (!truthy(name)) {
                // Each candidate is asked only when the ones before it fail.
                name = true_attribute(self, n::name);
                if (!name) name = function_name(func, g);
            }
            // Before the base constructor, whose report rule looks for it.
            if (py::object marker = lookup(func, n::dunder_report)) set(self, n::report, marker);
            py::object description = function_description(func);

            if (known) {
                // What the base constructors would set from these keywords
                // is set here once they have run.
                call_kw(chain.base_init, kw_index_section, self, a[n::index], a[n::section]);
                if (!name.is_none()) set(self, n::name, name);
                // The base has set None already.
                if (!description.is_none()) set(self, n::description, description);
            } else {
                py::object init = get(super_of(klass, self), n::dunder_init);
                py::dict keywords;
                keywords["index"] = a[n::index];
                keywords["name"] = name;
                keywords["description"] = description;
                keywords["section"] = a[n::section];
                if (a.has_kw()) merge_keywords(keywords, a.kw(), init);
                call_args(init, py::tuple(), keywords);
            }
            set(self, n::processor, func);
            if (!lazy_pending(self, n::source)) set(self, n::source, function_source(func, g));
            set(self, n_pargs, a.rest());
            return py::none();
        });

    b.method(
        "__call__", {"self", "*args", "**parameters"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object func = get(self, n::processor);
            py::object pargs = get(self, n_pargs);
            if (!a.has_kw() && PyTuple_GET_SIZE(a.rest().ptr()) == 0 && PyTuple_CheckExact(pargs.ptr()) &&
                PyTuple_GET_SIZE(pargs.ptr()) == 0 && names_no_parameter(self, func, base_apply)) {
                // Scopes nobody has made yet would take no keywords and
                // offer the function nothing: they stay unmade.
                if (!lazy_pending(self, n::parameters)) call_method(get(self, n::parameters), n::update, a.kw());
                set(self, n_returned, call(func));
                return get(self, n_returned);
            }
            py::object parameters = get(self, n::parameters);
            call_method(parameters, n::update, a.kw());
            pargs = steal(PySequence_Concat(pargs.ptr(), a.rest().ptr()));
            py::object bound = call_method_kw(self, n_apply_parameters, kw_pargs, func, parameters, pargs);
            set(self, n_returned, call(bound));
            return get(self, n_returned);
        },
        "Run the function with the parameters it names\n"
        "\n"
        "Keyword arguments become parameters of the processor first, also for\n"
        "later calls; positional arguments follow the constructor's.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the function returns, also kept as `returned`\n");
    b.build();
}

void build_kind(py::module_ m, const char *name, const char *doc) {
    ClassBuilder b(m, name, py::make_tuple(m.attr("BaseFuncProcessor")));
    b.doc(doc);
    b.attr("__context_type__", py::str(name));
    b.build();
}

// Whether the function takes the section and the exception by position:
// exactly four positional parameters or a `*` parameter, and neither
// keyword-only nor `**` parameters.
bool takes_exception_by_position(py::handle argspec) {
    Py_ssize_t count = PyObject_Length(get(argspec, n::args).ptr());
    if (count < 0) throw py::error_already_set();
    if (count != 4 && !not_equal(get(argspec, n_varargs), py::none())) return false;
    Py_ssize_t keyword_only = PyObject_Length(get(argspec, n_kwonlyargs).ptr());
    if (keyword_only < 0) throw py::error_already_set();
    if (keyword_only != 0) return false;
    return equal(get(argspec, n_varkw), py::none());
}

void build_exception_processor(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ExceptionProcessor", py::make_tuple(m.attr("BaseFuncProcessor")));
    const ClassRef &cls = b.ref();
    b.doc("A processor that runs a function when its section raised\n"
          "\n"
          "A function with exactly four positional parameters, or a `*`\n"
          "parameter, and neither keyword-only nor `**` parameters is called\n"
          "with the section, the exception type, the exception and the\n"
          "traceback by position. Any other function finds them among its\n"
          "parameters as `exc_type`, `exc_value` and `exc_traceback`.\n"
          "Returning True suppresses the exception.\n"
          "\n"
          "Examples\n"
          "--------\n"
          "    def ignore_timeouts(section, exc_type, exc_value, exc_traceback):\n"
          "        return issubclass(exc_type, TimeoutError)\n"
          "\n"
          "    def log_failure(exc_value, device):\n"
          "        device.dump_logs(reason=str(exc_value))\n");
    b.attr("__context_type__", py::str("ExceptionProcessor"));

    b.method(
        "__call__", {"self", "exc_type", "exc_value", "exc_traceback", "**parameters"},
        [cls, g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object func = get(self, n::processor);
            py::object argspec = call(get(g[n_utils], n_getfullargspec), func);
            py::object returned;
            if (takes_exception_by_position(argspec)) {
                returned = call(func, get(self, n::parent), a[n_exc_type], a[n_exc_value], a[n_exc_traceback]);
            } else {
                returned = call_method_kw(super_of(cls, self), n::dunder_call, kw_exception, a[n_exc_type],
                                          a[n_exc_value], a[n_exc_traceback]);
            }
            set(self, n_returned, returned);
            return get(self, n_returned);
        },
        "Run the function with the section's exception\n"
        "\n"
        "The call form follows the function's signature, checked at every call.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the function returns, also kept as `returned`\n");
    b.build();
}

// ---------------------------------------------------------------------------
// GeneratorContextProcessor

const char *const GENERATOR_PROCESSOR_DOC =
    "A context processor made from a generator function\n"
    "\n"
    "The code before the generator's one `yield` runs before the section,\n"
    "the code after it once the section has run; the section's exception,\n"
    "if any, is raised at the `yield`. Yielding False, or (False, reason),\n"
    "skips the section; handling the exception suppresses it. Built by the\n"
    "factory that `ProcessorDecorator.context` makes.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    *args: positional arguments for the generator function\n"
    "    func (callable): the generator function\n"
    "    index (int): the processor's position among the section's context\n"
    "                 processors, from 1\n"
    "    section: the section to wrap\n"
    "    name (str): the display name\n"
    "    report: whether the processor is reported\n"
    "    parameters (dict): the processor's own parameters; a new dict when\n"
    "                       not given\n"
    "    **kwargs: further parameters of the processor\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @ProcessorDecorator.context\n"
    "    def traffic(device):\n"
    "        device.start_traffic()\n"
    "        yield\n"
    "        device.stop_traffic()\n";

void build_generator_context_processor(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "GeneratorContextProcessor", py::make_tuple(m.attr("BaseFuncProcessor")));
    const ClassRef &cls = b.ref();
    b.doc(GENERATOR_PROCESSOR_DOC);
    b.attr("__context_type__", py::str("PreContextProcessor"));

    b.method(
        "__init__",
        {"self", "*args", "*", "func", "index", "section", {"name", py::none()}, {"report", py::none()},
         {"parameters", py::none()}, "**kwargs"},
        [cls](Args &a) -> py::object {
            py::handle self = a[n::self];
            // A new dict for every processor that was given none: two
            // processors must never share their parameters.
            py::object parameters =
                a.given(n::parameters) ? borrow(a[n::parameters].ptr()) : steal(PyDict_New());
            py::object init = get(super_of(cls, self), n::dunder_init);
            py::tuple pargs = a.rest();
            if (PyTuple_GET_SIZE(pargs.ptr()) == 0) {
                call_kw(init, kw_func_base, a[n_func], a[n::index], a[n::section], a[n::name], a[n::report],
                        parameters);
            } else {
                py::dict keywords;
                keywords["func"] = a[n_func];
                keywords["index"] = a[n::index];
                keywords["section"] = a[n::section];
                keywords["name"] = a[n::name];
                keywords["report"] = a[n::report];
                keywords["parameters"] = parameters;
                call_args(init, pargs, keywords);
            }
            set(self, n_pre_call, py::bool_(true));
            // Scopes not made yet would take nothing from an empty update.
            if (a.has_kw() || !lazy_pending(self, n::parameters))
                call_method(get(self, n::parameters), n::update, a.kw());
            return py::none();
        });

    b.method(
        "__call__", {"self", "*args", "**kwargs"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            if (!truthy(get(self, n_pre_call))) return call_args(get(get(self, n_gen), n::dunder_exit), a.rest());

            py::object parameters = get(self, n::parameters);
            call_method(parameters, n::update, a.kw());
            py::object manager = call(g[n_contextmanager], get(self, n::processor));
            py::object pargs = steal(PySequence_Concat(get(self, n_pargs).ptr(), a.rest().ptr()));
            py::object bound = call_method_kw(self, n_apply_parameters, kw_pargs, manager, parameters, pargs);
            set(self, n_gen, call(bound));
            return call_method(get(self, n_gen), n::dunder_enter);
        },
        "Run the part that is due\n"
        "\n"
        "Before `post_context`: run the generator up to its `yield`, with\n"
        "keyword arguments made parameters first. After it: resume the\n"
        "generator with the positional arguments (the section's exception,\n"
        "or three None).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the yielded value before the section; after it, True when the\n"
        "    generator handled the exception\n");

    b.method(
        "post_context", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            if (!lookup(self, n_gen)) raise(PyExc_RuntimeError, "Must run PreContextProcessor before PostContextProcessor");
            return switch_to_exit_part(self);
        },
        "Switch to the part that runs after the section\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the processor itself\n");
    b.build();
}

}  // namespace
}  // namespace korvel::wrappers

PYBIND11_MODULE(wrappers, m) {
    using namespace korvel;
    using namespace korvel::wrappers;
    Globals g(m);

    m.attr("BaseProcessor") = import_from("korvel.trelvo.processors.bases", "BaseProcessor");
    m.attr("Source") = import_from("korvel.trelvo.base", "Source");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("contextmanager") = import_from("contextlib", "contextmanager");
    mark_infra(m);

    // Kept for the process, as the module is.
    py::object item = import_from("korvel.trelvo.base", "TestItem");
    chain.base_init = Py_XNewRef(
        type_lookup(reinterpret_cast<PyTypeObject *>(g[n_BaseProcessor].ptr()), n::dunder_init.get()));
    chain.item_init = Py_XNewRef(type_lookup(reinterpret_cast<PyTypeObject *>(item.ptr()), n::dunder_init.get()));
    base_apply = own_apply_parameters(item);
    own_getname = get(g[n_utils], n_getname).release().ptr();

    build_base_func_processor(m, g);
    build_kind(m, "PreProcessor",
               "A processor that runs a function before its section\n"
               "\n"
               "Returning False, or (False, reason), skips the section.\n"
               "\n"
               "Examples\n"
               "--------\n"
               "    def needs_link(device):\n"
               "        return device.link_up(), 'link is down'\n");
    build_kind(m, "PostProcessor",
               "A processor that runs a function after its section\n"
               "\n"
               "Examples\n"
               "--------\n"
               "    def collect_logs(device, section):\n"
               "        device.save_logs(section.uid)\n");
    build_exception_processor(m, g);
    build_generator_context_processor(m, g);
}
