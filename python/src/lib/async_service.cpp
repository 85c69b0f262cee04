/*
 * Runs the core's transfer runtime on the caller's asyncio event loop for AsyncKinovelService. A
 * LoopDriver registers each socket the runtime wants watched through loop.add_reader and
 * loop.add_writer, and it keeps one call_later timer. The loop's callbacks are module-level
 * functions bound to the service object; they pass readiness and timeouts back to the runtime, and
 * then end_turn fails the calls on any error the driver kept and reports progress. Each call is a
 * PendingCall keyed by its asyncio future in state.pending; it is deleted when it finishes and
 * settles the future, when it fails, or when it is abandoned because its future completed first.
 * bind_running_loop must come before launch: it ties the object to the running loop, gives a
 * forked child a fresh runtime, and refuses a second loop while the first is still in use.
 */
#include "async_service.hpp"

#include "arguments.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "once_cell.hpp"
#include "service_methods.hpp"
#include "service_object.hpp"
#include "status_sink.hpp"

#include <algorithm>
#include <vector>

#include "util/curl_global.hpp"

namespace kinovel::py {
namespace {

constexpr Param kParams[] = {{"api_key"}};
constexpr Signature kSignature{"AsyncKinovelService", kParams};

constexpr const char* kClosedMessage = "AsyncKinovelService is closed";

// An interned name, made once.
PyObject* interned(OnceCell& cell, const char* text) {
  return cell.get([text] { return PyUnicode_InternFromString(text); }, text);
}

constexpr char kAddReader[] = "add_reader";
constexpr char kRemoveReader[] = "remove_reader";
constexpr char kAddWriter[] = "add_writer";
constexpr char kRemoveWriter[] = "remove_writer";
constexpr char kCallLater[] = "call_later";
constexpr char kCancel[] = "cancel";
constexpr char kCreateFuture[] = "create_future";
constexpr char kAddDoneCallback[] = "add_done_callback";
constexpr char kRemoveDoneCallback[] = "remove_done_callback";
constexpr char kSetResult[] = "set_result";
constexpr char kSetException[] = "set_exception";
constexpr char kDone[] = "done";
constexpr char kIsRunning[] = "is_running";

// Each distinct Text pointer gets its own static cell, so each method name is interned only once;
// that is why the names are arrays with linkage.
template <const char* Text>
PyObject* name() {
  static OnceCell cell;
  return interned(cell, Text);
}

// obj.name(args...): a new reference, or null with the error set.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args) {
  // A null name means interning failed and the error is already set; an empty Ref reports the
  // failure to the caller.
  if (name == nullptr) return {};
  // The object goes first, so the vectorcall method protocol takes it as the receiver, and the
  // argument count includes it.
  PyObject* stack[] = {object, args...};
  return Ref::steal(PyObject_VectorcallMethod(name, stack, sizeof...(Args) + 1, nullptr));
}

// asyncio.get_running_loop, looked up once.
PyObject* get_running_loop_function() {
  static OnceCell cell;
  return cell.get(
      [] {
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
      },
      "asyncio.get_running_loop");
}

// ----- the loop's callbacks: module-level functions given the service object -----

// The state a loop callback acts on; null when it must do nothing: the
// object was closed, or this is a forked child still running its parent's
// loop (whose sockets are the parent's).
AsyncServiceState* bound_state(PyObject* owner) {
  // is_instance raises no error, so a callback whose first argument is not a service object simply
  // does nothing.
  if (!async_service_class().is_instance(owner)) return nullptr;
  AsyncServiceState& state = payload<AsyncServiceState>(owner);
  if (state.closed || !state.driver || state.fork_generation != fork_generation()) return nullptr;
  return &state;
}

void fail_pending(AsyncServiceState& state, Ref error);

// Reports the byte counts of the observed calls, each at most every
// Runtime::kSignalCheckInterval as a blocking call does. An observer that
// raises ends its call with that exception.
void report_progress(AsyncServiceState& state) {
  const rt::Clock::time_point now = rt::Clock::now();
  // Due calls are collected first, because fail removes entries from state.pending while this code
  // would still be iterating over it.
  std::vector<PendingCall*> due;
  for (auto& [future, call] : state.pending) {
    if (call->observed.observed() && now - call->reported_at >= rt::Runtime::kSignalCheckInterval) {
      due.push_back(call);
    }
  }
  for (PendingCall* call : due) {
    call->reported_at = now;
    // A false result means the observer raised, and that exception is still set.
    if (call->observed.report_changed()) continue;
    Ref error = fetch_exception();
    PendingCall::fail(state, call, error.get());
  }
}

// After a turn of the runtime: an error the loop raised when asked to watch
// a socket or set the timer leaves the runtime unable to go on, so every
// call running fails with it.
PyObject* end_turn(AsyncServiceState& state) {
  // A call started from a status callback of this object's own turn: the
  // turn is not over, and its calls may not be destroyed under it.
  if (state.runtime->stepping()) Py_RETURN_NONE;
  if (state.driver) {
    if (Ref error = state.driver->take_error()) fail_pending(state, std::move(error));
  }
  // observed_calls lets a turn skip scanning the calls when none of them has an observer.
  if (state.observed_calls > 0) report_progress(state);
  Py_RETURN_NONE;
}

PyObject* socket_ready(PyObject* const* args, Py_ssize_t nargs, int events) {
  // The driver registers its callbacks with the arguments (owner, fd); any other arity is ignored.
  if (nargs != 2) Py_RETURN_NONE;
  AsyncServiceState* state = bound_state(args[0]);
  if (!state) Py_RETURN_NONE;
  const long fd = PyLong_AsLong(args[1]);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  state->runtime->socket_ready(static_cast<curl_socket_t>(fd), events);
  return end_turn(*state);
}

PyObject* on_readable(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return socket_ready(args, nargs, CURL_CSELECT_IN); });
}

PyObject* on_writable(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return socket_ready(args, nargs, CURL_CSELECT_OUT); });
}

PyObject* on_due(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 1) Py_RETURN_NONE;
    AsyncServiceState* state = bound_state(args[0]);
    if (!state) Py_RETURN_NONE;
    state->driver->timer_fired();
    state->runtime->due();
    return end_turn(*state);
  });
}

// A call's future is done before the call: it was cancelled (or settled by
// someone else), so the operation is abandoned now.
PyObject* on_future_done(PyObject* owner, PyObject* future) {
  return guarded([&]() -> PyObject* {
    // `owner` is the service object bound in launch. A future that is not found belongs to a call
    // that has already finished or failed, since both of those erase it first.
    AsyncServiceState& state = payload<AsyncServiceState>(owner);
    auto found = state.pending.find(future);
    if (found == state.pending.end()) Py_RETURN_NONE;
    // The future is already done, so the call is only dropped and its future is not touched.
    PendingCall::abandon(state, found->second);
    if (!state.closed && state.driver) {
      // A turn is run after the removal and ended the same way as one that follows a socket event.
      state.runtime->step();
      return end_turn(state);
    }
    Py_RETURN_NONE;
  });
}

// The fastcall functions do not have the PyCFunction signature, so they are cast through a plain
// function pointer; METH_FASTCALL tells the interpreter their real signature.
PyMethodDef kLoopCallbacks[] = {
    {"_kinovel_readable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_readable)),
     METH_FASTCALL, nullptr},
    {"_kinovel_writable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_writable)),
     METH_FASTCALL, nullptr},
    {"_kinovel_due", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_due)), METH_FASTCALL,
     nullptr},
};
PyMethodDef kFutureDone = {"_kinovel_call_done", &on_future_done, METH_O, nullptr};

// The function object of kLoopCallbacks[index], made once (borrowed).
PyObject* loop_callback(std::size_t index) {
  // There is one cell per entry. Index 0 is readable, 1 is writable and 2 is due, as used by watch
  // and wake_at.
  static OnceCell cells[std::size(kLoopCallbacks)];
  return cells[index].get([index] { return PyCFunction_New(&kLoopCallbacks[index], nullptr); },
                          "a loop callback");
}

// Every call still running ends with `error` (a new exception instance).
void fail_pending(AsyncServiceState& state, Ref error) {
  // This works on a snapshot, because fail erases each call from state.pending.
  std::vector<PendingCall*> calls;
  calls.reserve(state.pending.size());
  for (auto& entry : state.pending) calls.push_back(entry.second);
  for (PendingCall* call : calls) PendingCall::fail(state, call, error.get());
}

// ----- the class -----

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ServiceParts parts;
    // The runtime and client are built before the instance exists, so a failure leaves no
    // half-made object.
    if (!make_service_parts(kSignature, args, kwargs, parts)) return nullptr;
    PyObject* self = make_instance<AsyncServiceState>(type);
    if (!self) return nullptr;
    AsyncServiceState& state = payload<AsyncServiceState>(self);
    state.runtime = std::move(parts.runtime);
    state.client = std::move(parts.client);
    // Recording the generation here lets bind_running_loop and the callbacks detect that they are
    // being used in a forked child.
    state.fork_generation = fork_generation();
    return self;
  });
}

void close_state(AsyncServiceState& state) {
  if (state.closed) return;
  state.closed = true;
  // If the RuntimeError cannot be made, the error is cleared and None is passed on in its place.
  Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                               "AsyncKinovelService was closed while the call ran"));
  if (!error) PyErr_Clear();
  // The calls fail first, while their futures can still be settled. After that, detach drops the
  // readers, writers and timer, and the runtime is unhooked before the driver it points to is
  // destroyed.
  fail_pending(state, error ? std::move(error) : none());
  if (state.driver) state.driver->detach();
  state.runtime->attach_loop(nullptr);
  state.driver.reset();
}

PyObject* close_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!async_service_class().check_instance(self)) return nullptr;
    AsyncServiceState& state = payload<AsyncServiceState>(self);
    // Closing during the runtime's own step would destroy calls under the turn that is still
    // running.
    if (state.runtime && state.runtime->stepping()) {
      return raise_message(PyExc_RuntimeError, "AsyncKinovelService cannot be closed from its own status callback");
    }
    close_state(state);
    Py_RETURN_NONE;
  });
}

PyObject* async_repr(PyObject* self) {
  AsyncServiceState& state = payload<AsyncServiceState>(self);
  Ref url = Ref::steal(text_to_python(state.client ? state.client->base_url : std::string()));
  if (!url) return nullptr;
  return PyUnicode_FromFormat("%s(base_url=%R)", type_short_name(Py_TYPE(self)), url.get());
}

std::vector<PyMethodDef>& async_methods() {
  // The table is built once: it copies the shared method table up to its null sentinel, appends
  // _close, and ends with a new sentinel. It has static storage because the type keeps the
  // pointer.
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> table;
    for (PyMethodDef* m = async_service_methods(); m->ml_name; ++m) table.push_back(*m);
    table.push_back({"_close", &close_method, METH_NOARGS,
                     "Abandons the calls running and releases the object's connections and sockets."});
    table.push_back({});
    return table;
  }();
  return methods;
}

}  // namespace

// ----- LoopDriver -----

LoopDriver::~LoopDriver() = default;

void LoopDriver::keep_error() noexcept {
  // Only the first error is kept for end_turn; the fetch clears later errors, which are dropped.
  Ref error = fetch_exception();
  if (!error_) error_ = std::move(error);
}

bool LoopDriver::change(PyObject* name, curl_socket_t socket, PyObject* callback) {
  Ref fd = Ref::steal(PyLong_FromLong(static_cast<long>(socket)));
  if (!fd) return false;
  // With a callback this calls loop.add_reader(fd, callback, owner, fd), so the loop later calls
  // callback(owner, fd), which matches the two arguments that socket_ready expects.
  Ref done = callback ? call_method(loop_.get(), name, fd.get(), callback, owner_, fd.get())
                      : call_method(loop_.get(), name, fd.get());
  return static_cast<bool>(done);
}

void LoopDriver::watch(curl_socket_t socket, int what) noexcept {
  auto found = watched_.find(socket);
  // For example, a socket watched for CURL_POLL_IN that is now asked for CURL_POLL_INOUT keeps its
  // reader bit, so only add_writer is called.
  const int before = found == watched_.end() ? 0 : found->second;
  // CURL_POLL_REMOVE counts as no bits, so each registration still held is removed.
  const int after = what == CURL_POLL_REMOVE ? 0 : what;
  bool ok = true;
  if ((before & CURL_POLL_IN) != (after & CURL_POLL_IN)) {
    ok = (after & CURL_POLL_IN) ? change(name<kAddReader>(), socket, loop_callback(0))
                                : change(name<kRemoveReader>(), socket, nullptr);
  }
  // If the reader change failed, the writer change is skipped and the first error is kept.
  if (ok && (before & CURL_POLL_OUT) != (after & CURL_POLL_OUT)) {
    ok = (after & CURL_POLL_OUT) ? change(name<kAddWriter>(), socket, loop_callback(1))
                                 : change(name<kRemoveWriter>(), socket, nullptr);
  }
  if (!ok) keep_error();
  // The map follows the request even when the loop call failed. A C++ exception from the map
  // becomes a kept Python error, because this function is noexcept.
  try {
    if (after == 0) {
      if (found != watched_.end()) watched_.erase(found);
    } else {
      watched_[socket] = after;
    }
  } catch (...) {
    raise_current_cpp_exception();
    keep_error();
  }
}

void LoopDriver::cancel_timer() noexcept {
  if (!timer_) return;
  // The handle is moved out first, so timer_ is empty even if cancel raises; that error is
  // cleared.
  Ref handle = std::move(timer_);
  if (!call_method(handle.get(), name<kCancel>())) PyErr_Clear();
}

void LoopDriver::wake_at(std::optional<rt::Clock::time_point> when) noexcept {
  if (!when) {
    cancel_timer();
    return;
  }
  // A timer already due first stays: its turn sets the next one.
  if (timer_ && timer_when_ <= *when) return;
  cancel_timer();
  // A deadline in the past gives a delay of zero. For example, a deadline 250 ms ahead becomes
  // call_later(0.25, due callback, owner), and on_due then receives exactly one argument.
  const auto delay = std::max(*when - rt::Clock::now(), rt::Clock::duration::zero());
  Ref seconds = Ref::steal(PyFloat_FromDouble(std::chrono::duration<double>(delay).count()));
  if (seconds) timer_ = call_method(loop_.get(), name<kCallLater>(), seconds.get(), loop_callback(2), owner_);
  if (!timer_) {
    keep_error();
    return;
  }
  // The deadline is recorded only after the timer was set, so the check above compares against a
  // live timer.
  timer_when_ = *when;
}

void LoopDriver::detach() noexcept {
  cancel_timer();
  for (const auto& [socket, what] : watched_) {
    if (what & CURL_POLL_IN) change(name<kRemoveReader>(), socket, nullptr);
    if (what & CURL_POLL_OUT) change(name<kRemoveWriter>(), socket, nullptr);
    // Errors are cleared for each socket so that every registration is still attempted.
    PyErr_Clear();  // a closed loop has nothing to remove
  }
  watched_.clear();
}

void LoopDriver::move_watches_to(LoopDriver& other) noexcept {
  // The other driver has no watches yet, so every bit is added on its loop. The old loop's
  // registrations are removed afterwards, and its timer is cancelled, not moved.
  for (const auto& [socket, what] : watched_) other.watch(socket, what);
  detach();
}

// ----- PendingCall -----

PendingCall::~PendingCall() {
  // `owner` is set only in launch, which also counted an observed call, so calls dropped before
  // launch leave the count unchanged.
  if (owner && observed.observed()) --payload<AsyncServiceState>(owner.get()).observed_calls;
}

void PendingCall::abandon(AsyncServiceState& state, PendingCall* call) noexcept {
  // The call is deleted here, so the caller must not use it afterwards.
  state.pending.erase(call->future.get());
  delete call;
}

void PendingCall::fail(AsyncServiceState& state, PendingCall* call, PyObject* error) noexcept {
  // Copies are taken because abandon deletes the call.
  Ref future = call->future;
  Ref on_done = call->on_done;
  abandon(state, call);
  Ref done = call_method(future.get(), name<kDone>());
  // A future that is already done, for example a cancelled one, is not settled again. Its done
  // callback is removed first so that settling it does not call on_future_done.
  if (done && done.get() == Py_False) {
    Ref removed = call_method(future.get(), name<kRemoveDoneCallback>(), on_done.get());
    Ref set = call_method(future.get(), name<kSetException>(), error);
  }
  // Every error from these calls is cleared, because fail is noexcept and runs in loops over
  // calls.
  PyErr_Clear();
}

void PendingCall::on_finished() noexcept {
  AsyncServiceState& state = payload<AsyncServiceState>(owner.get());
  // The entry is erased before the future is touched, so on_future_done finds nothing for this
  // call.
  state.pending.erase(future.get());
  // An unexpected pending error is set aside so that result() starts with no error set; it is put
  // back at the end.
  Ref pending_error = fetch_exception();  // none is expected between turns
  Ref value = Ref::steal(result());
  Ref error = value ? Ref() : fetch_exception();
  // The observer's exception at the end replaces the result or error.
  if (!context.abandon_requested && !observed.report_end()) {
    value = Ref();
    error = fetch_exception();
  }
  Ref done = call_method(future.get(), name<kDone>());
  if (done && done.get() == Py_False) {
    Ref removed = call_method(future.get(), name<kRemoveDoneCallback>(), on_done.get());
    Ref set = value ? call_method(future.get(), name<kSetResult>(), value.get())
                    : call_method(future.get(), name<kSetException>(), error.get());
  }
  // Errors raised while settling the future are reported as unraisable against that future.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(future.get());
  restore_exception(std::move(pending_error));
  // The call deletes itself, so its caller must not touch it afterwards.
  delete this;
}

PyObject* raise_abandoned_by_callback() {
  // An interrupt stored during a status callback is raised again; otherwise, if no error is set,
  // KeyboardInterrupt is raised.
  if (Ref interrupt = take_callback_interrupt()) {
    restore_exception(std::move(interrupt));
  } else if (!PyErr_Occurred()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
  return nullptr;
}

// ----- binding and launching -----

PyObject* bind_running_loop(PyObject* self, AsyncServiceState& state) {
  if (state.closed) return raise_message(PyExc_RuntimeError, kClosedMessage);
  if (state.fork_generation != fork_generation()) {
    // A forked child: the runtime, its calls and its loop are the parent's.
    // They are left untouched (closing them would act on the parent's
    // connections and event loop) and the object starts afresh.
    (void)state.runtime.release();
    (void)state.driver.release();
    // The parent's calls are forgotten without being deleted, for the reason given above.
    state.pending = {};
    // The fresh runtime keeps the client's idle timeout. The driver is now null, so a new one is
    // made for this process's loop below.
    auto runtime = rt::Runtime::create(rt::TransferLimits{state.client->idle_timeout});
    if (!runtime) return raise_message(kinovel_error(), runtime.error());
    state.runtime = std::move(*runtime);
    state.fork_generation = fork_generation();
  }
  PyObject* get_loop = get_running_loop_function();
  if (!get_loop) return nullptr;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  // get_running_loop fails when no loop is running, and that error is replaced by a message that
  // says how to call the method.
  if (!loop) {
    PyErr_Clear();
    return raise_message(PyExc_RuntimeError,
                         "AsyncKinovelService methods must be called with an event loop running "
                         "(from a coroutine or a loop callback)");
  }
  // Calls made from the same loop reuse the existing driver.
  if (state.driver && state.driver->loop() == loop.get()) return loop.get();
  if (state.driver) {
    Ref running = call_method(state.driver->loop(), name<kIsRunning>());
    if (!running) return nullptr;
    // Moving to another loop is allowed only when the old loop is not running and no calls are
    // pending, as with two asyncio.run calls made one after the other.
    if (!state.pending.empty() || running.get() == Py_True) {
      return raise_message(PyExc_RuntimeError,
                           "AsyncKinovelService is in use on another event loop; "
                           "make one object per event loop");
    }
  }
  auto driver = std::make_unique<LoopDriver>(self, loop.get());
  // Sockets the runtime already watches, such as idle connections, are carried over so the new
  // loop watches them.
  if (state.driver) state.driver->move_watches_to(*driver);
  state.driver = std::move(driver);
  state.runtime->attach_loop(state.driver.get());
  return state.driver->loop();
}

PyObject* launch(PyObject* self, AsyncServiceState& state, std::unique_ptr<PendingCall> call) {
  Ref future = call_method(state.driver->loop(), name<kCreateFuture>());
  if (!future) return nullptr;
  Ref on_done = Ref::steal(PyCFunction_New(&kFutureDone, self));
  if (!on_done) return nullptr;
  if (!call_method(future.get(), name<kAddDoneCallback>(), on_done.get())) return nullptr;
  call->owner = Ref::borrow(self);
  call->future = future;
  call->on_done = std::move(on_done);
  if (call->observed.observed()) {
    ++state.observed_calls;
    call->reported_at = rt::Clock::now();
  }
  // The call is registered before it starts, because start or step may already finish it, and
  // on_finished erases it by its future.
  state.pending.emplace(future.get(), call.get());
  // From here the call owns itself: on_finished, fail or abandon deletes it.
  PendingCall* started = call.release();
  started->start(*state.runtime);
  // One step runs at once, so the request begins before the future is returned.
  state.runtime->step();
  Ref ended = Ref::steal(end_turn(state));
  // The caller receives the future as the awaitable.
  return future.release();
}

PythonClass& async_service_class() {
  static PythonClass cls(
      payload_class<AsyncServiceState>("kinovel.aio._AsyncKinovelService",
                                       "_AsyncKinovelService(api_key)\n--\n\n")
          .with_constructor(&construct)
          .with_methods(async_methods().data())
          .with_repr(&async_repr));
  return cls;
}

AsyncServiceState::~AsyncServiceState() {
  // The runtime's last transfers go before the hooks they would report to.
  if (runtime) runtime->attach_loop(nullptr);
}

}  // namespace kinovel::py
