#pragma once
// AsyncKinovelService: the service object for asyncio. Its runtime is driven
// by the running event loop (libcurl's sockets watched with add_reader /
// add_writer, its timers with call_later), so many calls run at once on one
// object without a thread. Each method starts its operation and returns an
// asyncio future; cancelling the future abandons the operation.

#include "classes.hpp"
#include "progress_observer.hpp"
#include "ref.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "network/service_client.hpp"
#include "util/runtime.hpp"

namespace kinovel::py {

class PendingCall;

// The loop's side of the runtime: what it watches for the runtime, and the
// one timer it keeps.
class LoopDriver final : public rt::LoopHooks {
 public:
  LoopDriver(PyObject* owner, PyObject* loop) : owner_(owner), loop_(Ref::borrow(loop)) {}
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;
  ~LoopDriver();

  void watch(curl_socket_t socket, int what) noexcept override;
  void wake_at(std::optional<rt::Clock::time_point> when) noexcept override;
  // The loop ran the timer's callback: the handle is spent.
  void timer_fired() noexcept { timer_ = Ref(); }

  PyObject* loop() const noexcept { return loop_.get(); }
  // Whether the loop holds anything for the runtime (a watched socket, the timer).
  bool idle() const noexcept { return watched_.empty() && !timer_; }
  // Removes every watch and the timer (the loop may be closed already).
  void detach() noexcept;
  // Hands the watches over to the driver of another loop (the runtime's
  // idle connections stay watched) and detaches.
  void move_watches_to(LoopDriver& other) noexcept;
  // The first error the loop raised when asked to watch or wake (taken).
  Ref take_error() noexcept { return std::move(error_); }

 private:
  // loop.<name>(socket, callback, owner, socket), or loop.<name>(socket)
  // without a callback.
  bool change(PyObject* name, curl_socket_t socket, PyObject* callback);
  void cancel_timer() noexcept;
  void keep_error() noexcept;

  PyObject* owner_;  // the service object; the loop's callbacks hold it
  Ref loop_;
  std::unordered_map<curl_socket_t, int> watched_;  // socket -> CURL_POLL_IN/OUT bits
  Ref timer_;                                       // the loop's handle
  rt::Clock::time_point timer_when_{};
  Ref error_;
};

struct AsyncServiceState {
  AsyncServiceState() = default;
  AsyncServiceState(const AsyncServiceState&) = delete;
  AsyncServiceState& operator=(const AsyncServiceState&) = delete;
  ~AsyncServiceState();

  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<ServiceClient> client;
  std::unique_ptr<LoopDriver> driver;  // set while bound to a loop
  std::unordered_map<PyObject*, PendingCall*> pending;  // by future
  std::uint64_t fork_generation = 0;
  int observed_calls = 0;  // pending calls with a progress observer
  bool closed = false;
};

PythonClass& async_service_class();

// For a method of `self` about to start: checks the object is open, binds it
// to the running loop (or refuses another loop while calls run on the one it
// is bound to) and returns that loop, borrowed. Null with an error set.
PyObject* bind_running_loop(PyObject* self, AsyncServiceState& state);

// Registers `call` (whose operation is ready to start) under a new future of
// the bound loop, starts it and returns the future. Takes `call` over.
PyObject* launch(PyObject* self, AsyncServiceState& state, std::unique_ptr<PendingCall> call);

// For a call abandoned by its status callback: raises the KeyboardInterrupt
// the callback raised. Returns null.
PyObject* raise_abandoned_by_callback();

// One call in flight: settles its future when the operation ends. Entries
// derive from it (async_bridge.hpp) to convert their own result.
class PendingCall : public rt::Spawned {
 public:
  PendingCall() = default;
  ~PendingCall() override;

  // Starts the operation on `runtime` (once registered).
  virtual void start(rt::Runtime& runtime) = 0;
  // Abandons the operation (its future was cancelled, or the object closed):
  // destroys it at once, transfers and timers included.
  static void abandon(AsyncServiceState& state, PendingCall* call) noexcept;
  // Abandons the call and ends its future with `error` (an exception instance).
  static void fail(AsyncServiceState& state, PendingCall* call, PyObject* error) noexcept;

  Ref owner;     // the service object, kept alive while the call runs
  Ref future;
  Ref on_done;   // the future's done-callback, which watches for cancellation
  // The progress observer of the context the call was made in, if any, and
  // when it was last given the count.
  ObservedCall observed;
  rt::Clock::time_point reported_at{};

 protected:
  // The operation's result as a new reference, or null with the exception
  // set (the call was abandoned by a status callback, or failed).
  virtual PyObject* result() = 0;

 private:
  void on_finished() noexcept override;
};

}  // namespace kinovel::py
