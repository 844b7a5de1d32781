// korvel.trelvo.processors.wrappers: processors made from script functions.
//
// The handler wraps every pre-, post- and exception-processor function of a
// section in one of these for each run of the section; a generator function
// declared as a context processor is wrapped by its factory.  The wrapper
// gives the function a processor's uid, name, report flag and steps, and
// calls it with the parameters it names.

#include "support.h"

#include <optional>
#include <vector>

namespace korvel::wrappers {
namespace {

Name n_BaseProcessor{"BaseProcessor"}, n_Source{"Source"}, n_utils{"utils"}, n_contextmanager{"contextmanager"},
    n_func{"func"}, n_pargs{"pargs"}, n_returned{"returned"}, n_processor_name{"__processor_name__"},
    n_getname{"getname"}, n_getfullargspec{"getfullargspec"}, n_apply_parameters{"apply_parameters"},
    n_exc_type{"exc_type"}, n_exc_value{"exc_value"}, n_exc_traceback{"exc_traceback"}, n_varargs{"varargs"},
    n_kwonlyargs{"kwonlyargs"}, n_varkw{"varkw"}, n_pre_call{"_pre_call"}, n_gen{"gen"},
    n_gi_suspended{"gi_suspended"}, n_throw{"throw"};
KwNames kw_index_section{"index", "section"}, kw_pargs{"pargs"},
    kw_exception{"exc_type", "exc_value", "exc_traceback"},
    kw_func_base{"func", "index", "section", "name", "report", "parameters"},
    kw_self_func_base{"func", "index", "section", "name"},
    kw_self_func_base_report{"func", "index", "section", "name", "report"};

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
    // BaseFuncProcessor's own, once it is built.
    PyObject *func_init = nullptr;
};
Chain chain;

bool known_chain(py::handle cls, py::handle self, const Globals &g) {
    if (next_in_mro(cls, self, n::dunder_init) != chain.base_init) return false;
    return next_in_mro(g[n_BaseProcessor], self, n::dunder_init) == chain.item_init;
}

// Whether the extra keywords of a constructor call are `report` alone, the
// one a context processor's factory passes on (the handler gives a marked
// factory's marker); `*report` is then that keyword's value.
bool only_report(Args &a, py::object *report) {
    if (!a.has_kw()) return true;
    PyObject *kw = a.kw().ptr();
    if (PyDict_GET_SIZE(kw) != 1) return false;
    PyObject *value = PyDict_GetItemWithError(kw, n::report.get());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    *report = borrow(value);
    return true;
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
            py::object report;
            bool known = known_chain(klass, self, g) && only_report(a, &report);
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
                // A report given wins over the marker, as the test item
                // base sets it, before the rule reads it; None is no report.
                if (report && !report.is_none()) set(self, n::report, report);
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

// `contextlib.contextmanager` as the module found it, and what each wrapper
// it makes comes down to: a function of `helper_code` in contextlib's
// globals that closes over the generator function, given the generator
// function's names and attributes by `functools.wraps`.  Decided once, when
// the module loads; a null `helper_code` leaves every wrapping to
// `contextmanager` itself.
struct Wrapping {
    PyObject *contextmanager = nullptr, *code = nullptr, *helper_code = nullptr, *globals = nullptr;
};
Wrapping wrapping;

// Finds the helper's code by wrapping `contextmanager` in itself: a wrapper
// that is a plain function of contextlib's, closing over the wrapped object
// alone, with no defaults, is made by a function of that code.
void find_wrapping(py::handle contextmanager) {
    if (!PyFunction_Check(contextmanager.ptr())) return;
    py::object wrapper = call(contextmanager, contextmanager);
    if (!PyFunction_Check(wrapper.ptr())) return;
    PyObject *globals = PyFunction_GET_GLOBALS(contextmanager.ptr());
    PyObject *closure = PyFunction_GET_CLOSURE(wrapper.ptr());
    if (PyFunction_GET_GLOBALS(wrapper.ptr()) != globals || !closure || PyTuple_GET_SIZE(closure) != 1 ||
        PyCell_GET(PyTuple_GET_ITEM(closure, 0)) != contextmanager.ptr() || PyFunction_GET_DEFAULTS(wrapper.ptr()) ||
        PyFunction_GET_KW_DEFAULTS(wrapper.ptr()))
        return;
    // Kept for the process, as the module is.
    wrapping.contextmanager = Py_NewRef(contextmanager.ptr());
    wrapping.code = Py_NewRef(PyFunction_GET_CODE(contextmanager.ptr()));
    wrapping.helper_code = Py_NewRef(PyFunction_GET_CODE(wrapper.ptr()));
    wrapping.globals = Py_NewRef(globals);
}

// The wrapper that `contextmanager(func)` makes, without what
// `functools.wraps` copies onto it, or null.  The copies tell
// `inspect.signature` where to look (a caller that has the signature read
// sets `__wrapped__`) and name a wrapper that nobody sees: the enter part
// calls it once and drops it, and a call of either wrapper runs the same
// code in the same frames.  Null, and `contextmanager` is called, when the
// module's `contextmanager` is not the one it found (or its code was
// replaced), and for anything but a plain function, whose attributes may
// run code when `wraps` reads them.
py::object bare_wrapper(py::handle func, const Globals &g) {
    if (!wrapping.helper_code || !Py_IS_TYPE(func.ptr(), &PyFunction_Type)) return py::object();
    if (g[n_contextmanager].ptr() != wrapping.contextmanager ||
        PyFunction_GET_CODE(wrapping.contextmanager) != wrapping.code)
        return py::object();
    py::object cell = steal(PyCell_New(func.ptr()));
    py::object closure = steal(PyTuple_Pack(1, cell.ptr()));
    py::object wrapper = steal(PyFunction_New(wrapping.helper_code, wrapping.globals));
    if (PyFunction_SetClosure(wrapper.ptr(), closure.ptr()) < 0) throw py::error_already_set();
    return wrapper;
}

bool empty_tuple(py::handle obj) { return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 0; }

// BaseProcessor's own `parameters`, made on first read: the scopes, whose
// internal mapping the bases module fills with weak proxies of the
// processor's section, of the processor and of its steps, ahead of every
// other scope.  Kept for the process, as the module is.
PyObject *base_parameters = nullptr;

Name n_bases_module{"korvel.trelvo.processors.bases"}, n_weakref{"weakref"}, n_proxy{"proxy"},
    n_parameters_module{"korvel.trelvo.parameters"}, n_Parameter{"Parameter"};

// The keyword arguments that parameter matching would give `func` when it
// names the back references alone (`section`, `processor`, `steps`): those
// are found in the scopes' internal mapping before anything else, so no
// script parameter shadows them, and they can be made without the scopes.
// The same values: weak proxies made by the bases module's `weakref.proxy`,
// as it is now.  False for anything else, which matching is left to.
bool back_references(py::handle self, py::handle func, py::object &names, std::vector<py::object> &values) {
    if (!base_parameters || type_lookup(Py_TYPE(self.ptr()), n::parameters.get()) != base_parameters ||
        !lazy_pending(self, n::parameters))
        return false;
    names = keyword_names(func);
    if (!names || PyTuple_GET_SIZE(names.ptr()) == 0) return false;
    PyObject *bases = PyDict_GetItemWithError(PyImport_GetModuleDict(), n_bases_module.get());
    if (!bases) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object proxy = get(get(bases, n_weakref), n_proxy);
    for (py::handle name : names) {
        py::object referent;
        if (equal(name, n::section.get()))
            referent = get(self, n::parent);
        else if (equal(name, n::processor.get()))
            referent = borrow(self.ptr());
        else if (equal(name, n::steps.get()))
            referent = get(self, n::steps);
        else
            return false;
        values.push_back(call(proxy, referent));
    }
    // A value that is itself a parameter to compute is matching's to call.
    PyObject *parameters = PyDict_GetItemWithError(PyImport_GetModuleDict(), n_parameters_module.get());
    if (!parameters && PyErr_Occurred()) throw py::error_already_set();
    if (py::object parameter = parameters ? lookup(parameters, n_Parameter) : py::object()) {
        for (const py::object &value : values)
            if (is_instance(value, parameter)) return false;
    }
    return true;
}

// The exit part: the context manager's exit, which resumes the generator.
// What ends the run (a ctrl+c) that lands in the manager's own frame before
// it resumed the generator (its first line, a ctrl+c pending from the
// engine's work) would leave the generator's rest to the collector, told
// GeneratorExit long after: the rest is told it here, as the manager would
// have told it.  It cannot be suppressed; what the rest raises that ends
// the run leaves in its place, and an ordinary error of the rest is told as
// unraisable while the first goes on.
py::object exit_part(py::handle manager, py::tuple args) {
    try {
        if (PyTuple_GET_SIZE(args.ptr()) != 3) return call_args(get(manager, n::dunder_exit), args);
        return call_method(manager, n::dunder_exit, PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_ITEM(args.ptr(), 1),
                           PyTuple_GET_ITEM(args.ptr(), 2));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) throw;
        py::object generator = lookup(manager, n_gen);
        py::object suspended = generator ? lookup(generator, n_gi_suspended) : py::object();
        if (!suspended || suspended.ptr() != Py_True) throw;
        Caught caught(e);
        std::optional<py::error_already_set> instead;
        {
            Handling handling(caught);
            try {
                call_method(generator, n_throw, caught.value);
            } catch (py::error_already_set &raised) {
                if (!raised.matches(PyExc_Exception)) {
                    if (Caught(raised).value.ptr() != caught.value.ptr()) instead = raised;
                } else if (!raised.matches(PyExc_StopIteration)) {
                    raised.restore();
                    PyErr_WriteUnraisable(generator.ptr());
                }
            }
        }
        if (instead) throw *instead;
        throw;
    }
}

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
            py::object klass = cls.get();
            py::tuple pargs = a.rest();
            PyObject *next = next_in_mro(klass, self, n::dunder_init);
            if (next && next == chain.func_init && !a.has_kw() && PyTuple_GET_SIZE(pargs.ptr()) == 0 &&
                a[n::parameters].is_none()) {
                // As the factory builds it for a run of its section: a scope
                // of its own is made when first read, as from a new dict; a
                // report that is None is none.
                py::handle report = a[n::report];
                if (report.is_none())
                    call_kw(py::handle(next), kw_self_func_base, self, a[n_func], a[n::index], a[n::section],
                            a[n::name]);
                else
                    call_kw(py::handle(next), kw_self_func_base_report, self, a[n_func], a[n::index],
                            a[n::section], a[n::name], report);
                set(self, n_pre_call, py::bool_(true));
                if (!lazy_pending(self, n::parameters)) call_method(get(self, n::parameters), n::update, a.kw());
                return py::none();
            }
            // A new dict for every processor that was given none: two
            // processors must never share their parameters.
            py::object parameters =
                a.given(n::parameters) ? borrow(a[n::parameters].ptr()) : steal(PyDict_New());
            py::object init = get(super_of(cls, self), n::dunder_init);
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
            if (!truthy(get(self, n_pre_call))) return exit_part(get(self, n_gen), a.rest());

            py::object func = get(self, n::processor);
            py::object pargs = get(self, n_pargs);
            py::object wrapper = bare_wrapper(func, g);
            if (wrapper && !a.has_kw() && empty_tuple(a.rest()) && empty_tuple(pargs) &&
                names_no_parameter(self, func, base_apply)) {
                // The wrapper would be called with nothing: scopes nobody
                // has made yet stay unmade.
                if (!lazy_pending(self, n::parameters)) call_method(get(self, n::parameters), n::update, a.kw());
                set(self, n_gen, call(wrapper));
                return call_method(get(self, n_gen), n::dunder_enter);
            }
            if (wrapper && !a.has_kw() && empty_tuple(a.rest()) && empty_tuple(pargs) &&
                keeps_method(self, n_apply_parameters, base_apply)) {
                // What matching would find, without the scopes it makes.
                py::object names;
                std::vector<py::object> values;
                if (back_references(self, func, names, values)) {
                    std::vector<PyObject *> stack{nullptr};
                    for (const py::object &value : values) stack.push_back(value.ptr());
                    set(self, n_gen,
                        steal(PyObject_Vectorcall(wrapper.ptr(), stack.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  names.ptr())));
                    return call_method(get(self, n_gen), n::dunder_enter);
                }
            }
            py::object parameters = get(self, n::parameters);
            call_method(parameters, n::update, a.kw());
            // The test item base's own parameter matching reads no more of
            // the wrapper than `__wrapped__`; any other may read it all.
            if (wrapper && keeps_method(self, n_apply_parameters, base_apply))
                set(wrapper, n::dunder_wrapped, func);
            else
                wrapper = call(g[n_contextmanager], func);
            pargs = steal(PySequence_Concat(pargs.ptr(), a.rest().ptr()));
            py::object bound = call_method_kw(self, n_apply_parameters, kw_pargs, wrapper, parameters, pargs);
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
    find_wrapping(g[n_contextmanager]);
    mark_infra(m);

    // Kept for the process, as the module is.
    py::object item = import_from("korvel.trelvo.base", "TestItem");
    chain.base_init = Py_XNewRef(
        type_lookup(reinterpret_cast<PyTypeObject *>(g[n_BaseProcessor].ptr()), n::dunder_init.get()));
    chain.item_init = Py_XNewRef(type_lookup(reinterpret_cast<PyTypeObject *>(item.ptr()), n::dunder_init.get()));
    base_apply = own_apply_parameters(item);
    base_parameters = Py_XNewRef(
        type_lookup(reinterpret_cast<PyTypeObject *>(g[n_BaseProcessor].ptr()), n::parameters.get()));
    own_getname = get(g[n_utils], n_getname).release().ptr();

    build_base_func_processor(m, g);
    chain.func_init = Py_XNewRef(
        type_lookup(reinterpret_cast<PyTypeObject *>(m.attr("BaseFuncProcessor").ptr()), n::dunder_init.get()));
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
