/*
 * Reads client configuration and holds shared state: a mutex-guarded map from task id to archive
 * URL, plus parsers for the base URL and the time-out. resolve_base_url parses the override with
 * libcurl and refuses anything but an absolute http or https URL without credentials, query or
 * fragment. Plain http is allowed only on a loopback host. resolve_timeout turns decimal seconds
 * into milliseconds. Both parsers fall back to defaults on a null or empty value.
 */
#include "network/service_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include <curl/curl.h>

#include "util/curl_global.hpp"

namespace kinovel {

std::optional<std::string> ArchiveUrlCache::find(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urls_.find(task_id);
  if (it == urls_.end()) return std::nullopt;
  return it->second;
}

// A second insert for the same task id replaces the stored URL.
void ArchiveUrlCache::insert(const std::string& task_id, std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  urls_.insert_or_assign(task_id, std::move(url));
}

namespace {

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4)
    return false;
  return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

}  // namespace

Expected<std::string, std::string> resolve_base_url(const char* override_value) {
  if (!override_value || !*override_value) return std::string(kDefaultBaseUrl);
  std::string url(override_value);
  // The value itself is not repeated: it could carry credentials.
  const std::string prefix = "Invalid KINOVEL_BASE_URL: ";

  ensure_curl_global();
  struct Deleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Deleter> u(curl_url());
  if (!u) return unexpected(prefix + "out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return unexpected(prefix + "not an absolute URL");

  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* value = nullptr;
    // Each part libcurl hands out is copied and freed here, so callers only see std::string.
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  std::string scheme = get(CURLUPART_SCHEME).value_or("");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https")
    return unexpected(prefix + "the scheme must be http or https");
  const auto host = get(CURLUPART_HOST);
  if (!host || host->empty()) return unexpected(prefix + "no host");
  if (get(CURLUPART_USER) || get(CURLUPART_PASSWORD))
    return unexpected(prefix + "credentials are not allowed in the URL");
  // An empty query or fragment ("...?" or "...#") reads as none, but would
  // still swallow every request path.
  if (get(CURLUPART_QUERY) || get(CURLUPART_FRAGMENT) || url.find_first_of("?#") != std::string::npos)
    return unexpected(prefix + "a query or fragment is not allowed");
  if (scheme == "http" && !is_loopback_host(*host))
    return unexpected(prefix + "plain http is only allowed for a loopback host");

  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Expected<std::chrono::milliseconds, std::string> resolve_timeout(const char* value) {
  if (!value || !*value) return kDefaultTimeout;
  const std::string_view text(value);
  const auto invalid = [] {
    return unexpected(std::string(
        "Invalid KINOVEL_TIMEOUT: expected a number of seconds such as 30 or 2.5 (0: no time-out)"));
  };
  // Far beyond any real wait; keeps the arithmetic (and libcurl's long) in range.
  constexpr std::uint64_t kLongestMs = std::uint64_t{1} << 40;
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A lone "." is refused; "5." and ".5" are accepted as 5000 and 500 ms.
  if (whole.empty() && fraction.empty()) return invalid();
  if (!all_digits(whole) || !all_digits(fraction)) return invalid();

  std::uint64_t ms = 0;
  for (char c : whole) {
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked on each digit while ms still holds whole seconds, so a huge value returns the cap
    // before the multiply below could overflow.
    if (ms > kLongestMs) return std::chrono::milliseconds(kLongestMs);
  }
  ms *= 1000;
  std::uint64_t scale = 100;
  bool beyond_milliseconds = false;
  for (char c : fraction) {
    if (scale > 0) {
      // Only three fraction digits count, at 100, 10 and 1 ms: "2.5" gives 2000 + 500 = 2500.
      ms += static_cast<std::uint64_t>(c - '0') * scale;
      scale /= 10;
    } else if (c != '0') {
      beyond_milliseconds = true;
    }
  }
  // Rounded up, so a tiny positive value never reads as "off".
  if (beyond_milliseconds) ++ms;
  // Example: "0.0001" adds nothing in its first three digits and sets beyond_milliseconds on the
  // 1. It yields 1 ms, not 0, which would mean no time-out.
  return std::chrono::milliseconds(std::min(ms, kLongestMs));
}

}  // namespace kinovel
