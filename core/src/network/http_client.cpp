#include "network/http_client.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/curl_global.hpp"

namespace kinovel {

namespace {

struct SharedClient {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, as libcurl asks for.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

SharedClient* shared_client = nullptr;

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedClient*>(user)->locks[data].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedClient*>(user)->locks[data].unlock();
}

SharedClient* create_shared_client() {
  if (!ensure_curl_global()) return nullptr;
  // Lives until the process ends, like the pooled connections it holds.
  auto* client = new SharedClient();
  client->share = curl_share_init();
  if (!client->share) {
    delete client;
    return nullptr;
  }
  curl_share_setopt(client->share, CURLSHOPT_USERDATA, client);
  curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return client;
}

// libcurl honours only the lower-case http_proxy (a CGI safety rule that does
// not apply to a library); the upper-case spelling is taken here as well.
const char* upper_case_http_proxy(const char* url) {
  if (std::strncmp(url, "http://", 7) != 0) return nullptr;
  if (const char* lower = std::getenv("http_proxy"); lower && *lower) return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : nullptr;
}

}  // namespace

CoreResult<void> ensure_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { shared_client = create_shared_client(); });
  if (!shared_client) return unexpected(CoreError::internal("Failed to create HTTP client"));
  return {};
}

void apply_client_settings(CURL* easy, const char* url) {
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_client->share);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  // Only http and https, redirects included (redirects are followed by the
  // request layer, which decides where the API key may go).
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (const char* proxy = upper_case_http_proxy(url)) curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
}

}  // namespace kinovel
