#pragma once
// The blocking call bridge: every KinovelService method is one entry struct,
// registered with method_def<Entry>(). The bridge matches the arguments, checks `self`,
// waits for the object if another thread is running a call on it, takes the
// entry's borrow, lets the entry convert its arguments and start its core
// operation, runs the operation to completion on the object's runtime with the
// interpreter lock given up (status callbacks and the signal check take it
// back), converts the result or raises the core error's exception, and
// releases the borrow. See README.md for how to add a method.
//
// An entry looks like this:
//
//   struct GetSession {
//     static constexpr const char* name = "get_session";
//     static constexpr Param params[] = {{"session_id"}};   // omit for no arguments
//     static constexpr Borrow borrow = Borrow::Shared;
//     static constexpr const char* doc = kErrorsDoc;
//     static Started<Session> start(Call& call) {
//       std::string id;
//       if (!call.convert(0, id)) return {};
//       return get_session(call.client(), std::move(id));
//     }
//     // optional: static PyObject* result(Session&& value);  (default: to_python)
//   };

#include "argument_classes.hpp"
#include "arguments.hpp"
#include "borrow.hpp"
#include "call_gate.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "interpreter_lock.hpp"
#include "progress_observer.hpp"
#include "record_classes.hpp"
#include "ref.hpp"
#include "request_logging.hpp"
#include "service_object.hpp"
#include "status_classes.hpp"
#include "status_sink.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "util/core_error.hpp"
#include "util/expected.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace kinovel::py {

// The docstring most methods share.
inline constexpr const char* kErrorsDoc =
    "# Errors\n\nReturns a `KinovelError` subclass on network or API failure.";

// What start() returns: the core operation, or nothing when an argument
// failed to convert (the Python error is then set).
template <class R>
using Started = std::optional<rt::Task<CoreResult<R>>>;

// What an entry's start() works with: the matched arguments and the object's
// service client.
class Call {
 public:
  Call(ServiceClient& client, const Signature& signature, PyObject* const* values)
      : client_(client), signature_(signature), values_(values) {}

  ServiceClient& client() const noexcept { return client_; }

  // The argument at `index` in signature order: borrowed, null when omitted.
  PyObject* object(std::size_t index) const noexcept { return values_[index]; }

  // Converts argument `index` into `out` (conversions.hpp); a TypeError is
  // prefixed with the argument's name. An omitted argument reads as None.
  template <class T>
  bool convert(std::size_t index, T& out) const {
    PyObject* object = values_[index] != nullptr ? values_[index] : Py_None;
    return argument(signature_.params[index].name, object, out);
  }

  // The status sink for a required `status_callback` (any object; one that
  // cannot be called behaves as a callback that always raises).
  template <class Status>
  StatusSink<Status> status_callback(std::size_t index) const {
    return make_status_sink<Status>(values_[index]);
  }

  // The same for an optional one: None or omitted gives an empty sink.
  template <class Status>
  StatusSink<Status> optional_status_callback(std::size_t index) const {
    PyObject* callback = values_[index];
    if (callback == nullptr || callback == Py_None) return {};
    return make_status_sink<Status>(callback);
  }

 private:
  ServiceClient& client_;
  const Signature& signature_;
  PyObject* const* values_;
};

namespace bridge_detail {

template <class Entry>
constexpr bool kTakesArguments = requires { Entry::params; };

template <class Entry>
std::span<const Param> params_of() {
  if constexpr (kTakesArguments<Entry>) return Entry::params;
  else return {};
}

template <class Entry>
const Signature& signature_of() {
  static const std::string display = std::string("KinovelService.") + Entry::name;
  static const Signature signature{display.c_str(), params_of<Entry>()};
  return signature;
}

// "name($self, a, b=None)\n--\n\n<doc>": the interpreter reads the first part
// as __text_signature__.
template <class Entry>
const char* doc_of() {
  static const std::string doc = std::string(Entry::name) +
                                 signature_of<Entry>().text("$self") + "\n--\n\n" + Entry::doc;
  return doc.c_str();
}

template <class T>
struct TaskResult;
template <class R>
struct TaskResult<Started<R>> {
  using type = R;
};

template <class Entry>
using ResultOf = typename TaskResult<decltype(Entry::start(std::declval<Call&>()))>::type;

// Called by the runtime without the interpreter lock, every 100 ms: takes the
// lock to run the signal handlers. True when one raised (e.g.
// KeyboardInterrupt; the runtime then abandons the operation and the bridge
// raises that exception) or when the interpreter is shutting down.
bool abandon_requested();

// A method reached again from the conversion of one of its own arguments
// (an __index__ calling it, say) is a recursion the interpreter must see.
// Each such level takes far more C stack than a Python frame, so besides the
// interpreter's limit the nesting of method calls on one thread has a fixed
// bound of its own (callbacks calling methods never come near it).
class RecursionGuard {
 public:
  static constexpr int kMaxNestedCalls = 100;

  RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard();
  bool ok() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// Runs the operation with the interpreter lock given up, so other Python
// threads run while it waits.
template <class T>
rt::RunResult<T> run_released(rt::Runtime& runtime, rt::Task<T>&& task) {
  static const std::function<bool()> abandon = &abandon_requested;
  ReleasedInterpreter released;
  rt::RunResult<T> result = runtime.block_on(std::move(task), abandon);
  released.take_back();
  return result;
}

// Points the runtime's calls at a byte count for a scope; the previous
// setting comes back however the scope is left, so the runtime never keeps a
// pointer to a count that is gone.
class CountingInto {
 public:
  CountingInto(rt::Runtime& runtime, rt::TransferProgress* counts) noexcept
      : runtime_(runtime), outer_(runtime.count_progress_into(counts)) {}
  CountingInto(const CountingInto&) = delete;
  CountingInto& operator=(const CountingInto&) = delete;
  ~CountingInto() { runtime_.count_progress_into(outer_); }

 private:
  rt::Runtime& runtime_;
  rt::TransferProgress* outer_;
};

// The same for a call whose bytes are counted (its thread has a progress
// observer): its transfers count them, and the periodic check reports them.
template <class T>
rt::RunResult<T> run_observed(rt::Runtime& runtime, rt::Task<T>&& task, ObservedCall& observed) {
  const std::function<bool()> check = [&observed] { return observed.check(); };
  CountingInto counting(runtime, observed.counts());
  ObservedCall::Running running(observed);
  ReleasedInterpreter released;
  rt::RunResult<T> result = runtime.block_on(std::move(task), check);
  released.take_back();
  return result;
}

template <class Entry, class R>
PyObject* convert_result(CoreResult<R>&& result) {
  if (!result.has_value()) return raise_core_error(result.error());
  if constexpr (std::is_void_v<R>) {
    return none().release();
  } else if constexpr (requires { Entry::result(std::move(result).value()); }) {
    return Entry::result(std::move(result).value());
  } else {
    return to_python(std::move(result).value());
  }
}

template <class Entry>
PyObject* run(PyObject* self, PyObject* const* values) {
  using R = ResultOf<Entry>;
  if (!service_class().check_instance(self)) return nullptr;
  RecursionGuard recursion;
  if (!recursion.ok()) return nullptr;
  ServiceState& state = payload<ServiceState>(self);
  GateGuard gate(state.gate);
  if (!gate.ok()) return nullptr;
  BorrowGuard borrow(state.borrow, Entry::borrow);
  if (!borrow.ok()) return nullptr;

  Call call(*state.client, signature_of<Entry>(), values);
  Started<R> started = Entry::start(call);
  if (!started) return nullptr;

  refresh_log_levels();
  // A signal already pending ends the call before anything is sent; later
  // ones are seen by the runtime's periodic check.
  if (PyErr_CheckSignals() != 0) return nullptr;
  ObservedCall observed;
  if (!observed.find_observer()) return nullptr;
  rt::RunResult<CoreResult<R>> run =
      observed.counts() ? run_observed(*state.runtime, std::move(*started), observed)
                        : run_released(*state.runtime, std::move(*started));
  Ref interrupt = take_callback_interrupt();
  switch (run.outcome) {
    case rt::RunOutcome::Completed:
      if (!observed.report_end()) return nullptr;
      return convert_result<Entry, R>(std::move(*run.value));
    case rt::RunOutcome::Abandoned:
      // Raised in a status callback: that very exception, traceback and all.
      if (interrupt) restore_exception(std::move(interrupt));
      else if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case rt::RunOutcome::Panicked:
      break;
  }
  return raise_message(kinovel_error(), "Internal error: " + run.panic);
}

// What a method does with its matched arguments: run<Entry> here, the
// awaitable bridge's start<Entry> (async_bridge.hpp).
using MethodBody = PyObject* (*)(PyObject* self, PyObject* const* values);

template <class Entry, MethodBody Body>
PyObject* call_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr std::size_t count = std::size(Entry::params);
    PyObject* values[count];
    if (!match_arguments(signature_of<Entry>(), args, nargs, kwnames, values)) return nullptr;
    return Body(self, values);
  });
}

template <MethodBody Body>
PyObject* call_without_arguments(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return Body(self, nullptr); });
}

}  // namespace bridge_detail

// The method table entry for `Entry`. Methods without parameters are
// METH_NOARGS, so surplus arguments get the interpreter's own TypeError.
template <class Entry, bridge_detail::MethodBody Body = &bridge_detail::run<Entry>>
PyMethodDef method_def() {
  if constexpr (bridge_detail::kTakesArguments<Entry>) {
    return {Entry::name,
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(&bridge_detail::call_with_arguments<Entry, Body>)),
            METH_FASTCALL | METH_KEYWORDS, bridge_detail::doc_of<Entry>()};
  } else {
    return {Entry::name, &bridge_detail::call_without_arguments<Body>, METH_NOARGS,
            bridge_detail::doc_of<Entry>()};
  }
}

}  // namespace kinovel::py
