#pragma once
// Byte progress of a call. kinovel.progress sets the current context's
// observer (a thread's, or an asyncio task's) through the private module
// function `_set_progress_observer`; while one is set, each call made in
// that context counts the bytes its transfers move and reports
// `observer(done, total)` from the runtime's periodic check (at most every
// 100 ms, and only when the count changed) and once when the call ends. An
// exception from the observer ends the call the way Ctrl-C does. Calls that
// a status callback makes meanwhile count into the running call.

#include "ref.hpp"

#include <optional>

#include "util/transfer_progress.hpp"

namespace kinovel::py {

// Adds `_set_progress_observer(observer)` to the module.
bool add_progress_function(PyObject* module);

// One call's reports to the observer of the calling thread.
class ObservedCall {
 public:
  // Looks up the current context's observer (the caller holds the
  // interpreter lock). A process that never set one pays one atomic check. A
  // call made while an observed call runs on this thread (from its status
  // callback) counts its bytes into the running call and reports that call's
  // count, so the count the observer sees never goes back; not so a call
  // that may outlive it (`join_running` false: an awaitable call). False
  // with an error set if the look-up failed.
  bool find_observer(bool join_running = true);
  // The count this call's transfers add to, if any.
  rt::TransferProgress* counts() const noexcept { return counts_; }

  // Runs without the interpreter lock, as the runtime's periodic check: takes
  // the lock, runs the signal handlers and reports a changed count (the
  // running call's, for a call made inside it). True when
  // the call must be abandoned (a handler or the observer raised, or the
  // interpreter is shutting down).
  bool check();
  // With the lock held, once the call completed: the final report, unless it
  // was made inside another observed call. False with the observer's
  // exception set.
  bool report_end() { return !observer_ || report(false); }
  // With the lock held, while the call runs: reports a changed count. False
  // with the observer's exception set.
  bool report_changed() { return !observer_ || report(true); }
  bool observed() const noexcept { return static_cast<bool>(observer_); }

  // Marks the thread as running this call, for the calls its status
  // callbacks make.
  class Running {
   public:
    explicit Running(ObservedCall& call) noexcept;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ObservedCall* outer_;
  };

 private:
  bool report(bool only_if_changed);

  Ref observer_;                    // set when this call reports to its thread's observer
  ObservedCall* reporter_ = nullptr;  // the call that reports this call's count
  rt::TransferProgress own_counts_;
  rt::TransferProgress* counts_ = nullptr;
  std::optional<rt::TransferProgress::Snapshot> reported_;
};

}  // namespace kinovel::py
