#include "network/http_client.hpp"

#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "network/ca_bundle.hpp"
#include "network/tls_sessions.hpp"
#include "util/curl_global.hpp"

namespace kinovel {

namespace {

// The connection pool, DNS cache and TLS session cache of one thread. libcurl
// does not support one connection pool used by transfers on several threads
// at the same time, so each thread that makes requests has its own. Only its
// thread uses it (no locks needed); it is freed when the thread ends.
class ThreadClient {
 public:
  ThreadClient() = default;
  ThreadClient(const ThreadClient&) = delete;
  ThreadClient& operator=(const ThreadClient&) = delete;
  ~ThreadClient() {
    // The thread's easy-handle pool is made after this object (send_http asks
    // for the client first), so it is gone by now and no handle still uses
    // the share. In a forked child the share is the parent's: left alone.
    if (share_ && generation_ == fork_generation()) curl_share_cleanup(share_);
  }

  // This thread's share handle, made on first use; null when libcurl cannot
  // be initialised.
  CURLSH* share() {
    // After fork() the child leaves the parent's connections alone: never
    // closed, never reused.
    if (share_ && generation_ != fork_generation()) share_ = nullptr;
    if (!share_) {
      if (!ensure_curl_global()) return nullptr;
      share_ = curl_share_init();
      generation_ = fork_generation();
      if (!share_) return nullptr;
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    return share_;
  }

 private:
  CURLSH* share_ = nullptr;
  std::uint64_t generation_ = 0;
};

ThreadClient& thread_client() {
  thread_local ThreadClient client;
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
  if (!thread_client().share()) return unexpected(CoreError::internal("Failed to create HTTP client"));
  return {};
}

void apply_client_settings(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, thread_client().share());
  // Only http and https, redirects included (redirects are followed by the
  // request layer, which decides where the API key may go).
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, kCallHttpVersion);
  // TLS 1.0 and 1.1 are refused whatever the system's OpenSSL settings allow.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_ca_file(easy);
  keep_tls_sessions(easy);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // A peer that vanishes without closing the connection is noticed.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  // An abandoned transfer (Ctrl-C) does not wait for a host-name look-up in
  // progress: its resolver thread is left to finish on its own.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
}

const char* proxy_to_set(const std::string& url) { return upper_case_http_proxy(url.c_str()); }

void apply_url(CURL* easy, UrlHandle& parsed, const std::string& url) {
  if (CURLU* handle = parsed.point_at(url)) {
    curl_easy_setopt(easy, CURLOPT_CURLU, handle);
  } else {
    // libcurl is given the text, to refuse it with its own error.
    curl_easy_setopt(easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  }
}

}  // namespace kinovel
