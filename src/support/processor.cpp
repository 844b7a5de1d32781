#include "processor.h"

#include "common.h"
#include "core.h"

namespace korvel {
namespace {
Name n_d{"d"}, n_pre_call{"_pre_call"}, n_post_context_type{"PostContextProcessor"};
}  // namespace

py::object processor_uid(py::handle processor) {
    py::object kind = str(get(processor, n::dunder_context_type));
    py::object index = steal(PyObject_Format(get(processor, n::index).ptr(), n_d.get()));
    return join(kind, "-", index);
}

py::object switch_to_exit_part(py::handle processor) {
    set(processor, n::dunder_context_type, n_post_context_type.get());
    set(processor, n::uid, processor_uid(processor));
    set(processor, n::result, py::none());
    set(processor, n_pre_call, py::bool_(false));
    return borrow(processor.ptr());
}

}  // namespace korvel
