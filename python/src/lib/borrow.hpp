#pragma once
// Per-object borrow state: 0 idle, n > 0 shared borrows, -1 one exclusive
// borrow. A conflicting borrow fails at once with RuntimeError instead of
// waiting, so a callback that re-enters a busy object gets an error, not a
// deadlock or a data race.

#include "ref.hpp"

#include <atomic>
#include <cstdint>

namespace kinovel::py {

enum class Borrow { Shared, Exclusive };

class BorrowFlag {
 public:
  // Compare-and-swap loops: a shared borrow retries while other shared
  // borrows change the count and gives up only on an exclusive one.
  bool try_acquire(Borrow kind) noexcept {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    if (kind == Borrow::Exclusive) {
      std::int64_t idle = 0;
      return state_.compare_exchange_strong(idle, kExclusive, std::memory_order_acquire);
    }
    while (current != kExclusive) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  void release(Borrow kind) noexcept {
    if (kind == Borrow::Exclusive) {
      state_.store(0, std::memory_order_release);
    } else {
      state_.fetch_sub(1, std::memory_order_release);
    }
  }

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> state_{0};
};

// Holds one borrow for a scope. Check `ok()` after construction: when false
// the RuntimeError is already raised.
class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, Borrow kind) : flag_(flag), kind_(kind) {
    held_ = flag_.try_acquire(kind_);
    if (!held_) {
      PyErr_SetString(PyExc_RuntimeError, kind_ == Borrow::Exclusive ? "Already borrowed"
                                                                      : "Already mutably borrowed");
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (held_) flag_.release(kind_);
  }

  bool ok() const noexcept { return held_; }

 private:
  BorrowFlag& flag_;
  Borrow kind_;
  bool held_ = false;
};

}  // namespace kinovel::py
