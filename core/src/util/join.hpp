#pragma once
// Running several tasks concurrently on the current runtime.
//
// join_all waits for every task and returns their results in order.
// join_fail_fast waits for Expected results and stops at the first error: the
// remaining tasks are destroyed at once, which removes and frees their
// transfers and cancels their timers.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "util/expected.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace kinovel::rt {

namespace detail {

struct JoinState {
  std::size_t remaining = 0;
  bool fail_fast = false;  // stop at the first error result
  bool stopped = false;    // fail-fast: an error arrived
  std::size_t first_failure = 0;
  ReadyNode parent;      // the joining coroutine, woken once

  void finish_one(std::size_t index, bool failed) {
    --remaining;
    if (failed && fail_fast && !stopped) {
      stopped = true;
      first_failure = index;
    }
    if ((remaining == 0 || stopped) && parent.handle) {
      Runtime::current().wake(parent);
    }
  }

  struct Wait {
    JoinState& state;
    bool await_ready() const noexcept { return state.remaining == 0; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state.parent.handle = h; }
    void await_resume() const noexcept {}
  };
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<Expected<T, E>> : std::true_type {};

// Awaits one child, stores its result and reports to the join.
template <class T>
Task<void> run_child(Task<T>& child, std::optional<T>& slot, JoinState& state, std::size_t index) {
  slot.emplace(co_await child);
  bool failed = false;
  if constexpr (is_expected<T>::value) failed = !slot->has_value();
  state.finish_one(index, failed);
}

// Starts every child through the ready queue and waits as the state says.
template <class T>
Task<void> run_children(std::vector<Task<T>>& children, std::vector<std::optional<T>>& slots,
                        JoinState& state) {
  state.remaining = children.size();
  std::vector<Task<void>> drivers;
  std::vector<ReadyNode> starts(children.size());
  drivers.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    drivers.push_back(run_child(children[i], slots[i], state, i));
    starts[i].handle = drivers.back().handle();
    Runtime::current().wake(starts[i]);
  }
  co_await JoinState::Wait{state};
  // Leaving this frame destroys the drivers; children still running (only
  // after a fail-fast stop) are destroyed with the caller's vector.
}

}  // namespace detail

template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> slots(tasks.size());
  detail::JoinState state;
  co_await detail::run_children(tasks, slots, state);
  std::vector<T> results;
  results.reserve(slots.size());
  for (auto& s : slots) results.push_back(std::move(*s));
  co_return results;
}

template <class T, class E>
Task<Expected<std::vector<T>, E>> join_fail_fast(std::vector<Task<Expected<T, E>>> tasks) {
  std::vector<std::optional<Expected<T, E>>> slots(tasks.size());
  detail::JoinState state;
  state.fail_fast = true;
  co_await detail::run_children(tasks, slots, state);
  if (state.stopped) {
    tasks.clear();  // abandon the others now, before anything else runs
    co_return unexpected(std::move(*slots[state.first_failure]).error());
  }
  std::vector<T> results;
  results.reserve(slots.size());
  for (auto& s : slots) results.push_back(std::move(**s));
  co_return results;
}

}  // namespace kinovel::rt
