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

// Puts back the default of what a transfer set (the request's and the
// runtime's), so the next one starts from the client-wide settings alone
// without a full reset and setting those again. Pointers into the finished
// transfer's memory always go; other options only when the transfer changed
// them. Callback functions stay: each transfer sets its data pointers again.
void clear_transfer_settings(CURL* easy, unsigned changed) noexcept {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  if (changed & EasyHandleReturn::kDownload) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, kCallHttpVersion);
  }
  if (changed & EasyHandleReturn::kProxy) curl_easy_setopt(easy, CURLOPT_PROXY, static_cast<char*>(nullptr));
  if (changed & EasyHandleReturn::kBodyOrMethod) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    // Last: the body options above each switch the method to POST.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
}

}  // namespace

void EasyHandleReturn::operator()(CURL* easy) noexcept {
  auto& handles = pool();
  if (handles.count == kKeptHandles) {
    curl_easy_cleanup(easy);  // before its URL handle goes with this deleter
    return;
  }
  clear_transfer_settings(easy, changed);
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
