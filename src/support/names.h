// Interned names.
//
// Every attribute, method and keyword name a module passes to the
// interpreter is a `Name`: the text is interned on first use and the
// reference kept for the life of the process, like the interpreter's own
// identifiers.  Nothing is ever released, so no Python destructor can run
// after the interpreter has finalised, and a look-up by a `Name` costs what
// the same look-up costs in Python code.
//
// Names every module shares live in `korvel::n` below; a module declares
// the ones only it uses at file scope in its own source, the same way:
//
//     Name n_must_pass{"must_pass"};
#pragma once

#include <Python.h>

namespace korvel {

class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    PyObject *get() const {
        if (!obj_) intern();
        return obj_;
    }
    const char *text() const { return text_; }

private:
    void intern() const;
    const char *text_;
    mutable PyObject *obj_ = nullptr;
};

namespace n {
// Attributes of test items, results and signals.
inline Name uid{"uid"}, full{"full"}, parent{"parent"}, result{"result"}, reason{"reason"}, data{"data"},
    value{"value"}, steps{"steps"}, details{"details"}, parameters{"parameters"}, internal{"internal"},
    description{"description"}, function{"function"}, section{"section"}, name{"name"}, report{"report"},
    goto_{"goto"}, groups{"groups"}, source{"source"}, index{"index"}, target{"target"}, maps{"maps"},
    local{"local"};
// Dunder names.
inline Name dunder_name{"__name__"}, dunder_qualname{"__qualname__"}, dunder_module{"__module__"},
    dunder_doc{"__doc__"}, dunder_dict{"__dict__"}, dunder_class{"__class__"}, dunder_init{"__init__"},
    dunder_call{"__call__"}, dunder_enter{"__enter__"}, dunder_exit{"__exit__"}, dunder_self{"__self__"},
    dunder_func{"__func__"}, dunder_wrapped{"__wrapped__"}, dunder_traceback{"__traceback__"},
    dunder_context_type{"__context_type__"}, dunder_testcls{"__testcls__"}, dunder_report{"__report__"},
    dunder_processors{"__processors__"}, dunder_hash{"__hash__"}, dunder_eq{"__eq__"},
    dunder_signature{"__signature__"};
// Parameters of the C++ functions that are spelled alike everywhere.
inline Name self{"self"}, other{"other"}, cls{"cls"}, args{"args"};
// Methods.
inline Name clone{"clone"}, update{"update"}, append{"append"}, pop{"pop"}, get{"get"}, start{"start"},
    stop{"stop"}, processor{"processor"}, upper{"upper"}, format{"format"};
// Logging.
inline Name logger{"logger"}, debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"},
    exception{"exception"}, isEnabledFor{"isEnabledFor"};
}  // namespace n

}  // namespace korvel
