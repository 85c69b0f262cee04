#include "network/proxy_name.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "util/curl_global.hpp"

namespace kinovel {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool exempt(std::string host, std::string_view list) {
  host = lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string name = lower(entry);
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// "scheme://host:port" of a proxy setting, which may lack its scheme.
std::string without_credentials(const char* proxy) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy, CURLU_GUESS_SCHEME) != CURLUE_OK)
    return "(unparsable proxy setting)";
  CurlText scheme, host, port;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port.text, 0) != CURLUE_OK) {
    curl_free(port.text);
    port.text = nullptr;
  }
  std::string name = std::string(scheme.text ? scheme.text : "http") + "://" + (host.text ? host.text : "");
  // libcurl's default proxy port, not the scheme's.
  name += ":" + std::string(port.text ? port.text : "1080");
  return name;
}

}  // namespace

std::string proxy_name_for(const std::string& url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CurlText scheme, host;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
    return {};
  const bool https = lower(scheme.text) == "https";
  const char* proxy = https ? environment("https_proxy") : environment("http_proxy");
  if (!proxy) proxy = https ? environment("HTTPS_PROXY") : environment("HTTP_PROXY");
  if (!proxy) proxy = environment("all_proxy");
  if (!proxy) proxy = environment("ALL_PROXY");
  if (!proxy) return {};
  const char* no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && exempt(host.text, no_proxy)) return {};
  return without_credentials(proxy);
}

}  // namespace kinovel
