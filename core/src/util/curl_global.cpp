#include "util/curl_global.hpp"

#include <mutex>

#include <curl/curl.h>

namespace kinovel {
bool ensure_curl_global() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}
}  // namespace kinovel
