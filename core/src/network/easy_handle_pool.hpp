#pragma once
// Easy handles are kept for reuse by the thread that used them: setting one
// up from scratch for every small API call is a measurable share of its cost.

#include <memory>

#include <curl/curl.h>

namespace kinovel {

struct EasyHandleReturn {
  // Options a transfer changed beyond the ones every transfer sets (the
  // pointers into its memory, which always go): only these are put back to
  // their defaults when the handle returns.
  enum Changed : unsigned {
    kReceiveBuffer = 1u << 0,  // CURLOPT_BUFFERSIZE
    kProxy = 1u << 1,          // CURLOPT_PROXY
    kBodyOrMethod = 1u << 2,   // a request body, its method and send buffer
  };
  unsigned changed = 0;

  // Clears what one transfer set and keeps the handle, or cleans it up.
  void operator()(CURL* easy) const noexcept;
};
using PooledEasyHandle = std::unique_ptr<CURL, EasyHandleReturn>;

// A handle with the client-wide settings (apply_client_settings) and nothing
// of an earlier transfer; null when libcurl cannot make one. Call
// ensure_http_client() first on the same thread.
PooledEasyHandle acquire_easy_handle();

}  // namespace kinovel
