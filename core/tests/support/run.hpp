#pragma once
// Runs a task to completion on a fresh runtime, for tests.

#include <stdexcept>
#include <utility>

#include "util/runtime.hpp"

namespace kinovel::testing {

template <class T>
T run(rt::Task<T> task) {
  auto runtime = rt::Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error());
  auto result = (*runtime)->block_on(std::move(task));
  if (result.outcome != rt::RunOutcome::Completed) throw std::runtime_error("task did not complete");
  if constexpr (!std::is_void_v<T>) return std::move(*result.value);
}

}  // namespace kinovel::testing
