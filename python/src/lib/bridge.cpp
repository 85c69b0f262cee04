/*
 * Bounds nested method calls per thread on top of the interpreter's recursion limit, and answers
 * the runtime's periodic question of whether to abandon an operation.
 */
#include "bridge.hpp"

namespace kinovel::py::bridge_detail {

namespace {
thread_local int nested_calls = 0;
}  // namespace

RecursionGuard::RecursionGuard() {
  if (nested_calls >= kMaxNestedCalls) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded in a KinovelService method");
    return;
  }
  if (Py_EnterRecursiveCall(" in a KinovelService method") != 0) return;
  ++nested_calls;
  entered_ = true;
}

RecursionGuard::~RecursionGuard() {
  if (!entered_) return;
  --nested_calls;
  Py_LeaveRecursiveCall();
}

bool abandon_requested() {
  InterpreterLock lock;
  // The lock cannot be taken while the interpreter shuts down, so the operation is abandoned.
  if (!lock.held()) return true;
  return PyErr_CheckSignals() != 0;
}

}  // namespace kinovel::py::bridge_detail
