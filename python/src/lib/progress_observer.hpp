#pragma once
// Byte progress of a call. kinovel.progress sets a thread's observer through
// the private module function `_set_progress_observer`; while one is set,
// each call on that thread counts the bytes its transfers move and reports
// `observer(done, total)` from the runtime's periodic check (at most every
// 100 ms, and only when the count changed) and once when the call ends. An
// exception from the observer ends the call the way Ctrl-C does.

#include "ref.hpp"

#include <optional>

#include "util/transfer_progress.hpp"

namespace kinovel::py {

// Adds `_set_progress_observer(observer)` to the module.
bool add_progress_function(PyObject* module);

// One call's reports to the observer of the calling thread.
class ObservedCall {
 public:
  // Looks up the calling thread's observer (the caller holds the interpreter
  // lock). Most threads have none, which costs one thread-local check. False
  // with an error set if the look-up failed.
  bool find_observer();
  bool observed() const noexcept { return static_cast<bool>(observer_); }
  rt::TransferProgress& counts() noexcept { return counts_; }

  // Runs without the interpreter lock, as the runtime's periodic check: takes
  // the lock, runs the signal handlers and reports a changed count. True when
  // the call must be abandoned (a handler or the observer raised, or the
  // interpreter is shutting down).
  bool check();
  // With the lock held, once the call completed: the final report. False
  // with the observer's exception set.
  bool report_end() { return report(false); }

 private:
  bool report(bool only_if_changed);

  Ref observer_;
  rt::TransferProgress counts_;
  std::optional<rt::TransferProgress::Snapshot> reported_;
};

}  // namespace kinovel::py
