// korvel.trelvo.reporter.default: the reporters of a standalone run.
//
// When an item finishes, its reporter leaves one small entry in its parent
// reporter's list: the item's name, its result and the list of its
// children's entries.  Common setups, testcases and common cleanups are also
// counted by result text.  At the end of the run the root logs the entries
// as a tree and the counts as a summary.
//
// What a reporter keeps is only what that output needs: the entry list.  The
// item itself is held by the reporter alone, which the item's report context
// drops when it closes, so a finished section is never kept alive here.
//
// A run builds a reporter and leaves an entry per item, and the entries live
// to the end of the run: the reporters are slotted (no dict per reporter),
// an entry is a record of three references that reads as a mapping (a
// third of a dict's size) and its list, and its name shares the text of the
// item's uid where the interpreter already holds that text.

#include <optional>

#include "support.h"

namespace korvel::reporter_default {
namespace {

Name n_stopped{"_stopped"}, n_summary{"summary"}, n_section_details{"section_details"}, n_num{"num"}, n_processor_type{"processor_type"},
    n_sections{"sections"}, n_parent_node{"parent_node"}, n_level{"level"}, n_add_child{"add_child"},
    n_keys{"keys"}, n_total{"total"}, n_success_rate{"success_rate"}, n_ResultCounter{"ResultCounter"},
    n_Passed{"Passed"}, n_Testcase{"Testcase"}, n_CommonSetup{"CommonSetup"}, n_CommonCleanup{"CommonCleanup"},
    n_BaseRootReporter{"BaseRootReporter"}, n_BaseSectionReporter{"BaseSectionReporter"}, n_banner{"banner"},
    n_str_shortener{"str_shortener"}, n_TreeNode{"TreeNode"}, n_RESULT_ROW{"RESULT_ROW"},
    n_build_tree{"build_tree"}, n_SATestscriptReporter{"SATestscriptReporter"},
    n_SACommonSetupReporter{"SACommonSetupReporter"}, n_SACommonCleanupReporter{"SACommonCleanupReporter"},
    n_SATestcaseReporter{"SATestcaseReporter"}, n_SASectionReporter{"SASectionReporter"},
    n_SASubsectionReporter{"SASubsectionReporter"}, n_SAProcessorReporter{"SAProcessorReporter"},
    n_SAStepReporter{"SAStepReporter"}, n_getattr{"__getattr__"};

KwNames kw_sect{"sect"}, kw_row{"name", "result", "max_len"}, kw_line{"name", "num"};

const char *const RULE =
    "--------------------------------------------------------------------------------";  // 80

const char *const STOP_DOC =
    "Record the item's entry in the parent reporter's list\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    exc_type, exc_value, traceback: how the item's report context\n"
    "        closed; not used, an item that raised gets the same entry\n";

const char *const CHILD_DOC =
    "The reporter of an item nested in this one\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    section: the nested item\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a new reporter, started by the item's report context\n";

const char *const PROCESSOR_DOC =
    "The reporter of one run of a reported processor of this item\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    section: the processor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a new SAProcessorReporter\n";

const char *const BUILD_TREE_DOC = "\n    Builds a tree for displaying items mimicking linux tree command.\n    ";

py::object small_int(long value) { return steal(PyLong_FromLong(value)); }

// `siblings.append(entry)`: the reporters' own lists are plain lists.
void append(py::handle siblings, py::handle entry) {
    if (PyList_CheckExact(siblings.ptr())) {
        if (PyList_Append(siblings.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(siblings, n::append, entry);
    }
}

// The text form of an item's uid, kept to the end of the run in its entry.
// Uids are mostly the names of script functions and classes, which the
// interpreter holds interned: the entry then shares that text instead of
// keeping a copy of its own.
py::object uid_text(py::handle section) {
    PyObject *text = str(get(section, n::uid)).release().ptr();
    PyUnicode_InternInPlace(&text);
    return steal(text);
}

// ---------------------------------------------------------------------------
// The result entry
//
// A run leaves one entry per finished item, and all of them live to the end
// of the run.  A dict of the three keys costs about four times what the
// three references themselves cost (its hash table and key table), so an
// entry is a fixed record of three slots that answers as a read-only
// mapping: a reader who subscripts it, iterates it, compares it with a dict,
// copies it or prints it finds what a dict of the same items would give.
// Copies and pickles come back as plain dicts, so a copy can be changed
// like the dicts it stands for.

Name n_keys_view{"keys"}, n_values_view{"values"}, n_items_view{"items"}, n_register{"register"};

constexpr int NAME = 0, RESULT = 1, SECTIONS = 2, ABSENT = -1, FAILED = -2;

struct EntryObject {
    PyObject_HEAD
    PyObject *values[3];  // never null: the name, the result, the list
};

EntryObject *as_entry(PyObject *self) { return reinterpret_cast<EntryObject *>(self); }

// The keys, in the order in which a dict of the entry would hold them.
PyObject *entry_key(int index) {
    switch (index) {
    case NAME: return n::name.get();
    case RESULT: return n::result.get();
    default: return n_sections.get();
    }
}

// The slot of `key` as a dict finds it: the very key object, else a key of
// the same hash that compares equal (so a text subclass or any object equal
// to "name" finds it too, and an unhashable key raises TypeError).
int key_index(PyObject *key) {
    for (int i = 0; i < 3; ++i)
        if (key == entry_key(i)) return i;
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return FAILED;
    for (int i = 0; i < 3; ++i) {
        if (PyObject_Hash(entry_key(i)) != hash) continue;
        int equal = PyObject_RichCompareBool(entry_key(i), key, Py_EQ);
        if (equal < 0) return FAILED;
        if (equal) return i;
    }
    return ABSENT;
}

// A new dict of the entry's items, in the entry's order.
PyObject *entry_dict(PyObject *self) {
    PyObject *dict = PyDict_New();
    if (!dict) return nullptr;
    for (int i = 0; i < 3; ++i) {
        if (PyDict_SetItem(dict, entry_key(i), as_entry(self)->values[i]) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// A view (`keys`, `values`, `items`) of a new dict of the entry's items: the
// entry never changes, so the view never goes stale, and it compares, sets
// and prints as the view of an equal dict.
PyObject *entry_view(PyObject *self, const Name &view) {
    PyObject *dict = entry_dict(self);
    if (!dict) return nullptr;
    PyObject *result = PyObject_CallMethodNoArgs(dict, view.get());
    Py_DECREF(dict);
    return result;
}

int entry_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject *value : as_entry(self)->values) Py_VISIT(value);
    return 0;
}

// Breaks a cycle through the entry's list or result.  The slots are set to
// None rather than emptied: a finalizer of another object in the cycle may
// still read the entry, and every reader may then count on three values.
int entry_clear(PyObject *self) {
    for (PyObject *&value : as_entry(self)->values) {
        PyObject *old = value;
        Py_INCREF(Py_None);
        value = Py_None;
        Py_DECREF(old);
    }
    return 0;
}

void entry_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Entries nest as deep as steps do; the interpreter's trashcan keeps the
    // release of a deep tree from running out of C stack.
    Py_TRASHCAN_BEGIN(self, entry_dealloc)
    for (PyObject *value : as_entry(self)->values) Py_DECREF(value);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

Py_ssize_t entry_length(PyObject *) { return 3; }

PyObject *entry_subscript(PyObject *self, PyObject *key) {
    int index = key_index(key);
    if (index >= 0) return Py_NewRef(as_entry(self)->values[index]);
    if (index == ABSENT) {
        // Wrapped as a dict wraps it, so that a tuple key is not taken for
        // the exception's arguments.
        PyObject *args = PyTuple_Pack(1, key);
        if (!args) return nullptr;
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    return nullptr;
}

int entry_contains(PyObject *, PyObject *key) {
    int index = key_index(key);
    return index == FAILED ? -1 : index >= 0;
}

PyObject *entry_iter(PyObject *) {
    PyObject *keys = PyTuple_Pack(3, entry_key(NAME), entry_key(RESULT), entry_key(SECTIONS));
    if (!keys) return nullptr;
    PyObject *iterator = PyObject_GetIter(keys);
    Py_DECREF(keys);
    return iterator;
}

// Equal to a dict or another entry of equal items, as dicts compare (the
// values by identity first, then `==`); any other mapping is left to its
// own comparison, which for a `Mapping` compares the two as dicts.
PyObject *entry_richcompare(PyObject *self, PyObject *other, int op) {
    bool entry = Py_TYPE(other) == Py_TYPE(self);
    if ((op != Py_EQ && op != Py_NE) || (!entry && !PyDict_Check(other))) Py_RETURN_NOTIMPLEMENTED;
    bool equal = entry || PyDict_GET_SIZE(other) == 3;
    for (int i = 0; equal && i < 3; ++i) {
        PyObject *theirs = entry ? as_entry(other)->values[i] : PyDict_GetItemWithError(other, entry_key(i));
        if (!theirs) {
            if (PyErr_Occurred()) return nullptr;
            equal = false;
            break;
        }
        // Held over the comparison, which may run code that changes the dict.
        PyObject *mine = Py_NewRef(as_entry(self)->values[i]);
        Py_INCREF(theirs);
        int same = PyObject_RichCompareBool(mine, theirs, Py_EQ);
        Py_DECREF(mine);
        Py_DECREF(theirs);
        if (same < 0) return nullptr;
        equal = same;
    }
    return PyBool_FromLong(equal == (op == Py_EQ));
}

PyObject *entry_repr(PyObject *self) {
    // An entry inside its own list prints as "{...}", as a dict does.
    int seen = Py_ReprEnter(self);
    if (seen != 0) return seen > 0 ? PyUnicode_FromString("{...}") : nullptr;
    EntryObject *e = as_entry(self);
    PyObject *text = PyUnicode_FromFormat("{'name': %R, 'result': %R, 'sections': %R}", e->values[NAME],
                                          e->values[RESULT], e->values[SECTIONS]);
    Py_ReprLeave(self);
    return text;
}

PyObject *entry_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "get expected at least 1 argument, got %zd"
                                                : "get expected at most 2 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    int index = key_index(args[0]);
    if (index == FAILED) return nullptr;
    return Py_NewRef(index >= 0 ? as_entry(self)->values[index] : nargs == 2 ? args[1] : Py_None);
}

PyObject *entry_keys(PyObject *self, PyObject *) { return entry_view(self, n_keys_view); }
PyObject *entry_values(PyObject *self, PyObject *) { return entry_view(self, n_values_view); }
PyObject *entry_items(PyObject *self, PyObject *) { return entry_view(self, n_items_view); }

// Copied, deep-copied and pickled as a plain dict of the same items: the
// dict is made first and filled after, so an entry inside its own list
// comes back as a dict inside its own list.
PyObject *entry_reduce(PyObject *self, PyObject *) {
    PyObject *items = entry_view(self, n_items_view);
    if (!items) return nullptr;
    PyObject *iterator = PyObject_GetIter(items);
    Py_DECREF(items);
    if (!iterator) return nullptr;
    return Py_BuildValue("(O()OON)", reinterpret_cast<PyObject *>(&PyDict_Type), Py_None, Py_None, iterator);
}

PyMethodDef entry_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_get)), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "Return the value for key if key is in the entry, else default."},
    {"keys", entry_keys, METH_NOARGS, "keys($self, /)\n--\n\nThe entry's keys, as a dict's keys view."},
    {"values", entry_values, METH_NOARGS, "values($self, /)\n--\n\nThe entry's values, as a dict's values view."},
    {"items", entry_items, METH_NOARGS, "items($self, /)\n--\n\nThe entry's items, as a dict's items view."},
    {"__reduce__", entry_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nCopied and pickled as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

// The entry's class: not instantiable from Python (entries are made by the
// reporters only), immutable, and registered as a `Mapping`.  It is not a
// name of the module.
py::object make_entry_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("The result entry of a finished item: its \"name\", \"result\" and\n"
                                       "\"sections\" (the entries of its children), read as a mapping.")},
        {Py_tp_dealloc, reinterpret_cast<void *>(entry_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(entry_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(entry_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(entry_repr)},
        {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
        {Py_tp_richcompare, reinterpret_cast<void *>(entry_richcompare)},
        {Py_tp_iter, reinterpret_cast<void *>(entry_iter)},
        {Py_tp_methods, entry_methods},
        {Py_mp_length, reinterpret_cast<void *>(entry_length)},
        {Py_mp_subscript, reinterpret_cast<void *>(entry_subscript)},
        {Py_sq_contains, reinterpret_cast<void *>(entry_contains)},
        {0, nullptr},
    };
    // The mapping flag is set here: an immutable class does not get it from
    // the registration below, and `match` reads it.
    PyType_Spec spec = {"korvel.trelvo.reporter.default.ResultEntry", sizeof(EntryObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MAPPING,
                        slots};
    py::object type = steal(PyType_FromSpec(&spec));
    call_method(import_from("collections.abc", "Mapping"), n_register, type);
    return type;
}

// A result entry: exactly these three keys, in this order.  Made as the
// interpreter makes a tuple, without a call.
py::object make_entry(py::handle type, py::handle name, py::handle result, py::handle sections) {
    EntryObject *e = PyObject_GC_New(EntryObject, reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (!e) throw py::error_already_set();
    e->values[NAME] = Py_NewRef(name.ptr());
    e->values[RESULT] = Py_NewRef(result.ptr());
    e->values[SECTIONS] = Py_NewRef(sections.ptr());
    PyObject_GC_Track(e);
    return steal(reinterpret_cast<PyObject *>(e));
}

// ---------------------------------------------------------------------------
// The result tree

void build_tree_into(const Globals &g, py::handle entry, py::handle parent_node, py::handle level) {
    // Steps may nest without bound; a runaway nesting must end in
    // RecursionError as it would in Python, not in a crash.
    if (Py_EnterRecursiveCall(" while building the results tree")) throw py::error_already_set();
    struct Leave {
        ~Leave() {
            park_if_ended();
            Py_LeaveRecursiveCall();
        }
    } leave;

    py::object width = steal(PyNumber_Subtract(small_int(66).ptr(),
                                               steal(PyNumber_Multiply(small_int(4).ptr(), level.ptr())).ptr()));
    py::object name = call(g[n_str_shortener], item(entry, n::name), width);
    py::object result = call_method(str(item(entry, n::result)), n::upper);
    py::object row = call_method_kw(g[n_RESULT_ROW], n::format, kw_row, name, result, width);
    py::object node = call(g[n_TreeNode], row);
    call_method(parent_node, n_add_child, node);

    py::object children = steal(PyObject_GetIter(item(entry, n_sections).ptr()));
    // Below the second level every entry hangs under the same node, so the
    // tree never gets deeper than three rows of indentation.
    bool deeper = compare(level, small_int(2), Py_LT);
    py::object child_level = deeper ? steal(PyNumber_Add(level.ptr(), small_int(1).ptr())) : borrow(level.ptr());
    py::handle child_parent = deeper ? py::handle(node) : parent_node;
    while (PyObject *child = PyIter_Next(children.ptr())) {
        py::object owned = steal(child);
        build_tree_into(g, owned, child_parent, child_level);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

void bind_build_tree(py::module_ m, const Globals &g) {
    std::string module = py::str(m.attr("__name__"));
    m.attr("build_tree") = make_function(
        "build_tree", {"section", "parent_node", {"level", small_int(0)}},
        [g](Args &a) -> py::object {
            build_tree_into(g, a[n::section], a[n_parent_node], a[n_level]);
            return py::none();
        },
        module, "build_tree", BUILD_TREE_DOC);
}

// ---------------------------------------------------------------------------
// StandaloneReporter: the root

// The text form of a new tree of the entries, after the tree is dropped.
py::object tree_text(const Globals &g, py::handle details) {
    py::object root = call(g[n_TreeNode], py::str("."));
    py::object build_tree = g[n_build_tree];
    py::object entries = steal(PyObject_GetIter(details.ptr()));
    while (PyObject *entry = PyIter_Next(entries.ptr())) {
        py::object owned = steal(entry);
        call(build_tree, owned, root);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return str(root);
}

// Writes the summary's messages one after the other.  The summary is what a
// user reads of the run, so what ends the run (a ctrl+c, a signal handler's
// exit) and cuts a message short, as it is built or on its way through the
// handlers, gets that message finished, once in every handler, and the rest
// written; then it goes on.  A second one while the rest is written gives
// way to the first; an ordinary error then ends the summary and is told as
// unraisable, so that it does not take the place of what leaves.
class SummaryLines {
public:
    explicit SummaryLines(py::handle logger) : logger_(logger) {}

    template <typename Make>
    void write(Make &&make) {
        if (!cut_) {
            try {
                log_lazy_once(logger_, INFO, make);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_Exception)) throw;
                cut_.emplace(e);
            }
            return;
        }
        if (broken_) return;
        Handling handling(*cut_);
        try {
            log_lazy_once(logger_, INFO, make);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception)) {
                e.restore();
                PyErr_WriteUnraisable(logger_.ptr());
                broken_ = true;
            }
        }
    }

    // Lets what cut the summary short go on, once the summary is written.
    void done() {
        if (!cut_) return;
        PyErr_Restore(cut_->type.release().ptr(), cut_->value.release().ptr(), cut_->traceback.release().ptr());
        throw py::error_already_set();
    }

private:
    py::handle logger_;
    std::optional<Caught> cut_;
    bool broken_ = false;
};

void log_counts(SummaryLines &lines, py::handle summary) {
    py::str count_line(" {name:<58}{num:>20} ");
    py::object keys = steal(PySequence_List(call_method(summary, n_keys).ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    for (py::handle key : keys) {
        lines.write([&] {
            py::object name = call_method(py::str("Number of {}"), n::format, call_method(key, n::upper));
            return call_method_kw(count_line, n::format, kw_line, name, item(summary, key));
        });
    }
    lines.write([&] {
        return call_method_kw(count_line, n::format, kw_line, py::str("Total Number"), get(summary, n_total));
    });
    lines.write([&] {
        return call_method_kw(py::str(" {name:<58}{num:>19.1f}% "), n::format, kw_line, py::str("Success Rate"),
                              get(summary, n_success_rate));
    });
}

void build_standalone_reporter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "StandaloneReporter", py::make_tuple(g[n_BaseRootReporter]));
    b.doc("Root reporter of a run without a report client\n"
          "\n"
          "Collects the result of every reported item into a tree of entries\n"
          "(`section_details`) and counts the results of the common setup, the\n"
          "testcases and the common cleanup (`summary`). `log_summary()` logs\n"
          "both at the end of the run.\n"
          "\n"
          "Examples\n"
          "--------\n"
          "    reporter = StandaloneReporter()\n"
          "    korvel.trelvo.run('script.py', reporter=reporter)\n"
          "    reporter.log_summary()\n");

    b.method("__init__", {"self"}, [g](Args &a) -> py::object {
        // The base's constructor is not called: a root must work without it.
        py::handle self = a[n::self];
        set(self, n_summary, call(g[n_ResultCounter]));
        set(self, n_section_details, py::list());
        return py::none();
    });

    // Built once: " %-70s%10s " with the heading centred in ten columns.
    py::str header = percent(" %-70s%10s ", py::make_tuple("SECTIONS/TESTCASES", py::str("RESULT").attr("center")(10)));
    b.method(
        "log_summary", {"self"},
        [g, header](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object logger = g[n::logger];
            // Nothing is built for a summary that no one sees.
            if (!log_enabled(logger, INFO)) return py::none();
            py::object details = get(self, n_section_details);
            SummaryLines lines(logger);
            if (!truthy(details)) {
                lines.write([&] { return call(g[n_banner], py::str("No Results To Show")); });
                lines.done();
                return py::none();
            }
            py::str rule(RULE);
            lines.write([&] { return call(g[n_banner], py::str("Detailed Results")); });
            lines.write([&] { return py::object(header); });
            lines.write([&] { return py::object(rule); });
            // The tree is logged only once it is whole, and its nodes and
            // rows are gone before it is: a handler makes further whole
            // copies of the text (formatted, with its line end, encoded),
            // which then need not stand beside them.
            lines.write([&] { return tree_text(g, details); });
            lines.write([&] { return call(g[n_banner], py::str("Summary")); });
            log_counts(lines, get(self, n_summary));
            lines.write([&] { return py::object(rule); });
            lines.done();
            return py::none();
        },
        "Log the detailed results tree and the summary of the run\n"
        "\n"
        "Logged at INFO on this module's logger: under the heading \"Detailed\n"
        "Results\" one row per collected entry, indented by nesting, then under\n"
        "\"Summary\" the number of items per result, the total and the success\n"
        "rate. A run that reported nothing logs \"No Results To Show\".\n");

    b.method(
        "child", {"self", "section"},
        reporter_of(g, n_SATestscriptReporter),
        "The reporter of the test script\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: the test-script object\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    a new SATestscriptReporter\n");
    b.build();
}

// ---------------------------------------------------------------------------
// The section reporters

void build_testscript_reporter(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "SATestscriptReporter", py::make_tuple(g[n_BaseSectionReporter]));
    b.doc("Reporter of the test script in a standalone run\n"
          "\n"
          "Keeps no entries of its own: the common setup, the testcases and the\n"
          "common cleanup leave theirs in the root's list.\n");
    b.attr("__slots__", py::tuple());
    b.method(
        "start", {"self"}, [](Args &) -> py::object { return py::none(); }, "Does nothing");
    b.method(
        "stop", reporter_stop_params(), [](Args &) -> py::object { return py::none(); }, "Does nothing");
    b.method(
        "child", {"self", "section"},
        [g](Args &a) -> py::object {
            py::handle section = a[n::section], self = a[n::self];
            // In this order: an item that is both a testcase and a common
            // section is reported as a testcase.
            if (is_instance(section, g[n_Testcase])) return make_reporter(g[n_SATestcaseReporter], section, self);
            if (is_instance(section, g[n_CommonSetup]))
                return make_reporter(g[n_SACommonSetupReporter], section, self);
            if (is_instance(section, g[n_CommonCleanup]))
                return make_reporter(g[n_SACommonCleanupReporter], section, self);
            return py::none();
        },
        "The reporter of a top-level container\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    section: a testcase, common setup or common cleanup\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    its reporter, or None for any other item (left unreported)\n");
    b.build();
}

enum class Display { Uid, Step };

struct ListReporter {
    const char *name;
    const char *doc;
    const Name *child;      // class that `child` builds
    bool processor;         // offers `processor`
    bool counted;           // counts its item in the root's summary
    Display display;
};

void build_list_reporter(py::module_ m, const Globals &g, py::handle forward, py::handle entry_type,
                         const ListReporter &shape) {
    ClassBuilder b(m, shape.name, py::make_tuple(g[n_BaseSectionReporter]));
    b.doc(shape.doc);
    b.attr("__slots__", py::make_tuple("section_details", "_stopped"));

    b.method(
        "start", {"self"},
        [](Args &a) -> py::object {
            set(a[n::self], n_section_details, steal(PyList_New(0)));
            return py::none();
        },
        "Start an empty list for the entries of the item's children");

    py::str step_form("Step {sect.index}: {sect.name}");
    bool counted = shape.counted;
    Display display = shape.display;
    py::object base_getattr = borrow(forward.ptr()), entry = borrow(entry_type.ptr());
    b.method(
        "stop", reporter_stop_params(),
        [counted, display, step_form, base_getattr, entry](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Once: a stop called again after it went through records nothing.
            // Unset until then, which the slot tells without an error.
            PyObject *stopped = slot_or_null(self.ptr(), n_stopped.get());
            if (stopped) {
                Py_DECREF(stopped);
                return py::none();
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object section = get(self, n::section);
            // The test-script reporter keeps no list: the look-up then goes on
            // up to the root's.
            py::object siblings = chain_get(get(self, n::parent), n_section_details, base_getattr);
            py::object name = display == Display::Step ? call_method_kw(step_form, n::format, kw_sect, section)
                                                       : uid_text(section);
            // A stop that comes without a start (a ctrl+c landed before it)
            // gives the item an entry all the same, with no children.  The
            // reporter's own list, never one found up the chain.
            PyObject *own = generic_attr_or_null(self.ptr(), n_section_details.get());
            if (!own && PyErr_Occurred()) throw py::error_already_set();
            py::object details = own ? py::reinterpret_steal<py::object>(own) : steal(PyList_New(0));
            py::object made = make_entry(entry, name, get(section, n::result), details);
            py::object summary, key, next;
            if (counted) {
                summary = chain_get(self, n_summary, base_getattr);
                key = str(get(section, n::result));
                next = steal(PyNumber_Add(item(summary, key).ptr(), small_int(1).ptr()));
            }
            // Everything made first: between the entry and the count no
            // Python code runs, so a stop that a ctrl+c cut short and that
            // is called again records the item once.
            append(siblings, made);
            if (counted) set_item(summary, key, next);
            set(self, n_stopped, py::bool_(true));
            return py::none();
        },
        STOP_DOC);

    if (shape.processor) {
        b.method(
            "processor", {"self", "section"}, reporter_of(g, n_SAProcessorReporter), PROCESSOR_DOC);
    }

    b.method("child", {"self", "section"}, reporter_of(g, *shape.child), CHILD_DOC);
    b.build();
}

void build_processor_reporter(py::module_ m, const Globals &g, py::handle forward, py::handle entry_type) {
    ClassBuilder b(m, "SAProcessorReporter", py::make_tuple(g[n_BaseSectionReporter]));
    b.doc("Reporter of one run of a reported processor in a standalone run\n"
          "\n"
          "Its entry is named after the processor's type, its run number and its\n"
          "name, for example \"Processor-3 check\".\n");
    b.attr("__slots__", py::make_tuple("num"));

    b.method(
        "start", {"self", "num", {"processor_type", py::none()}},
        [](Args &a) -> py::object {
            set(a[n::self], n_num, a[n_num]);
            return py::none();
        },
        "Keep the run number\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    num (int): the number of this run, shown in the entry's name\n"
        "    processor_type: accepted and not used\n");

    py::object base_getattr = borrow(forward.ptr()), entry = borrow(entry_type.ptr());
    b.method(
        "stop", {"self"},
        [g, base_getattr, entry](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object section = get(self, n::section);
            py::object result = get(section, n::result);
            if (result.is_none()) result = g[n_Passed];
            // Class-based context processors carry no processor type; their
            // kind names them instead of failing the report.
            py::object kind = lookup(section, n_processor_type);
            if (!kind || kind.is_none()) kind = get(section, n::dunder_context_type);
            // A stop that comes without a start (a ctrl+c landed before it)
            // numbers the run as the start would have: by its index.
            PyObject *num = generic_attr_or_null(self.ptr(), n_num.get());
            if (!num && PyErr_Occurred()) throw py::error_already_set();
            py::object run = num ? py::reinterpret_steal<py::object>(num) : get(section, n::index);
            py::object number = steal(PyObject_Format(run.ptr(), py::str("d").ptr()));
            py::object name = join(kind, "-", number, " ", get(section, n::name));
            append(chain_get(get(self, n::parent), n_section_details, base_getattr),
                   make_entry(entry, name, result, steal(PyList_New(0))));
            return py::none();
        },
        "Record the processor run's entry in the parent reporter's list");
    b.build();
}

}  // namespace
}  // namespace korvel::reporter_default

PYBIND11_MODULE(default, m) {
    using namespace korvel;
    using namespace korvel::reporter_default;
    Globals g(m);

    m.attr("ResultCounter") = import_from("korvel.results", "ResultCounter");
    m.attr("Passed") = import_from("korvel.results", "Passed");
    m.attr("Testcase") = import_from("korvel.trelvo.testcase", "Testcase");
    m.attr("CommonSetup") = import_from("korvel.trelvo.commons", "CommonSetup");
    m.attr("CommonCleanup") = import_from("korvel.trelvo.commons", "CommonCleanup");
    m.attr("BaseRootReporter") = import_from("korvel.trelvo.reporter.base", "BaseRootReporter");
    m.attr("BaseSectionReporter") = import_from("korvel.trelvo.reporter.base", "BaseSectionReporter");
    m.attr("banner") = import_from("korvel.log.utils", "banner");
    m.attr("str_shortener") = import_from("korvel.log.utils", "str_shortener");
    m.attr("TreeNode") = import_from("korvel.datastructures", "TreeNode");
    mark_infra(m);
    bind_logger(m);
    m.attr("RESULT_ROW") = py::str("{name:<{max_len}s}{result:>10s}");

    // The reporter base's own forwarding to the parent, which the walk up
    // the parent chain stands in for while it is the one in effect.
    py::object base = g[n_BaseSectionReporter];
    py::object forward;
    if (PyType_Check(base.ptr()))
        forward = borrow(type_lookup(reinterpret_cast<PyTypeObject *>(base.ptr()), n_getattr.get()));

    py::object entry_type = make_entry_type();

    build_standalone_reporter(m, g);
    build_testscript_reporter(m, g);
    build_list_reporter(m, g, forward, entry_type,
                        {"SACommonSetupReporter",
                         "Reporter of the common setup in a standalone run\n"
                         "\n"
                         "Collects the entries of its subsections and processor runs and counts\n"
                         "the common setup's result in the summary.\n",
                         &n_SASubsectionReporter, true, true, Display::Uid});
    build_list_reporter(m, g, forward, entry_type,
                        {"SACommonCleanupReporter",
                         "Reporter of the common cleanup in a standalone run\n"
                         "\n"
                         "Collects the entries of its subsections and processor runs and counts\n"
                         "the common cleanup's result in the summary.\n",
                         &n_SASubsectionReporter, true, true, Display::Uid});
    build_list_reporter(m, g, forward, entry_type,
                        {"SATestcaseReporter",
                         "Reporter of a testcase in a standalone run\n"
                         "\n"
                         "Collects the entries of its sections and processor runs and counts the\n"
                         "testcase's result in the summary.\n",
                         &n_SASectionReporter, true, true, Display::Uid});
    build_list_reporter(m, g, forward, entry_type,
                        {"SASectionReporter",
                         "Reporter of a setup, test or cleanup section in a standalone run\n"
                         "\n"
                         "Collects the entries of its steps and processor runs.\n",
                         &n_SAStepReporter, true, false, Display::Uid});
    build_list_reporter(m, g, forward, entry_type,
                        {"SASubsectionReporter",
                         "Reporter of a subsection in a standalone run\n"
                         "\n"
                         "Collects the entries of its steps and processor runs.\n",
                         &n_SAStepReporter, true, false, Display::Uid});
    build_processor_reporter(m, g, forward, entry_type);
    build_list_reporter(m, g, forward, entry_type,
                        {"SAStepReporter",
                         "Reporter of a step, at any depth, in a standalone run\n"
                         "\n"
                         "Its entry is named \"Step <index>: <name>\" and holds the entries of\n"
                         "the step's own steps.\n",
                         &n_SAStepReporter, false, false, Display::Step});
    bind_build_tree(m, g);
}
