#include "network/easy_handle_pool.hpp"

#include <vector>

namespace kinovel {

namespace {

// Enough for the concurrent transfers of one operation to be reused.
constexpr std::size_t kKeptHandles = 16;

struct HandlePool {
  std::vector<CURL*> idle;
  ~HandlePool() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
};

HandlePool& pool() {
  thread_local HandlePool handles;
  return handles;
}

}  // namespace

void EasyHandleReturn::operator()(CURL* easy) const noexcept {
  auto& idle = pool().idle;
  if (idle.size() >= kKeptHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  idle.push_back(easy);
}

PooledEasyHandle acquire_easy_handle() {
  auto& idle = pool().idle;
  if (!idle.empty()) {
    CURL* easy = idle.back();
    idle.pop_back();
    return PooledEasyHandle(easy);
  }
  return PooledEasyHandle(curl_easy_init());
}

}  // namespace kinovel
