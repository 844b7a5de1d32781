// korvel.trelvo.datafile.schema: the rules of a test script's datafile.
//
// The harness's datafile loader validates a parsed datafile against
// `datafile_schema` and goes on with what the schema engine gives back.
// Validating normalises as it checks: a single "extends" text becomes a
// list, and every processors list becomes the imported callables, so a
// datafile that names a processor which cannot be imported fails here, at
// load time, and not halfway through a run.
//
// The module keeps no state and is not marked as infrastructure: the
// errors of a user's datafile point at the user's data, and nothing here
// catches or rewrites them.

#include "support.h"

namespace korvel::datafile {
namespace {

Name n_functools{"functools"}, n_partial{"partial"}, n_Optional{"Optional"}, n_Any{"Any"}, n_Use{"Use"},
    n_import_from_name{"import_from_name"}, n_str_or_list{"str_or_list"}, n_load_processors{"load_processors"},
    n_value{"value"};

const char *const STR_OR_LIST_DOC =
    "Translate a text or a list into a list\n"
    "\n"
    "A text becomes a list holding it; any other value is returned as it is.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    value: a text, or a list of texts\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a new one-element list for a text, else `value` itself\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    str_or_list('base.yaml')      # ['base.yaml']\n"
    "    str_or_list(['a.yaml'])       # ['a.yaml'], the same list\n";

const char *const LOAD_PROCESSORS_DOC =
    "Load a list of processors into the imported objects\n"
    "\n"
    "Each item is a dotted name (\"x.y.z\" is the object z of the module x.y),\n"
    "or a mapping with the dotted name under \"processor\" and, optionally,\n"
    "positional arguments under \"args\" and keyword arguments under\n"
    "\"kwargs\", which are bound to the processor with functools.partial.\n"
    "A single text counts as a one-element list.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    value: a dotted name, or a list of dotted names and mappings\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a new list holding one callable per item, in the same order\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    load_processors(['checks.ping',\n"
    "                     {'processor': 'checks.retry', 'args': [3],\n"
    "                      'kwargs': {'delay': 5}}])\n";

// A text, subclasses included, as the datafile's "extends" and processors
// entries may be given.
bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

void build_str_or_list(py::module_ m, const Globals &) {
    m.attr("str_or_list") = make_function(
        "str_or_list", {"value"},
        [](Args &a) -> py::object {
            py::handle value = a[n_value];
            if (is_text(value)) {
                py::list out(1);
                out[0] = value;
                return std::move(out);
            }
            return borrow(value.ptr());
        },
        py::str(m.attr("__name__")), "", STR_OR_LIST_DOC);
}

void build_load_processors(py::module_ m, const Globals &g) {
    m.attr("load_processors") = make_function(
        "load_processors", {"value"},
        [g](Args &a) -> py::object {
            py::object items = call(g[n_str_or_list], a[n_value]);
            py::object import_from_name = g[n_import_from_name];
            py::object partial = get(g[n_functools], n_partial);
            py::object processor_key = py::str("processor"), args_key = py::str("args"),
                       kwargs_key = py::str("kwargs");

            py::list out;
            py::object it = steal(PyObject_GetIter(items.ptr()));
            while (PyObject *next = PyIter_Next(it.ptr())) {
                py::object item = steal(next);
                if (is_text(item)) {
                    out.append(call(import_from_name, item));
                    continue;
                }
                // The name is imported before the arguments are read, so a
                // bad name is reported even when the arguments are bad too.
                py::object name = steal(PyObject_GetItem(item.ptr(), processor_key.ptr()));
                py::object processor = call(import_from_name, name);
                py::object args = call_method(item, n::get, args_key, py::list());
                py::object kwargs = call_method(item, n::get, kwargs_key, py::dict());

                py::object rest = steal(PySequence_Tuple(args.ptr()));
                Py_ssize_t count = PyTuple_GET_SIZE(rest.ptr());
                py::object positional = steal(PyTuple_New(count + 1));
                PyTuple_SET_ITEM(positional.ptr(), 0, processor.inc_ref().ptr());
                for (Py_ssize_t i = 0; i < count; ++i)
                    PyTuple_SET_ITEM(positional.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
                // Converted as the dict constructor converts it: a list of
                // pairs works, None or a number fails with its TypeError.
                py::object keywords = call(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), kwargs);
                out.append(call_args(partial, positional, keywords));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::move(out);
        },
        py::str(m.attr("__name__")), "", LOAD_PROCESSORS_DOC);
}

// Every named key and every catch-all is an object of its own, made at its
// place in the tree: no key object or nested mapping is shared.
struct Rules {
    py::object Optional, Any, Use, load_processors, str_or_list;

    py::object optional(const char *key) const { return Optional(key); }
    py::object any() const { return Any(); }

    py::dict processors_block() const {
        py::dict d;
        for (const char *kind : {"pre", "post", "exception", "context"}) d[optional(kind)] = Use(load_processors);
        return d;
    }
    py::dict common_block() const {
        py::dict processors = processors_block();
        py::dict d;
        d[optional("parameters")] = builtin("dict");
        d[optional("processors")] = processors;
        d[any()] = any();
        return d;
    }
    py::dict testcase_block() const {
        py::dict processors = processors_block();
        py::dict d;
        d[optional("uid")] = builtin("str");
        d[optional("groups")] = builtin("list");
        d[optional("description")] = builtin("str");
        d[optional("parameters")] = builtin("dict");
        d[optional("processors")] = processors;
        d[any()] = any();
        return d;
    }
};

void build_datafile_schema(py::module_ m, const Globals &g) {
    Rules r{g[n_Optional], g[n_Any], g[n_Use], g[n_load_processors], g[n_str_or_list]};

    py::dict processors = r.processors_block();
    py::dict common_setup = r.common_block();
    py::dict testcase = r.testcase_block();
    py::dict testcases;
    testcases[r.any()] = testcase;
    py::dict common_cleanup = r.common_block();

    py::dict root;
    root[r.optional("extends")] = r.Use(r.str_or_list);
    root[r.optional("parameters")] = builtin("dict");
    root[r.optional("processors")] = processors;
    root[r.optional("common_setup")] = common_setup;
    root[r.optional("testcases")] = testcases;
    root[r.optional("common_cleanup")] = common_cleanup;
    root[r.any()] = r.any();
    m.attr("datafile_schema") = root;
}

}  // namespace
}  // namespace korvel::datafile

PYBIND11_MODULE(schema, m) {
    using namespace korvel;
    using namespace korvel::datafile;
    Globals g(m);

    m.attr("functools") = import("functools");
    m.attr("Optional") = import_from("korvel.utils.schemaengine", "Optional");
    m.attr("Any") = import_from("korvel.utils.schemaengine", "Any");
    m.attr("Use") = import_from("korvel.utils.schemaengine", "Use");
    m.attr("import_from_name") = import_from("korvel.utils.import_utils", "import_from_name");

    build_str_or_list(m, g);
    build_load_processors(m, g);
    build_datafile_schema(m, g);
}
