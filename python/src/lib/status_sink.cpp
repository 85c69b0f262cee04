#include "status_sink.hpp"

#include "exceptions.hpp"
#include "interpreter_lock.hpp"

#include "util/runtime.hpp"

namespace kinovel::py {

CallbackHandle::~CallbackHandle() {
  InterpreterLock lock;
  if (lock.held()) {
    callback_ = Ref();
  } else {
    (void)callback_.release();  // the interpreter is gone: leak rather than crash
  }
}

namespace {

// The KeyboardInterrupt a status callback raised on this thread, from the
// moment it was raised until the bridge raises it again for the abandoned
// operation. A raw reference: it is only touched with the interpreter lock
// held, and never outlives the call that set it.
thread_local PyObject* t_callback_interrupt = nullptr;

}  // namespace

void CallbackHandle::deliver(PyObject* (*make_status)(const void*), const void* status) const {
  InterpreterLock lock;
  if (!lock.held()) return;
  // The operation is being abandoned: nothing more is reported.
  if (t_callback_interrupt != nullptr) return;
  // An exception pending from before (none is expected) survives the call.
  Ref pending = fetch_exception();
  Ref object = Ref::steal(make_status(status));
  if (object) Ref::steal(PyObject_CallOneArg(callback_.get(), object.get()));
  if (object && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    // Ctrl-C in the callback is the user's wish to stop, not a callback failure.
    t_callback_interrupt = fetch_exception().release();
    rt::Runtime::current().abandon_soon();
  }
  PyErr_Clear();
  restore_exception(std::move(pending));
}

Ref take_callback_interrupt() noexcept {
  PyObject* interrupt = t_callback_interrupt;
  t_callback_interrupt = nullptr;
  return Ref::steal(interrupt);
}

}  // namespace kinovel::py
