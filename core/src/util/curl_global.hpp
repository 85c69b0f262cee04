#pragma once

#include <cstdint>

namespace kinovel {
// libcurl's process-wide initialisation, done once before any handle exists.
// Returns false if it failed.
bool ensure_curl_global();

// Counts the fork() calls this process descends from (0 in the original
// process). libcurl state made before a fork (share handles with their
// connections, DNS cache and TLS sessions; multi handles) belongs to the
// parent: a child compares the generation it was made in and, on a mismatch,
// abandons it untouched and starts afresh.
std::uint64_t fork_generation() noexcept;
}  // namespace kinovel
