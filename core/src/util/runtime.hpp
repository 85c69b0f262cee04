#pragma once
// The single-threaded runtime of one service object: a ready queue of
// coroutines, a timer queue and a libcurl multi handle, driven either from
// the thread that calls block_on (one call at a time) or by an event loop
// through LoopHooks (many calls at once, see runtime_loop.cpp). Nothing here
// starts threads (libcurl's resolver may, for host-name look-ups). Different
// runtimes may run on different threads at the same time; one runtime is
// driven by one thread at a time.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "util/expected.hpp"
#include "util/task.hpp"
#include "util/transfer_progress.hpp"

namespace kinovel::rt {

using Clock = std::chrono::steady_clock;

// What belongs to one call rather than to the runtime: the byte count its
// transfers add to, and whether a callback it made asked to abandon it. Every
// wake-up carries the context of the coroutine that asked for it, so calls
// running at once on one runtime each keep their own.
struct CallContext {
  TransferProgress* progress = nullptr;
  bool abandon_requested = false;
};

// A wake-up request in the ready queue. It unlinks itself when destroyed, so
// a coroutine frame destroyed while its wake-up is queued is never resumed.
class ReadyNode {
 public:
  ReadyNode() = default;
  explicit ReadyNode(std::coroutine_handle<> h) : handle(h) {}
  ReadyNode(const ReadyNode&) = delete;
  ReadyNode& operator=(const ReadyNode&) = delete;
  ~ReadyNode() { unlink(); }

  std::coroutine_handle<> handle;
  bool queued() const noexcept { return queue_ != nullptr; }

 private:
  friend class Runtime;
  void unlink() noexcept;
  CallContext* context_ = nullptr;  // set when queued
  ReadyNode* prev_ = nullptr;
  ReadyNode* next_ = nullptr;
  class Runtime* queue_ = nullptr;
};

// One libcurl transfer awaited by a coroutine. Removing the easy handle from
// the multi handle on destruction is what lets an abandoned operation free
// its transfers.
class TransferAwaiter {
 public:
  TransferAwaiter(class Runtime& rt, CURL* easy) : runtime_(rt), easy_(easy) {}
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;
  ~TransferAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  CURLcode await_resume() noexcept { return result_; }

 private:
  friend class Runtime;
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);
  void count_progress(curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) noexcept;
  void finish_progress() noexcept;
  bool idle_too_long(Clock::time_point now) noexcept;
  class Runtime& runtime_;
  CURL* easy_;
  ReadyNode wake_;
  CallContext* context_ = nullptr;  // the awaiting call's
  bool in_multi_ = false;
  bool stalled_ = false;
  CURLcode result_ = CURLE_OK;
  // Idle watch: bytes moved so far and when that count last changed.
  curl_off_t moved_ = 0;
  std::chrono::steady_clock::time_point last_moved_{};
  // The call's byte count this transfer reports to, if its call has one.
  TransferProgress* progress_ = nullptr;
  TransferTally tally_;
  // The runtime's list of the transfers in its multi handle, and the body
  // bytes this one had received when the runtime last looked.
  TransferAwaiter* prev_active_ = nullptr;
  TransferAwaiter* next_active_ = nullptr;
  curl_off_t received_ = 0;
};

// Limits applied to every transfer of a runtime. `idle` (0: none) is how long
// a transfer may go without sending or receiving a byte, and the limit for
// establishing a connection; a transfer that exceeds it fails with
// CURLE_OPERATION_TIMEDOUT. A slow transfer that keeps moving is never cut.
struct TransferLimits {
  std::chrono::milliseconds idle{0};
};

class SleepAwaiter {
 public:
  SleepAwaiter(class Runtime& rt, Clock::time_point deadline) : runtime_(rt), deadline_(deadline) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  friend class Runtime;
  class Runtime& runtime_;
  Clock::time_point deadline_;
  ReadyNode wake_;
  CallContext* context_ = nullptr;  // the sleeping call's
  std::optional<std::multimap<Clock::time_point, SleepAwaiter*>::iterator> timer_;
};

enum class RunOutcome {
  Completed,  // the task finished; `value` holds its result
  Abandoned,  // should_abandon asked to stop; the task was destroyed
  Panicked,   // an exception escaped the task (a defect); `panic` describes it
};

template <class T>
struct RunResult {
  RunOutcome outcome = RunOutcome::Completed;
  std::optional<T> value;
  std::string panic;
};

template <>
struct RunResult<void> {
  RunOutcome outcome = RunOutcome::Completed;
  std::optional<Unit> value;
  std::string panic;
};

// How an event loop drives a runtime (Runtime::attach_loop): the runtime
// says which sockets to watch and when it next needs a turn; the loop calls
// socket_ready and due back.
class LoopHooks {
 public:
  // `what` is libcurl's CURL_POLL_IN, _OUT, _INOUT or _REMOVE.
  virtual void watch(curl_socket_t socket, int what) noexcept = 0;
  // When the runtime next has work without a socket event (nullopt: none).
  virtual void wake_at(std::optional<Clock::time_point> when) noexcept = 0;

 protected:
  ~LoopHooks() = default;
};

// A call started on a loop-driven runtime with Runtime::spawn. The owner
// keeps the task and this record alive until on_finished, or destroys both
// to abandon the call. A call reported as abandoned must be destroyed then
// (at least its task): the runtime no longer reports it.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  virtual ~Spawned();

  CallContext context;

 protected:
  // The task has finished, or asked to be abandoned (context.abandon_requested).
  // Called by the runtime between steps, when no coroutine is running, so
  // the owner may destroy the task and this record here.
  virtual void on_finished() noexcept = 0;

 private:
  friend class Runtime;
  class Runtime* runtime_ = nullptr;
  std::coroutine_handle<> root_;
  ReadyNode start_;
  Spawned* prev_ = nullptr;
  Spawned* next_ = nullptr;
  Spawned* next_finished_ = nullptr;  // in the runtime's queue of calls to report
  bool finished_ = false;
};

class Runtime {
 public:
  // The error is the operating system's description of what failed.
  static Expected<std::unique_ptr<Runtime>, std::string> create(TransferLimits limits = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` to completion on the calling thread. `should_abandon` is
  // called every 100 ms (never more often, and not before the first 100 ms
  // have passed), waiting or not; if it returns true the task is destroyed (its
  // transfers removed and freed, host-name look-ups not waited for) and
  // Abandoned is returned.
  template <class T>
  RunResult<T> block_on(Task<T> task, const std::function<bool()>& should_abandon = {});

  // The runtime driving the current thread's block_on (valid inside tasks).
  static Runtime& current();

  // From inside the running task (a callback it made asked to stop): the
  // block_on ends as Abandoned as soon as the ready tasks have run, before
  // anything they started is sent and without waiting for should_abandon.
  // On a loop-driven runtime only the running call is abandoned.
  void abandon_soon() noexcept {
    if (context_) context_->abandon_requested = true;
    abandon_asked_ = true;
  }

  // ----- driven by an event loop -----

  // From now on the runtime is driven through `hooks` (never block_on):
  // libcurl's socket interface tells the hooks what to watch.
  void attach_loop(LoopHooks* hooks);
  // Starts `task` (which `call` and its owner keep alive) at the next step.
  // Its completion, or a callback's request to abandon it, is reported
  // through call.on_finished.
  template <class T>
  void spawn(Spawned& call, Task<T>& task);
  // Forgets a call being abandoned (its owner destroys the task next).
  void forget(Spawned& call) noexcept;
  // The loop's events: a watched socket is ready (CURL_CSELECT_IN/_OUT), or
  // the time given to wake_at came. Each runs the runtime until it waits again.
  void socket_ready(curl_socket_t socket, int events);
  void due();
  // Runs what is ready now; for a call just spawned from outside a step.
  void step();
  bool stepping() const noexcept { return stepping_; }
  bool has_spawned() const noexcept { return spawned_head_ != nullptr; }
  // Called by a spawned call's outermost coroutine as it ends.
  void finish_spawned(Spawned& call) noexcept;

  void wake(ReadyNode& node);
  // Transfers currently registered with the multi handle.
  int active_transfer_count() const noexcept {
    int count = 0;
    for (const TransferAwaiter* t = active_head_; t; t = t->next_active_) ++count;
    return count;
  }
  TransferAwaiter transfer(CURL* easy) { return TransferAwaiter(*this, easy); }
  SleepAwaiter sleep_until(Clock::time_point deadline) { return SleepAwaiter(*this, deadline); }

  // The calls block_on runs from now on count their transfers' bytes into
  // `progress` (null: into nothing, and no per-transfer work for it) until
  // they end; returns the previous setting, for the caller to restore.
  TransferProgress* count_progress_into(TransferProgress* progress) noexcept {
    TransferProgress* previous = progress_;
    progress_ = progress;
    return previous;
  }

  // The interval between two calls of should_abandon.
  static constexpr std::chrono::milliseconds kSignalCheckInterval{100};

  // A body arriving in small pieces is read in batches of about this many
  // bytes, each waited for at most kMaxBatchPause (see batching_pause).
  static constexpr curl_off_t kBatchBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kMaxBatchPause{1000};

 private:
  friend class ReadyNode;
  friend class TransferAwaiter;
  friend class SleepAwaiter;

  explicit Runtime(TransferLimits limits) : limits_(limits) {}
  void wake(ReadyNode& node, CallContext* context);
  // Drives until `root` is done; false when abandoned.
  bool drive(std::coroutine_handle<> root, const std::function<bool()>& should_abandon);
  void run_ready();
  void fire_timers();
  void wait_for_events(std::chrono::milliseconds limit);
  Clock::duration batching_pause(Clock::time_point now);
  void collect_finished_transfers();
  CURLM* multi();

  void add_transfer(TransferAwaiter& t);
  void apply_limits(TransferAwaiter& t);
  void remove_transfer(TransferAwaiter& t) noexcept;
  void complete_transfer(TransferAwaiter& t, CURLcode result);

  // Loop mode (runtime_loop.cpp).
  static int on_socket_change(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int on_timer_change(CURLM* multi, long timeout_ms, void* self);
  void use_socket_interface();
  void start_spawned(Spawned& call, std::coroutine_handle<> root);
  void report_finished_calls();
  void expire_idle_transfers(Clock::time_point now);
  std::optional<Clock::time_point> next_wake() const;

  ReadyNode* ready_head_ = nullptr;
  ReadyNode* ready_tail_ = nullptr;
  std::multimap<Clock::time_point, SleepAwaiter*> timers_;
  CURLM* multi_ = nullptr;
  std::uint64_t multi_fork_generation_ = 0;
  TransferAwaiter* active_head_ = nullptr;  // the transfers in the multi handle, linked
  Clock::time_point last_wait_{};      // when the last wait began
  Clock::duration last_idle_{};        // how long it slept
  TransferLimits limits_;
  TransferProgress* progress_ = nullptr;  // for the calls block_on runs
  CallContext* context_ = nullptr;        // of the coroutine running now
  // Loop mode.
  LoopHooks* hooks_ = nullptr;
  std::optional<Clock::time_point> curl_deadline_;  // libcurl's timer
  Clock::time_point next_idle_check_{};
  Spawned* spawned_head_ = nullptr;  // calls started and not yet reported
  Spawned* finished_head_ = nullptr;  // those of them that finished, oldest first
  Spawned* finished_tail_ = nullptr;
  bool abandon_asked_ = false;        // a callback asked to abandon its call
  bool stepping_ = false;
};

namespace detail {
std::string describe_exception(std::exception_ptr e);

// Makes `rt` the thread's current runtime for a scope and restores the
// previous one after, so nested runtimes (a status callback driving another
// service object) find their own.
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* rt) noexcept;
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* previous_;
};

// The outermost coroutine of a spawned call: awaits its task (leaving the
// result in it) and then reports the call finished.
struct SpawnRoot {
  struct promise_type {
    SpawnRoot get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept {}
  };
  std::coroutine_handle<promise_type> handle;
};

template <class Promise>
struct AwaitDone {
  std::coroutine_handle<Promise> child;
  bool await_ready() const noexcept { return child.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    child.promise().continuation = awaiting;
    return child;
  }
  void await_resume() const noexcept {}
};

template <class T>
SpawnRoot run_spawned(Task<T>& task, Spawned& call, Runtime& runtime) {
  co_await AwaitDone<typename Task<T>::promise_type>{task.handle()};
  runtime.finish_spawned(call);
}
}  // namespace detail

template <class T>
void Runtime::spawn(Spawned& call, Task<T>& task) {
  start_spawned(call, detail::run_spawned(task, call, *this).handle);
}

template <class T>
RunResult<T> Runtime::block_on(Task<T> task, const std::function<bool()>& should_abandon) {
  RunResult<T> result;
  if (!drive(task.handle(), should_abandon)) {
    result.outcome = RunOutcome::Abandoned;
    return result;  // `task` is destroyed here, with everything it awaited
  }
  try {
    if constexpr (std::is_void_v<T>) {
      task.take_result();
    } else {
      result.value.emplace(task.take_result());
    }
  } catch (...) {
    result.outcome = RunOutcome::Panicked;
    result.panic = detail::describe_exception(std::current_exception());
  }
  return result;
}

}  // namespace kinovel::rt
