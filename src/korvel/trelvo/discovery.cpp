// korvel.trelvo.discovery: finding, checking, ordering and creating the
// children of a script, a testcase and a common section.
//
// A discoverer finds and checks at the first pull of a child, not when it is
// built, and creates each child only when the next one is asked for, after
// the previous child has run.  It never keeps a child once handed out.

#include "support.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace korvel::discovery {
namespace {

enum class Level { Script, Testcase, Common };

// ---------------------------------------------------------------------------
// Member scans planned once per class
//
// A container's scan asks every public member of the instance, in name
// order, whether it is a section.  What a member is comes from the class and
// its bases unless the instance's own dict holds the name, so the class's
// part is worked out once and kept as a plan: the public names in order and
// what the scan finds for each.  An instance then makes bound methods only
// for the functions that carry a section marker, and reads through the
// interpreter only the members that are neither functions nor plain values
// (properties and the like), as the scan would.
//
// A plan holds borrowed pointers into the dicts along the class's MRO.  The
// interpreter gives a class a new version tag whenever an attribute of it
// or of a base is set or deleted or its bases change, so while the class
// has the tag its plan was made under, those dicts hold the same objects.

struct Member {
    enum Kind : unsigned char {
        INERT,     // a value that is no descriptor and not callable: passed by
        FUNCTION,  // a plain function: a bound method of the instance
        BOUND,     // a non-data descriptor or a callable value: read per instance
        DATA,      // a data descriptor: read per instance, whatever the instance dict holds
        SCOPE,     // the item base's scope chain, made on first read: passed by
    };
    PyObject *name;
    PyObject *value;
    PyTypeObject *type;  // INERT: the value's type, which makes it not callable
    Kind kind;
};

struct Plan {
    unsigned int tag = 0;
    py::object names;  // the sorted list of names, which the members borrow
    std::vector<Member> members;
};

// What discovery keeps between calls: objects that live as long as the
// module, and plans, which hold no references of their own.
struct State {
    // The loop module's own `loopable`, whose answer for an item without a
    // `__loop__` is false: only then may discovery skip asking it.
    py::object loopable;
    // The harness's `Source` type and its own `__lt__`: sources of that type
    // are ordered by their place, (name, location), compared here.
    py::object source_class, source_lt;
    // The item base's own `parameters`, which makes an item's scope chain on
    // first read.  Its value is a mapping, never a section, so the scan
    // passes it by rather than make every container's chain.
    py::object scope;
    std::unordered_map<PyTypeObject *, std::shared_ptr<const Plan>> plans;
};
using StatePtr = std::shared_ptr<State>;

// Plans of more classes than this are dropped all at once: a script's
// testcases are usually instantiated once each, so old plans rarely serve.
constexpr size_t KEPT_PLANS = 256;

Name n_discover{"discover"}, n_order{"order"}, n_loopable{"loopable"}, n_get_iterations{"get_iterations"},
    n_TestContainer{"TestContainer"}, n_TestFunction{"TestFunction"}, n_base{"base"}, n_TestItem{"TestItem"},
    n_exceptions{"exceptions"}, n_MultiSectionError{"MultiSectionError"},
    n_InvalidContextError{"InvalidContextError"}, n_inspect{"inspect"},
    n_getsourcefile{"getsourcefile"}, n_module{"module"},
    n_random{"random"}, n_commons{"commons"}, n_testcase_module{"testcase"}, n_sections{"sections"},
    n_CommonSetup{"CommonSetup"}, n_CommonCleanup{"CommonCleanup"}, n_Testcase{"Testcase"},
    n_SetupSection{"SetupSection"}, n_TestSection{"TestSection"}, n_CleanupSection{"CleanupSection"},
    n_Subsection{"Subsection"}, n_Source{"Source"}, n_setup{"setup"},
    n_testcases{"testcases"}, n_cleanup{"cleanup"}, n_tests{"tests"},
    n_dunder_loop{"__loop__"}, n_location{"location"}, n_lt{"__lt__"}, n_getitem{"__getitem__"};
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

// Whether `item` has a `__loop__` at all, asked without the AttributeError
// that a look-up raises and discards inside when it has none.
bool has_loop_marker(py::handle item) {
    PyObject *obj = item.ptr();
    if (PyType_Check(obj) && Py_TYPE(obj)->tp_getattro == PyType_Type.tp_getattro) {
        // A class's look-up finds nothing that neither its metaclass nor
        // its MRO holds.
        return type_lookup(Py_TYPE(obj), n_dunder_loop.get()) ||
               type_lookup(reinterpret_cast<PyTypeObject *>(obj), n_dunder_loop.get());
    }
    return static_cast<bool>(lookup(item, n_dunder_loop));
}

// `loopable(item)` as discovery's global names it.  The loop module's own
// function is asked only about items that have a loop marker; any other
// function about every item.
bool looped(py::handle item, const Globals &g, const State &st) {
    py::object loopable = g[n_loopable];
    if (loopable.is(st.loopable) && !has_loop_marker(item)) return false;
    return truthy(call(loopable, item));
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

py::object next_child(Level level, py::list &state, const Globals &g, const State &st) {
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
        if (looped(item, g, st)) {
            put(state, ITEM, item);
            put(state, ITERATIONS, steal(PyObject_GetIter(call(g[n_get_iterations], item).ptr())));
            continue;
        }
        return create_child(level, item, py::handle(), discoverer);
    }
}

Body iterate(Level level, const Globals &g, const StatePtr &st) {
    return [level, g, st](Args &a) -> py::object {
        py::list state(static_cast<size_t>(SLOT_COUNT));
        for (size_t i = 0; i < SLOT_COUNT; ++i) state[i] = py::none();
        state[DISCOVERER] = a[n::self];
        return make_lazy_iterator(state, [level, g, st](py::list &s) { return next_child(level, s, g, *st); });
    };
}

// ---------------------------------------------------------------------------
// Helpers of the member scans

KwNames kw_key{"key"};
Name n_sort{"sort"};

// A source's place, by which sources of the harness's own type order: the
// pointers are borrowed from the source, which the caller holds.
struct Place {
    PyObject *name, *location;
    Py_ssize_t index;
};

bool place_of(const State &st, PyObject *key, Py_ssize_t index, Place &place) {
    PyTypeObject *type = Py_TYPE(key);
    if (reinterpret_cast<PyObject *>(type) != st.source_class.ptr() ||
        type_lookup(type, n_lt.get()) != st.source_lt.ptr())
        return false;
    py::object name = lookup(key, n::name), location = lookup(key, n_location);
    if (!name || !PyUnicode_CheckExact(name.ptr()) || !location || !PyLong_CheckExact(location.ptr())) return false;
    place = Place{name.ptr(), location.ptr(), index};
    return true;
}

// Texts and integers compare without failing.
bool before(const Place &a, const Place &b) {
    int c = PyUnicode_Compare(a.name, b.name);
    if (c) return c < 0;
    return PyObject_RichCompareBool(a.location, b.location, Py_LT) > 0;
}

// `sorted(items, key=attrgetter('source'))`: a new list, sorted stably.
// Each item's `source` is read once, in order, as the sort reads its keys.
// Sources of the harness's own type are ordered by (name, location), the
// order their `<` gives, without a call per comparison; other keys go
// through the interpreter's sort and their own comparisons.
py::object sorted_by_source(const State &st, py::handle items) {
    py::object out = steal(PySequence_List(items.ptr()));
    Py_ssize_t count = PyList_GET_SIZE(out.ptr());
    std::vector<py::object> keys;
    keys.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) keys.push_back(get(PyList_GET_ITEM(out.ptr(), i), n::source));
    if (count < 2) return out;

    // From here on no code of the items runs until the order is known, so
    // the places stay as read.
    std::vector<Place> places(static_cast<size_t>(count));
    bool by_place = true;
    for (Py_ssize_t i = 0; by_place && i < count; ++i)
        by_place = place_of(st, keys[static_cast<size_t>(i)].ptr(), i, places[static_cast<size_t>(i)]);
    std::vector<Py_ssize_t> order(static_cast<size_t>(count));
    if (by_place) {
        if (count <= 16) {
            for (size_t i = 1; i < places.size(); ++i) {
                Place moving = places[i];
                size_t j = i;
                for (; j > 0 && before(moving, places[j - 1]); --j) places[j] = places[j - 1];
                places[j] = moving;
            }
        } else {
            std::stable_sort(places.begin(), places.end(), before);
        }
        for (size_t i = 0; i < places.size(); ++i) order[i] = places[i].index;
    } else {
        // The positions sorted by their keys: the same comparisons as
        // sorting the items by the same keys.
        py::object positions = steal(PyList_New(count)), by_position = steal(PyList_New(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *position = PyLong_FromSsize_t(i);
            if (!position) throw py::error_already_set();
            PyList_SET_ITEM(positions.ptr(), i, position);
            PyList_SET_ITEM(by_position.ptr(), i, Py_NewRef(keys[static_cast<size_t>(i)].ptr()));
        }
        call_method_kw(positions, n_sort, kw_key, get(by_position, n_getitem));
        for (Py_ssize_t i = 0; i < count; ++i)
            order[static_cast<size_t>(i)] = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));
    }
    py::object sorted = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyList_SET_ITEM(sorted.ptr(), i, Py_NewRef(PyList_GET_ITEM(out.ptr(), order[static_cast<size_t>(i)])));
    return sorted;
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

PyObject *object_dir() {
    static PyObject *dir = nullptr;  // borrowed from `object`, which outlives every module
    if (!dir) dir = type_lookup(&PyBaseObject_Type, n_dir.get());
    return dir;
}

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
    if (PyModule_Check(target.ptr()) || !object_dir() || type_lookup(type, n_dir.get()) != object_dir())
        return steal(PyObject_Dir(target.ptr()));  // a new sorted list
    py::object names = steal(PySet_New(nullptr));
    PyObject **dict = dict_ptr(target.ptr());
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
        if (optional_attr(target.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
        if (!value) continue;
        each(name, steal(value));
    }
}

Member member_for(const State &st, PyObject *name, PyObject *value) {
    PyTypeObject *kind = Py_TYPE(value);
    Member member{name, value, nullptr, Member::INERT};
    if (value == st.scope.ptr())
        member.kind = Member::SCOPE;
    else if (kind == &PyFunction_Type)
        member.kind = Member::FUNCTION;
    else if (kind->tp_descr_get)
        member.kind = kind->tp_descr_set ? Member::DATA : Member::BOUND;
    else if (PyCallable_Check(value))
        member.kind = Member::BOUND;
    else
        member.type = kind;
    return member;
}

// The sorted public names of a class dict; false when a name is no text.
bool own_public_names(PyObject *dict, py::object &names) {
    names = steal(PyList_New(0));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (dict && PyDict_Next(dict, &pos, &key, &value)) {
        // Names of another kind sort otherwise, or not at all: `dir` decides.
        if (!PyUnicode_CheckExact(key)) return false;
        if (!private_name(key) && PyList_Append(names.ptr(), key) < 0) throw py::error_already_set();
    }
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return true;
}

std::shared_ptr<const Plan> plan_of(State &st, PyTypeObject *type);

// The base whose plan a class can extend: the class's MRO is the class
// itself followed by that base's MRO, as with single inheritance.
PyTypeObject *extended_base(PyTypeObject *type) {
    PyObject *mro = type->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) < 2 || PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<PyObject *>(type))
        return nullptr;
    auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, 1));
    PyObject *base_mro = base->tp_mro;
    if (!base_mro || PyTuple_GET_SIZE(base_mro) != PyTuple_GET_SIZE(mro) - 1) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(base_mro); ++i)
        if (PyTuple_GET_ITEM(base_mro, i) != PyTuple_GET_ITEM(mro, i + 1)) return nullptr;
    return base;
}

// The plan of a class (see Plan), or null when a name along its MRO is no
// text: `dir` then fails, and only the full scan fails the same way.
//
// What the class does not define itself is what its base has: a class
// that extends a base's MRO takes the base's members for the other names,
// so a script's testcases share the work on the base classes.
std::shared_ptr<Plan> make_plan(State &st, PyTypeObject *type) {
    auto plan = std::make_shared<Plan>();
    PyTypeObject *base = extended_base(type);
    std::shared_ptr<const Plan> inherited = base ? plan_of(st, base) : nullptr;
    if (inherited) {
        py::object own;
        if (!own_public_names(type->tp_dict, own)) return nullptr;
        const std::vector<Member> &others = inherited->members;
        Py_ssize_t own_count = PyList_GET_SIZE(own.ptr());
        plan->names = steal(PyList_New(0));
        plan->members.reserve(static_cast<size_t>(own_count) + others.size());
        size_t j = 0;
        for (Py_ssize_t i = 0; i <= own_count; ++i) {
            PyObject *name = i < own_count ? PyList_GET_ITEM(own.ptr(), i) : nullptr;
            // The base's names that sort before this one; an equal name is
            // the class's own.
            while (j < others.size()) {
                int c = name ? PyUnicode_Compare(others[j].name, name) : -1;
                if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (c > 0) break;
                if (c < 0) {
                    if (PyList_Append(plan->names.ptr(), others[j].name) < 0) throw py::error_already_set();
                    plan->members.push_back(others[j]);
                }
                ++j;
                if (c == 0) break;
            }
            if (!name) break;
            PyObject *value = PyDict_GetItemWithError(type->tp_dict, name);
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return nullptr;
            }
            if (PyList_Append(plan->names.ptr(), name) < 0) throw py::error_already_set();
            plan->members.push_back(member_for(st, name, value));
        }
    } else {
        py::object names = steal(PySet_New(nullptr));
        PyObject *mro = type->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            py::object own;
            if (!own_public_names(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict, own))
                return nullptr;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(own.ptr()); ++k)
                if (PySet_Add(names.ptr(), PyList_GET_ITEM(own.ptr(), k)) < 0) throw py::error_already_set();
        }
        plan->names = steal(PySequence_List(names.ptr()));
        if (PyList_Sort(plan->names.ptr()) < 0) throw py::error_already_set();
        Py_ssize_t count = PyList_GET_SIZE(plan->names.ptr());
        plan->members.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *name = PyList_GET_ITEM(plan->names.ptr(), i);
            PyObject *value = type_lookup(type, name);
            if (!value) return nullptr;
            plan->members.push_back(member_for(st, name, value));
        }
    }
    // The names the members borrow are the plan's own list.
    for (size_t i = 0; i < plan->members.size(); ++i)
        plan->members[i].name = PyList_GET_ITEM(plan->names.ptr(), static_cast<Py_ssize_t>(i));
    plan->tag = type_version_tag(type);
    return plan;
}

// The class's plan, kept while the class keeps its version tag.
std::shared_ptr<const Plan> plan_of(State &st, PyTypeObject *type) {
    // A type look-up gives the class a version tag when it can have one.
    type_lookup(type, n_dir.get());
    unsigned int tag = type_version_tag(type);
    if (tag) {
        auto known = st.plans.find(type);
        if (known != st.plans.end() && known->second->tag == tag) return known->second;
    }
    std::shared_ptr<Plan> made = make_plan(st, type);
    if (!made) return nullptr;
    if (made->tag) {
        if (st.plans.size() >= KEPT_PLANS) st.plans.clear();
        st.plans[type] = made;
    }
    return made;
}

// The marker that a look-up through a bound method of `function` finds:
// the function's own attribute (the method type has none of that name).
PyObject *function_marker(PyObject *function) {
    PyObject *dict = reinterpret_cast<PyFunctionObject *>(function)->func_dict;
    if (!dict) return nullptr;
    PyObject *marker = PyDict_GetItemWithError(dict, n::dunder_testcls.get());
    if (!marker && PyErr_Occurred()) throw py::error_already_set();
    return marker;
}

// The scan of `for_each_member`, run from the plan of the target's class:
// every public member that may be a section goes to `each(name, value)` in
// name order.  Answers false, before handing anything out, when the target
// cannot be scanned so; the caller then scans it in full.
//
// Members are handed to code that may change the class or the instance, so
// each is checked as it comes: once the class has a new tag (or the instance
// another class), the remaining names are read through the interpreter as
// the full scan reads them, and a name the instance dict now holds is read
// so too.
template <typename Each>
bool for_each_planned_member(State &st, py::handle target, Each each) {
    PyObject *obj = target.ptr();
    PyTypeObject *type = Py_TYPE(obj);
    if (obj == Py_None || type->tp_getattro != PyObject_GenericGetAttr || !object_dir() ||
        type_lookup(type, n_dir.get()) != object_dir())
        return false;

    // A public name of the instance's own that the class does not hold
    // would join the scan where its name sorts; a callable one is handed
    // out, so such an instance is scanned in full.  Any other is passed by.
    PyObject **own = dict_ptr(obj);
    if (own && *own) {
        if (!PyDict_Check(*own)) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(*own, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) return false;
            if (!private_name(key) && PyCallable_Check(value)) return false;
        }
    }

    // Without a version tag a change could not be told.
    std::shared_ptr<const Plan> plan = plan_of(st, type);
    if (!plan || !plan->tag) return false;

    py::object held = borrow(reinterpret_cast<PyObject *>(type));
    bool changed = false;
    for (const Member &member : plan->members) {
        changed = changed || Py_TYPE(obj) != type || type_version_tag(type) != plan->tag;
        bool planned = !changed;
        if (planned && member.kind != Member::DATA) {
            PyObject **shadow_ptr = dict_ptr(obj);
            PyObject *shadow = shadow_ptr && *shadow_ptr ? PyDict_GetItemWithError(*shadow_ptr, member.name) : nullptr;
            if (!shadow && PyErr_Occurred()) throw py::error_already_set();
            planned = !shadow;
        }
        if (planned && member.kind == Member::INERT && Py_TYPE(member.value) == member.type) continue;
        if (planned && member.kind == Member::SCOPE) continue;
        if (planned && member.kind == Member::FUNCTION) {
            if (!function_marker(member.value)) continue;
            py::object method = steal(PyMethod_New(member.value, obj));
            each(borrow(member.name), method);
            continue;
        }
        PyObject *value = nullptr;
        if (optional_attr(obj, member.name, &value) < 0) throw py::error_already_set();
        if (!value) continue;
        each(borrow(member.name), steal(value));
    }
    return true;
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

[[noreturn]] void raise_duplicate(const Globals &g, const char *prefix, py::handle held, py::handle value,
                                  const char *way_out = nullptr) {
    py::str text = join(prefix, held, ", ", value);
    if (way_out) {
        py::object first = definition_place(held), second = definition_place(value);
        if (first && second) text = join(text, " (", first, "; ", second, ")");
        text = join(text, ". ", way_out);
    }
    raise(get(g[n_exceptions], n_MultiSectionError), text);
}

[[noreturn]] void raise_context(const Globals &g, py::str message) {
    raise(get(g[n_exceptions], n_InvalidContextError), std::move(message));
}

// " (File "...", line N...)" where the script wrote `obj`, or nothing.
py::str at_place(py::handle obj) {
    py::object place = definition_place(obj);
    return place ? join(" (", place, ")") : py::str("");
}

// The decorator that gives a section marker, as a script writes it.
py::str decorator_of(const Globals &g, py::handle marker) {
    py::object sections = g[n_sections];
    if (!PyType_Check(marker.ptr())) return safe_text(marker);
    if (is_subclass(marker, get(sections, n_SetupSection))) return py::str("@setup");
    if (is_subclass(marker, get(sections, n_TestSection))) return py::str("@test");
    if (is_subclass(marker, get(sections, n_CleanupSection))) return py::str("@cleanup");
    if (is_subclass(marker, get(sections, n_Subsection))) return py::str("@subsection");
    return join("a section class ", get(marker, n::dunder_name));
}

// The member scan of a container's discoverer.  Every public callable
// member carrying a section marker goes to `take`, which answers whether it
// kept it; a nested test item class, or a marker naming a test item kind the
// container does not hold, is misplaced.  `holds` says what the container
// holds and how to mark a section of its own.
template <typename Take>
void scan_sections(State &st, py::handle target, const char *misplaced, const char *holds, const Globals &g,
                   Take take) {
    auto each = [&](py::handle name, py::handle value) {
        if (!PyCallable_Check(value.ptr())) return;
        if (is_test_item_class(value, g))
            raise_context(g, join(misplaced, value, " in ", target,
                                  ". A testcase or common section is a class of its own at the top of the script, "
                                  "not inside another",
                                  at_place(value)));
        py::object marker = lookup_lenient(value, n::dunder_testcls);
        if (!marker) return;
        if (!take(value) && is_test_item_class(get(value, n::dunder_testcls), g))
            raise_context(g, join(misplaced, name, ", marked with ", decorator_of(g, marker), ", in ", target, ". ",
                                  holds, at_place(value)));
    };
    if (!for_each_planned_member(st, target, each)) for_each_member(target, each);
}

// A container in which the scan found nothing to run would pass without a
// trace (a forgotten decorator), as a loop without iterations would.
void warn_empty(const Globals &g, py::handle target, const char *children, const char *decorators) {
    log(g[n::logger], WARNING,
        join(target, " has no ", children, " and runs nothing: mark its methods with ", decorators,
             " (from korvel.trelvo.sections)"));
}

// ---------------------------------------------------------------------------
// Checks of a script's classes, made once per run as its containers are found

Name n_ScriptTypeError{"ScriptTypeError"}, n_ScriptValueError{"ScriptValueError"};

bool many_values(PyObject *v) {
    return PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v) || PyDict_Check(v) || PyBytes_Check(v);
}

BaseUid base_uid;

// Whether `cls.uid` raises for want of one: the class reads it through the
// item base's own attribute, which gives a class no uid, and its metaclass
// adds nothing of its own.  Told without the error that the read raises
// and the look-up drops, for every testcase of a script.
bool class_without_uid(py::handle cls) {
    PyTypeObject *meta = Py_TYPE(cls.ptr());
    return PyType_Check(cls.ptr()) && meta->tp_getattro == PyType_Type.tp_getattro &&
           !type_lookup(meta, n::uid.get()) && reads_base_uid(base_uid, reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// The uid that a container class gives its objects as the container's
// constructor takes it: the class's own `uid` when true, else the class
// name.  Null when the class's `uid` is neither text nor a number (a
// descriptor of its own decides per object).  A list and the like would
// become a uid such as "['tc_links']", which no selection names: refused.
py::object class_uid(const Globals &g, py::handle cls, const char *kind) {
    py::object uid = class_without_uid(cls) ? py::object() : lookup_lenient(cls, n::uid);
    if (uid && many_values(uid.ptr())) {
        // One text in a list is the uid that was meant.
        py::object meant = py::str("\"a_uid\"");
        PyObject *v = uid.ptr();
        if ((PyList_Check(v) || PyTuple_Check(v)) && PySequence_Size(v) == 1) {
            py::object only = steal(PySequence_GetItem(v, 0));
            if (PyUnicode_Check(only.ptr())) meant = safe_repr(only);
        }
        raise(get(g[n_exceptions], n_ScriptTypeError),
              join(kind, " ", get(cls, n::dunder_name), " has a ", get(type_of(uid), n::dunder_name),
                   " as its uid, ", safe_repr(uid), ", but a uid is one text: write uid = ", meant, at_place(cls)));
    }
    if (!uid || !truthy(uid)) return get(cls, n::dunder_name);
    if (PyUnicode_Check(uid.ptr())) return uid;
    if (PyLong_Check(uid.ptr()) && !PyBool_Check(uid.ptr())) return str(uid);
    return py::object();
}

// A testcase with the uid of a common section would take its place: the
// common section, found a duplicate as it starts, would not run, and the
// common cleanup is the lab's teardown.
void refuse_common_uid(const Globals &g, py::handle testcase, py::handle uid, py::handle setup_uid,
                       py::handle cleanup_uid) {
    const char *taken = nullptr;
    if (setup_uid && equal(uid, setup_uid)) taken = "common setup";
    if (cleanup_uid && equal(uid, cleanup_uid)) taken = "common cleanup";
    if (!taken) return;
    py::str others = setup_uid && cleanup_uid
                         ? join("'", setup_uid, "' and '", cleanup_uid, "', the uids of the common sections")
                         : join("'", uid, "', the uid of the ", taken);
    raise(get(g[n_exceptions], n_ScriptValueError),
          join("testcase ", get(testcase, n::dunder_name), " has the uid '", uid, "', which the ", taken,
               " has too, and the ", taken, " would then not run: give the testcase a uid other than ", others,
               " in this script", at_place(testcase)));
}

// The section-marked functions of a class and its bases, by name, in the
// order the class and then its bases define them.
py::list marked_functions(py::handle cls) {
    py::list found;
    py::object seen = steal(PySet_New(nullptr));
    PyObject *mro = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (dict && PyDict_Next(dict, &pos, &key, &value)) {
            int known = PySet_Contains(seen.ptr(), key);
            if (known < 0) throw py::error_already_set();
            if (known) continue;
            if (PySet_Add(seen.ptr(), key) < 0) throw py::error_already_set();
            if (PyFunction_Check(value) && function_marker(value)) found.append(borrow(value));
        }
    }
    return found;
}

// A class of the script whose methods are marked as sections, but which
// derives from no container class (a forgotten base): nothing of it runs.
void warn_unbased(const Globals &g, py::handle cls, const py::list &marked) {
    py::object names = steal(PyList_New(0));
    bool subsections = true;
    py::object subsection = get(g[n_sections], n_Subsection);
    for (py::handle function : marked) {
        if (PyList_Append(names.ptr(), get(function, n::dunder_name).ptr()) < 0) throw py::error_already_set();
        py::object marker = get(function, n::dunder_testcls);
        subsections = subsections && PyType_Check(marker.ptr()) && is_subclass(marker, subsection);
    }
    py::object name = get(cls, n::dunder_name);
    py::str base = subsections ? join("class ", name, "(CommonSetup) or class ", name,
                                      "(CommonCleanup) (from korvel.trelvo.commons)")
                               : join("class ", name, "(Testcase) (from korvel.trelvo.testcase)");
    log(g[n::logger], WARNING,
        join("class ", name, " has methods marked as sections (", steal(PyUnicode_Join(py::str(", ").ptr(), names.ptr())),
             ") but derives from none of Testcase, CommonSetup and CommonCleanup, so none of them runs: write ",
             base, at_place(marked[0])));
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

void build_script_discovery(py::module_ m, const Globals &g, const StatePtr &st) {
    ClassBuilder b(m, "ScriptDiscovery", py::make_tuple(m.attr("BaseDiscovery")));
    b.doc("Discoverer of a test script's containers\n"
          "\n"
          "Finds the common setup, the testcases and the common cleanup written\n"
          "in the script's own file and hands them out in run order, one\n"
          "container at a time.\n");
    b.method("__iter__", {"self"}, iterate(Level::Script, g, st), "Hand out the containers one at a time");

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
            py::list unbased;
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
                                           "definitions: ", setup, value,
                                        "Keep one CommonSetup class and move the subsections of the other into it");
                    setup = borrow(value.ptr());
                }
                if (is_subclass(value, testcase)) testcases.append(value);
                if (is_subclass(value, common_cleanup)) {
                    if (!cleanup.is_none())
                        raise_duplicate(g, "CommonCleanup section is unique to each testscript. Caught duplicate "
                                           "definitions: ", cleanup, value,
                                        "Keep one CommonCleanup class and move the subsections of the other into it");
                    cleanup = borrow(value.ptr());
                }
                if (!is_subclass(value, test_item) && PyList_GET_SIZE(marked_functions(value).ptr()))
                    unbased.append(value);
            });

            // A class whose marked methods a container inherits is a mixin
            // of that container, and runs with it.
            auto mixed_in = [&](py::handle cls) {
                if (!setup.is_none() && is_subclass(setup, cls)) return true;
                if (!cleanup.is_none() && is_subclass(cleanup, cls)) return true;
                for (py::handle testcase : testcases)
                    if (is_subclass(testcase, cls)) return true;
                return false;
            };
            bool warned = false;
            for (py::handle cls : unbased) {
                if (mixed_in(cls)) continue;
                warn_unbased(g, cls, marked_functions(cls));
                warned = true;
            }

            py::object setup_uid = setup.is_none() ? py::object() : class_uid(g, setup, "common setup");
            py::object cleanup_uid = cleanup.is_none() ? py::object() : class_uid(g, cleanup, "common cleanup");
            for (py::handle testcase : testcases) {
                // A class that is a common section as well keeps its uid.
                if (testcase.is(setup) || testcase.is(cleanup)) continue;
                py::object uid = class_uid(g, testcase, "testcase");
                // A looped testcase's objects take the uids of its iterations.
                if (uid && !has_loop_marker(testcase)) refuse_common_uid(g, testcase, uid, setup_uid, cleanup_uid);
            }
            if (!warned && setup.is_none() && cleanup.is_none() && PyList_GET_SIZE(testcases.ptr()) == 0) {
                py::object source = lookup_lenient(target, n::source);
                log(g[n::logger], WARNING,
                    join("script ", target, " has no testcase, common setup or common cleanup and runs nothing: "
                         "a testcase is a class derived from Testcase (from korvel.trelvo.testcase) with methods "
                         "marked @setup, @test or @cleanup",
                         source && PyUnicode_Check(source.ptr()) ? join(" (File \"", source, "\")") : py::str("")));
            }
            return call_method(self, n_order, setup, testcases, cleanup);
        },
        "Find the script's containers\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: the container classes in run order\n");

    b.method(
        "order", {"self", {"setup", py::none()}, {"testcases", py::list()}, {"cleanup", py::none()}},
        [st](Args &a) -> py::object {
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
                sorted = sorted_by_source(*st, a[n_testcases]);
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

void build_base_test_discovery(py::module_ m, const Globals &g, const StatePtr &st) {
    ClassBuilder b(m, "BaseTestDiscovery", py::make_tuple(m.attr("BaseDiscovery")));
    b.doc("Base of the discoverers of a container's sections\n"
          "\n"
          "Wraps every section method in the section class its decorator\n"
          "named, one section at a time.\n");
    b.method("__iter__", {"self"}, iterate(Level::Testcase, g, st), "Hand out the sections one at a time");
    b.build();
}

void build_testcase_discovery(py::module_ m, const Globals &g, const StatePtr &st) {
    ClassBuilder b(m, "TestcaseDiscovery", py::make_tuple(m.attr("BaseTestDiscovery")));
    b.doc("Discoverer of a testcase's sections\n"
          "\n"
          "Finds at most one setup section, the test sections and at most one\n"
          "cleanup section, in the order setup, tests by source, cleanup.\n");

    b.method(
        "discover", {"self"},
        [g, st](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object target = get(self, n::target);
            py::object sections = g[n_sections];
            py::object setup = py::none(), cleanup = py::none();
            py::list tests;

            scan_sections(*st, target,
                          "Only setup/test/cleanup sections can be defined within testcase body.\nCaught ",
                          "A testcase holds setup, test and cleanup sections: mark it with @setup, @test or "
                          "@cleanup, or move it into the CommonSetup or CommonCleanup",
                          g,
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
                    if (is_instance(value, reinterpret_cast<PyObject *>(&PyMethod_Type)) &&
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
            if (setup.is_none() && cleanup.is_none() && PyList_GET_SIZE(tests.ptr()) == 0)
                warn_empty(g, target, "sections", "@setup, @test or @cleanup");
            return call_method(self, n_order, setup, tests, cleanup);
        },
        "Find the testcase's sections\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: setup, tests by source, cleanup\n");

    b.method(
        "order", {"self", {"setup", py::none()}, {"tests", py::list()}, {"cleanup", py::none()}},
        [st](Args &a) -> py::object {
            return ordered(a[n_setup], sorted_by_source(*st, a[n_tests]), a[n_cleanup]);
        },
        "Order the sections: setup first, tests by source, cleanup last\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: a new list\n");
    b.build();
}

void build_common_discovery(py::module_ m, const Globals &g, const StatePtr &st) {
    ClassBuilder b(m, "CommonDiscovery", py::make_tuple(m.attr("BaseTestDiscovery")));
    b.doc("Discoverer of the subsections of a common setup or cleanup\n"
          "\n"
          "Finds the subsections and hands them out by their place in the\n"
          "source.\n");
    b.method("__iter__", {"self"}, iterate(Level::Common, g, st), "Hand out the subsections one at a time");

    b.method(
        "discover", {"self"},
        [g, st](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object target = get(self, n::target);
            py::list subsections;
            scan_sections(*st, target, "Only subsections can be defined inside Common sections.\nCaught ",
                          "A common setup or cleanup holds subsections only: mark it with @subsection, or move "
                          "it into a Testcase",
                          g,
                          [&](py::handle value) {
                if (!is_subclass(get(value, n::dunder_testcls), get(g[n_sections], n_Subsection))) return false;
                subsections.append(value);
                return true;
            });
            if (PyList_GET_SIZE(subsections.ptr()) == 0) warn_empty(g, target, "subsections", "@subsection");
            return call_args(get(self, n_order), py::tuple(subsections));
        },
        "Find the subsections\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    list: the subsections by source\n");

    b.method(
        "order", {"self", "*subsections"},
        [st](Args &a) -> py::object { return sorted_by_source(*st, a.rest()); },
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

    auto st = std::make_shared<State>();
    st->loopable = m.attr("loopable");
    st->source_class = m.attr("base").attr("Source");
    if (!PyType_Check(st->source_class.ptr())) raise(PyExc_TypeError, "korvel.trelvo.base.Source is not a class");
    st->source_lt = borrow(type_lookup(reinterpret_cast<PyTypeObject *>(st->source_class.ptr()), n_lt.get()));
    py::object test_item = m.attr("base").attr("TestItem");
    if (PyType_Check(test_item.ptr()))
        st->scope = borrow(type_lookup(reinterpret_cast<PyTypeObject *>(test_item.ptr()), n::parameters.get()));
    base_uid = learn_base_uid(test_item);

    build_base_discovery(m);
    build_script_discovery(m, g, st);
    build_base_test_discovery(m, g, st);
    build_testcase_discovery(m, g, st);
    build_common_discovery(m, g, st);

    // Registration comes last, once every class exists; the registry is
    // looked up anew for each slot.
    m.attr("runtime").attr("discoverer").attr("script") = m.attr("ScriptDiscovery");
    m.attr("runtime").attr("discoverer").attr("testcase") = m.attr("TestcaseDiscovery");
    m.attr("runtime").attr("discoverer").attr("common") = m.attr("CommonDiscovery");
}
