#pragma once
// The per-service record every operation receives by reference: where to send
// requests, with which key, and how to retry.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/url.hpp"
#include "util/expected.hpp"

namespace kinovel {

// Keys issued by the service start with this prefix.
inline constexpr std::string_view kApiKeyPrefix = "kv_";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.kinovel.com/api/v2";
// Environment variable that replaces the whole base URL (tests, staging, a local service).
inline constexpr const char* kBaseUrlVariable = "KINOVEL_BASE_URL";
// Environment variable with the seconds a request may go without sending or
// receiving a byte (also the limit for establishing a connection); 0: none.
inline constexpr const char* kTimeoutVariable = "KINOVEL_TIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultTimeout{300'000};

// Archive task id -> download URL, remembered between calls.
class ArchiveUrlCache {
 public:
  ArchiveUrlCache() = default;
  // Moving takes the entries; the lock is the new owner's own.
  ArchiveUrlCache(ArchiveUrlCache&& other) noexcept : urls_(other.take()) {}
  ArchiveUrlCache& operator=(ArchiveUrlCache&&) = delete;

  std::optional<std::string> find(const std::string& task_id) const;
  void insert(const std::string& task_id, std::string url);

 private:
  std::map<std::string, std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(urls_);
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::string> urls_;
};

struct ServiceClient {
  std::string base_url;  // scheme, host and "/api/v2", no trailing slash
  std::uint64_t retry_base_delay_ms = 500;
  // The pause of every polling loop: between two polls of the server, and
  // before an import asks for processing.
  std::uint64_t poll_interval_ms = 1000;
  std::uint32_t max_retries = 3;
  std::string api_key;
  std::string base_origin;  // where the API key may be sent: scheme://host:port
  mutable ArchiveUrlCache archive_urls;  // the only state kept between calls; locks itself
  std::chrono::milliseconds idle_timeout = kDefaultTimeout;  // 0: none

  ServiceClient(std::string base, std::string key)
      : base_url(std::move(base)), api_key(std::move(key)), base_origin(url_origin(base_url)) {}
};

// The base URL to use given the value of KINOVEL_BASE_URL (nullptr or empty:
// the default). An override must be an absolute http(s) URL, plain http only
// for a loopback host; trailing slashes are dropped. The error text starts
// with "Invalid KINOVEL_BASE_URL".
Expected<std::string, std::string> resolve_base_url(const char* override_value);

// The idle time-out given the value of KINOVEL_TIMEOUT (nullptr or empty: the
// default): a non-negative decimal number of seconds such as "30" or "2.5",
// rounded up to whole milliseconds; "0" turns it off. The error text starts
// with "Invalid KINOVEL_TIMEOUT".
Expected<std::chrono::milliseconds, std::string> resolve_timeout(const char* value);

}  // namespace kinovel
