#pragma once
// Status sinks: how a core operation's progress reports reach a Python
// status_callback. Each report becomes a new status object (status_classes)
// passed to the callback as its only argument; whatever the callback returns
// or raises is dropped, and the error indicator is left clear, so a failing
// callback never disturbs the operation. The one exception is
// KeyboardInterrupt: it abandons the operation, which the call then ends
// with (take_callback_interrupt).

#include "conversions.hpp"
#include "ref.hpp"
#include "status_classes.hpp"

#include <functional>
#include <memory>

namespace kinovel::py {

template <class Status>
using StatusSink = std::function<void(const Status&)>;

// Owns a reference to the callback; may be released on any thread.
class CallbackHandle {
 public:
  explicit CallbackHandle(PyObject* callback) : callback_(Ref::borrow(callback)) {}
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();

  // Calls the callback with make_status(status) under the interpreter lock
  // (taken back for the call: operations run without it; the status is
  // dropped if the interpreter cannot be attached to), discarding any
  // exception but KeyboardInterrupt, which is kept for
  // take_callback_interrupt and asks the running runtime to abandon the
  // operation. After that, reports are dropped until it is taken.
  void deliver(PyObject* (*make_status)(const void*), const void* status) const;

 private:
  Ref callback_;
};

// The KeyboardInterrupt a status callback raised during the operation just
// run on this thread, or empty. Called by the bridge, with the interpreter
// lock held, after every operation.
Ref take_callback_interrupt() noexcept;

template <class Status>
StatusSink<Status> make_status_sink(PyObject* callback) {
  auto handle = std::make_shared<const CallbackHandle>(callback);
  return [handle](const Status& status) {
    handle->deliver(
        [](const void* record) { return to_python(*static_cast<const Status*>(record)); },
        &status);
  };
}

}  // namespace kinovel::py
