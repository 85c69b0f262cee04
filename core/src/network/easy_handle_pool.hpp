#pragma once
// Easy handles are kept for reuse by the thread that used them: setting one
// up from scratch for every small API call is a measurable share of its cost.

#include <memory>

#include <curl/curl.h>

namespace kinovel {

struct EasyHandleReturn {
  // Clears what one transfer set and keeps the handle, or cleans it up.
  void operator()(CURL* easy) const noexcept;
};
using PooledEasyHandle = std::unique_ptr<CURL, EasyHandleReturn>;

// A handle with the client-wide settings (apply_client_settings) and nothing
// of an earlier transfer; null when libcurl cannot make one. Call
// ensure_http_client() first on the same thread.
PooledEasyHandle acquire_easy_handle();

}  // namespace kinovel
