#pragma once
// Easy handles are kept for reuse by the thread that used them: setting one
// up from scratch for every small API call is a measurable share of its cost.

#include <memory>

#include <curl/curl.h>

namespace kinovel {

struct EasyHandleReturn {
  void operator()(CURL* easy) const noexcept;  // reset and keep, or clean up
};
using PooledEasyHandle = std::unique_ptr<CURL, EasyHandleReturn>;

// A handle in its default state (null when libcurl cannot make one).
PooledEasyHandle acquire_easy_handle();

}  // namespace kinovel
