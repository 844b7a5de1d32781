// korvel.trelvo.discovery: finding, checking, ordering and creating the
// children of a script, a testcase and a common section.
//
// A discoverer finds and checks at the first pull of a child, not when it is
// built, and creates each child only when the next one is asked for, after
// the previous child has run.  It never keeps a child once handed out.

#include "support.h"

namespace korvel::discovery {
namespace {

enum class Level { Script, Testcase, Common };

Name n_discover{"discover"}, n_order{"order"}, n_loopable{"loopable"}, n_get_iterations{"get_iterations"},
    n_TestContainer{"TestContainer"}, n_TestFunction{"TestFunction"}, n_base{"base"}, n_TestItem{"TestItem"},
    n_exceptions{"exceptions"}, n_MultiSectionError{"MultiSectionError"},
    n_InvalidContextError{"InvalidContextError"}, n_inspect{"inspect"}, n_getmembers{"getmembers"},
    n_isclass{"isclass"}, n_ismethod{"ismethod"}, n_getsourcefile{"getsourcefile"}, n_module{"module"},
    n_random{"random"}, n_commons{"commons"}, n_testcase_module{"testcase"}, n_sections{"sections"},
    n_CommonSetup{"CommonSetup"}, n_CommonCleanup{"CommonCleanup"}, n_Testcase{"Testcase"},
    n_SetupSection{"SetupSection"}, n_TestSection{"TestSection"}, n_CleanupSection{"CleanupSection"},
    n_Subsection{"Subsection"}, n_Source{"Source"}, n_startswith{"startswith"}, n_setup{"setup"},
    n_testcases{"testcases"}, n_cleanup{"cleanup"}, n_tests{"tests"}, n_subsections{"subsections"};
KwNames kw_parent{"parent"}, kw_uid_parameters_parent{"uid", "parameters", "parent"}, kw_objcls{"objcls"};

// ---------------------------------------------------------------------------
// The iteration shared by the three discoverers

// Slots of the iteration state, which is all a suspended iteration holds.
enum Slot { DISCOVERER, ITEMS, ITEM, ITERATIONS, SLOT_COUNT };

// The child of one item (or one loop iteration of it).  The callable is
// read anew for every child, and everything is read in the order a call
// expression evaluates it: callable, item, uid, parameters, then the target.
py::object create_child(Level level, py::handle item, py::handle iteration, py::handle discoverer) {
    if (level == Level::Script) {
        if (iteration) {
            py::object uid = get(iteration, n::uid), parameters = get(iteration, n::parameters);
            return call_kw(item, kw_uid_parameters_parent, uid, parameters, get(discoverer, n::target));
        }
        return call_kw(item, kw_parent, get(discoverer, n::target));
    }
    py::object factory = get(item, n::dunder_testcls);
    if (iteration) {
        py::object uid = get(iteration, n::uid), parameters = get(iteration, n::parameters);
        return call_kw(factory, kw_uid_parameters_parent, item, uid, parameters, get(discoverer, n::target));
    }
    return call_kw(factory, kw_parent, item, get(discoverer, n::target));
}

void check_item(Level level, py::handle item, const Globals &g) {
    if (level == Level::Script) {
        if (!PyType_Check(item.ptr()) || !is_subclass(item, g[n_TestContainer]))
            raise(PyExc_TypeError,
                  percent("Expected sections inheriting from trelvo.TestContainer class but got: %s", item));
        return;
    }
    if (!lookup_lenient(item, n::dunder_testcls))
        raise(PyExc_TypeError, level == Level::Testcase
                                   ? "Expected a test section object with '__testcls__' set by the section decorator"
                                   : "Expected a subsection object with '__testcls__' set by the section decorator");
    if (level == Level::Testcase && !is_subclass(get(item, n::dunder_testcls), g[n_TestFunction]))
        raise(PyExc_TypeError,
              percent("Expected a test section inherited from trelvo.TestFunction class but got %s", item));
}

py::object next_in(py::handle iterator) {
    py::object value = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

void put(py::list &state, Slot slot, py::handle value) {
    if (PyList_SetItem(state.ptr(), slot, Py_NewRef(value.ptr())) < 0) throw py::error_already_set();
}

py::handle at(py::list &state, Slot slot) { return PyList_GET_ITEM(state.ptr(), slot); }

py::object next_child(Level level, py::list &state, const Globals &g) {
    py::object discoverer = borrow(at(state, DISCOVERER).ptr());
    if (at(state, ITEMS).is_none()) {
        py::object items = call_method(discoverer, n_discover);
        put(state, ITEMS, steal(PyObject_GetIter(items.ptr())));
    }
    while (true) {
        if (!at(state, ITERATIONS).is_none()) {
            py::object iteration = next_in(at(state, ITERATIONS));
            if (iteration) return create_child(level, borrow(at(state, ITEM).ptr()), iteration, discoverer);
            put(state, ITERATIONS, py::none());
        }
        put(state, ITEM, py::none());
        py::object item = next_in(at(state, ITEMS));
        if (!item) return py::object();
        check_item(level, item, g);
        if (truthy(call(g[n_loopable], item))) {
            put(state, ITEM, item);
            put(state, ITERATIONS, steal(PyObject_GetIter(call(g[n_get_iterations], item).ptr())));
            continue;
        }
        return create_child(level, item, py::handle(), discoverer);
    }
}

Body iterate(Level level, const Globals &g) {
    return [level, g](Args &a) -> py::object {
        py::list state(static_cast<size_t>(SLOT_COUNT));
        for (size_t i = 0; i < SLOT_COUNT; ++i) state[i] = py::none();
        state[DISCOVERER] = a[n::self];
        return make_lazy_iterator(state, [level, g](py::list &s) { return next_child(level, s, g); });
    };
}

// ---------------------------------------------------------------------------
// Helpers of the member scans

KwNames kw_key{"key"};
Name n_sort{"sort"};

// `sorted(items, key=attrgetter('source'))`: a new list, sorted stably.
py::object sorted_by_source(py::handle items) {
    // Made once and kept for the process, like an interned name.
    static PyObject *by_source = nullptr;
    if (!by_source) by_source = import_from("operator", "attrgetter")("source").release().ptr();
    py::object out = steal(PySequence_List(items.ptr()));
    call_method_kw(out, n_sort, kw_key, py::handle(by_source));
    return out;
}

py::object ordered(py::handle setup, py::handle middle, py::handle cleanup) {
    py::list out = py::reinterpret_borrow<py::list>(middle);
    if (!setup.is_none()) out.insert(0, setup);
    if (!cleanup.is_none()) out.append(cleanup);
    return std::move(out);
}

bool is_test_item_class(py::handle value, const Globals &g) {
    return PyType_Check(value.ptr()) && is_subclass(value, get(g[n_base], n_TestItem));
}

bool private_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
           PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// The public members of `target` in order of name, as `inspect.getmembers`
// lists them (every name of `dir` whose attribute can be read, an
// AttributeError leaving the name out), handed to `each(name, value)`.
// Names that begin with "_" are never looked at, so reading them costs
// nothing: a testcase's dir holds some ninety names, most of them private.
Name n_dir{"__dir__"};

void add_public_keys(PyObject *into, PyObject *mapping) {
    if (!mapping || !PyDict_Check(mapping)) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping, &pos, &key, &value))
        if (!private_name(key) && PySet_Add(into, key) < 0) throw py::error_already_set();
}

// The names `dir(target)` would give, in its order, for a target whose type
// keeps `object.__dir__`: the keys of the instance dict and of every class
// dict along the MRO.  Only the public ones are collected, which spares
// merging and sorting the ninety-odd private names of every testcase.
py::object public_names(py::handle target) {
    PyTypeObject *type = Py_TYPE(target.ptr());
    static PyObject *object_dir = nullptr;
    if (!object_dir) object_dir = _PyType_Lookup(&PyBaseObject_Type, n_dir.get());
    if (PyModule_Check(target.ptr()) || !object_dir || _PyType_Lookup(type, n_dir.get()) != object_dir)
        return steal(PyObject_Dir(target.ptr()));  // a new sorted list
    py::object names = steal(PySet_New(nullptr));
    PyObject **dict = _PyObject_GetDictPtr(target.ptr());
    if (dict) add_public_keys(names.ptr(), *dict);
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i)
        add_public_keys(names.ptr(), reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict);
    py::object sorted = steal(PySequence_List(names.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return sorted;
}

template <typename Each>
void for_each_member(py::handle target, Each each) {
    py::object names = public_names(target);
    Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object name = borrow(PyList_GET_ITEM(names.ptr(), i));
        if (private_name(name)) continue;
        PyObject *value = nullptr;
        if (_PyObject_LookupAttr(target.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
        if (!value) continue;
        each(name, steal(value));
    }
}

// `inspect.getsourcefile(cls)` for the classes of one scan.  For a class the
// answer depends only on the module named by its `__module__`, so it is
// asked once per module: the look-up tests the file's existence on disk.
class SourceFiles {
public:
    explicit SourceFiles(const Globals &g) : g_(g), cache_(steal(PyDict_New())) {}

    // The file, or a null object when the look-up raised an ordinary
    // exception, which leaves the class out.
    py::object of(py::handle cls) {
        py::object module = lookup(cls, n::dunder_module);
        bool cacheable = module && PyUnicode_CheckExact(module.ptr());
        if (cacheable) {
            PyObject *known = PyDict_GetItemWithError(cache_.ptr(), module.ptr());
            if (known) return known == Py_Ellipsis ? py::object() : borrow(known);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        py::object file;
        try {
            file = call_method(g_[n_inspect], n_getsourcefile, cls);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (cacheable && PyDict_SetItem(cache_.ptr(), module.ptr(), file ? file.ptr() : Py_Ellipsis) < 0)
            throw py::error_already_set();
        return file;
    }

private:
    const Globals &g_;
    py::object cache_;
};

[[noreturn]] void raise_duplicate(const Globals &g, const char *prefix, py::handle held, py::handle value) {
    raise(get(g[n_exceptions], n_MultiSectionError), join(prefix, held, ", ", value));
}

[[noreturn]] void raise_context(const Globals &g, py::str message) {
    raise(get(g[n_exceptions], n_InvalidContextError), std::move(message));
}

// The member scan of a container's discoverer.  Every public callable
// member carrying a section marker goes to `take`, which answers whether it
// kept it; a nested test item class, or a marker naming a test item kind the
// container does not hold, is misplaced.
template <typename Take>
void scan_sections(py::handle target, const char *misplaced, const Globals &g, Take take) {
    auto refuse = [&](py::handle value) { raise_context(g, join(misplaced, value, " in ", target)); };
    for_each_member(target, [&](py::handle, py::handle value) {
        if (!PyCallable_Check(value.ptr())) return;
        if (is_test_item_class(value, g)) refuse(value);
        if (!lookup_lenient(value, n::dunder_testcls)) return;
        if (!take(value) && is_test_item_class(get(value, n::dunder_testcls), g)) refuse(value);
    });
}

// ---------------------------------------------------------------------------
// BaseDiscovery

void build_base_discovery(py::module_ m) {
    ClassBuilder b(m, "BaseDiscovery", py::make_tuple(builtin("object")));
    b.doc("Base of the discoverers\n"
          "\n"
          "A discoverer is built around one target, a test script, a testcase\n"
          "or a common section; iterating it hands out the target's children,\n"
          "each created just before it is handed out.\n"
          "\n"
          "Arguments\n"
          "---------\n"
          "    target: the object whose children are discovered\n");
    b.method("__init__", {"self", "target"}, [](Args &a) -> py::object {
        set(a[n::self], n::target, a[n::target]);
        return py::none();
    });
    Body abstract = [](Args &) -> py::object { raise_bare(PyExc_NotImplementedError); };
    b.method("__iter__", {"self"}, abstract, "Hand out the children; defined by each discoverer");
    b.method("discover", {"self"}, abstract, "Find the children in run order; defined by each discoverer");
    b.method("order", {"self"}, abstract, "Order what discover found; defined by each discoverer");
    b.build();
}

// ---------------------------------------------------------------------------
// ScriptDiscovery

void build_script_discovery(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "ScriptDiscovery", py::make_tuple(m.attr("BaseDiscovery")));
    b.doc("Discoverer of a test script's containers\n"
          "\n"
          "Finds the common setup, the testcases and the common cleanup written\n"
          "in the script's own file and hands them out in run order, one\n"
          "container at a time.\n");
    b.method("__iter__", {"self"}, iterate(Level::Script, g), "Hand out the containers one at a time");

    b.method(
        "discover", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object target = get(self, n::target);
            py::object common_setup = get(g[n_commons], n_CommonSetup);
            py::object common_cleanup = get(g[n_commons], n_CommonCleanup);
            py::object testcase = get(g[n_testcase_module], n_Testcase);
            py::object setup = py::none(), cleanup = py::none();
            py::list testcases;

            SourceFiles files(g);
            py::object test_item = get(g[n_base], n_TestItem);
            for_each_member(get(target, n_module), [&](py::handle, py::handle value) {
                // Read once: a second look-up may fail where the first did not.
                py::object marker = lookup_lenient(value, n::dunder_testcls);
                if (marker && PyType_Check(marker.ptr()) && is_subclass(marker, test_item))
                    raise_context(g, join("Test script can only contain Common sections and Testcases. \nCaught ",
                                          value, " in Test Script ", target));
                if (!PyType_Check(value.ptr())) return;
                // Only classes written in the script's own file count; a
                // failing look-up leaves the class out.
                py::object file = files.of(value);
                if (!file || not_equal(file, get(target, n::source))) return;
                if (is_subclass(value, common_setup)) {
                    if (!setup.is_none())
                        raise_duplicate(g, "CommonSetup section is unique to each testscript. Caught duplicate "
                                           "definitions: ", setup, value);
                    setup = borrow(value.ptr());
                }
                if (is_subclass(value, testcase)) testcases.append(value);
                if (is_subclass(value, common_cleanup)) {
                    if (!cleanup.is_none())
                        raise_duplicate(g, "CommonCleanup section is unique to each testscript. Caught duplicate "
                                           "definitions: ", cleanup, value);
                    cleanup = borrow(value.ptr());
                }
            });
            return call_method(self, n_order, setup, testcases, cleanup);
        },
        "Find the script's containers\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: the container classes in run order\n");

    b.method(
        "order", {"self", {"setup", py::none()}, {"testcases", py::list()}, {"cleanup", py::none()}},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object sorted;
            if (truthy(get(get(self, n::target), n_random))) {
                // One key per testcase, drawn in input order.
                py::object key = make_function(
                    "key", {"testcase"},
                    [self = borrow(self.ptr())](Args &) -> py::object {
                        return call_method(get(get(self, n::target), n_random), n_random);
                    },
                    "korvel.trelvo.discovery");
                sorted = builtin("sorted")(a[n_testcases], py::arg("key") = key);
            } else {
                sorted = sorted_by_source(a[n_testcases]);
            }
            return ordered(a[n_setup], sorted, a[n_cleanup]);
        },
        "Order the containers\n"
        "\n"
        "The common setup first, the testcases by their place in the source\n"
        "(or shuffled when the script asks for it), the common cleanup last.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: a new list\n");
    b.build();
}

// ---------------------------------------------------------------------------
// BaseTestDiscovery, TestcaseDiscovery, CommonDiscovery

void build_base_test_discovery(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "BaseTestDiscovery", py::make_tuple(m.attr("BaseDiscovery")));
    b.doc("Base of the discoverers of a container's sections\n"
          "\n"
          "Wraps every section method in the section class its decorator\n"
          "named, one section at a time.\n");
    b.method("__iter__", {"self"}, iterate(Level::Testcase, g), "Hand out the sections one at a time");
    b.build();
}

void build_testcase_discovery(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "TestcaseDiscovery", py::make_tuple(m.attr("BaseTestDiscovery")));
    b.doc("Discoverer of a testcase's sections\n"
          "\n"
          "Finds at most one setup section, the test sections and at most one\n"
          "cleanup section, in the order setup, tests by source, cleanup.\n");

    b.method(
        "discover", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object target = get(self, n::target);
            py::object inspect = g[n_inspect];
            py::object sections = g[n_sections];
            py::object setup = py::none(), cleanup = py::none();
            py::list tests;

            scan_sections(target, "Only setup/test/cleanup sections can be defined within testcase body.\nCaught ", g,
                          [&](py::handle value) {
                // The marker is read afresh for every kind it is tested for.
                if (is_subclass(get(value, n::dunder_testcls), get(sections, n_SetupSection))) {
                    if (!setup.is_none())
                        raise_duplicate(g, "Setup section is unique per Testcase. Caught duplicate definitions: ",
                                        setup, value);
                    setup = py::reinterpret_borrow<py::object>(value);
                } else if (is_subclass(get(value, n::dunder_testcls), get(sections, n_TestSection))) {
                    // An inherited test keeps its place among the others by
                    // the source of the function that defines it.
                    if (truthy(call_method(inspect, n_ismethod, value)) &&
                        !lookup(get(value, n::dunder_func), n::source))
                        set(get(value, n::dunder_func), n::source,
                            call_kw(get(g[n_base], n_Source), kw_objcls, value, type_of(value)));
                    tests.append(value);
                } else if (is_subclass(get(value, n::dunder_testcls), get(sections, n_CleanupSection))) {
                    if (!cleanup.is_none())
                        raise_duplicate(g, "Cleanup section is unique per Testcase. Caught duplicate definitions: ",
                                        cleanup, value);
                    cleanup = py::reinterpret_borrow<py::object>(value);
                } else {
                    return false;
                }
                return true;
            });
            return call_method(self, n_order, setup, tests, cleanup);
        },
        "Find the testcase's sections\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: setup, tests by source, cleanup\n");

    b.method(
        "order", {"self", {"setup", py::none()}, {"tests", py::list()}, {"cleanup", py::none()}},
        [](Args &a) -> py::object { return ordered(a[n_setup], sorted_by_source(a[n_tests]), a[n_cleanup]); },
        "Order the sections: setup first, tests by source, cleanup last\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: a new list\n");
    b.build();
}

void build_common_discovery(py::module_ m, const Globals &g) {
    ClassBuilder b(m, "CommonDiscovery", py::make_tuple(m.attr("BaseTestDiscovery")));
    b.doc("Discoverer of the subsections of a common setup or cleanup\n"
          "\n"
          "Finds the subsections and hands them out by their place in the\n"
          "source.\n");
    b.method("__iter__", {"self"}, iterate(Level::Common, g), "Hand out the subsections one at a time");

    b.method(
        "discover", {"self"},
        [g](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object target = get(self, n::target);
            py::list subsections;
            scan_sections(target, "Only subsections can be defined inside Common sections.\nCaught ", g,
                          [&](py::handle value) {
                if (!is_subclass(get(value, n::dunder_testcls), get(g[n_sections], n_Subsection))) return false;
                subsections.append(value);
                return true;
            });
            return call_args(get(self, n_order), py::tuple(subsections));
        },
        "Find the subsections\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: the subsections by source\n");

    b.method(
        "order", {"self", "*subsections"},
        [](Args &a) -> py::object { return sorted_by_source(a.rest()); },
        "Order the subsections by source\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: a new list\n");
    b.build();
}

}  // namespace
}  // namespace korvel::discovery

PYBIND11_MODULE(discovery, m) {
    using namespace korvel;
    using namespace korvel::discovery;
    Globals g(m);

    m.attr("inspect") = import("inspect");
    m.attr("logging") = import("logging");
    for (const char *name : {"base", "exceptions", "commons", "testcase", "sections", "runtime"})
        m.attr(name) = import_from("korvel.trelvo", name);
    m.attr("loopable") = import_from("korvel.trelvo.loop", "loopable");
    m.attr("get_iterations") = import_from("korvel.trelvo.loop", "get_iterations");
    m.attr("TestContainer") = import_from("korvel.trelvo.container", "TestContainer");
    m.attr("TestFunction") = import_from("korvel.trelvo.function", "TestFunction");
    bind_logger(m);

    build_base_discovery(m);
    build_script_discovery(m, g);
    build_base_test_discovery(m, g);
    build_testcase_discovery(m, g);
    build_common_discovery(m, g);

    // Registration comes last, once every class exists; the registry is
    // looked up anew for each slot.
    m.attr("runtime").attr("discoverer").attr("script") = m.attr("ScriptDiscovery");
    m.attr("runtime").attr("discoverer").attr("testcase") = m.attr("TestcaseDiscovery");
    m.attr("runtime").attr("discoverer").attr("common") = m.attr("CommonDiscovery");
}
