#pragma once
// Asynchronous millisecond sleep, used by the polling loops and the retry
// back-off.

#include <chrono>
#include <cstdint>

#include "util/runtime.hpp"

namespace kinovel::rt {

// The wait as whole seconds plus the remaining nanoseconds.
inline Clock::duration milliseconds_duration(std::uint64_t ms) {
  // Far beyond any real wait; keeps the deadline arithmetic from overflowing.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  if (ms > kLongest) ms = kLongest;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000));
}

// co_await sleep_ms(500);
inline SleepAwaiter sleep_ms(std::uint64_t ms) {
  return Runtime::current().sleep_until(Clock::now() + milliseconds_duration(ms));
}

}  // namespace kinovel::rt
