// korvel.trelvo.processors.store: the processors declared for one section.
//
// A store is four plain lists, one per processor kind, kept on a decorated
// function, class or instance as `__processors__`.  It checks nothing:
// whatever a script puts in is handed back as it is, and the look-up reads
// the lists themselves, never copies.

#include "support.h"

namespace korvel::store {
namespace {

// Builds the Python class `ProcessorStore`, whose lists are ordinary instance attributes read and
// written through the interpreter's attribute protocol. The constructor sets all four, which the
// walks in `items`, `copy`, `clear` and `__eq__` then read by fixed name. The keyword methods,
// `get` and `update` instead take attribute names from the caller. What matters most between the
// methods is identity: `prepend` and `update` bind another object to the name, while `extend` and
// `clear` change the object already there, so every holder of that list sees it.
Name n_context{"context"}, n_pre{"pre"}, n_post{"post"}, n_exception{"exception"}, n_extend{"extend"},
    n_clear{"clear"}, n_items{"items"}, n_default{"default"}, n_data{"data"};
// The order must match the positional values that `copy` passes with these names; swapping two
// here would silently swap two kinds in the copy.
KwNames kw_kinds{"pre", "post", "exception", "context"};

// The lists in the order that items, copy, clear and equality walk them.
const Name *const WALK_ORDER[] = {&n_pre, &n_post, &n_exception, &n_context};

// `getattr(obj, name)` for a name that comes from the caller.
py::object get_named(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// `key, value = item`, with the interpreter's errors for an item that is not
// a pair.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    // Going through an iterator accepts any iterable of two values, not only a tuple.
    py::object it = steal(PyObject_GetIter(item.ptr()));
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        // A null result means either the end or an error raised by the iterator, so the error
        // indicator has to be read before the item is called too short. An item with one value
        // fails with i = 1, hence "got 1".
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        parts[i] = steal(next);
    }
    // A third fetch is the only way to learn that the iterator really ends after two values.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        // This reference has no owning wrapper, so it is released by hand before the error leaves
        // the function.
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(parts[0]), std::move(parts[1])};
}

const char *const STORE_DOC =
    "The processors declared for one section, class or script\n"
    "\n"
    "Four lists, one per processor kind: `context` (context processor\n"
    "classes and factories), `pre`, `post` and `exception` (functions). The\n"
    "processor decorator keeps one on each decorated object as\n"
    "`__processors__`. Every list given is copied; the processors in it are\n"
    "shared.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    context (iterable): context processors\n"
    "    pre (iterable): pre-processors\n"
    "    post (iterable): post-processors\n"
    "    exception (iterable): exception processors\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    store = ProcessorStore(pre=[check_device])\n"
    "    store.extend(post=[collect_logs])\n"
    "    store.get('pre')          # [check_device], the store's own list\n";

void build_processor_store(py::module_ m) {
    ClassBuilder b(m, "ProcessorStore", py::make_tuple(builtin("object")));
    b.doc(STORE_DOC);

    b.method(
        "__init__",
        {"self", {"context", py::none()}, {"pre", py::none()}, {"post", py::none()}, {"exception", py::none()}},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // The lists are set one by one: with `post=5` the conversion raises TypeError when
            // `context` and `pre` are already set and `exception` is not.
            for (const Name *kind : {&n_context, &n_pre, &n_post, &n_exception}) {
                py::handle given = a[*kind];
                // A false value (None, an empty tuple) gives an empty list;
                // anything else is copied, never kept.
                py::object list = truthy(given) ? steal(PySequence_List(given.ptr())) : steal(PyList_New(0));
                set(self, *kind, list);
            }
            return py::none();
        });

    b.method(
        "prepend", {"self", "**processors"},
        [](Args &a) -> py::object {
            if (!a.has_kw()) return py::none();
            py::handle self = a[n::self];
            for (auto item : a.kw()) {
                // A name that is no attribute fails here, before anything is stored for it. The
                // given value is the left operand below, so `prepend(pre=[c])` on [a, b] stores
                // [c, a, b]. A tuple raises TypeError, since a tuple and a list cannot be added.
                py::object current = get_named(self, item.first);
                // A new object: lists handed out before keep their contents.
                py::object joined = steal(PyNumber_Add(item.second.ptr(), current.ptr()));
                if (PyObject_SetAttr(self.ptr(), item.first.ptr(), joined.ptr()) < 0) throw py::error_already_set();
            }
            return py::none();
        },
        "Put processors in front of the ones a list holds\n"
        "\n"
        "The list is replaced by a new one; lists obtained earlier are left\n"
        "as they were.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    **processors: a kind ('pre', 'post', 'exception', 'context') and\n"
        "                  the processors to put first\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    store.prepend(pre=[connect])\n");

    b.method(
        "extend", {"self", "**processors"},
        [](Args &a) -> py::object {
            if (!a.has_kw()) return py::none();
            py::handle self = a[n::self];
            // The list's own `extend` does the work, so any iterable will do, unlike in `prepend`.
            // Keywords are applied in turn; when one fails, those before it stay applied.
            for (auto item : a.kw()) call_method(get_named(self, item.first), n_extend, item.second);
            return py::none();
        },
        "Add processors at the end of a list, in place\n"
        "\n"
        "Lists obtained earlier through `get` or `items` see the change.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    **processors: a kind and the processors to add\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    store.extend(post=[collect_logs])\n");

    b.method(
        "get", {"self", "name", {"default", py::none()}},
        [](Args &a) -> py::object {
            // Three outcomes: a negative result is an error, a null `out` is a missing attribute,
            // and otherwise `out` is a reference this method owns. An empty list counts as found,
            // so the default does not replace it.
            PyObject *out = nullptr;
            if (optional_attr(a[n::self].ptr(), a[n::name].ptr(), &out) < 0) throw py::error_already_set();
            if (!out) return borrow(a[n_default].ptr());
            return steal(out);
        },
        "The list of one kind, the store's own object\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    name (str): a kind: 'pre', 'post', 'exception' or 'context'\n"
        "    default: what to return when the store has no such attribute\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the list itself (changing it changes the store), or `default`\n");

    b.method(
        "update", {"self", "data"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // Only an `items` method is asked for, so another store works as `data` too; the two
            // stores then share their lists.
            py::object pairs = steal(PyObject_GetIter(call_method(a[n_data], n_items).ptr()));
            while (PyObject *item = PyIter_Next(pairs.ptr())) {
                py::object owned = steal(item);
                // Pairs are applied as they arrive, so a malformed one leaves the earlier ones
                // set. The key is not limited to the four kinds.
                auto [key, value] = unpack_pair(owned);
                // The value itself, not a copy: a script's global processors
                // stay the script's own lists.
                if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
            }
            // The loop also stops when the iterator raises; without this check that error would
            // pass for a normal end.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        },
        "Set lists from a mapping of kind to processors\n"
        "\n"
        "Each value is stored as it is, not copied.\n"
        "\n"
        "Arguments\n"
        "---------\n"
        "    data (mapping): kinds and their processors\n"
        "\n"
        "Examples\n"
        "--------\n"
        "    store.update({'pre': [check_device]})\n");

    b.method(
        "items", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // The dict is made for each call, so only the lists in it lead back to the store.
            py::dict out;
            for (const Name *kind : WALK_ORDER)
                if (PyDict_SetItem(out.ptr(), kind->get(), get(self, *kind).ptr()) < 0) throw py::error_already_set();
            return call_method(out, n_items);
        },
        "The four kinds and their lists\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the items view of a new dict, in the order pre, post, exception,\n"
        "    context; the lists are the store's own\n");

    b.method(
        "copy", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            py::object pre = get(self, n_pre), post = get(self, n_post), exception = get(self, n_exception),
                       context = get(self, n_context);
            // The copying is left to the constructor, which makes a new list even for an empty
            // one. Calling the object's own type means that a subclass with its own `__init__`
            // must accept these four keywords. Attributes other than the four are not carried
            // over.
            return call_kw(type_of(self), kw_kinds, pre, post, exception, context);
        },
        "A new store of the same class over copies of the four lists\n"
        "\n"
        "Returns\n"
        "-------\n"
        "    the new store; extending it leaves this one unchanged\n");

    b.method(
        "clear", {"self"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self];
            // After `update({'pre': L})` this empties the script's own L.
            for (const Name *kind : WALK_ORDER) call_method(get(self, *kind), n_clear);
            return py::none();
        },
        "Empty the four lists in place\n"
        "\n"
        "Lists obtained earlier through `get` or `items` are emptied too.\n");

    b.method(
        "__eq__", {"self", "other"},
        [](Args &a) -> py::object {
            py::handle self = a[n::self], other = a[n::other];
            // Like `a and b and ...`: the first false answer, else the last.
            py::object answer =
                steal(PyObject_RichCompare(type_of(self).ptr(), type_of(other).ptr(), Py_EQ));
            // Leaving here keeps the loop from reading the lists of an unrelated object, which may
            // have none. A subclass instance is unequal even with the same lists.
            if (!truthy(answer)) return answer;
            for (const Name *kind : WALK_ORDER) {
                py::object mine = get(self, *kind);
                py::object theirs = get(other, *kind);
                // Order counts, and so does the container: a tuple stored by `update` is unequal
                // to a list of the same functions.
                answer = steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
                if (!truthy(answer)) return answer;
            }
            return answer;
        },
        "Equal when of exactly the same class and holding equal lists");
    b.build();
}

}  // namespace
}  // namespace korvel::store

// The name must match the extension module's file name, as the interpreter derives the init
// function it looks for from that.
PYBIND11_MODULE(store, m) {
    using namespace korvel;
    mark_infra(m);
    store::build_processor_store(m);
}
