#pragma once
// Easy handles are kept for reuse by the thread that used them: setting one
// up from scratch for every small API call is a measurable share of its cost.

#include <memory>

#include <curl/curl.h>

#include "network/url_handle.hpp"

namespace kinovel {

struct EasyHandleReturn {
  // Options a transfer changed beyond the ones every transfer sets (the
  // pointers into its memory, which always go): only these are put back to
  // their defaults when the handle returns.
  enum Changed : unsigned {
    kDownload = 1u << 0,       // CURLOPT_BUFFERSIZE, CURLOPT_HTTP_VERSION
    kProxy = 1u << 1,          // CURLOPT_PROXY
    kBodyOrMethod = 1u << 2,   // a request body, its method and send buffer
  };
  unsigned changed = 0;
  // The handle's URL in parsed form (CURLOPT_CURLU), kept with it in the pool.
  UrlHandle url;

  // Clears what one transfer set and keeps the handle, or cleans it up.
  void operator()(CURL* easy) noexcept;
};
using PooledEasyHandle = std::unique_ptr<CURL, EasyHandleReturn>;

// A handle with the client-wide settings (apply_client_settings) and nothing
// of an earlier transfer; null when libcurl cannot make one. Call
// ensure_http_client() first on the same thread.
PooledEasyHandle acquire_easy_handle();

}  // namespace kinovel
