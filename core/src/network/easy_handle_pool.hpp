#pragma once
// Easy handles are kept for reuse by the thread that used them: setting one
// up from scratch for every small API call is a measurable share of its cost.

#include <memory>

#include <curl/curl.h>

#include "network/transfer_options.hpp"
#include "network/url_handle.hpp"

namespace kinovel {

struct EasyHandleReturn {
  // What the transfer set (transfer_options.hpp): only that, and what the
  // runtime sets on every transfer, is put back when the handle returns.
  TransferOptionSet changed = 0;
  // The handle's URL in parsed form (CURLOPT_CURLU), kept with it in the pool.
  UrlHandle url;

  // Clears what one transfer set and keeps the handle, or cleans it up.
  void operator()(CURL* easy) noexcept;
};
using PooledEasyHandle = std::unique_ptr<CURL, EasyHandleReturn>;

// Set a transfer option on a pooled handle, noted for its return.
inline void set_pointer(PooledEasyHandle& easy, TransferOption option, const void* value) noexcept {
  set_transfer_pointer(easy.get(), easy.get_deleter().changed, option, value);
}
inline void set_long(PooledEasyHandle& easy, TransferOption option, long value) noexcept {
  set_transfer_long(easy.get(), easy.get_deleter().changed, option, value);
}
inline void set_size(PooledEasyHandle& easy, TransferOption option, curl_off_t value) noexcept {
  set_transfer_size(easy.get(), easy.get_deleter().changed, option, value);
}

// A handle with the client-wide settings (apply_client_settings) and nothing
// of an earlier transfer; null when libcurl cannot make one. Call
// ensure_http_client() first on the same thread.
PooledEasyHandle acquire_easy_handle();

}  // namespace kinovel
