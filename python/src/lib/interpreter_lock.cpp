#include "interpreter_lock.hpp"

#include <unistd.h>

namespace kinovel::py {

namespace {
// The innermost ReleasedInterpreter of this thread whose lock is given up.
thread_local ReleasedInterpreter* released_here = nullptr;

[[noreturn]] void wait_for_process_end() noexcept {
  for (;;) pause();
}
}  // namespace

bool interpreter_finalizing() noexcept {
  if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

ReleasedInterpreter::ReleasedInterpreter() noexcept
    : saved_(PyEval_SaveThread()), outer_(released_here) {
  released_here = this;
}

void ReleasedInterpreter::take_back() noexcept {
  if (!saved_) return;
  if (interpreter_finalizing()) wait_for_process_end();
  PyEval_RestoreThread(saved_);
  saved_ = nullptr;
  released_here = outer_;
}

InterpreterLock::InterpreterLock() noexcept {
  if (ReleasedInterpreter* released = released_here) {
    if (interpreter_finalizing()) return;
    PyEval_RestoreThread(released->saved_);
    // While the lock is back, this thread's stack of given-up scopes is the
    // outer one's: a nested lock finds the lock held, a nested bridge call
    // releases and takes back on top.
    released_here = released->outer_;
    resumed_ = released;
    held_ = true;
  } else if (PyGILState_Check()) {
    held_ = true;
  } else if (!interpreter_finalizing()) {
    state_ = PyGILState_Ensure();
    held_ = ensured_ = true;
  }
}

InterpreterLock::~InterpreterLock() {
  if (resumed_) {
    resumed_->saved_ = PyEval_SaveThread();
    released_here = resumed_;
  } else if (ensured_) {
    PyGILState_Release(state_);
  }
}

}  // namespace kinovel::py
