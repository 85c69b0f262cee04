#include "status_sink.hpp"

#include "exceptions.hpp"

namespace kinovel::py {
namespace {

bool interpreter_attachable() {
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

// Holds the interpreter lock for a scope, taking it only if this thread does
// not hold it already.
class InterpreterLock {
 public:
  InterpreterLock() {
    if (PyGILState_Check()) {
      held_ = true;
    } else if (interpreter_attachable()) {
      state_ = PyGILState_Ensure();
      held_ = taken_ = true;
    }
  }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() {
    if (taken_) PyGILState_Release(state_);
  }
  bool held() const noexcept { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool taken_ = false;
};

}  // namespace

CallbackHandle::~CallbackHandle() {
  InterpreterLock lock;
  if (lock.held()) {
    callback_ = Ref();
  } else {
    (void)callback_.release();  // the interpreter is gone: leak rather than crash
  }
}

void CallbackHandle::deliver(PyObject* (*make_status)(const void*), const void* status) const {
  InterpreterLock lock;
  if (!lock.held()) return;
  // An exception pending from before (none is expected) survives the call.
  Ref pending = fetch_exception();
  Ref object = Ref::steal(make_status(status));
  if (object) Ref::steal(PyObject_CallOneArg(callback_.get(), object.get()));
  PyErr_Clear();
  restore_exception(std::move(pending));
}

}  // namespace kinovel::py
