#include "status_sink.hpp"

#include "exceptions.hpp"
#include "interpreter_lock.hpp"

namespace kinovel::py {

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
