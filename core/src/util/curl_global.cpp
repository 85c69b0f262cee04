#include "util/curl_global.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <curl/curl.h>

namespace kinovel {

namespace {
std::atomic<std::uint64_t> forks_behind{0};

// Runs in the child, which has one thread at that point.
void after_fork_in_child() { forks_behind.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

bool ensure_curl_global() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ok;
}

std::uint64_t fork_generation() noexcept {
  return forks_behind.load(std::memory_order_relaxed);
}

}  // namespace kinovel
