/*
 * Lets one thread at a time run calls on an object. The owning thread re-enters freely, tracked by
 * a depth count, while other threads queue by ticket in arrival order. They wait with the
 * interpreter lock given up and check signals at each interval. A fork while another thread owned
 * the gate resets it in the child.
 */
#include "call_gate.hpp"

#include <algorithm>

#include "interpreter_lock.hpp"
#include "util/curl_global.hpp"
#include "util/runtime.hpp"

namespace kinovel::py {

bool CallGate::is_next(std::uint64_t ticket) const {
  return owner_ == std::thread::id() && !waiting_.empty() && waiting_.front() == ticket;
}

bool CallGate::enter() {
  const std::thread::id me = std::this_thread::get_id();
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != std::thread::id() && owner_fork_generation_ != fork_generation()) {
      // Forked while another thread ran a call: that thread is not in this process.
      owner_ = std::thread::id();
      depth_ = 0;
      waiting_.clear();
    }
    if (owner_ == me) {
      ++depth_;
      return true;
    }
    // A free gate is taken directly only when nobody queues, so a newcomer never overtakes earlier
    // waiters.
    if (owner_ == std::thread::id() && waiting_.empty()) {
      owner_ = me;
      depth_ = 1;
      owner_fork_generation_ = fork_generation();
      return true;
    }
    ticket = next_ticket_++;
    waiting_.push_back(ticket);
  }

  for (;;) {
    bool entered = false;
    {
      ReleasedInterpreter released;
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes on leave() or after the signal-check interval, and only the ticket at the queue's
      // head enters.
      entered = freed_.wait_for(lock, rt::Runtime::kSignalCheckInterval,
                                [&] { return is_next(ticket); });
      if (entered) {
        waiting_.pop_front();
        owner_ = me;
        depth_ = 1;
        owner_fork_generation_ = fork_generation();
      }
      lock.unlock();
      released.take_back();
    }
    if (entered) return true;
    if (PyErr_CheckSignals() != 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto place = std::find(waiting_.begin(), waiting_.end(), ticket);
        if (place != waiting_.end()) waiting_.erase(place);
      }
      freed_.notify_all();  // the next in line may have been waiting behind this one
      return false;
    }
  }
}

void CallGate::leave() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inner re-entries only lower the depth; the outermost leave frees the gate and wakes every
    // waiter.
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
  }
  freed_.notify_all();
}

}  // namespace kinovel::py
