// What the reporter modules share: the shape of the reporter protocol that
// the test item base drives.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "common.h"
#include "core.h"
#include "function.h"
#include "names.h"

namespace korvel {
namespace py = pybind11;

// `stop(self, exc_type=None, exc_value=None, traceback=None)`: how the item's
// report context closed, which a reporter may ignore.
inline std::vector<Param> reporter_stop_params() {
    return {"self", {"exc_type", py::none()}, {"exc_value", py::none()}, {"traceback", py::none()}};
}

// `cls(section, parent=parent)`, the way the base's reporters are built.
inline py::object make_reporter(py::handle cls, py::handle section, py::handle parent) {
    static KwNames kw_parent{"parent"};
    return call_kw(cls, kw_parent, section, parent);
}

// The body of a `child(self, section)` or `processor(self, section)` that
// always answers with a new reporter of the module's class `cls`, read at
// call time, whose parent is this reporter.  `cls` must live as long as the
// module (a file-scope `Name`).
inline Body reporter_of(const Globals &g, const Name &cls) {
    return [g, &cls](Args &a) -> py::object { return make_reporter(g[cls], a[n::section], a[n::self]); };
}

}  // namespace korvel
