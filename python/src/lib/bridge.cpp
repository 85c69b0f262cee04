#include "bridge.hpp"

namespace kinovel::py::bridge_detail {

bool signal_raised() { return PyErr_CheckSignals() != 0; }

}  // namespace kinovel::py::bridge_detail
