#pragma once
// One call at a time per service object, across threads. A call from another
// thread waits for the object, without the interpreter lock (other threads
// run meanwhile) and interruptible by a signal handler that raises (Ctrl-C);
// waiting calls get the object in the order they came. A call from the thread
// already running one (from a status callback or a signal handler) is let
// through to the borrow check, which refuses a conflicting borrow at once.

#include "ref.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace kinovel::py {

class CallGate {
 public:
  // Called with the interpreter lock held. False when a signal handler raised
  // while waiting (its exception is set).
  bool enter();
  void leave() noexcept;

 private:
  bool is_next(std::uint64_t ticket) const;

  std::mutex mutex_;  // never held while waiting for the interpreter lock
  std::condition_variable freed_;
  std::thread::id owner_{};
  unsigned depth_ = 0;  // calls of the owner thread, nested ones included
  std::uint64_t owner_fork_generation_ = 0;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
};

// Holds the gate for a scope. Check ok(): when false the error is set.
class GateGuard {
 public:
  explicit GateGuard(CallGate& gate) : gate_(gate), held_(gate.enter()) {}
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard() {
    if (held_) gate_.leave();
  }
  bool ok() const noexcept { return held_; }

 private:
  CallGate& gate_;
  bool held_;
};

}  // namespace kinovel::py
