// A log line that every handler must get once: an item's result line.
//
// A logging call hands its record to one handler after the other, in
// Python code, where a ctrl+c (or a signal handler's `sys.exit()`) can land
// at any point: before the first handler took the record, between two of
// them, inside one of them.  Writing the whole line again after such a cut
// gives the handlers that had it a second copy; not writing it leaves the
// others without.  So the record goes on from where the cut left it, to the
// handlers that had not taken it yet.
#pragma once

#include <pybind11/pybind11.h>

#include "common.h"
#include "errors.h"

namespace korvel {
namespace py = pybind11;

// After what ends the run (`cut`) came out of a logging call of the message
// `text`: when that call had begun to hand its record to the handlers
// (logging's own `Logger.callHandlers`, found on the traceback), hands the
// same record to every handler it had not yet taken, as that loop would
// have, and returns true; false when the record had reached no handler, or
// when the traceback does not show how far it got.
//
// A handler counts as having taken the record once its `emit` returned;
// one cut short inside it counts as having taken it only where that is
// known: a `StreamHandler` (a file, the console) once it has written the
// line, so that a cut in its flush gives no second line.  Any other handler
// cut short inside its own `emit` gets the record once more.
bool finish_record(const Caught &cut, py::handle text);

// Logs what `make()` returns, as `log_lazy`, for a line that must reach
// every handler once.  What ends the run and cuts the call short is told to
// the handlers that had not taken the record (the whole line is written
// once more when none had), and then goes on; a second one while that runs
// gives way to the first.  An ordinary error of the line goes on as itself,
// and one of the retry in its place.  The normal path costs what `log_lazy`
// costs.
template <typename Make>
void log_lazy_once(py::handle logger, Level level, Make &&make) {
    py::object text;
    try {
        if (!log_enabled(logger, level)) return;
        text = make();
        log_checked(logger, level, text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) throw;
        Caught caught(e);
        Handling handling(caught);
        try {
            if (!text)
                log_lazy(logger, level, make);
            else if (!finish_record(caught, text))
                log_checked(logger, level, text);
        } catch (py::error_already_set &again) {
            if (again.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

}  // namespace korvel
