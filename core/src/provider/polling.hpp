#pragma once
// The fixed pause of every polling loop: between two polls of the server, and
// before an import asks for processing.

#include <cstdint>

namespace kinovel::provider {

inline constexpr std::uint64_t kPollIntervalMs = 1000;

}  // namespace kinovel::provider
