#include "bridge.hpp"

namespace kinovel::py::bridge_detail {

bool abandon_requested() {
  InterpreterLock lock;
  if (!lock.held()) return true;
  return PyErr_CheckSignals() != 0;
}

}  // namespace kinovel::py::bridge_detail
