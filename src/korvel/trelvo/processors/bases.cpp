// korvel.trelvo.processors.bases: the base classes of every processor.
//
// A processor is a test item of its own, built for one run of one section:
// it has a uid made of its kind and its index among the section's
// processors of that kind, its own steps, a report flag and weak back
// references for the code it runs.  Nothing here catches or logs: whatever
// a processor raises is the handler's to judge.

#include "support.h"

namespace korvel::bases {
namespace {

Name n_weakref{"weakref"}, n_proxy{"proxy"}, n_TestItem{"TestItem"}, n_Steps{"Steps"}, n_cfg{"cfg"},
    n_pre_call{"_pre_call"}, n_from_exception{"from_exception"}, n_report_key{"trelvo.processors.report"},
    n_exc_type{"exc_type"}, n_exc_value{"exc_value"}, n_exc_traceback{"exc_traceback"}, n_returned{"returned"},
    n_TestableMeta{"TestableMeta"}, n_item_uid{"_item_uid"}, n_uid_text{"_uid_text"};
KwNames kw_uid_parent{"uid", "parent"}, kw_parent{"parent"}, kw_internal{"section", "processor", "steps"},
    kw_index_section{"index", "section"}, kw_signal{"data", "from_exception"};

// `super(cls, self).__init__(**fixed, **kwargs)`, the keywords in `fixed`
// first; a keyword given twice raises the interpreter's TypeError.
void init_base_with(py::handle init, py::dict fixed, Args &a) {
    if (a.has_kw()) merge_keywords(fixed, a.kw(), init);
    call_args(init, py::tuple(), fixed);
}

// ---------------------------------------------------------------------------
// BaseProcessor

const char *const BASE_PROCESSOR_DOC =
    "Base class of every processor\n"
    "\n"
    "A processor runs code around one section and is a test item of its\n"
    "own: it is built anew for every run of the section, with its index\n"
    "among the section's processors of its kind, and has a uid (its kind\n"
    "and index, as in 'PreProcessor-1'), its own steps and a report flag.\n"
    "Processor code finds the weak references `section`, `processor` and\n"
    "`steps` among its parameters, and ends the processor with a chosen\n"
    "result through the result methods.\n"
    "\n"
    "The report flag is the processor's `__report__`, else its `report`,\n"
    "else the configuration value 'trelvo.processors.report' (default\n"
    "False). An unreported processor does not report its steps either.\n"
    "\n"
    "The result methods end the processor with a result of its own, which\n"
    "shows only when the processor is reported; they never fail or skip\n"
    "the section. To fail the section, raise a section signal; to skip it,\n"
    "return (False, reason).\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    index (int): the processor's position among its kind, from 1\n"
    "    section: the section the processor runs for\n"
    "    **kwargs: passed on to the test item (name, description, report,\n"
    "              parameters)\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    from korvel.trelvo.signals import TrelvoFailedSignal\n"
    "\n"
    "    def check_link(device):\n"
    "        if not device.link_up():\n"
    "            raise TrelvoFailedSignal('link is down')\n"
    "\n"
    "    def needs_link(device):\n"
    "        if not device.link_up():\n"
    "            return False, 'link is down'\n";

struct ResultMethod {
    const char *name;
    const Name &signal;
    const char *result;
};

Name n_ProcessorAbortedSignal{"ProcessorAbortedSignal"}, n_ProcessorBlockedSignal{"ProcessorBlockedSignal"},
    n_ProcessorErroredSignal{"ProcessorErroredSignal"}, n_ProcessorFailedSignal{"ProcessorFailedSignal"},
    n_ProcessorPassedSignal{"ProcessorPassedSignal"}, n_ProcessorPassxSignal{"ProcessorPassxSignal"},
    n_ProcessorSkippedSignal{"ProcessorSkippedSignal"};

const ResultMethod RESULT_METHODS[] = {
    {"aborted", n_ProcessorAbortedSignal, "Aborted"}, {"blocked", n_ProcessorBlockedSignal, "Blocked"},
    {"errored", n_ProcessorErroredSignal, "Errored"}, {"failed", n_ProcessorFailedSignal, "Failed"},
    {"passed", n_ProcessorPassedSignal, "Passed"},    {"passx", n_ProcessorPassxSignal, "Passx"},
    {"skipped", n_ProcessorSkippedSignal, "Skipped"},
};

std::string result_method_doc(const ResultMethod &r) {
    return std::string("End the running processor with ") + r.result +
           "\n"
           "\n"
           "Sets the processor's own result only; the section's result is not\n"
           "decided by it. Never returns.\n"
           "\n"
           "Arguments\n"
           "---------\n"
           "    reason (str): why the processor ends so\n"
           "    data: data carried by the result\n"
           "    from_exception (Exception): the exception behind the result\n"
           "\n"
           "Examples\n"
           "--------\n"
           "    processor." + r.name + "('reason')\n";
}

// `TestItem.__init__` as the module found it.  While it is the next
// constructor, nothing can tell whether the uid's text was made before it
// or after it: the text is then made first, and either given to it or,
// when the class makes its items' uid on first read, kept until then.
PyObject *item_init = nullptr;

// The uid's text, when it can be made before the base constructor with
// nothing to tell the difference: a kind that the class holds as a text and
// an integer index, so that no code runs and no formatting can fail.  Null
// otherwise: the uid is then made after the base constructor, where a bad
// index fails.
py::object early_uid(py::handle self, py::handle index) {
    PyObject *held = type_lookup(Py_TYPE(self.ptr()), n::dunder_context_type.get());
    if (!held || !PyUnicode_CheckExact(held) || !PyLong_CheckExact(index.ptr()) ||
        Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr)
        return py::object();
    // A text is no descriptor: reading it runs nothing, and finds a kind of
    // the processor's own first.
    py::object kind = get(self, n::dunder_context_type);
    return plain_processor_uid(kind, index);
}

// Calls `next`, the constructor that comes after `cls` for `self`, with the
// keywords `names` bound to `values` and the extra keywords of the call:
// directly when it is `known`, through `super()` otherwise.  A keyword
// given twice raises the interpreter's TypeError.
void init_next(py::handle cls, py::handle self, PyObject *next, PyObject *known, const KwNames &names,
               std::initializer_list<py::handle> values, Args &a) {
    if (next && next == known && !a.has_kw()) {
        PyObject *stack[8] = {nullptr, self.ptr()};
        Py_ssize_t i = 2;
        for (py::handle value : values) stack[i++] = value.ptr();
        steal(PyObject_Vectorcall(next, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.tuple()));
        return;
    }
    py::dict fixed;
    Py_ssize_t i = 0;
    for (py::handle value : values) {
        if (PyDict_SetItem(fixed.ptr(), PyTuple_GET_ITEM(names.tuple(), i++), value.ptr()) < 0)
            throw py::error_already_set();
    }
    if (next && next == known) {
        merge_keywords(fixed, a.kw(), next);
        call_args(next, py::make_tuple(self), fixed);
        return;
    }
    init_base_with(get(super_of(cls, self), n::dunder_init), fixed, a);
}

// Puts weak proxies of the processor's section, of itself and of its steps
// into the `internal` mapping of its parameters, made in this order.
void add_back_references(py::handle self, py::handle parameters, const Globals &g) {
    py::object proxy = get(g[n_weakref], n_proxy);
    py::object section_proxy = call(proxy, get(self, n::parent));
    py::object self_proxy = call(proxy, self);
    py::object steps_proxy = call(proxy, get(self, n::steps));
    call_method_kw(get(parameters, n::internal), n::update, kw_internal, section_proxy, self_proxy, steps_proxy);
}

// The value the processor holds in its own dict under `name`, taken out of
// it; null when it holds none.
py::object take_own(py::handle self, const Name &name) {
    py::object value = made(self, name);
    if (value && PyDict_DelItem(*dict_ptr(self.ptr()), name.get()) < 0) throw py::error_already_set();
    return value;
}

// `Steps(parent=processor)`, `Steps` taken from its module as it is now.
py::object make_steps(py::handle self, const Globals &g) {
    return call_kw(get(g[n::steps], n_Steps), kw_parent, self);
}

void build_base_processor(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "BaseProcessor", py::make_tuple(g[n_TestItem]));
    const ClassRef &cls = b.ref();
    b.doc(BASE_PROCESSOR_DOC);
    b.attr("__context_type__", py::str("Processor"));

    // A processor is built for every run of its section, and most are
    // never asked for their uid, steps or parameters: each is made when
    // first read.  The uid's text is made by the constructor, from the kind
    // and index as they are then, and becomes the item's uid on first read
    // (the test item base leaves `_item_uid` to a class that makes it so).
    // The steps follow the report flag as it stands.
    b.attr("_item_uid", make_lazy_attribute(
                            n_item_uid,
                            [](py::handle self) {
                                py::object text = take_own(self, n_uid_text);
                                if (text) set(self, n::uid, text);
                                py::object uid = made(self, n_item_uid);
                                if (!uid) {
                                    // Deleted, or never given: the item has no uid.
                                    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                                                 Py_TYPE(self.ptr())->tp_name, n::uid.get());
                                    throw py::error_already_set();
                                }
                                return uid;
                            },
                            "The processor's uid, made when first read"));
    b.attr("steps", make_lazy_attribute(
                        n::steps,
                        [g](py::handle self) {
                            py::object steps = make_steps(self, g);
                            py::object report = lookup(self, n::report);
                            if (report && !truthy(report)) set(steps, n::report, py::bool_(false));
                            return steps;
                        },
                        "The processor's steps, made when first read"));
    b.attr("parameters", make_lazy_attribute(
                             n::parameters,
                             [cls, g](py::handle self) {
                                 py::object parameters = get(super_of(cls, self), n::parameters);
                                 add_back_references(self, parameters, g);
                                 return parameters;
                             },
                             "The processor's parameter scopes, made when first read; their\n"
                             "internal parameters hold `section`, `processor` and `steps`"));

    b.method("__init__", {"self", "*", "index", "section", "**kwargs"}, [cls, g](Args &a) -> py::object {
        py::handle self = a[n::self], section = a[n::section], index = a[n::index];
        py::object klass = cls.get();
        PyObject *next = next_in_mro(klass, self, n::dunder_init);
        py::object uid = next && next == item_init ? early_uid(self, index) : py::object();
        // A uid made now is either given to the base at once or, when the
        // class makes it on first read, kept as text until then.
        bool later = uid && lazy_pending(self, n_item_uid);
        init_next(klass, self, next, item_init, kw_uid_parent, {uid && !later ? uid : py::none(), section}, a);

        set(self, n::index, index);
        if (later) set(self, n_uid_text, uid);
        else if (!uid) set(self, n::uid, processor_uid(self));
        set(self, n_returned, py::none());
        // A class that sets `steps` itself gets the processor's own at once.
        py::object steps;
        if (!lazy_pending(self, n::steps)) {
            steps = make_steps(self, g);
            set(self, n::steps, steps);
        }

        // All three are read at every construction, even when a later one
        // decides: a marker wins over an attribute, both over the setting.
        py::object configured =
            call_method(g[n_cfg], n::get, n_report_key.get(), py::handle(Py_False));
        py::object report = lookup_or(self, n::report, configured);
        report = lookup_or(self, n::dunder_report, report);
        set(self, n::report, report);
        if (steps && !truthy(get(self, n::report))) set(steps, n::report, py::bool_(false));

        // Scopes the base made at once (a mapping that is no plain dict, a
        // class that sets `parameters` itself) get the back references now.
        if (!lazy_pending(self, n::parameters)) add_back_references(self, get(self, n::parameters), g);
        return py::none();
    });

    for (const ResultMethod &r : RESULT_METHODS) {
        const Name &signal = r.signal;
        std::string doc = result_method_doc(r);
        b.staticmethod(
            r.name, {{"reason", py::none()}, "*", {"data", py::none()}, {"from_exception", py::none()}},
            [g, &signal](Args &a) -> py::object {
                raise_object(call_kw(g[signal], kw_signal, a[n::reason], a[n::data], a[n_from_exception]));
            },
            doc.c_str());
    }

    b.method(
        "start_report", {"self"},
        [g](Args &a) -> py::object {
            // The item's own report context, never a subclass's __enter__:
            // a context processor uses that name for its enter part.
            call(get(g[n_TestItem], n::dunder_enter), a[n::self]);
            return py::none();
        },
        "Open the processor's report context\n"
        "\n"
        "The processor is reported as an item of its own, under its section.\n");

    b.method(
        "stop_report",
        {"self", {"exc_type", py::none()}, {"exc_value", py::none()}, {"exc_traceback", py::none()}},
        [g](Args &a) -> py::object {
            call(get(g[n_TestItem], n::dunder_exit), a[n::self], a[n_exc_type], a[n_exc_value], a[n_exc_traceback]);
            return py::none();
        },
        "Close the processor's report context\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    exc_type, exc_value, exc_traceback: an exception to close it with,\n"
        "                                        or None\n");
    b.build();
}

// ---------------------------------------------------------------------------
// BaseContextProcessor

const char *const CONTEXT_PROCESSOR_DOC =
    "Base class of context processors written as classes\n"
    "\n"
    "A context processor wraps a section the way a context manager wraps a\n"
    "block: `__enter__` runs before the section, `__exit__` after it (with\n"
    "the section's exception, or three None). One object serves both\n"
    "parts: before the section it reports as 'PreContextProcessor-<index>',\n"
    "after it as 'PostContextProcessor-<index>'.\n"
    "\n"
    "`__enter__` returning False, or a pair (False, reason), skips the\n"
    "section; `__exit__` returning True suppresses the section's exception.\n"
    "A constructor that raises InapplicableSection declines the section.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    index (int): the processor's position among the section's context\n"
    "                 processors, from 1\n"
    "    section: the section to wrap, also kept as `section`\n"
    "    name (str): the display name; defaults to the class name\n"
    "    **kwargs: passed on to BaseProcessor\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    class Capture(BaseContextProcessor):\n"
    "        def __enter__(self):\n"
    "            self.section.parameters['capture'] = start_capture()\n"
    "\n"
    "        def __exit__(self, exc_type, exc_value, exc_traceback):\n"
    "            self.section.parameters['capture'].stop()\n";

void build_base_context_processor(py::module_ m, const Globals &g) {
    // BaseProcessor's constructor, called directly while it is the next one.
    py::object base_init = borrow(type_lookup(
        reinterpret_cast<PyTypeObject *>(m.attr("BaseProcessor").ptr()), n::dunder_init.get()));
    py::dict kwds;
    kwds["metaclass"] = g[n_TestableMeta];
    ClassBuilder b(m, "BaseContextProcessor", py::make_tuple(m.attr("BaseProcessor")), kwds);
    const ClassRef &cls = b.ref();
    b.doc(CONTEXT_PROCESSOR_DOC);
    b.attr("__context_type__", py::str("PreContextProcessor"));

    b.method("__init__", {"self", "index", "section", {"name", py::none()}, "**kwargs"},
             [cls, base_init](Args &a) -> py::object {
        py::handle self = a[n::self], section = a[n::section];
        py::handle given = a[n::name];
        py::object name = truthy(given) ? borrow(given.ptr()) : get(type_of(self), n::dunder_name);
        set(self, n::name, name);
        py::object klass = cls.get();
        init_next(klass, self, next_in_mro(klass, self, n::dunder_init), base_init.ptr(), kw_index_section,
                  {a[n::index], section}, a);
        set(self, n::section, section);
        set(self, n_pre_call, py::bool_(true));
        return py::none();
    });

    b.method(
        "__call__", {"self", "*args", "**kwargs"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Hooks take no keywords; they read them from the parameters.
            call_method(get(self, n::parameters), n::update, a.kw());
            if (truthy(get(self, n_pre_call))) return call_method(self, n::dunder_enter);
            return call_args(get(self, n::dunder_exit), a.rest());
        },
        "Run the part that is due: `__enter__` before the section,\n"
        "`__exit__` with the positional arguments after `post_context`\n"
        "\n"
        "Keyword arguments become parameters of the processor first.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    what the hook returns\n");

    b.method(
        "__enter__", {"self"}, [](Args &) -> py::object { return py::none(); },
        "The code to run before the section; does nothing by default\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    False, or (False, reason), to skip the section; anything else\n"
        "    lets it run\n");

    b.method(
        "__exit__", {"self", "exc_type", "exc_value", "exc_traceback"}, [](Args &) -> py::object { return py::none(); },
        "The code to run after the section; does nothing by default\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    exc_type, exc_value, exc_traceback: the section's exception, or\n"
        "                                        three None\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    True to suppress the section's exception\n");

    b.method(
        "post_context", {"self"},
        [](Args &a) -> py::object { return switch_to_exit_part(a[n::self]); },
        "Switch to the part that runs after the section\n"
        "\n"
        "The processor becomes a 'PostContextProcessor' with the same index\n"
        "and its result is cleared.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the processor itself\n");
    b.build();
}

}  // namespace
}  // namespace korvel::bases

PYBIND11_MODULE(bases, m) {
    using namespace korvel;
    using namespace korvel::bases;
    Globals g(m);

    m.attr("weakref") = import("weakref");
    m.attr("utils") = import("korvel.trelvo.utils");
    m.attr("TestItem") = import_from("korvel.trelvo.base", "TestItem");
    m.attr("TestableMeta") = import_from("korvel.trelvo.base", "TestableMeta");
    m.attr("steps") = import("korvel.trelvo.steps");
    m.attr("InapplicableSection") = import_from("korvel.trelvo.processors.exceptions", "InapplicableSection");
    for (const char *name : {"ProcessorAbortedSignal", "ProcessorBlockedSignal", "ProcessorErroredSignal",
                             "ProcessorFailedSignal", "ProcessorPassedSignal", "ProcessorPassxSignal",
                             "ProcessorResultSignal", "ProcessorSkippedSignal"})
        m.attr(name) = import_from("korvel.trelvo.processors.signals", name);
    m.attr("cfg") = import("korvel.configuration");
    mark_infra(m);

    item_init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(g[n_TestItem].ptr())->tp_dict,
                                        n::dunder_init.get());
    if (!item_init) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "TestItem has no __init__");
        throw py::error_already_set();
    }
    Py_INCREF(item_init);  // kept for the process, as the module is
    build_base_processor(m, g);
    build_base_context_processor(m, g);
}
