// Everything the extension modules share.  Each module includes only this.
#pragma once

#include <pybind11/pybind11.h>

#include "classes.h"
#include "common.h"
#include "errors.h"
#include "function.h"
#include "iterator.h"
