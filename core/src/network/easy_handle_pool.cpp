#include "network/easy_handle_pool.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "network/http_client.hpp"
#include "util/curl_global.hpp"

namespace kinovel {

namespace {

// Enough for the concurrent transfers of one operation to be reused.
constexpr std::size_t kKeptHandles = 16;

struct IdleHandle {
  CURL* easy = nullptr;
  UrlHandle url;
};

// A fixed array, not a vector: handing a handle back happens in a deleter,
// where a failed allocation would have nowhere to go.
struct HandlePool {
  std::array<IdleHandle, kKeptHandles> idle{};
  std::size_t count = 0;
  std::uint64_t generation = fork_generation();
  ~HandlePool() {
    if (generation != fork_generation()) return;
    for (std::size_t i = 0; i < count; ++i) curl_easy_cleanup(idle[i].easy);
  }
};

// After fork() the idle handles are the parent's: a child forgets them
// without touching them and starts its own.
HandlePool& pool() noexcept {
  thread_local HandlePool handles;
  if (handles.generation != fork_generation()) {
    handles.count = 0;
    handles.generation = fork_generation();
  }
  return handles;
}

}  // namespace

void EasyHandleReturn::operator()(CURL* easy) noexcept {
  auto& handles = pool();
  if (handles.count == kKeptHandles) {
    curl_easy_cleanup(easy);  // before its URL handle goes with this deleter
    return;
  }
  reset_transfer_options(easy, changed);
  IdleHandle& slot = handles.idle[handles.count++];
  slot.easy = easy;
  slot.url = std::move(url);
}

PooledEasyHandle acquire_easy_handle() {
  auto& handles = pool();
  if (handles.count > 0) {
    IdleHandle& slot = handles.idle[--handles.count];
    return PooledEasyHandle(slot.easy, EasyHandleReturn{0, std::move(slot.url)});
  }
  CURL* easy = curl_easy_init();
  if (easy) apply_client_settings(easy);
  return PooledEasyHandle(easy);
}

}  // namespace kinovel
